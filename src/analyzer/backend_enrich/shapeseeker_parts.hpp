#pragma once
// Building blocks of DTO resolution (declaration scanning, Java type mapping,
// one field's schema, the plain-data forms), for shapeseeker.cpp and its
// tests. Callers use shapeseeker.hpp.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "analyzer/backend_enrich/shapeseeker.hpp"
#include "analyzer/backend_enrich/typeledger.hpp"
#include "support/value.hpp"

namespace velkin::shapeseeker {

// Nested DTO classes are expanded only while the depth they would be resolved
// at stays below this: two levels under the class asked for.
inline constexpr int MAX_NEST_DEPTH = 3;

// The field schema of `fields` by name, or nullptr.
const FieldSchema* find_field(const FieldMap& fields, std::string_view name);

// Plain-data forms with every field present, in field order (absent -> null).
Json schema_to_dict(const DtoSchema& schema);
Json schema_to_dict(const FieldSchema& field);

// ---- field declarations ------------------------------------------------------------------

// Span of the field name in one declaration (without its ";"), or nullopt.
std::optional<std::pair<size_t, size_t>> extract_field_name(std::u32string_view decl);
// Index just past the last whole-word `name` in `text`, or NPOS.
size_t rfind_identifier_end(std::u32string_view text, std::u32string_view name);
// First `ch` outside literals at bracket depth 0 ("<" and ">" count), or NPOS.
size_t index_top_level(std::u32string_view text, char32_t ch);
// (simple name, raw argument text) of each annotation of the prefix.
std::vector<std::pair<std::u32string, std::u32string>> iter_prefix_annotations(std::u32string_view prefix);

// ---- Java type mapping -----------------------------------------------------------------

// The simple name of the type inside collections and maps (a map's value
// type): "List<Map<String, UserVO>>" gives "UserVO".
std::string innermost_type(std::string_view java_type);
// The schema type of innermost_type: "String", "Long", "Double" or "Boolean"
// for the Java types that map to them, else "Object".
std::string simple_schema_type(std::string_view java_type);
// innermost_type of a generic List, Set, Collection or Iterable's argument;
// nullopt for any other type.
std::optional<std::string> extract_item_type(std::string_view java_type);
// The enum's constant names in declaration order; [] when its file cannot be
// read or its body not found.
std::vector<std::string> resolve_enum_values(const typeledger::ClassRecord& record, std::string_view repo_root);

// ---- one field's schema ------------------------------------------------------------------

// The classes being resolved, outermost first: a class met again is a cycle.
using ResolvePath = std::vector<std::string_view>;

struct FieldContext {
  std::string_view java_type;
  std::u32string_view prefix;
  std::string_view field_name;
  const std::vector<std::string>* file_imports = nullptr;
  std::string_view field_package;
  const typeledger::Typeledger* typeledger = nullptr;
  std::string_view repo_root;
  const std::optional<GroupSet>* groups_filter = nullptr;  // nullptr or nullopt: no filter
  int depth = 0;
  ResolvePath* seen = nullptr;  // fqns on the current resolution path; resolution pushes and pops
};

// The schema of one field from its declared type and the annotations of its
// prefix; a DTO type is expanded while MAX_NEST_DEPTH allows.
FieldSchema build_field_schema(const FieldContext& ctx);

// Class names of a `groups` value (one class literal or an array of them).
std::vector<std::string> decode_groups(std::u32string_view raw);
// An integer or float Json, or null when the text is no plain number.
Json decode_number(std::u32string_view raw);

// [parent simple name] of the text's first type when it is `simple_name` and
// extends something; [] otherwise.
std::vector<std::string> extract_extends_chain(std::u32string_view text, std::string_view simple_name);

}  // namespace velkin::shapeseeker
