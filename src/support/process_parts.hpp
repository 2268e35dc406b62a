#pragma once
// The PATH search of process.cpp, checked by tests over a PATH of their own.
// Callers use process.hpp.
#include <string>

#include "support/process.hpp"

namespace velkin {

// find_executable over an explicit PATH value instead of the environment's.
std::string find_executable_in(const std::string& name, const std::string& path_value);

}  // namespace velkin
