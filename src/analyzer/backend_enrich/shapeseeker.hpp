#pragma once
// Request-DTO classes of a backend repository resolved to field schemas with
// their validation rules, read from the Java source as plain text.
//
// Records hold UTF-8 text; the scanners take and return code-point texts and
// indices (tokenmill's convention). "Not found" is tokenmill::NPOS, an empty
// optional or an empty list: the scanners never raise for malformed Java.
#include <cstddef>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "analyzer/backend_enrich/tokenmill.hpp"
#include "analyzer/backend_enrich/typeledger.hpp"
#include "support/value.hpp"

namespace velkin::shapeseeker {

struct FieldSchema;
// Field name -> schema in insertion order; names are unique.
using FieldMap = std::vector<std::pair<std::string, FieldSchema>>;

struct FieldSchema {
  std::string type;  // "String", "Long", "Double", "Boolean" or "Object"
  bool required = false;
  std::vector<std::string> required_groups;
  Json min = nullptr;  // null, an integer or a float
  Json max = nullptr;
  std::optional<std::string> pattern;
  std::optional<std::string> format;
  std::optional<std::vector<std::string>> enum_values;
  std::optional<std::string> description;
  std::optional<std::string> item_type;
  std::shared_ptr<const FieldMap> nested;  // the nested class's fields; null when not expanded
  std::string raw_java_type;
  std::string source = "backend";
  bool operator==(const FieldSchema& other) const;  // deep, nested mappings by value
};

struct DtoSchema {
  std::string class_name;
  std::string fqn;
  std::string file;
  FieldMap fields;  // inherited first, then own (an own field replaces in place)
  std::vector<std::string> inherited_from;
  std::vector<std::string> warnings;
  bool operator==(const DtoSchema&) const = default;
};

// ---- class bodies and field declarations ---------------------------------------------

using BodySpan = std::pair<size_t, size_t>;  // indices of "{" and "}"; NPOS both when not found

// The body of the text's first type declaration named `simple_name`, or, with
// `parent_simple`, of the type of that name declared directly in the body of
// the first declaration named `parent_simple`. Indices count in `text`.
BodySpan locate_class_body(std::u32string_view text, std::string_view simple_name,
                           const std::optional<std::string>& parent_simple);

struct FieldDecl {
  size_t decl_start = 0;  // after the previous top-level ";" or block
  size_t decl_end = 0;    // the ";"
  size_t name_start = 0;
  size_t name_end = 0;
  bool operator==(const FieldDecl&) const = default;
};

// Field declarations at the top level of a class body, in text order;
// methods, constructors, initialisers and nested types give nothing.
std::vector<FieldDecl> iter_field_decls(std::u32string_view body);

// The declared type of a prefix: annotations and leading modifiers dropped,
// tokens joined without blanks; "" when nothing is left.
std::u32string extract_field_type(std::u32string_view prefix);

// ---- DTO resolution ----------------------------------------------------------------------------

// Validation group names (simple class names).
using GroupSet = std::set<std::string>;

struct DtoOptions {
  std::optional<std::vector<std::string>> importing_file_imports;
  std::optional<std::string> importing_file_package;
  std::optional<GroupSet> groups_filter;
  int depth = 0;
  std::set<std::string> seen;  // fqns on the current resolution path
};

// The schema of a class, or nullopt when the class index does not hold it.
// Problems (cycle, unreadable file, body not found, ambiguity) are warnings.
std::optional<DtoSchema> resolve_dto(std::string_view class_name, std::string_view repo_root,
                                     const typeledger::Typeledger& typeledger, const DtoOptions& options = {});

}  // namespace velkin::shapeseeker
