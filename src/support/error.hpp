#pragma once
// The one error type for data errors. Commands report it as "Error: <message>"
// on standard error and exit 1.
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>

namespace velkin {

struct Error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The system's message for an errno value ("No such file or directory").
inline std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// An exception's message as a person reads it: "out of memory" for a failed
// allocation (whose own text is the library's class name), else what() says.
inline std::string failure_text(const std::exception& e) {
  return dynamic_cast<const std::bad_alloc*>(&e) ? "out of memory" : e.what();
}

}  // namespace velkin
