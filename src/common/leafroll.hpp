#pragma once
// JSON flattening into addressed scalar leaves, the trivial-value test and
// field names of json_paths. Pure functions; inputs are never changed.
//
// json_path: object members as "key" (top level) or "parent.key", list
// elements as "parent[i]" ("[0]" at the top level); keys are not escaped.
#include <string>
#include <string_view>
#include <vector>

#include "support/value.hpp"

namespace velkin::leafroll {

// One scalar value of a document and its address. The value keeps its type:
// the number 42 and the text "42" are different leaves.
struct JsonLeaf {
  std::string path;
  Json value;
  bool operator==(const JsonLeaf&) const = default;
};

// Leaves in document order, depth first. Containers reached after max_depth
// steps are dropped silently; empty containers add nothing. A top-level
// scalar gives one leaf only when prefix is not empty.
std::vector<JsonLeaf> flatten_json(const Json& obj, std::string_view prefix = "", int max_depth = 6);

// True for values too common to prove a dependency: null, booleans, numbers
// equal to 0, 1 or -1, "", "true", "false", "null", "success", "ok",
// "error", "0", "1", and any text of at most one code point.
// Throws velkin::Error for a list or a mapping.
bool is_trivial(const Json& value);

// Last field name of a json_path: "data.items[0].name" -> "name",
// "data.items[0]" -> "items"; the path itself when no part names a field.
std::string leaf_name(std::string_view json_path);

// True when `holds` is true of the whole path text or of any field name along
// it ("data.token.value" asks about "data", "token" and "value"): a value
// below a field is that field's too, and a form or query name may itself
// hold "." or "[" ("user[token]").
bool any_field_name(std::string_view json_path, bool (*holds)(std::string_view name));

}  // namespace velkin::leafroll
