// How a piece of work grows with its input, for tests that guard against
// quadratic behaviour without a wall-clock limit. Both sizes are measured in
// the same run, alternately and each as the best of a few tries, in CPU time
// of the calling thread, so load on the machine and sanitizers slow both sides
// alike and cancel out in the ratio. Header-only, like the other test helpers.
#pragma once

#include <time.h>

#include <algorithm>
#include <cstddef>
#include <limits>

namespace velkin::testkit {

// CPU seconds of the calling thread that `run(input)` takes, best of `tries`, for `make(size)` and
// `make(size * factor)`; returns the second divided by the first. Linear work
// gives about `factor`, quadratic work about `factor` squared. `make` is not
// timed.
template <class Make, class Run>
double growth_ratio(size_t size, size_t factor, Make make, Run run, int tries = 3) {
  const auto small_input = make(size);
  const auto large_input = make(size * factor);
  // The thread's CPU time, not the wall clock: time the scheduler gives to
  // other processes on a loaded machine is not counted against either size.
  auto cpu_now = [] {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
  };
  // Seconds per run; a fast run repeats until 20 ms have passed, so timer
  // grain and cache noise weigh little against it.
  auto seconds_of = [&run, &cpu_now](const auto& input) {
    const double start = cpu_now();
    int runs = 0;
    double elapsed = 0;
    do {
      run(input);
      ++runs;
      elapsed = cpu_now() - start;
    } while (elapsed < 0.02);
    return elapsed / runs;
  };
  double small = std::numeric_limits<double>::infinity();
  double large = std::numeric_limits<double>::infinity();
  for (int i = 0; i < tries; ++i) {
    small = std::min(small, seconds_of(small_input));
    large = std::min(large, seconds_of(large_input));
  }
  // A timer tick as the floor keeps a too-fast small run from dividing by 0.
  return large / std::max(small, 1e-6);
}

// The bound a linear piece of work stays under: three times the size factor
// leaves room for caches and allocators, and is far below factor squared.
inline double linear_growth_bound(size_t factor) { return 3.0 * static_cast<double>(factor); }

}  // namespace velkin::testkit
