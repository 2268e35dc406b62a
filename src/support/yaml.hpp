#pragma once
// YAML read like PyYAML's yaml.safe_load (YAML 1.1 typing), into the value model.
#include <cstddef>
#include <string>
#include <string_view>

#include "support/error.hpp"
#include "support/value.hpp"

namespace velkin {

struct YamlError : Error {
  YamlError(const std::string& msg, size_t line, size_t column)
      : Error(msg), line(line), column(column) {}
  size_t line;    // 1-based
  size_t column;  // 1-based
};

// yaml.safe_load(text). Only plain scalars are resolved:
//  bool  yes/no/on/off/true/false/y?/n? as PyYAML (lower, Capital, UPPER case)
//  null  ~, null, Null, NULL, empty
//  int   decimal, 0-prefixed octal ("0755"), 0x, 0b, underscores, sexagesimal ("1:30")
//  float needs a dot; an exponent must be signed ("1.0e+5"); .inf/.nan
//  timestamps stay their text form
// Quoted scalars stay text. Duplicate keys: last value wins at the first
// place. Merge keys "<<". Non-text keys become their Python str() form.
// An empty document gives null. More than one document raises. Alias
// expansion is capped against billion-laughs input.
Json yaml_safe_load(std::string_view text);

}  // namespace velkin
