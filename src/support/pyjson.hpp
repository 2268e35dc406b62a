#pragma once
// JSON text exactly as Python's json module reads and writes it.
// Never use nlohmann's dump() for output: its separators, float spelling
// (1e15 vs 1000000000000000.0) and NaN handling differ from Python's.
#include <string>
#include <string_view>

#include "support/error.hpp"
#include "support/value.hpp"

namespace velkin {

struct DumpOptions {
  int indent = -1;           // -1: one line; >= 0: json.dumps(indent=n)
  bool sort_keys = false;
  bool ensure_ascii = false; // true: \uXXXX escapes like Python's default
  bool compact = false;      // separators (",", ":") instead of (", ", ": ")
};

// json.dumps(v, ensure_ascii=False) and variants. Floats use Python's repr;
// NaN/Infinity are written as NaN, Infinity, -Infinity.
std::string dumps(const Json& v, const DumpOptions& opt = {});
// json.dumps(v, indent=2, ensure_ascii=False)
std::string dumps_pretty(const Json& v);
// json.dumps(v, ensure_ascii=False, sort_keys=True)
std::string dumps_sorted(const Json& v);

struct JsonDecodeError : Error {
  using Error::Error;
};

// json.loads: strict UTF-8 (invalid bytes raise), a leading byte-order mark
// raises, NaN/Infinity/-Infinity accepted, duplicate keys keep the last value
// at the first key's place. Integers beyond 64 bits become floats.
Json loads(std::string_view text);

// loads() that returns false instead of raising.
bool try_loads(std::string_view text, Json& out);

// dumps(loads(text)) into `out` without building the value in between;
// false (and `out` unspecified) when loads would raise.
bool try_reformat(std::string_view text, std::string& out);

}  // namespace velkin
