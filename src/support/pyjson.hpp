#pragma once
// JSON text exactly as Python's json module reads and writes it.
// Never use nlohmann's dump() for output: its separators, float spelling
// (1e15 vs 1000000000000000.0) and NaN handling differ from Python's.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/error.hpp"
#include "support/value.hpp"

namespace velkin {

struct DumpOptions {
  int indent = -1;  // -1: one line; >= 0: json.dumps(indent=n)
  bool sort_keys = false;
  bool ensure_ascii = false;  // true: \uXXXX escapes like Python's default
  bool compact = false;       // separators (",", ":") instead of (", ", ": ")
};

// json.dumps(v, ensure_ascii=False) and variants. Floats use Python's repr;
// NaN/Infinity are written as NaN, Infinity, -Infinity.
std::string dumps(const Json& v, const DumpOptions& opt = {});
// json.dumps(v, indent=2, ensure_ascii=False)
std::string dumps_pretty(const Json& v);
// dumps_pretty(v) as it reads when nested `level` deep in an indented
// document, appended to `out` (which holds the text before it).
void dumps_pretty_append(std::string& out, const Json& v, int level);
// json.dumps(v, ensure_ascii=False, sort_keys=True)
std::string dumps_sorted(const Json& v);
// json.dumps(text, ensure_ascii=False) appended to `out`: for writers that
// spell a document themselves rather than build its tree.
void append_json_string(std::string& out, std::string_view text);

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

// Names a mapping member (by its decoded key) whose value is not to be shown.
using HideMember = bool (*)(std::string_view key);
struct ReformatOptions {
  int indent = -1;  // as DumpOptions::indent
  HideMember hide_member = nullptr;
};
// try_reformat with json.dumps(indent=n); below every member that
// `hide_member` names, each scalar Python counts as true (non-empty text,
// non-zero number, true) is written as the text "***", at any depth.
bool try_reformat(std::string_view text, std::string& out, const ReformatOptions& opt);

// The members of a document to build when only part of it is read: each
// named member, and below it everything (`all`) or again only named members.
struct MemberPaths {
  std::vector<std::string> names;
  std::vector<MemberPaths> below;  // below[i] lies under names[i]
  bool all = false;
  // Adds the member `name` and returns what lies below it (nothing yet).
  MemberPaths& add(std::string name);
};
// loads(text) in `out` with only the members on `keep` built: other members
// of a mapping are checked and left out, and a list off the kept paths is
// empty. False exactly when loads would raise.
bool try_loads_members(std::string_view text, const MemberPaths& keep, Json& out);

}  // namespace velkin
