// The counting hook behind testkit::bytes_allocated_by_this_thread and
// AllocationMeter: the test program's operator new and delete, on malloc and
// free, counting what each thread allocates. Every form that allocates through malloc here is replaced
// together with its delete, so no block is freed by another allocator than
// the one that made it (AddressSanitizer checks that).
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <new>

#if defined(_WIN32)
#include <malloc.h>
#elif defined(__APPLE__)
#include <malloc/malloc.h>
#else
#include <malloc.h>
#endif

#include "testkit/growth.hpp"

namespace {

thread_local uint64_t bytes_allocated = 0;

// An open AllocationMeter's figures; blocks are sized as the allocator keeps
// them, the same when they are given and when they are taken back.
struct Metered {
  bool on = false;
  size_t blocks = 0;
  int64_t held = 0;  // a block from before the meter freed under it lowers this
  int64_t peak = 0;
};
constinit thread_local Metered metered;

size_t block_size(void* p) {
#if defined(_WIN32)
  return _msize(p);
#elif defined(__APPLE__)
  return malloc_size(p);
#else
  return malloc_usable_size(p);
#endif
}

void* counted_alloc(size_t size) noexcept {
  bytes_allocated += size;
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p && metered.on) {
    ++metered.blocks;
    metered.held += static_cast<int64_t>(block_size(p));
    metered.peak = std::max(metered.peak, metered.held);
  }
  return p;
}

void counted_free(void* p) noexcept {
  if (p && metered.on) metered.held -= static_cast<int64_t>(block_size(p));
  std::free(p);
}

void* counted_alloc_or_throw(size_t size) {
  void* p = counted_alloc(size);
  if (!p) throw std::bad_alloc();
  return p;
}

}  // namespace

void* operator new(size_t size) { return counted_alloc_or_throw(size); }
void* operator new[](size_t size) { return counted_alloc_or_throw(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return counted_alloc(size); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return counted_alloc(size); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, size_t) noexcept { counted_free(p); }
void operator delete[](void* p, size_t) noexcept { counted_free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { counted_free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { counted_free(p); }

namespace velkin::testkit {

uint64_t bytes_allocated_by_this_thread() { return bytes_allocated; }

AllocationMeter::AllocationMeter() : bytes_before_(bytes_allocated) { metered = Metered{true}; }
AllocationMeter::~AllocationMeter() { metered.on = false; }

AllocationCount AllocationMeter::count() const {
  return {metered.blocks, static_cast<size_t>(bytes_allocated - bytes_before_),
          static_cast<size_t>(std::max<int64_t>(metered.peak, 0))};
}

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double thread_cpu_grain() {
  static const double grain = [] {
    // The largest of a few steps: the first may be cut short by a tick
    // that came just after the start.
    double widest = 0;
    for (int i = 0; i < 3; ++i) {
      const double start = thread_cpu_seconds();
      double now = start;
      while (now == start) now = thread_cpu_seconds();
      widest = std::max(widest, now - start);
    }
    return widest;
  }();
  return grain;
}

}  // namespace velkin::testkit
