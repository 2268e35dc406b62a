#pragma once
// Small readers shared by the blueprinter source files.
#include <cstdint>
#include <string>

#include "support/value.hpp"

namespace velkin::blueprinter::internal {

// int(value or 0) as Python reads a recorded field: a falsy value gives 0,
// booleans 0/1, floats truncated, text through int(); anything else throws
// velkin::Error with Python's message.
int64_t int_or_zero(const Json& value);

}  // namespace velkin::blueprinter::internal
