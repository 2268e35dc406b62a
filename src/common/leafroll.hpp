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
inline constexpr int FLATTEN_DEPTH = 6;
std::vector<JsonLeaf> flatten_json(const Json& obj, std::string_view prefix = "", int max_depth = FLATTEN_DEPTH);

// The leaves of flatten_json(obj, path, max_depth), in its order, handed to
// visit(const std::string& path, const Json& value) as they are reached:
// nothing is copied or allocated per leaf, and the path text is valid only
// during the call. `path` holds the prefix and is left as it was given.
template <class Visit>
void for_each_leaf(const Json& obj, std::string& path, int max_depth, Visit&& visit) {
  if (max_depth <= 0) return;
  const size_t prefix_size = path.size();
  auto descend = [&](const Json& value) {
    if (value.is_object() || value.is_array())
      for_each_leaf(value, path, max_depth - 1, visit);
    else
      visit(static_cast<const std::string&>(path), value);
    path.resize(prefix_size);
  };
  if (obj.is_object()) {
    for (const auto& [key, value] : obj.get_ref<const Json::object_t&>()) {
      if (prefix_size) path += '.';
      path += key;
      descend(value);
    }
  } else if (obj.is_array()) {
    size_t index = 0;
    for (const Json& value : obj.get_ref<const Json::array_t&>()) {
      path += '[';
      path += std::to_string(index++);
      path += ']';
      descend(value);
    }
  } else if (prefix_size) {
    visit(static_cast<const std::string&>(path), obj);
  }
}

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
