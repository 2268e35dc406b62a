#pragma once
// CSV of values, which only the textfmt tests call. Callers use textfmt.hpp.
#include <string>

#include "support/textfmt.hpp"
#include "support/value.hpp"

namespace velkin {

// csv_row for a list of values, each written as Python's csv module writes
// it: null as the empty field, others in their str() form.
std::string csv_row_values(const Json& fields);

}  // namespace velkin
