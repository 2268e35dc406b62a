// How a piece of work grows with its input, for tests that guard against
// quadratic behaviour. Two measures at two sizes 128 times apart, from the
// same run:
//   - bytes allocated by the calling thread (a counting hook in growth.cpp):
//     an exact count of work, which neither load nor a slow machine changes;
//     it catches the quadratic copies;
//   - CPU time of the calling thread, for the quadratic scans that allocate
//     nothing. Only time shows those, so the sizes lie far enough apart that
//     quadratic work (16384 times) passes the bound more than tenfold, while
//     linear work has ten times the size factor: room for a large input that
//     misses the caches, or shares its core, on a loaded machine where the
//     small one does not (seven times the factor was seen under Wine). Each
//     size is the best of several tries, alternating, over a window long
//     enough for the platform's clock grain; time given to other processes is
//     not counted.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

namespace velkin::testkit {

// The factor between the two sizes.
inline constexpr size_t GROWTH_FACTOR = 128;
// The growth linear work stays under, in bytes allocated (twice the factor
// at most, where a buffer doubles once more at the large size) and in time.
inline constexpr double LINEAR_BYTES_BOUND = 3.0 * GROWTH_FACTOR;
inline constexpr double LINEAR_TIME_BOUND = 10.0 * GROWTH_FACTOR;

// Bytes the calling thread has allocated through operator new since it
// started (every thread of the test program counts its own).
uint64_t bytes_allocated_by_this_thread();
// CPU seconds the calling thread has run.
double thread_cpu_seconds();
// The smallest step of thread_cpu_seconds() seen on this platform (nanoseconds
// on Linux, a scheduler tick where the clock counts in ticks); measured once.
double thread_cpu_grain();

// What one piece of work allocates on the calling thread through the same
// operator new: how many blocks, how many bytes, and the most bytes held at
// once (as the allocator sized the blocks). Allocations of libraries that
// call malloc themselves (SQLite) are not seen.
struct AllocationCount {
  size_t blocks = 0;
  size_t bytes = 0;
  size_t peak_bytes = 0;  // above the start, less what was freed of older blocks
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

 private:
  uint64_t bytes_before_;
};

// What `run()` allocates.
template <class Run>
AllocationCount allocations_of(Run&& run) {
  AllocationMeter meter;
  run();
  return meter.count();
}

struct Growth {
  double bytes = 0;    // bytes allocated at the large size over those at the small size
  double seconds = 0;  // CPU time likewise
};

// The growth of `run(make(n))` from n = large / GROWTH_FACTOR to n = large.
// `make` is neither timed nor counted; each run's allocations are counted
// from its second run on, so a first-use cache counts for neither size.
template <class Make, class Run>
Growth measure_growth(size_t large, Make make, Run run, int tries = 5) {
  const auto small_input = make(large / GROWTH_FACTOR);
  const auto large_input = make(large);
  auto bytes_of = [&run](const auto& input) {
    run(input);
    const uint64_t before = bytes_allocated_by_this_thread();
    run(input);
    return static_cast<double>(bytes_allocated_by_this_thread() - before);
  };
  // A window of twenty clock steps keeps the clock's grain under 5 % of it.
  const double window = std::max(0.05, 20 * thread_cpu_grain());
  auto seconds_of = [&run, window](const auto& input) {
    const double start = thread_cpu_seconds();
    int runs = 0;
    double elapsed = 0;
    do {
      run(input);
      ++runs;
      elapsed = thread_cpu_seconds() - start;
    } while (elapsed < window);
    return elapsed / runs;
  };
  Growth growth;
  // A work that allocates nothing at the small size counts as one byte.
  growth.bytes = bytes_of(large_input) / std::max(bytes_of(small_input), 1.0);
  double small = 1e300;
  double large_seconds = 1e300;
  for (int i = 0; i < tries; ++i) {
    small = std::min(small, seconds_of(small_input));
    large_seconds = std::min(large_seconds, seconds_of(large_input));
  }
  growth.seconds = large_seconds / std::max(small, 1e-9);
  return growth;
}

// Passes when both measures stay under their linear bounds; the message
// gives the figures.
inline ::testing::AssertionResult grows_linearly(const Growth& growth) {
  std::ostringstream figures;
  figures << "for " << GROWTH_FACTOR << " times the input, bytes allocated grew " << growth.bytes
          << " times (linear work: under " << LINEAR_BYTES_BOUND << ") and CPU time " << growth.seconds
          << " times (linear work: under " << LINEAR_TIME_BOUND << ")";
  if (growth.bytes < LINEAR_BYTES_BOUND && growth.seconds < LINEAR_TIME_BOUND) {
    return ::testing::AssertionSuccess() << figures.str();
  }
  return ::testing::AssertionFailure() << figures.str();
}

}  // namespace velkin::testkit
