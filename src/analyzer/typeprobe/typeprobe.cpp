/*
 * Derives a field-by-field schema from a recorded body, merges several such schemas into one, and
 * classifies response bodies. infer_body_schema runs infer_field on each member and adds
 * "required"; infer_field sizes texts with round_up_max and probes them with holds_json_container.
 * merge_schemas takes finished schemas: one pass gathers FieldStats per field name, a second
 * writes the merged entries. No state is kept between calls.
 */
#include "analyzer/typeprobe/typeprobe.hpp"
#include "analyzer/typeprobe/parts.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "support/error.hpp"
#include "support/pyfmt.hpp"
#include "support/pyjson.hpp"
#include "support/text.hpp"

namespace velkin::typeprobe {
namespace {

// Must stay in ascending order, since round_up_max takes the first boundary that fits.
constexpr std::array<int64_t, 13> MAX_LADDER = {10, 20, 30, 50, 64, 100, 128, 200, 255, 500, 1000, 2000, 5000};

// Embedded JSON nested deeper than this counts as not parsing (keeps the
// recursive parser's stack bounded on hostile input).
constexpr int MAX_NESTED_JSON_DEPTH = 512;

// Above this many distinct examples a field never gets enum_values.
constexpr size_t MAX_ENUM_VALUES = 10;

// Scans without recursion, so the depth is known before the parser runs: 512 open brackets pass,
// the 513th fails. Whether the brackets match in kind is left to the parser.
bool nesting_within_limit(std::string_view text) {
  int depth = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    // Brackets inside quoted text don't count, so ["[["] has depth 1. The escaped flag covers one
    // character, which keeps \" from ending the text.
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      if (++depth > MAX_NESTED_JSON_DEPTH) return false;
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return true;
}

// The cheap tests come first: most plain text fails on its first or last character and is never
// parsed. "{oops}" gets past them and is turned down by the parser.
bool holds_json_container(const std::string& text) {
  std::string stripped = py_strip(text);
  if (stripped.empty()) return false;
  char first = stripped.front(), last = stripped.back();
  if ((first != '{' && first != '[') || (last != '}' && last != ']')) return false;
  if (!nesting_within_limit(stripped)) return false;
  Json parsed;
  return try_loads(stripped, parsed) && (parsed.is_object() || parsed.is_array());
}

// Identity of an example under Python's set semantics: 1 == 1.0 == True,
// while the text "1" is a value of its own.
std::string example_key(const Json& v) {
  if (v.is_boolean()) return v.get<bool>() ? "n:1" : "n:0";
  // Tested before the signed case, which also accepts unsigned values and would wrap those above
  // the int64 range.
  if (v.is_number_unsigned()) return "n:" + std::to_string(v.get<uint64_t>());
  if (v.is_number_integer()) return "n:" + std::to_string(v.get<int64_t>());
  if (v.is_number_float()) {
    double d = v.get<double>();
    // Whole floats share the integer key, so 1.0 gives "n:1". The bound keeps the cast inside the
    // int64 range; larger, fractional and non-finite values are keyed by their text.
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.2e18)
      return "n:" + std::to_string(static_cast<int64_t>(d));
    return "f:" + float_repr(d);
  }
  return "s:" + v.get<std::string>();
}

// What merge_schemas gathers for one field name. example_keys decides whether an example is new,
// and examples keeps the values themselves.
struct FieldStats {
  Json first_entry;
  size_t occurrences = 0;
  std::vector<Json> examples;  // distinct, in first-seen order, capped
  std::unordered_set<std::string> example_keys;
};

}  // namespace

// Zero and negative numbers give 10, the lowest boundary.
int64_t round_up_max(int64_t n) {
  for (int64_t boundary : MAX_LADDER)
    if (n <= boundary) return boundary;
  return n;
}

// Keys are added in the order in which they should appear in the output. A null value has type
// "object" and no example.
Json infer_field(const Json& value) {
  Json field = Json::object();
  if (value.is_null()) {
    field["type"] = "object";
  } else if (value.is_boolean()) {
    field["type"] = "boolean";
    field["example"] = value;
  } else if (value.is_number_integer()) {
    field["type"] = "int";
    field["example"] = value;
  } else if (value.is_number_float()) {
    field["type"] = "double";
    field["example"] = value;
  } else if (value.is_string()) {
    field["type"] = "string";
    field["example"] = value;
    const std::string& text = value.get_ref<const std::string&>();
    // The limit is twice the observed length, rounded up: 3 characters give 6 and then 10. Empty
    // text says nothing about a limit and gets none.
    size_t length = cp_len(text);
    if (length > 0) {
      field["max"] = round_up_max(2 * static_cast<int64_t>(length));
      field["max_source"] = "heuristic";
    }
    if (holds_json_container(text)) field["nested_json"] = true;
  } else if (value.is_array()) {
    field["type"] = "array";
    field["example"] = value;
  } else if (value.is_object()) {
    field["type"] = "object";
    field["example"] = value;
  } else {
    field["type"] = "string";
    field["example"] = py_str(value);
  }
  return field;
}

Json infer_body_schema(const Json& body) {
  if (!body.is_object() || body.empty()) return nullptr;
  Json schema = Json::object();
  for (const auto& [name, value] : body.items()) {
    Json field = infer_field(value);
    // Added last, after whichever optional keys infer_field wrote.
    field["required"] = true;
    schema[name] = std::move(field);
  }
  return schema;
}

Json merge_schemas(const std::vector<Json>& schemas) {
  if (schemas.empty()) return Json::object();
  if (schemas.size() == 1) return schemas.front();

  // Keeps first-seen order, which the unordered map loses.
  std::vector<std::string> order;
  std::unordered_map<std::string, FieldStats> stats;
  for (const Json& schema : schemas) {
    if (!schema.is_object()) throw Error("body schema is not a mapping: " + py_type_name(schema));
    for (const auto& [name, entry] : schema.items()) {
      if (!entry.is_object()) throw Error("schema entry '" + name + "' is not a mapping: " + py_type_name(entry));
      auto [it, fresh] = stats.try_emplace(name);
      FieldStats& s = it->second;
      if (fresh) {
        order.push_back(name);
        s.first_entry = entry;
      }
      // Counted before the example is looked at, so a field whose example is null, a mapping or a
      // list still counts as present.
      s.occurrences += 1;
      const Json& example = jget(entry, "example");
      if (example.is_null() || example.is_object() || example.is_array()) continue;
      // One more than the enum limit is enough to know it is exceeded.
      if (s.examples.size() > MAX_ENUM_VALUES) continue;
      if (s.example_keys.insert(example_key(example)).second) s.examples.push_back(example);
    }
  }

  Json merged = Json::object();
  for (const std::string& name : order) {
    FieldStats& s = stats[name];
    Json entry = std::move(s.first_entry);
    // Replaces the flag of the first entry by presence alone: a field found in 2 of 3 schemas
    // becomes false, whatever the entries said.
    entry["required"] = s.occurrences == schemas.size();
    const Json& type = jget(entry, "type");
    // The type comes from the first recording, but the examples may be of other types: "x"
    // followed by 5 gives a string field with both values.
    bool enum_type = type.is_string() && (type == "int" || type == "string");
    if (enum_type && s.examples.size() >= 2 && s.examples.size() <= MAX_ENUM_VALUES) {
      std::vector<std::pair<std::string, Json>> keyed;
      for (Json& e : s.examples) keyed.emplace_back(py_str(e), std::move(e));
      // Compares text forms, so 1, 10, 2 is the sorted order. Being stable, it leaves 1 and "1",
      // whose texts are equal, in first-seen order.
      std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      Json values = Json::array();
      for (auto& [text, value] : keyed) values.push_back(std::move(value));
      entry["enum_values"] = std::move(values);
    }
    merged[name] = std::move(entry);
  }
  return merged;
}

std::string infer_response_data_type(const Json& response_body) {
  if (!response_body.is_object() || response_body.empty()) return "Object";
  // A missing "data" member reads as null here, so it also gives "Void".
  const Json& data = jget(response_body, "data");
  if (data.is_null()) return "Void";
  if (data.is_boolean()) return "Boolean";
  if (data.is_number_integer()) return "Long";
  if (data.is_number_float()) return "Double";
  if (data.is_string()) return "String";
  if (data.is_array()) return "List";
  return "Object";
}

// Looks at key names only: a null "data" still counts as a payload, and "Code" doesn't count as
// "code".
std::string infer_response_wrapper(const Json& response_body) {
  if (!response_body.is_object() || response_body.empty()) return "Unknown";
  bool has_code = response_body.contains("code");
  bool has_payload = response_body.contains("data") || response_body.contains("result");
  return has_code && has_payload ? "CommonResult" : "Unknown";
}

}  // namespace velkin::typeprobe
