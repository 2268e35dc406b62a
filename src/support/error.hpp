#pragma once
// The one error type for data errors. Commands report it as "Error: <message>"
// on standard error and exit 1.
#include <stdexcept>
#include <string>

namespace velkin {

struct Error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace velkin
