#pragma once
// Path helpers that only paths.cpp and tests use. Callers use paths.hpp.
#include <string>
#include <string_view>
#include <vector>

#include "support/paths.hpp"

namespace velkin {

// Files directly in dir whose name matches `name_pattern` (as
// glob_files_recursive), in host_name_less order, joined onto dir.
std::vector<std::string> glob_files(std::string_view dir, std::string_view name_pattern);

}  // namespace velkin
