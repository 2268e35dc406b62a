// Counts what a piece of work allocates through operator new on the calling
// thread: how many blocks, how many bytes in all, and the most bytes held at
// once. Tests compare these counts at two input sizes instead of timing the
// work, so load on the machine cannot move them. Allocations of libraries that
// call malloc themselves (SQLite) are not seen. The counting operators are
// defined once, in alloc_meter_test.cpp.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velkin::testkit {

struct AllocationCount {
  size_t blocks = 0;      // operator new calls
  size_t bytes = 0;       // bytes of all of them (as the allocator sized them)
  size_t peak_bytes = 0;  // most bytes held at once above the start (less what was freed of older blocks)
};

// Counts from construction on; count() reads the figures so far. Meters do
// not nest.
class AllocationMeter {
 public:
  AllocationMeter();
  ~AllocationMeter();
  AllocationMeter(const AllocationMeter&) = delete;
  AllocationMeter& operator=(const AllocationMeter&) = delete;
  AllocationCount count() const;
};

// What `run()` allocates.
template <class Run>
AllocationCount allocations_of(Run&& run) {
  AllocationMeter meter;
  run();
  return meter.count();
}

}  // namespace velkin::testkit
