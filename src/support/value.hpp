#pragma once
// The value model: nlohmann::ordered_json is the one in-memory value for JSON
// and YAML data (insertion order kept; re-setting a key keeps its place).
// Helpers here give the Python semantics the analysers rely on.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace velkin {

using Json = nlohmann::ordered_json;

// Python truthiness: null, false, 0, 0.0, "", [], {} are false; NaN is true.
bool py_truthy(const Json& v);

// Python ==: True == 1 == 1.0, containers compared member-wise with the same
// rule, mappings regardless of key order; str never equals a number.
bool py_equal(const Json& a, const Json& b);

// Python type name: "NoneType", "bool", "int", "float", "str", "list", "dict".
std::string py_type_name(const Json& v);

// mapping.get(key): the member, or a static null when v is no mapping or lacks it.
const Json& jget(const Json& v, std::string_view key);
// mapping.get(key) or `fallback` when absent (a present null stays null).
Json jget_or(const Json& v, std::string_view key, const Json& fallback);

// mapping[key] where a missing key is a data error: the member, or
// Error(missing()) when v is no mapping or lacks the key.
template <class Message>
const Json& required_member(const Json& v, std::string_view key, Message&& missing) {
  if (v.is_object())
    if (auto it = v.find(key); it != v.end()) return *it;
  throw Error(missing());
}

// The value as a double (bools as 0/1); only for numbers and bools.
double as_double(const Json& v);

}  // namespace velkin
