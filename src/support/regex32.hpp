#pragma once
// Python `re` semantics over code-point text (std::u32string), for scanners
// whose offsets count characters, not bytes. Same pattern language as Regex
// (regex.hpp): patterns are written in Python syntax, \w, \d, \s and \b are
// Unicode-aware, and objects are meant to be compiled once (static).
//
// Offsets in Match32 are code-point indices into the subject. A Match32 views
// the subject: keep the subject alive while using it. A value that is no
// Unicode scalar (a lone surrogate, above U+10FFFF) matches nothing and does
// not make matching fail.
#include <string>
#include <string_view>

#include "support/regex.hpp"

namespace velkin {

using Match32 = BasicMatch<char32_t>;
using Regex32 = BasicRegex<char32_t>;

// re.escape over code points (only ASCII specials are escaped, like Python).
std::u32string regex_escape32(std::u32string_view literal);

}  // namespace velkin
