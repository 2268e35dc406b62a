// The counting hook behind testkit::bytes_allocated_by_this_thread: the test
// program's operator new and delete, on malloc and free, counting what each
// thread allocates. Every form that allocates through malloc here is replaced
// together with its delete, so no block is freed by another allocator than
// the one that made it (AddressSanitizer checks that).
#include <time.h>

#include <cstdint>
#include <cstdlib>
#include <new>

#include "growth.hpp"

namespace {

thread_local uint64_t bytes_allocated = 0;

void* counted_alloc(size_t size) noexcept {
  bytes_allocated += size;
  return std::malloc(size == 0 ? 1 : size);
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
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace velkin::testkit {

uint64_t bytes_allocated_by_this_thread() { return bytes_allocated; }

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
