/*
 * Builds a field schema for a Java class by scanning its source text. resolve_dto starts a path of
 * class names and hands over to resolve_on_path, which looks the class up in the type ledger, has
 * parse_class split the file into field declarations, and merges inherited fields with the class's
 * own. build_from_shape turns each declaration into a FieldSchema and calls resolve_on_path again
 * for a field whose type is itself a class. Two things are shared down this recursion: the path,
 * which stops cycles, and a thread-local cache of parsed classes owned by the outermost call. What
 * a declaration says by itself is worked out once and cached; group filter, depth and path are
 * applied afterwards, for each use.
 */
#include "analyzer/backend_enrich/shapeseeker.hpp"
#include "analyzer/backend_enrich/shapeseeker_parts.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "analyzer/backend_enrich/sourcecache.hpp"
#include "support/files.hpp"
#include "support/numparse.hpp"
#include "support/paths.hpp"
#include "support/regex32.hpp"
#include "support/text.hpp"

namespace velkin::shapeseeker {

using tokenmill::NPOS;
using typeledger::ClassRecord;
using typeledger::Typeledger;

namespace {

// Text that is all whitespace gives an empty string: the first loop runs a up to b, and the second
// then has nothing to do.
std::u32string strip32(std::u32string_view s) {
  size_t a = 0, b = s.size();
  while (a < b && py_isspace_cp(s[a])) ++a;
  while (b > a && py_isspace_cp(s[b - 1])) --b;
  return std::u32string(s.substr(a, b - a));
}

// Runs of whitespace count as one separator, and leading or trailing whitespace yields no empty
// token.
std::vector<std::u32string> split_ws32(std::u32string_view s) {
  std::vector<std::u32string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && py_isspace_cp(s[i])) ++i;
    const size_t start = i;
    while (i < s.size() && !py_isspace_cp(s[i])) ++i;
    if (i > start) out.emplace_back(s.substr(start, i - start));
  }
  return out;
}

// Words that extract_field_name refuses as a field name. The set is wider than type_modifiers:
// "abstract", "class", "interface" and "enum" are listed only here, so extract_field_type does not
// drop them from the front of a type.
const std::unordered_set<std::u32string>& declaration_keywords() {
  static const std::unordered_set<std::u32string> words = {
      U"public",   U"private",      U"protected", U"static",   U"final", U"transient", U"volatile",
      U"abstract", U"synchronized", U"native",    U"strictfp", U"class", U"interface", U"enum"};
  return words;
}

const std::unordered_set<std::u32string>& type_modifiers() {
  static const std::unordered_set<std::u32string> words = {U"public", U"private",   U"protected", U"static",
                                                           U"final",  U"transient", U"volatile",  U"synchronized",
                                                           U"native", U"strictfp"};
  return words;
}

// Java simple names and the schema type each one becomes; whole numbers collapse to "Long",
// decimals to "Double", date and time types to "String". "Object" is listed too, so a field of
// that type counts as primitive and build_from_shape never searches the ledger for it.
const std::vector<std::pair<std::string, std::string>>& primitive_type_map() {
  static const std::vector<std::pair<std::string, std::string>> table = {
      {"String", "String"},        {"Long", "Long"},         {"long", "Long"},
      {"Integer", "Long"},         {"int", "Long"},          {"Short", "Long"},
      {"short", "Long"},           {"Byte", "Long"},         {"byte", "Long"},
      {"Double", "Double"},        {"double", "Double"},     {"Float", "Double"},
      {"float", "Double"},         {"BigDecimal", "Double"}, {"Boolean", "Boolean"},
      {"boolean", "Boolean"},      {"Date", "String"},       {"LocalDate", "String"},
      {"LocalDateTime", "String"}, {"LocalTime", "String"},  {"Instant", "String"},
      {"Object", "Object"}};
  return table;
}

// The result points into the static table, so it stays valid for the rest of the program and
// FieldShape can keep it without owning it.
const std::string* primitive_lookup(std::string_view name) {
  for (const auto& [java, schema] : primitive_type_map()) {
    if (java == name) return &schema;
  }
  return nullptr;
}

// Together with is_map_name this decides which generics innermost_of looks through. Other generics
// stop at their own name: "Page<Item>" gives "Page", not "Item".
bool is_collection_name(std::string_view s) {
  return s == "List" || s == "Set" || s == "Collection" || s == "Iterable";
}
bool is_map_name(std::string_view s) { return s == "Map" || s == "HashMap" || s == "LinkedHashMap" || s == "TreeMap"; }

// The kind chooses which arguments shape_of decodes and which FieldSchema members build_from_shape
// writes. An annotation of kind none is still recorded in the shape but changes nothing in the
// schema.
enum class AnnotationKind { none, required, size, min, max, range, pattern, format, description };

AnnotationKind annotation_kind(std::u32string_view name) {
  if (name == U"NotNull" || name == U"NotBlank" || name == U"NotEmpty") return AnnotationKind::required;
  if (name == U"Size" || name == U"Length") return AnnotationKind::size;
  if (name == U"Min" || name == U"DecimalMin") return AnnotationKind::min;
  if (name == U"Max" || name == U"DecimalMax") return AnnotationKind::max;
  if (name == U"Range") return AnnotationKind::range;
  if (name == U"Pattern") return AnnotationKind::pattern;
  if (name == U"Email" || name == U"URL" || name == U"Url" || name == U"DateTimeFormat" || name == U"JsonFormat")
    return AnnotationKind::format;
  if (name == U"Schema" || name == U"ApiModelProperty") return AnnotationKind::description;
  return AnnotationKind::none;
}

// The fixed format of the e-mail and URL annotations; "" for the ones that carry a pattern.
std::string_view fixed_format(std::u32string_view name) {
  if (name == U"Email") return "email";
  if (name == U"URL" || name == U"Url") return "url";
  return "";
}

// Captures the last identifier before the end of the text, trailing whitespace allowed: "private
// int count " gives "count". The caller cuts off any initialiser first, otherwise the match would
// come from the value.
const Regex32& name_re() {
  static const Regex32 re(R"(\b([A-Za-z_]\w*)\b\s*$)");
  return re;
}

// Captures a name in capitals after optional whitespace; for " ACTIVE(1)" the group holds "ACTIVE"
// and the constructor arguments stay outside it.
const Regex32& enum_constant_re() {
  static const Regex32 re(R"(\s*([A-Z_][A-Z0-9_]*))");
  return re;
}

// Python's \w over code points, for word-boundary checks by hand.
bool is_word_cp(char32_t c) { return c == U'_' || py_isalnum_cp(c); }
// Positions before the start and past the end count as non-word, so a name touching either edge of
// the text still has a boundary there.
bool is_word_at(std::u32string_view text, size_t i) { return i < text.size() && is_word_cp(text[i]); }
bool is_word_before(std::u32string_view text, size_t i) { return i > 0 && is_word_at(text, i - 1); }

// Python's a < b over numbers held as Json (int or float).
bool num_less(const Json& a, const Json& b) {
  // Two integers are compared as integers because a double cannot hold all 64-bit values exactly:
  // beyond 2^53, neighbouring bounds could compare equal.
  if (a.is_number_integer() && b.is_number_integer()) return a.get<int64_t>() < b.get<int64_t>();
  return as_double(a) < as_double(b);
}

// Cuts a qualified name to its last part, "java.util.Date" to "Date"; a name without a dot comes
// back whole.
std::string simple_segment(std::string_view s) {
  const size_t dot = s.rfind('.');
  return std::string(dot == std::string_view::npos ? s : s.substr(dot + 1));
}

// Declared ahead because the two functions call each other: a nested field map is written by
// fields_to_json, which comes back here for its fields.
Json field_to_json(const FieldSchema& f);

Json fields_to_json(const FieldMap& fields) {
  Json out = Json::object();
  for (const auto& [name, field] : fields) out[name] = field_to_json(field);
  return out;
}

// An unset text becomes JSON null instead of a missing key, so a field's object has the same keys
// whatever is set.
Json opt_text(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

Json field_to_json(const FieldSchema& f) {
  Json out = Json::object();
  out["type"] = f.type;
  out["required"] = f.required;
  out["required_groups"] = f.required_groups;
  out["min"] = f.min;
  out["max"] = f.max;
  out["pattern"] = opt_text(f.pattern);
  out["format"] = opt_text(f.format);
  out["enum_values"] = f.enum_values ? Json(*f.enum_values) : Json(nullptr);
  out["description"] = opt_text(f.description);
  out["item_type"] = opt_text(f.item_type);
  out["nested"] = f.nested ? fields_to_json(*f.nested) : Json(nullptr);
  out["raw_java_type"] = f.raw_java_type;
  out["source"] = f.source;
  return out;
}

// Field name -> position in a FieldMap under construction, so that a class of
// many thousand fields is not merged by repeated linear searches.
using FieldPositions = std::unordered_map<std::string, size_t>;

// A new name goes to the end; a known one keeps its place and takes the value.
void put_field(FieldMap& fields, FieldPositions& positions, const std::string& name, FieldSchema schema) {
  // fields.size() is the index the new entry is about to get, so the position has to be recorded
  // before the entry is appended. With three fields present, a new name is stored with position 3
  // and then lands at index 3.
  const auto [it, added] = positions.emplace(name, fields.size());
  if (added) {
    fields.emplace_back(name, std::move(schema));
  } else {
    fields[it->second].second = std::move(schema);
  }
}

// ---- per-resolution cache of the classes read --------------------------------------------
//
// One request DTO reaches the same classes again and again (parents, nested
// types of nested types), so a resolution splits each class once. The cache
// lives only as long as the outermost call: files may change between calls
// (unless the caller holds a source cache scope, which the texts come from).

// Bounds of a size or range annotation, decoded.
struct Bounds {
  // Kept apart from min and max because a bound can be written yet not decode, for example when it
  // names a constant. It must still count as written, or "value" would be used in its place.
  bool min_written = false, max_written = false;
  Json min = nullptr, max = nullptr;  // null also when the text is no number
  Json value = nullptr;               // read only when neither bound is written
};

// What a field's declaration alone says, before its type is looked up. The
// argument texts are decoded here once: a class is expanded for every field
// that uses it.
struct FieldAnnotation {
  AnnotationKind kind = AnnotationKind::none;
  // Empty means the annotation applies whatever group filter is set.
  std::vector<std::string> groups;
  Bounds bounds;                    // size and range
  // Null when the argument is missing or is not a number.
  Json number = nullptr;            // min and max: the decoded "value"
  std::optional<std::string> text;  // pattern, format, description
};
// Holds nothing that depends on the group filter, the nesting depth or the resolution path. That
// is what lets one parsed class serve many fields within a resolution; a value that depends on the
// context belongs in build_from_shape instead.
struct FieldShape {
  std::vector<FieldAnnotation> annotations;
  std::string inner;                       // innermost_type
  // Points into the table of primitive_type_map; null when the inner type is not listed there.
  const std::string* primitive = nullptr;  // the schema type of a primitive inner type
  std::optional<std::string> item_type;
};
FieldShape shape_of(std::string_view java_type, std::u32string_view prefix);
FieldSchema build_from_shape(const FieldContext& ctx, const FieldShape& shape);
std::optional<DtoSchema> resolve_on_path(std::string_view class_name, std::string_view repo_root,
                                         const Typeledger& typeledger, const std::vector<std::string>& imports,
                                         std::string_view package, const std::optional<GroupSet>& groups_filter,
                                         int depth, ResolvePath& path);

struct ParsedField {
  // The declaration's text up to the field name, annotations and modifiers included; an owned
  // copy, so it does not depend on the body view it was cut from.
  std::u32string prefix;
  std::string java_type;
  std::string name;
  FieldShape shape;
};

// What resolve_dto reads from a class's file.
struct ParsedClass {
  std::shared_ptr<const sourcecache::StrippedText> file;
  // False both for an unreadable file and for a class that was not found in it; resolve_on_path
  // tests file->error first to tell the two apart.
  bool body_found = false;
  // Simple names from the extends clause; extract_extends_chain gives one at most.
  std::vector<std::string> parents;
  std::vector<ParsedField> fields;  // those with a declared type
};

struct ResolveCache {
  std::unordered_map<std::string, std::shared_ptr<const ParsedClass>> classes;
};

// Borrowed from the CacheScope that opened it, and null when no resolution is running on this
// thread. Being thread-local, the map needs no lock when several threads resolve at once.
thread_local ResolveCache* active_cache = nullptr;

// Opens a cache unless an outer call has one.
class CacheScope {
 public:
  // Only the outermost scope creates a cache and so has own_ set. Inner scopes leave it null, and
  // their destructors therefore do not close the cache while the outer call still uses it.
  CacheScope() {
    if (!active_cache) {
      own_ = std::make_unique<ResolveCache>();
      active_cache = own_.get();
    }
  }
  ~CacheScope() {
    if (own_) active_cache = nullptr;
  }
  CacheScope(const CacheScope&) = delete;
  CacheScope& operator=(const CacheScope&) = delete;
  ResolveCache& cache() const { return *active_cache; }

 private:
  // Declared before own_, so it is destroyed after it: the parsed classes go first, then the
  // source scope.
  sourcecache::Scope sources_;
  std::unique_ptr<ResolveCache> own_;
};

// Splits a class's file into parents and field declarations, or returns the earlier result.
// Failures are cached like successes, so an unreadable file or a missing body is examined once per
// resolution and each caller sees the same outcome.
std::shared_ptr<const ParsedClass> parse_class(ResolveCache& cache, std::string_view repo_root,
                                               const ClassRecord& record) {
  // One tree is resolved against one repository: the file as recorded names it.
  std::string key = record.file;
  // The NUL separators keep differently split names from running together into one key. Class Item
  // inside Order in a/Order.java gets "a/Order.java", NUL, "Item", NUL, "+Order"; a top-level Item
  // in that file has nothing after the second NUL.
  key.append(1, '\0').append(record.simple_name).append(1, '\0');
  if (record.parent_simple) key.append(1, '+').append(*record.parent_simple);
  if (auto it = cache.classes.find(key); it != cache.classes.end()) return it->second;
  auto parsed = std::make_shared<ParsedClass>();
  parsed->file = sourcecache::read_stripped(path_join(repo_root, record.file));
  const std::u32string& text = parsed->file->text;
  // After a read error the text is not searched; the NPOS pair leads to the same result as a body
  // that was not found.
  const auto [open, close] =
      parsed->file->error ? BodySpan{NPOS, NPOS} : locate_class_body(text, record.simple_name, record.parent_simple);
  if (open != NPOS) {
    parsed->body_found = true;
    parsed->parents = extract_extends_chain(text, record.simple_name);
    // open and close are the positions of the braces themselves. With open 10 and close 15 the
    // body is the 4 characters at 11 to 14, and the declaration offsets below count from 11.
    const std::u32string_view body = std::u32string_view(text).substr(open + 1, close - open - 1);
    for (const FieldDecl& d : iter_field_decls(body)) {
      const std::u32string_view prefix = body.substr(d.decl_start, d.name_start - d.decl_start);
      std::string java_type = from_u32(extract_field_type(prefix));
      // Nothing is left when the prefix holds only annotations and modifiers; such a declaration
      // has no type to map and is dropped.
      if (java_type.empty()) continue;
      // Has to run before the next statement, which moves java_type into the entry.
      FieldShape shape = shape_of(java_type, prefix);
      parsed->fields.push_back({std::u32string(prefix), std::move(java_type),
                                from_u32(body.substr(d.name_start, d.name_end - d.name_start)), std::move(shape)});
    }
  }
  cache.classes.emplace(std::move(key), parsed);
  return parsed;
}

}  // namespace

bool FieldSchema::operator==(const FieldSchema& o) const {
  // Nested maps are compared by content, which recurses into this operator; comparing the shared
  // pointers would only tell whether both hold the same object.
  const bool nested_equal = (!nested && !o.nested) || (nested && o.nested && *nested == *o.nested);
  return nested_equal && type == o.type && required == o.required && required_groups == o.required_groups &&
         min == o.min && max == o.max && pattern == o.pattern && format == o.format && enum_values == o.enum_values &&
         description == o.description && item_type == o.item_type && raw_java_type == o.raw_java_type &&
         source == o.source;
}

// Null when the name is absent. The pointer refers into the map and is valid only until the map is
// changed or destroyed.
const FieldSchema* find_field(const FieldMap& fields, std::string_view name) {
  for (const auto& entry : fields) {
    if (entry.first == name) return &entry.second;
  }
  return nullptr;
}

Json schema_to_dict(const FieldSchema& field) { return field_to_json(field); }

Json schema_to_dict(const DtoSchema& schema) {
  Json out = Json::object();
  out["class_name"] = schema.class_name;
  out["fqn"] = schema.fqn;
  out["file"] = schema.file;
  out["fields"] = fields_to_json(schema.fields);
  out["inherited_from"] = schema.inherited_from;
  out["warnings"] = schema.warnings;
  return out;
}

// ---- class bodies and field declarations ---------------------------------------------

BodySpan locate_class_body(std::u32string_view text, std::string_view simple_name,
                           const std::optional<std::string>& parent_simple) {
  const BodySpan none{NPOS, NPOS};
  const std::optional<tokenmill::ClassDecl> decl = tokenmill::find_class_decl(text);
  if (!decl) return none;
  const std::u32string wanted = to_u32(simple_name);
  if (!parent_simple) {
    if (decl->name == wanted) return {decl->body_open, decl->body_close};
    return none;
  }
  if (decl->name != to_u32(*parent_simple)) return none;
  // scan_nested counts from the start of the outer body, so its positions are moved back to the
  // whole text. With the outer brace at 20 the offset is 21, and an inner brace reported at 5 lies
  // at 26.
  const size_t offset = decl->body_open + 1;
  const std::u32string_view outer = text.substr(offset, decl->body_close - offset);
  for (const typeledger::TypeDecl& inner : typeledger::scan_nested(outer)) {
    if (inner.name == wanted) return {inner.body_open + offset, inner.body_close + offset};
  }
  return none;
}

// Walks the body once and cuts it at semicolons that lie outside braces and parentheses. Pieces
// that extract_field_name does not accept, such as abstract methods, are passed over. The offsets
// returned count from the start of the body.
std::vector<FieldDecl> iter_field_decls(std::u32string_view body) {
  std::vector<FieldDecl> out;
  const size_t n = body.size();
  long depth = 0, paren_depth = 0;
  size_t last_separator = 0, i = 0;
  while (i < n) {
    const char32_t ch = body[i];
    // Literals are jumped as a whole, so a brace, parenthesis or semicolon inside quotes is not
    // taken for structure.
    if (ch == U'"') {
      i = tokenmill::string_end(body, i) + 1;
    } else if (ch == U'\'') {
      i = tokenmill::char_end(body, i) + 1;
    } else if (ch == U'{') {
      // Blocks at depth 0 or inside parentheses are skipped in one jump. In "@NotNull(groups =
      // {A.class, B.class}) String x;" the braces are skipped with paren_depth at 1,
      // last_separator stays put, and the annotation remains part of the declaration of x.
      if (paren_depth > 0 || depth == 0) {
        const size_t close = tokenmill::find_balanced(body, i);
        // An unclosed brace leaves no reliable place to go on from; the scan ends and keeps the
        // fields found so far.
        if (close == NPOS) break;
        i = close + 1;
        // A block at the top level (method, initialiser, nested type) ends
        // whatever came before it; braces inside parentheses belong to the
        // declaration under way.
        if (paren_depth <= 0) last_separator = i;
      } else {
        // Balanced text does not get here, since blocks at depth 0 are jumped whole. It takes an
        // unmatched closing brace to move depth away from 0, and no semicolon is accepted until
        // the count is back at 0.
        ++depth;
        ++i;
      }
    } else if (ch == U'}') {
      --depth;
      ++i;
    } else if (ch == U'(') {
      ++paren_depth;
      ++i;
    } else if (ch == U')') {
      --paren_depth;
      ++i;
    } else if (ch == U';' && depth == 0 && paren_depth == 0) {
      const std::u32string_view decl = body.substr(last_separator, i - last_separator);
      if (auto span = extract_field_name(decl)) {
        // The span counts from the start of the declaration, so last_separator is added to make it
        // count from the body. For the body " int a;" the declaration is 0 to 6 and the name 5 to
        // 6.
        out.push_back({last_separator, i, last_separator + span->first, last_separator + span->second});
      }
      last_separator = i + 1;
      ++i;
    } else {
      ++i;
    }
  }
  return out;
}

// Returns the start and end of the field name within decl, end exclusive, or nothing when the text
// is not a field declaration.
std::optional<std::pair<size_t, size_t>> extract_field_name(std::u32string_view decl) {
  if (strip32(decl).empty()) return std::nullopt;
  const std::u32string stripped = tokenmill::strip_annotations(decl);
  const size_t paren = index_top_level(stripped, U'(');
  const size_t eq = index_top_level(stripped, U'=');
  // A parenthesis ahead of any "=" marks a method or constructor, as in "void run()". In "int x =
  // f(1)" the "=" comes first, so it stays a field. Annotations have to be stripped beforehand, as
  // their argument lists would look the same.
  if (paren != NPOS && (eq == NPOS || paren < eq)) return std::nullopt;
  std::u32string_view head = stripped;
  if (eq != NPOS) head = head.substr(0, stripped.find(U'='));
  const std::optional<Match32> m = name_re().search(head);
  if (!m) return std::nullopt;
  const std::u32string name(m->group(1));
  // Guards against text that ends in a modifier or type keyword, where the last word is not a
  // name.
  if (declaration_keywords().count(name)) return std::nullopt;
  const size_t end = rfind_identifier_end(decl, name);
  if (end == NPOS) return std::nullopt;
  return std::make_pair(end - name.size(), end);
}

// A scan rather than a pattern built from the name: this runs once per field
// declaration. Same matches as \b<name>\b, left to right without overlap.
size_t rfind_identifier_end(std::u32string_view text, std::u32string_view name) {
  // A boundary lies where exactly one of the two neighbouring characters belongs to a word.
  // Searching "id" in "idle id", the hit at 0 fails because "l" follows it, the hit at 5 passes,
  // and the result is 7, the end of the second.
  const auto boundary = [text](size_t i) { return is_word_before(text, i) != is_word_at(text, i); };
  size_t last = NPOS;
  size_t pos = 0;
  while (pos <= text.size()) {
    const size_t at = text.find(name, pos);
    if (at == std::u32string_view::npos) break;
    const size_t end = at + name.size();
    if (boundary(at) && boundary(end)) {
      last = end;
      // An empty name matches without using up a character, so the position is pushed on by one;
      // otherwise the loop would not end.
      pos = name.empty() ? end + 1 : end;
    } else {
      pos = at + 1;
    }
  }
  return last;
}

// Finds the first ch outside literals and brackets, or NPOS. Angle brackets count as brackets too,
// which hides the commas of generic arguments.
size_t index_top_level(std::u32string_view text, char32_t ch) {
  long depth = 0;
  size_t i = 0;
  while (i < text.size()) {
    const char32_t c = text[i];
    if (c == U'"') {
      i = tokenmill::string_end(text, i) + 1;
      continue;
    }
    if (c == U'\'') {
      i = tokenmill::char_end(text, i) + 1;
      continue;
    }
    // Tested before the depth changes, so an opening bracket can itself be searched for: looking
    // for "(" in "Map<A,B> m = f(x)" returns 14.
    if (c == ch && depth == 0) return i;
    if (c == U'(' || c == U'{' || c == U'[' || c == U'<') ++depth;
    if (c == U')' || c == U'}' || c == U']' || c == U'>') --depth;
    ++i;
  }
  return NPOS;
}

// Drops annotations and leading modifiers and joins the rest without whitespace, so "private final
// Map<String, Long> " becomes "Map<String,Long>". The result is empty if nothing but modifiers was
// there.
std::u32string extract_field_type(std::u32string_view prefix) {
  const std::vector<std::u32string> tokens = split_ws32(tokenmill::strip_annotations(prefix));
  size_t first = 0;
  while (first < tokens.size() && type_modifiers().count(tokens[first])) ++first;
  std::u32string out;
  for (size_t k = first; k < tokens.size(); ++k) out += tokens[k];
  return out;
}

// Keeps the order in which find_annotations returns them. build_from_shape relies on it, because a
// later annotation can replace what an earlier one set.
std::vector<std::pair<std::u32string, std::u32string>> iter_prefix_annotations(std::u32string_view prefix) {
  std::vector<std::pair<std::u32string, std::u32string>> out;
  for (tokenmill::AnnotationMatch& a : tokenmill::find_annotations(prefix)) {
    out.emplace_back(std::move(a.simple_name), std::move(a.raw_args));
  }
  return out;
}

// ---- Java type mapping -----------------------------------------------------------------

namespace {

// A type text and where its last ">" is, walked down one nesting level at a
// time on views of the original text: each level looks only at its own
// stretch, so "List<List<..." thousands deep stays linear in time and memory.
struct TypeView {
  // Borrowed from the caller's string, which has to outlive the view and the views derived from
  // it.
  std::string_view text;
  size_t last_gt;  // index of the last ">" in `text`, or npos

  explicit TypeView(std::string_view t) : text(t), last_gt(t.rfind('>')) {}

  // The outer name: the text before the first "<", stripped.
  std::string_view outer() const { return py_strip_view(text.substr(0, text.find('<'))); }

  // Strictly between the first "<" and the last ">"; a missing or misplaced
  // ">" (damaged type text) takes the rest of the text.
  TypeView between_angles() const {
    const size_t open = text.find('<');
    const bool closed = last_gt != std::string_view::npos && last_gt >= open;
    const size_t close = closed ? last_gt : text.size();
    TypeView inner;
    // Nothing lies between the brackets, as in "List<>"; the empty view makes innermost_of return
    // an empty name.
    if (close <= open + 1) return inner;
    inner.text = text.substr(open + 1, close - open - 1);
    // Only a real closing ">" leaves a ">" to look for, and only below it.
    inner.last_gt = closed ? inner.text.rfind('>') : std::string_view::npos;
    return inner;
  }

  // The stripped text after `pos`; the last ">" stays where it was if it is kept.
  TypeView stripped_tail(size_t pos) const {
    TypeView tail;
    tail.text = py_strip_view(text.substr(pos));
    // Both views share one buffer, so the pointer difference is the distance cut off in front,
    // stripped whitespace included.
    const size_t offset = static_cast<size_t>(tail.text.data() - text.data());
    if (last_gt != std::string_view::npos && last_gt >= offset && last_gt < offset + tail.text.size()) {
      tail.last_gt = last_gt - offset;
    }
    return tail;
  }

 private:
  TypeView() : last_gt(std::string_view::npos) {}
};

// Follows the element type of collections and the value type of maps down to a simple name.
// "Map<String, List<com.x.Item>>" becomes "List<com.x.Item>", then "com.x.Item", then "Item". Each
// round removes at least an outer name and its "<", so the loop ends.
std::string innermost_of(TypeView t) {
  for (;;) {
    if (t.text.empty()) return "";
    const std::string_view outer = t.outer();
    const bool generic = t.text.find('<') != std::string_view::npos;
    if (!generic || !(is_collection_name(outer) || is_map_name(outer))) return simple_segment(outer);
    TypeView inner = t.between_angles();
    if (is_map_name(outer)) {
      const size_t comma = inner.text.find(',');
      if (comma == std::string_view::npos) return std::string(py_strip_view(inner.text));
      inner = inner.stripped_tail(comma + 1);
    }
    t = inner;
  }
}

}  // namespace

std::string innermost_type(std::string_view java_type) { return innermost_of(TypeView(java_type)); }

// Types outside the primitive table, enums and classes included, come out as "Object"; telling
// those apart needs the ledger, which build_from_shape consults.
std::string simple_schema_type(std::string_view java_type) {
  const std::string* mapped = primitive_lookup(innermost_type(java_type));
  return mapped ? *mapped : "Object";
}

// Set only when the outermost type is a collection with type arguments; maps and plain types give
// nothing. The name is the innermost one, so "List<List<Item>>" gives "Item".
std::optional<std::string> extract_item_type(std::string_view java_type) {
  const TypeView t(java_type);
  if (is_collection_name(t.outer()) && java_type.find('<') != std::string_view::npos) {
    return innermost_of(t.between_angles());
  }
  return std::nullopt;
}

// Returns the constant names in source order. The list is empty when the file cannot be read or
// the enum's body is not found; no warning is passed on.
std::vector<std::string> resolve_enum_values(const ClassRecord& record, std::string_view repo_root) {
  const std::shared_ptr<const sourcecache::StrippedText> file =
      sourcecache::read_stripped(path_join(repo_root, record.file));
  if (file->error) return {};
  const std::u32string& cleaned = file->text;
  const auto [open, close] = locate_class_body(cleaned, record.simple_name, record.parent_simple);
  if (open == NPOS) return {};
  const std::u32string_view body = std::u32string_view(cleaned).substr(open + 1, close - open - 1);
  // The constants end at the first semicolon outside brackets; an enum without one consists of
  // constants only. From "OPEN, CLOSED; private int code;" only "OPEN, CLOSED" is split.
  const size_t semicolon = index_top_level(body, U';');
  const std::u32string_view head = semicolon == NPOS ? body : body.substr(0, semicolon);
  std::vector<std::string> names;
  for (const std::u32string& part : tokenmill::split_annotation_args(head)) {
    // A part without a constant name, such as the blank after a trailing comma, adds nothing.
    if (auto m = enum_constant_re().match(part)) names.push_back(m->group_utf8(1));
  }
  return names;
}

// ---- field schemas ----------------------------------------------------------------------------

std::vector<std::string> decode_groups(std::u32string_view raw) {
  const std::u32string trimmed = strip32(raw);
  if (trimmed.empty()) return {};
  std::vector<std::u32string> items;
  if (auto arr = tokenmill::decode_array_value(trimmed); arr && !arr->empty()) {
    items = std::move(*arr);
  } else {
    items.push_back(trimmed);
  }
  std::vector<std::string> out;
  for (const std::u32string& item : items) {
    if (auto name = tokenmill::parse_class_ref(item); name && !name->empty()) out.push_back(from_u32(*name));
  }
  return out;
}

// Returns an integer, a float, or null when the text is no number. "10L" loses its suffix and
// becomes the integer 10; a quoted "0.5", as decimal bounds are written, is unquoted and becomes
// the float 0.5.
Json decode_number(std::u32string_view raw) {
  std::u32string t = strip32(raw);
  while (!t.empty() && (t.back() == U'L' || t.back() == U'l')) t.pop_back();
  while (!t.empty() && (t.back() == U'F' || t.back() == U'f')) t.pop_back();
  if (t.empty()) return nullptr;
  if (auto decoded = tokenmill::decode_string_value(t)) t = *decoded;
  const std::string text = from_u32(t);
  // The dot alone decides between float and integer, so "10" stays an integer and compares exactly
  // in num_less.
  if (text.find('.') != std::string::npos) {
    // A decimal number only: float() would also take "nan." or "inf" forms,
    // which hold no "." anyway, and a hex float is refused by py_float.
    if (auto v = py_float(text)) return *v;
    return nullptr;
  }
  if (auto v = py_int(text)) return *v;
  // Integers beyond 64 bits (only seen in string bounds) become floats.
  if (py_int_text(text)) {
    if (auto v = py_float(text)) return *v;
  }
  return nullptr;
}

namespace {

Bounds decode_bounds(const tokenmill::AnnotationArgs& args) {
  Bounds b;
  const std::u32string* min_raw = tokenmill::arg_value(args, U"min");
  const std::u32string* max_raw = tokenmill::arg_value(args, U"max");
  b.min_written = min_raw != nullptr;
  b.max_written = max_raw != nullptr;
  if (min_raw) b.min = decode_number(*min_raw);
  if (max_raw) b.max = decode_number(*max_raw);
  // A lone "value" counts only when neither bound is written, even if a written one failed to
  // decode.
  if (!min_raw && !max_raw) {
    if (const std::u32string* value = tokenmill::arg_value(args, U"value")) b.value = decode_number(*value);
  }
  return b;
}

// Several size or range annotations narrow each other: min only rises and max only falls. With min
// at 2, a bound of 5 raises it to 5 and a later 3 changes nothing.
void apply_bounds(FieldSchema& schema, const Bounds& b) {
  if (!b.min.is_null() && (schema.min.is_null() || num_less(schema.min, b.min))) schema.min = b.min;
  if (!b.max.is_null() && (schema.max.is_null() || num_less(b.max, schema.max))) schema.max = b.max;
  // A single value stands for both bounds and replaces what was there: 8 gives min 8 and max 8.
  if (!b.min_written && !b.max_written && !b.value.is_null()) {
    schema.max = b.value;
    schema.min = b.value;
  }
}

const std::u32string& arg_or_empty(const tokenmill::AnnotationArgs& args, std::u32string_view key) {
  // A static object, so that the function can return a reference even when the argument is
  // missing. Decoders get an empty text then and need no null check.
  static const std::u32string empty;
  const std::u32string* v = tokenmill::arg_value(args, key);
  return v ? *v : empty;
}

// Reads the annotations and the type of one declaration without touching the ledger or other
// files. All annotations are kept with their groups, since the filter is known only when
// build_from_shape runs.
FieldShape shape_of(std::string_view java_type, std::u32string_view prefix) {
  FieldShape shape;
  for (auto& [name, raw] : iter_prefix_annotations(prefix)) {
    const tokenmill::AnnotationArgs args =
        raw.empty() ? tokenmill::AnnotationArgs{} : tokenmill::parse_annotation_args(raw);
    FieldAnnotation annotation;
    annotation.kind = annotation_kind(name);
    annotation.groups = decode_groups(arg_or_empty(args, U"groups"));
    auto decoded_text = [](const std::u32string& raw_value) -> std::optional<std::string> {
      if (auto d = tokenmill::decode_string_value(raw_value)) return from_u32(*d);
      return std::nullopt;
    };
    switch (annotation.kind) {
      case AnnotationKind::size:
      case AnnotationKind::range:
        annotation.bounds = decode_bounds(args);
        break;
      case AnnotationKind::min:
      case AnnotationKind::max:
        annotation.number = decode_number(arg_or_empty(args, U"value"));
        break;
      case AnnotationKind::pattern:
        annotation.text = decoded_text(arg_or_empty(args, U"regexp"));
        break;
      case AnnotationKind::format: {
        const std::string_view fixed = fixed_format(name);
        if (!fixed.empty()) {
          annotation.text = std::string(fixed);
        } else if (auto d = decoded_text(arg_or_empty(args, U"pattern")); d && !d->empty()) {
          annotation.text = std::move(d);
        }
        break;
      }
      case AnnotationKind::description:
        // The first key whose text decodes to something non-empty wins, in this order: with value
        // "Age" and notes "in years" the description is "Age".
        for (std::u32string_view key : {U"description", U"value", U"notes"}) {
          const std::u32string* v = tokenmill::arg_value(args, key);
          if (!v) continue;
          if (auto d = decoded_text(*v); d && !d->empty()) {
            annotation.text = std::move(d);
            // Leaves the loop over the keys, not the switch.
            break;
          }
        }
        break;
      case AnnotationKind::required:
      case AnnotationKind::none:
        break;
    }
    shape.annotations.push_back(std::move(annotation));
  }
  shape.inner = innermost_type(java_type);
  shape.primitive = primitive_lookup(shape.inner);
  shape.item_type = extract_item_type(java_type);
  return shape;
}

// Applies the annotations that pass the group filter, then looks the inner type up in the ledger:
// an enum adds its values, a class adds its fields as a nested map. If the lookup finds nothing,
// the schema stays as the declaration alone describes it.
FieldSchema build_from_shape(const FieldContext& ctx, const FieldShape& shape) {
  FieldSchema schema;
  schema.type = shape.primitive ? *shape.primitive : "Object";
  schema.raw_java_type = std::string(ctx.java_type);
  schema.item_type = shape.item_type;

  // Both a null pointer and an empty optional mean no filtering.
  const bool filtering = ctx.groups_filter && ctx.groups_filter->has_value();
  for (const FieldAnnotation& annotation : shape.annotations) {
    const std::vector<std::string>& groups = annotation.groups;
    // An annotation without groups passes any filter. With the filter holding only Create, one
    // limited to Update is skipped, while one listing both is applied.
    if (!groups.empty() && filtering) {
      const GroupSet& filter = **ctx.groups_filter;
      const bool any =
          std::any_of(groups.begin(), groups.end(), [&](const std::string& g) { return filter.count(g) > 0; });
      if (!any) continue;
    }
    switch (annotation.kind) {
      case AnnotationKind::required:
        schema.required = true;
        schema.required_groups.insert(schema.required_groups.end(), groups.begin(), groups.end());
        break;
      case AnnotationKind::size:
      case AnnotationKind::range:
        apply_bounds(schema, annotation.bounds);
        break;
      case AnnotationKind::min:
        // The last annotation wins here and for max, unlike apply_bounds, which keeps the tighter
        // bound.
        schema.min = annotation.number;
        break;
      case AnnotationKind::max:
        schema.max = annotation.number;
        break;
      case AnnotationKind::pattern:
        // Text that could not be decoded leaves an earlier annotation's value in place; format and
        // description work the same way.
        if (annotation.text) schema.pattern = annotation.text;
        break;
      case AnnotationKind::format:
        if (annotation.text) schema.format = annotation.text;
        break;
      case AnnotationKind::description:
        if (annotation.text) schema.description = annotation.text;
        break;
      case AnnotationKind::none:
        break;
    }
  }

  const std::string& inner = shape.inner;
  // Primitives need no lookup, and a collection without type arguments has no element type to look
  // up.
  if (inner.empty() || shape.primitive || is_collection_name(inner)) return schema;
  static const std::vector<std::string> no_imports;
  const std::vector<std::string>& imports = ctx.file_imports ? *ctx.file_imports : no_imports;
  const typeledger::FindResult found = ctx.typeledger->find(inner, imports, ctx.field_package);
  if (!found.record) return schema;
  if (found.record->kind == "enum") {
    // Enum values are exchanged as text, so the type changes from "Object" to "String" and the
    // allowed names go into enum_values.
    schema.type = "String";
    schema.enum_values = resolve_enum_values(*found.record, ctx.repo_root);
    return schema;
  }
  // At the depth limit the field stays a plain "Object" without nested fields. Kinds other than
  // class and enum, interfaces for instance, are not expanded at all.
  if (found.record->kind == "class" && ctx.depth + 1 < MAX_NEST_DEPTH) {
    static const std::optional<GroupSet> no_filter;
    ResolvePath own_path;
    // Works on the caller's path when there is one, so classes being resolved further up are
    // recognised as cycles; otherwise a fresh path starts here.
    ResolvePath& path = ctx.seen ? *ctx.seen : own_path;
    if (std::optional<DtoSchema> nested =
            resolve_on_path(inner, ctx.repo_root, *ctx.typeledger, imports, ctx.field_package,
                            ctx.groups_filter ? *ctx.groups_filter : no_filter, ctx.depth + 1, path)) {
      schema.type = "Object";
      // Only the fields are taken over; the nested schema's warnings are not. A class already on
      // the path comes back without fields, so a cycle shows as an empty map and not as null.
      schema.nested = std::make_shared<const FieldMap>(std::move(nested->fields));
    }
  }
  return schema;
}

}  // namespace

// The uncached way in, for a single field: the shape is computed for this call only, then
// completed like the fields of a parsed class.
FieldSchema build_field_schema(const FieldContext& ctx) {
  return build_from_shape(ctx, shape_of(ctx.java_type, ctx.prefix));
}

// ---- DTO resolution ----------------------------------------------------------------------------

std::vector<std::string> extract_extends_chain(std::u32string_view text, std::string_view simple_name) {
  const std::optional<tokenmill::ClassDecl> decl = tokenmill::find_class_decl(text);
  if (!decl || decl->name != to_u32(simple_name)) return {};
  const std::u32string clause = strip32(decl->extends);
  if (clause.empty()) return {};
  const size_t lt = clause.find(U'<');
  // The type arguments go first and the package second. In "com.x.Base<java.lang.Long>" the last
  // dot lies inside the brackets, so searching for it earlier would yield "Long>" instead of
  // "Base".
  const std::u32string head =
      strip32(lt == std::u32string::npos ? std::u32string_view(clause) : std::u32string_view(clause).substr(0, lt));
  const size_t dot = head.rfind(U'.');
  const std::u32string last = dot == std::u32string::npos ? head : head.substr(dot + 1);
  if (last.empty()) return {};
  return {from_u32(last)};
}

std::optional<DtoSchema> resolve_dto(std::string_view class_name, std::string_view repo_root,
                                     const Typeledger& typeledger, const DtoOptions& options) {
  static const std::vector<std::string> no_imports;
  // A copy: the recursion pushes and pops on it, and the caller's options stay unchanged.
  ResolvePath path(options.seen.begin(), options.seen.end());
  return resolve_on_path(class_name, repo_root, typeledger,
                         options.importing_file_imports ? *options.importing_file_imports : no_imports,
                         options.importing_file_package ? std::string_view(*options.importing_file_package) : "",
                         options.groups_filter, options.depth, path);
}

namespace {

// Returns nothing only when the ledger does not know the class. Cycles, unreadable files and
// missing bodies still give a schema, with a warning and no fields, so callers need to look at the
// warnings as well.
std::optional<DtoSchema> resolve_on_path(std::string_view class_name, std::string_view repo_root,
                                         const Typeledger& typeledger, const std::vector<std::string>& imports,
                                         std::string_view package, const std::optional<GroupSet>& groups_filter,
                                         int depth, ResolvePath& path) {
  const typeledger::FindResult found = typeledger.find(class_name, imports, package);
  if (!found.record) return std::nullopt;
  const ClassRecord& record = *found.record;

  DtoSchema result{record.simple_name, record.fqn, record.file, {}, {}, {}};
  // Only classes still being resolved count as a cycle. Order, then Item, then Order again stops
  // here, but two sibling fields of type Item are both expanded, because the first has left the
  // path by the time the second is reached.
  if (std::find(path.begin(), path.end(), record.fqn) != path.end()) {
    result.warnings.push_back("recursive DTO cycle on " + record.fqn);
    return result;
  }
  // The class stays on the path while its parents and fields are resolved.
  path.push_back(record.fqn);
  // Removes the class on each way out, early returns included. Without it a later sibling of the
  // same type would be reported as a cycle.
  struct Pop {
    ResolvePath& path;
    ~Pop() { path.pop_back(); }
  } pop{path};
  if (found.warning && !found.warning->empty()) result.warnings.push_back(*found.warning);

  // Must be open before parse_class runs; the recursive calls below then find this cache active
  // and share it.
  const CacheScope scope;
  const std::shared_ptr<const ParsedClass> parsed = parse_class(scope.cache(), repo_root, record);
  if (parsed->file->error) {
    // Newlines are replaced so that the warning stays on one line.
    result.warnings.push_back("unreadable: " + replace_all(*parsed->file->error, "\n", " "));
    return result;
  }
  if (!parsed->body_found) {
    result.warnings.push_back("could not locate class body for '" + record.simple_name + "'");
    return result;
  }
  FieldPositions positions;

  for (const std::string& parent : parsed->parents) {
    // Passes depth on unchanged: a parent is not a nesting level, so long inheritance chains do
    // not use up MAX_NEST_DEPTH. The lookup uses this class's imports and package, as its source
    // names the parent.
    std::optional<DtoSchema> parent_schema =
        resolve_on_path(parent, repo_root, typeledger, record.imports, record.package, groups_filter, depth, path);
    // Recorded before the check, so a parent that the ledger does not know is still listed.
    result.inherited_from.push_back(parent);
    if (!parent_schema) continue;
    result.fields.reserve(result.fields.size() + parent_schema->fields.size() + parsed->fields.size());
    for (auto& [name, field] : parent_schema->fields) {
      // The position is stored before the append, as in put_field, but here an existing name keeps
      // its first value.
      if (positions.emplace(name, result.fields.size()).second) result.fields.emplace_back(name, std::move(field));
    }
    // Prefixes pile up along the chain: a warning from C, the parent of B, reaches a subclass of B
    // as "[B] [C] ...".
    for (const std::string& w : parent_schema->warnings) result.warnings.push_back("[" + parent + "] " + w);
  }

  result.fields.reserve(result.fields.size() + parsed->fields.size());
  for (const ParsedField& field : parsed->fields) {
    // The context only borrows: its views and pointers refer to parsed, record and this call's
    // arguments, which all outlive the loop body.
    FieldContext ctx;
    ctx.java_type = field.java_type;
    ctx.prefix = field.prefix;
    ctx.field_name = field.name;
    ctx.file_imports = &record.imports;
    ctx.field_package = record.package;
    ctx.typeledger = &typeledger;
    ctx.repo_root = repo_root;
    ctx.groups_filter = &groups_filter;
    ctx.depth = depth;
    // Shares the live path, which holds this class, so a field that leads back to it is recognised
    // as a cycle.
    ctx.seen = &path;
    // Own fields replace inherited ones in place. With id and name inherited and name and age
    // declared, the order is id, name, age, and name carries the subclass's schema.
    put_field(result.fields, positions, field.name, build_from_shape(ctx, field.shape));
  }
  return result;
}

}  // namespace

}  // namespace velkin::shapeseeker
