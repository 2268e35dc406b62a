#pragma once
// YAML read like PyYAML's yaml.safe_load (YAML 1.1 typing), into the value model.
#include <cstddef>
#include <string>
#include <string_view>

#include "support/error.hpp"
#include "support/value.hpp"

namespace velkin {

struct YamlError : Error {
  YamlError(const std::string& msg, size_t line, size_t column, std::string kind = "YAMLError")
      : Error(msg), line(line), column(column), kind(std::move(kind)) {}
  size_t line;    // 1-based
  size_t column;  // 1-based
  // PyYAML's error class name: "ReaderError", "ScannerError", "ParserError",
  // "ComposerError", "ConstructorError"; "ValueError" for an explicit !!int or
  // !!float whose text is no number.
  std::string kind;
};

// yaml.safe_load(text). Only plain scalars are resolved:
//  bool  yes/no/on/off/true/false as PyYAML (lower, Capital, UPPER case)
//  null  ~, null, Null, NULL, empty
//  int   decimal, 0-prefixed octal ("0755"), 0x, 0b, underscores, sexagesimal ("1:30")
//  float needs a dot; an exponent must be signed ("1.0e+5"); .inf/.nan
//  timestamps stay their scalar text ("2024-01-15", "2001-12-14t21:59:43.10-05:00"),
//        so no date objects and no calendar check
// Quoted scalars stay text; the tag "!" makes even a quoted scalar resolve
// like a plain one, as PyYAML does. Duplicate keys: last value wins at the
// first place, with Python's key equality (1, 1.0 and true are one key).
// Merge keys "<<". Non-text keys become their Python str() form (1 -> "1",
// true -> "True", null -> "None"). Integers beyond 64 bits become floats.
// !!binary gives the bytes base64.decodebytes makes of it (a quad left open
// raises) as text (they must be UTF-8); !!set a mapping with null values;
// !!omap and !!pairs a list of [key, value] lists.
// Directives: an unknown one is ignored with the rest of its line, %YAML
// takes any 1.x; either asks for "---" after it. An empty document gives
// null. More than one document raises. Alias
// expansion is capped against billion-laughs input, nesting at 1000 levels,
// and recursive aliases raise (they have no JSON form). A ':' right before
// one of ",[]{}" ends a plain scalar of a flow collection ("{a:[1]}"), as
// for PyYAML; each such ':' costs one more reading of the text, and a text
// with more than 1000 of them raises.
// Error messages follow PyYAML's layout: context, marks with the line and a
// caret, problem ("mapping values are not allowed here\n  in \"<unicode
// string>\", line 1, column 5:\n    a: b: c\n        ^").
Json yaml_safe_load(std::string_view text);

}  // namespace velkin
