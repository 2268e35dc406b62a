// The counting operator new and delete behind testkit::AllocationMeter, for
// the whole test program, and the meter's own test. Blocks come from malloc
// as before; a thread with an open meter also adds them up.
#include "alloc_meter.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include <malloc.h>
#elif defined(__APPLE__)
#include <malloc/malloc.h>
#else
#include <malloc.h>
#endif

namespace {

struct ThreadCounts {
  bool on = false;
  size_t blocks = 0;
  size_t bytes = 0;
  int64_t held = 0;  // a block from before the meter freed under it lowers this
  int64_t peak = 0;
};
constinit thread_local ThreadCounts counts;

// The block's size as the allocator keeps it, the same when it is given and
// when it is taken back.
size_t block_size(void* p) {
#if defined(_WIN32)
  return _msize(p);
#elif defined(__APPLE__)
  return malloc_size(p);
#else
  return malloc_usable_size(p);
#endif
}

void* counted_alloc(size_t n) noexcept {
  void* p = std::malloc(n ? n : 1);
  if (p && counts.on) {
    const size_t size = block_size(p);
    ++counts.blocks;
    counts.bytes += size;
    counts.held += static_cast<int64_t>(size);
    counts.peak = std::max(counts.peak, counts.held);
  }
  return p;
}

void* counted_alloc_or_throw(size_t n) {
  void* p = counted_alloc(n);
  if (!p) throw std::bad_alloc();
  return p;
}

void counted_free(void* p) noexcept {
  if (!p) return;
  if (counts.on) counts.held -= static_cast<int64_t>(block_size(p));
  std::free(p);
}

}  // namespace

void* operator new(size_t n) { return counted_alloc_or_throw(n); }
void* operator new[](size_t n) { return counted_alloc_or_throw(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept { return counted_alloc(n); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return counted_alloc(n); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, size_t) noexcept { counted_free(p); }
void operator delete[](void* p, size_t) noexcept { counted_free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { counted_free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { counted_free(p); }

namespace velkin::testkit {

AllocationMeter::AllocationMeter() { counts = ThreadCounts{true}; }
AllocationMeter::~AllocationMeter() { counts.on = false; }

AllocationCount AllocationMeter::count() const {
  return {counts.blocks, counts.bytes, static_cast<size_t>(std::max<int64_t>(counts.peak, 0))};
}

namespace {

TEST(AllocationMeter, CountsThisThreadsBlocksBytesAndPeak) {
  constexpr size_t MIB = size_t{1} << 20;
  const AllocationCount c = allocations_of([] {
    for (int i = 0; i < 3; ++i) std::vector<char> block(MIB);
    std::vector<std::unique_ptr<char[]>> both;
    both.emplace_back(new char[MIB]);
    both.emplace_back(new char[MIB]);
    // Another thread's blocks are its own business.
    std::thread([] { std::vector<char> elsewhere(64 * MIB); }).join();
  });
  EXPECT_GE(c.blocks, 6u);
  EXPECT_GE(c.bytes, 5 * MIB);
  EXPECT_LT(c.bytes, 6 * MIB);
  EXPECT_GE(c.peak_bytes, 2 * MIB);
  EXPECT_LT(c.peak_bytes, 3 * MIB);
  EXPECT_EQ(allocations_of([] {}).blocks, 0u);
}

}  // namespace
}  // namespace velkin::testkit
