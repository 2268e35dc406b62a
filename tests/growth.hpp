// How a piece of work grows with its input, for tests that guard against
// quadratic behaviour without a wall-clock limit. Both sizes are measured in
// the same run, alternately and each as the best of a few tries, so load on
// the machine and sanitizers slow both sides alike and cancel out in the
// ratio. Header-only, like the other test helpers.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <limits>

namespace velkin::testkit {

// Seconds that `run(input)` takes, best of `tries`, for `make(size)` and
// `make(size * factor)`; returns the second divided by the first. Linear work
// gives about `factor`, quadratic work about `factor` squared. `make` is not
// timed. Pick `size` so that one run takes some milliseconds at least.
template <class Make, class Run>
double growth_ratio(size_t size, size_t factor, Make make, Run run, int tries = 3) {
  using Clock = std::chrono::steady_clock;
  const auto small_input = make(size);
  const auto large_input = make(size * factor);
  auto seconds_of = [&run](const auto& input) {
    const auto start = Clock::now();
    run(input);
    return std::chrono::duration<double>(Clock::now() - start).count();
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
