#pragma once
// Building blocks shared by every code-unit width of the regex engine
// (regex.cpp) and checked by the regex tests. Callers use regex.hpp.
#include <cstdint>
#include <string>
#include <string_view>

#include "support/regex.hpp"

namespace velkin {

// Python spelling -> engine spelling. Leading global inline flags ("(?i)") are
// removed from the text and returned in `flags`.
struct TranslatedPattern {
  std::string text;
  uint32_t flags;
};
TranslatedPattern translate_pattern(std::string_view pattern, uint32_t flags);
// Engine compile option bits for RegexFlags (the bits are the same for the 8-
// and 32-bit libraries).
uint32_t regex_compile_options(uint32_t flags);

}  // namespace velkin
