#pragma once
// The clock hook of timeutil.cpp, through which tests fix the time.
// Callers use timeutil.hpp.
#include <chrono>
#include <functional>

#include "support/timeutil.hpp"

namespace velkin {

using Clock = std::function<std::chrono::system_clock::time_point()>;

// Replaces the clock behind now() and the texts made from it; an empty
// function restores the real clock.
void set_clock(Clock clock);

}  // namespace velkin
