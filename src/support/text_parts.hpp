#pragma once
// Python str methods that only the text tests call.
// Callers use text.hpp.
#include <string>
#include <string_view>
#include <vector>

#include "support/text.hpp"

namespace velkin {

// s.isspace(), s.isalpha(), s.isalnum(), s.isnumeric(): every code point in
// the class; false for the empty string, like Python.
bool py_isspace(std::string_view s);
bool py_isalpha(std::string_view s);
bool py_isalnum(std::string_view s);
bool py_isnumeric(std::string_view s);

// s.rsplit(sep, maxsplit): splits from the right; an empty sep throws Error
// like Python's ValueError.
std::vector<std::string> py_rsplit(std::string_view s, std::string_view sep, int maxsplit = -1);

}  // namespace velkin
