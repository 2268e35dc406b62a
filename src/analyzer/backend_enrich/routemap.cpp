/*
 * Scans Java controller sources into a flat list of HTTP endpoints, keeps that list in a JSON
 * cache and finds the endpoint for a recorded request. A scan strips comments, reads the
 * annotations in front of the class body, then walks the body for method signatures; a mapped
 * method yields one endpoint per HTTP method and path. Scan and lookup meet in the position key,
 * so both sides must build it with to_position_key. Parsing works on UTF-32 text and results are
 * UTF-8. RouteTable stores pointers into the endpoint list, which must outlive it and not be
 * reallocated.
 */
#include "analyzer/backend_enrich/routemap.hpp"
#include "analyzer/backend_enrich/routemap_parts.hpp"

#include <exception>
#include <filesystem>
#include <new>
#include <system_error>

#include "analyzer/backend_enrich/typeledger.hpp"
#include "support/error.hpp"
#include "support/files.hpp"
#include "support/paths.hpp"
#include "support/pyfmt.hpp"
#include "support/pyjson.hpp"
#include "support/regex32.hpp"
#include "support/text.hpp"

namespace velkin::routemap {

namespace {

namespace fs = std::filesystem;
using tokenmill::NameSet;
using tokenmill::NPOS;

// save_index writes this value and load_index passes it on as the schema to expect. check_members
// refuses unknown names, so a changed set of stored members belongs together with a new value
// here.
constexpr std::string_view CACHE_SCHEMA = "routemap/2";

// ---- tables ----------------------------------------------------------------------------

struct MappingAnnotation {
  std::u32string_view name;
  const char* method;  // nullptr: the method comes from the arguments
};

// RequestMapping has no fixed method, so find_mapping reads its "method" argument. The names here
// also feed method_annotation_filter, so a new row is picked up by the scan without a further
// change.
constexpr MappingAnnotation HTTP_MAPPING_ANNOTATIONS[] = {
    {U"RequestMapping", nullptr}, {U"GetMapping", "GET"},       {U"PostMapping", "POST"},
    {U"PutMapping", "PUT"},       {U"DeleteMapping", "DELETE"}, {U"PatchMapping", "PATCH"},
};

// Matches the simple name exactly, including case. The pointer leads into the static table and
// stays valid for the whole run.
const MappingAnnotation* mapping_annotation(std::u32string_view name) {
  for (const MappingAnnotation& m : HTTP_MAPPING_ANNOTATIONS)
    if (m.name == name) return &m;
  return nullptr;
}

const NameSet& permission_annotations() {
  static const NameSet s{U"PreAuthorize", U"SaCheckPermission", U"RequiresPermissions", U"Secured"};
  return s;
}

const NameSet& operation_annotations() {
  static const NameSet s{U"Operation", U"ApiOperation"};
  return s;
}

const NameSet& tag_annotations() {
  static const NameSet s{U"Tag", U"Api"};
  return s;
}

// Names that extract_class_context has a branch for. A name added in one place but not in the
// other has no effect.
const NameSet& class_annotation_filter() {
  static const NameSet s{U"RestController", U"Controller", U"RequestMapping", U"Tag", U"Api"};
  return s;
}

// Union of the permission, summary and mapping names. scan_text searches a signature once with
// this filter and gives the result to find_mapping, extract_permission and
// extract_operation_summary, which each pick out their own names.
const NameSet& method_annotation_filter() {
  static const NameSet s = [] {
    NameSet names = permission_annotations();
    names.insert(operation_annotations().begin(), operation_annotations().end());
    for (const MappingAnnotation& m : HTTP_MAPPING_ANNOTATIONS) names.emplace(m.name);
    return names;
  }();
  return s;
}

constexpr std::u32string_view PATHVAR_ANNOTATION = U"PathVariable";
constexpr std::u32string_view REQUESTBODY_ANNOTATION = U"RequestBody";

// Valid takes no arguments in Bean Validation, so validation groups come from Validated;
// extract_request_body skips annotations without arguments.
bool is_validated_annotation(std::u32string_view name) { return name == U"Validated" || name == U"Valid"; }

// Wider than the table of mapping annotations: HEAD and OPTIONS have no annotation of their own
// there and can come only from the method argument of RequestMapping.
constexpr const char* ACCEPTED_METHODS[] = {"GET", "POST", "PUT", "DELETE", "PATCH", "HEAD", "OPTIONS"};

constexpr std::u32string_view RETURN_TYPE_MODIFIERS[] = {U"public", U"protected", U"private",      U"static",
                                                         U"final",  U"abstract",  U"synchronized", U"default"};

// A match ends just behind the "(", and iter_method_signatures relies on this when it takes end()
// - 1 as the position of the parenthesis.
const Regex32& method_name_re() {
  static const Regex32 re("\\b([A-Za-z_]\\w*)\\s*\\(");
  return re;
}

const Regex32& annotation_param_re() {
  static const Regex32 re("@\\s*([A-Za-z_][\\w]*(?:\\s*\\.\\s*[A-Za-z_][\\w]*)*)");
  return re;
}

// Takes the text of a call with a single quoted argument: "@ss.hasPermission('sys:user:list')"
// gives sys:user:list. A call with two arguments does not match, because a ")" must follow the
// first closing quote.
const Regex32& permission_re() {
  static const Regex32 re("hasPermission(?:Any)?\\(['\"]([^'\"]+)['\"]\\)");
  return re;
}

// ---- small text helpers ----------------------------------------------------------------

bool is_blank(char32_t c) { return c == U' ' || c == U'\t' || c == U'\r' || c == U'\n'; }

std::u32string_view lstrip32(std::u32string_view s) {
  size_t a = 0;
  while (a < s.size() && py_isspace_cp(s[a])) ++a;
  return s.substr(a);
}

std::u32string_view rstrip32(std::u32string_view s) {
  size_t b = s.size();
  while (b > 0 && py_isspace_cp(s[b - 1])) --b;
  return s.substr(0, b);
}

// The result is a view into the argument, as with the two helpers above, so the text behind it has
// to live as long as the result is used.
std::u32string_view strip32(std::u32string_view s) { return rstrip32(lstrip32(s)); }

// Runs of white space count as one separator, and leading or trailing ones give no empty word. The
// words are views into s.
std::vector<std::u32string_view> split_words32(std::u32string_view s) {
  std::vector<std::u32string_view> words;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && py_isspace_cp(s[i])) ++i;
    const size_t start = i;
    while (i < s.size() && !py_isspace_cp(s[i])) ++i;
    if (i > start) words.push_back(s.substr(start, i - start));
  }
  return words;
}

// Turns a qualified name into its simple name: "RequestMethod.POST" gives POST, and a text without
// a dot comes back whole.
std::u32string_view after_last_dot(std::u32string_view s) {
  const size_t dot = s.rfind(U'.');
  return dot == std::u32string_view::npos ? s : s.substr(dot + 1);
}

std::optional<std::string> opt_utf8(const std::optional<std::u32string>& s) {
  if (!s) return std::nullopt;
  return from_u32(*s);
}

const std::u32string* args_value(const tokenmill::AnnotationArgs& args, std::u32string_view key) {
  return tokenmill::arg_value(args, key);
}

// ---- paths -----------------------------------------------------------------------------

// Kind and message of a per-file scan error, in the form the warning shows.
std::string error_repr(const std::exception& e) {
  const char* kind = "RuntimeError";
  // Tested before the more general Error, so that a file error keeps its own kind even where it
  // would pass both tests.
  if (dynamic_cast<const FileError*>(&e)) {
    kind = "OSError";
  } else if (dynamic_cast<const Error*>(&e)) {
    kind = "ValueError";
  }
  // The message may contain bytes of a path that are not valid UTF-8, so they are replaced on
  // decoding instead of causing a second error.
  return std::string(kind) + "(" + py_repr_str(decode_utf8_replace(e.what())) + ")";
}

// ---- cache reading ---------------------------------------------------------------------

[[noreturn]] void bad_cache(std::string_view path, std::string_view what) {
  // Ends the load by throwing. The readers below go on without an else after a failed check
  // because this call does not return.
  throw Error("route index cache '" + std::string(path) + "': " + std::string(what));
}

std::string text_of(const Json& v, std::string_view member, std::string_view path) {
  if (!v.is_string()) bad_cache(path, "member '" + std::string(member) + "' is not a string");
  return v.get<std::string>();
}

// Null stands for "not set", as opt_json writes it. A value of another type than text is still an
// error.
std::optional<std::string> opt_text_of(const Json& v, std::string_view member, std::string_view path) {
  if (v.is_null()) return std::nullopt;
  return text_of(v, member, path);
}

std::vector<std::string> texts_of(const Json& v, std::string_view member, std::string_view path) {
  if (!v.is_array()) bad_cache(path, "member '" + std::string(member) + "' is not a list");
  std::vector<std::string> out;
  for (const Json& item : v) out.push_back(text_of(item, member, path));
  return out;
}

// Refuses names outside `fields` and demands the first `required` of them, so the order of the
// list matters. With {"type_name", "raw_type", "validation_groups"} and 2, the groups may be
// missing but the two type names may not.
void check_members(const Json& obj, std::initializer_list<std::string_view> fields, size_t required,
                   std::string_view what, std::string_view path) {
  for (const auto& [key, value] : obj.items()) {
    (void)value;
    bool known = false;
    for (std::string_view f : fields) known = known || key == f;
    if (!known) bad_cache(path, "unexpected member '" + key + "' in " + std::string(what));
  }
  size_t k = 0;
  for (std::string_view f : fields) {
    if (k++ >= required) break;
    if (!obj.contains(std::string(f))) bad_cache(path, std::string(what) + " lacks '" + std::string(f) + "'");
  }
}

PathParam path_param_from_json(const Json& obj, std::string_view path) {
  if (!obj.is_object()) bad_cache(path, "a path parameter is not an object");
  check_members(obj, {"name", "java_type", "position"}, 3, "a path parameter", path);
  PathParam p;
  p.name = text_of(obj.at("name"), "name", path);
  p.java_type = text_of(obj.at("java_type"), "java_type", path);
  const Json& pos = obj.at("position");
  // A position written as 1.0 is a floating-point number to the JSON library and is refused, as is
  // a text.
  if (!pos.is_number_integer()) bad_cache(path, "member 'position' of a path parameter is not a whole number");
  p.position = pos.get<long long>();
  return p;
}

RequestBodyInfo request_body_from_json(const Json& obj, std::string_view path) {
  // The caller has already made sure that obj is an object; other kinds of value do not get here.
  check_members(obj, {"type_name", "raw_type", "validation_groups"}, 2, "a request body", path);
  RequestBodyInfo b;
  b.type_name = text_of(obj.at("type_name"), "type_name", path);
  b.raw_type = text_of(obj.at("raw_type"), "raw_type", path);
  if (obj.contains("validation_groups"))
    b.validation_groups = texts_of(obj.at("validation_groups"), "validation_groups", path);
  return b;
}

ControllerEndpoint endpoint_from_json(const Json& obj, std::string_view path) {
  if (!obj.is_object()) bad_cache(path, "an endpoint is not an object");
  // Passes 0 as the required count, so this call finds only unknown members. The six that must be
  // present are checked by the loop that follows.
  check_members(
      obj,
      {"http_method", "file", "path_template", "position_key", "class_name", "java_method", "permission",
       "operation_summary", "class_tag", "path_params", "request_body", "return_type_raw", "package", "warnings"},
      0, "an endpoint", path);
  for (const char* f : {"http_method", "path_template", "position_key", "file", "class_name", "java_method"})
    if (!obj.contains(f)) bad_cache(path, std::string("an endpoint lacks '") + f + "'");

  ControllerEndpoint ep;
  ep.http_method = text_of(obj.at("http_method"), "http_method", path);
  ep.path_template = text_of(obj.at("path_template"), "path_template", path);
  ep.position_key = text_of(obj.at("position_key"), "position_key", path);
  ep.file = text_of(obj.at("file"), "file", path);
  ep.class_name = text_of(obj.at("class_name"), "class_name", path);
  ep.java_method = text_of(obj.at("java_method"), "java_method", path);
  // An absent member leaves the default of a new endpoint, so for the optional texts absent and
  // null read the same.
  if (obj.contains("permission")) ep.permission = opt_text_of(obj.at("permission"), "permission", path);
  if (obj.contains("operation_summary"))
    ep.operation_summary = opt_text_of(obj.at("operation_summary"), "operation_summary", path);
  if (obj.contains("class_tag")) ep.class_tag = opt_text_of(obj.at("class_tag"), "class_tag", path);
  if (obj.contains("path_params")) {
    const Json& params = obj.at("path_params");
    if (!params.is_array()) bad_cache(path, "member 'path_params' of an endpoint is not a list");
    for (const Json& p : params) ep.path_params.push_back(path_param_from_json(p, path));
  }
  // Anything but an object (a text, null) reads as no request body.
  if (obj.contains("request_body") && obj.at("request_body").is_object())
    ep.request_body = request_body_from_json(obj.at("request_body"), path);
  if (obj.contains("return_type_raw")) ep.return_type_raw = text_of(obj.at("return_type_raw"), "return_type_raw", path);
  if (obj.contains("package")) ep.package = text_of(obj.at("package"), "package", path);
  if (obj.contains("warnings")) ep.warnings = texts_of(obj.at("warnings"), "warnings", path);
  return ep;
}

// Writes null for an unset text, so the member is present in the file either way.
Json opt_json(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

}  // namespace

// ---- position key ----------------------------------------------------------------------

std::string to_position_key(std::string_view path) {
  // Empty stays empty and does not become "/". Both lookups keep an empty key out of suffix
  // matching, where it would end every path.
  if (path.empty()) return std::string();
  std::string out;
  out.reserve(path.size() + 1);
  size_t i = 0;
  const size_t n = path.size();
  while (i < n) {
    if (path[i] == '{') {
      // The group ends at the first "/", "{" or "}": only a "}" makes it a placeholder.
      const size_t j = path.find_first_of("/{}", i + 1);
      if (j != std::string_view::npos && path[j] == '}') {
        out += "{*}";
        i = j + 1;
        continue;
      }
    }
    out.push_back(path[i]);
    ++i;
  }
  // Root first, then cut trailing slashes: "user/{id}/" ends as "/user/{*}". A path made of
  // slashes alone is cut down to nothing and comes back as "/".
  if (out.empty() || out[0] != '/') out.insert(out.begin(), '/');
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out.empty() ? std::string("/") : out;
}

// ---- mapping, permission and summary annotations ---------------------------------------

std::optional<Mapping> find_mapping(const std::vector<AnnotationMatch>& method_anns) {
  // The first mapping annotation in the list decides, and later ones are not looked at. Without
  // one the result is nullopt, and scan_text then skips the method.
  for (const AnnotationMatch& ann : method_anns) {
    const MappingAnnotation* m = mapping_annotation(ann.simple_name);
    if (!m) continue;
    Mapping result;
    result.paths = extract_mapping_paths(ann.raw_args);
    if (m->method) {
      result.methods = {m->method};
    } else {
      const tokenmill::AnnotationArgs args = tokenmill::parse_annotation_args(ann.raw_args);
      const std::u32string* raw = args_value(args, U"method");
      // A missing argument is passed on as empty text, for which decode_methods gives an empty
      // list. That list, like one in which no name was accepted, becomes GET on the next line.
      result.methods = decode_methods(raw ? std::u32string_view(*raw) : std::u32string_view());
      if (result.methods.empty()) result.methods = {"GET"};
    }
    return result;
  }
  return std::nullopt;
}

std::vector<std::u32string> extract_mapping_paths(std::u32string_view args) {
  // One empty path stands for "mapped to the base path itself". Each way out returns at least one
  // path, so the loops in scan_text produce an endpoint even for an annotation without arguments.
  const std::vector<std::u32string> empty_path{std::u32string()};
  if (strip32(args).empty()) return empty_path;
  const tokenmill::AnnotationArgs parsed = tokenmill::parse_annotation_args(args);
  // Chosen on the raw text: value = "" is non-empty and hides a path argument.
  std::u32string raw;
  if (const std::u32string* v = args_value(parsed, U"value"); v && !v->empty()) {
    raw = *v;
  } else if (const std::u32string* p = args_value(parsed, U"path"); p && !p->empty()) {
    raw = *p;
  }
  if (raw.empty()) return empty_path;
  // Items that are not plain string literals are dropped: from {"/a", BASE} just "/a" remains. If
  // nothing remains, the method still gets the empty path.
  if (const auto items = tokenmill::decode_array_value(raw)) {
    std::vector<std::u32string> paths;
    for (const std::u32string& item : *items)
      if (auto s = tokenmill::decode_string_value(item)) paths.push_back(std::move(*s));
    return paths.empty() ? empty_path : paths;
  }
  if (auto s = tokenmill::decode_string_value(raw)) return {std::move(*s)};
  return empty_path;
}

std::vector<std::string> decode_methods(std::u32string_view raw) {
  const std::u32string_view s = strip32(raw);
  if (s.empty()) return {};
  std::vector<std::u32string> items;
  // A single value is treated as a list of one, so GET and {GET, POST} take the same way below.
  if (auto arr = tokenmill::decode_array_value(s)) {
    items = std::move(*arr);
  } else {
    items.emplace_back(s);
  }
  std::vector<std::string> methods;
  for (const std::u32string& item : items) {
    // Cuts the qualifier, so RequestMethod.POST and a statically imported POST both give "POST".
    // Names outside ACCEPTED_METHODS are left out without a warning.
    const std::string name = py_upper(from_u32(after_last_dot(strip32(item))));
    for (const char* accepted : ACCEPTED_METHODS) {
      if (name == accepted) {
        methods.push_back(name);
        break;
      }
    }
  }
  return methods;
}

std::optional<std::u32string> extract_permission(const std::vector<AnnotationMatch>& method_anns) {
  for (const AnnotationMatch& ann : method_anns) {
    // The first permission annotation with a readable value decides; an unreadable one lets the
    // search go on to the next.
    if (!permission_annotations().count(ann.simple_name)) continue;
    const tokenmill::AnnotationArgs args = tokenmill::parse_annotation_args(ann.raw_args);
    const std::u32string* raw = args_value(args, U"value");
    const auto decoded = tokenmill::decode_string_value(raw ? std::u32string_view(*raw) : std::u32string_view());
    if (!decoded) continue;  // an array, a constant or an expression says nothing readable
    if (const auto m = permission_re().search(*decoded)) return std::u32string(m->group(1));
    // Without a matching hasPermission call the whole text is the permission, as with a role name
    // like "ROLE_ADMIN".
    return std::u32string(strip32(*decoded));
  }
  return std::nullopt;
}

std::optional<std::u32string> extract_operation_summary(const std::vector<AnnotationMatch>& method_anns) {
  for (const AnnotationMatch& ann : method_anns) {
    if (!operation_annotations().count(ann.simple_name)) continue;
    const tokenmill::AnnotationArgs args = tokenmill::parse_annotation_args(ann.raw_args);
    // summary is tried before value because Operation keeps its text in the first and ApiOperation
    // in the second. An empty or unreadable text does not end the search: the next key, then the
    // next annotation, gets its turn.
    for (std::u32string_view key : {std::u32string_view(U"summary"), std::u32string_view(U"value")}) {
      const std::u32string* raw = args_value(args, key);
      if (!raw) continue;
      auto decoded = tokenmill::decode_string_value(*raw);
      if (decoded && !decoded->empty()) return decoded;
    }
  }
  return std::nullopt;
}

std::u32string join_paths(std::u32string_view base, std::u32string_view sub) {
  const std::u32string_view b = strip32(base), s = strip32(sub);
  // Adds a leading "/" where it is missing and leaves the end alone, so "/user/" keeps its last
  // slash in the template. to_position_key removes it later for the key.
  auto rooted = [](std::u32string_view p) {
    std::u32string out;
    if (p.empty() || p[0] != U'/') out.push_back(U'/');
    out.append(p);
    return out;
  };
  // With neither part given the template is empty, not "/", and its position key is empty as well.
  if (b.empty() && s.empty()) return std::u32string();
  if (b.empty()) return rooted(s);
  if (s.empty()) return rooted(b);
  // Slashes at the seam are removed from both sides and one is put back: "/admin/" and "/user"
  // give "/admin/user". A base of "/" shrinks to nothing here, so "/" and "list" give "/list" and
  // not "//list".
  size_t b_end = b.size();
  while (b_end > 0 && b[b_end - 1] == U'/') --b_end;
  size_t s_start = 0;
  while (s_start < s.size() && s[s_start] == U'/') ++s_start;
  std::u32string joined(b.substr(0, b_end));
  joined.push_back(U'/');
  joined.append(s.substr(s_start));
  return rooted(joined);
}

// ---- method signature parts ------------------------------------------------------------

std::u32string extract_method_name(std::u32string_view signature_text, size_t paren_open_local) {
  // Walks left from the parenthesis, first over blanks, then over letters, digits and underscores.
  // The index counts from the start of the signature, not of the class body, and is cut to the
  // text's length.
  size_t end = std::min(paren_open_local, signature_text.size());
  while (end > 0 && is_blank(signature_text[end - 1])) --end;
  size_t start = end;
  while (start > 0 && (py_isalnum_cp(signature_text[start - 1]) || signature_text[start - 1] == U'_')) --start;
  return std::u32string(signature_text.substr(start, end - start));
}

std::u32string extract_return_type(std::u32string_view signature_text, size_t paren_open_local,
                                   std::u32string_view method_name) {
  const std::u32string_view head = signature_text.substr(0, std::min(paren_open_local, signature_text.size()));
  // Searches from the right, since the same letters may occur earlier in an annotation or in the
  // type. With `page pagepage(`-like texts the last occurrence before the parenthesis is the one
  // that counts.
  const size_t at = head.rfind(method_name);
  if (at == std::u32string_view::npos || at == 0) return std::u32string();
  // Annotations go before the split into words, because their arguments may contain spaces. The
  // result needs a named variable: the words below are views into it.
  const std::u32string without_annotations = tokenmill::strip_annotations(rstrip32(head.substr(0, at)));
  std::vector<std::u32string_view> words = split_words32(strip32(without_annotations));
  size_t first = 0;
  auto is_modifier = [](std::u32string_view w) {
    for (std::u32string_view m : RETURN_TYPE_MODIFIERS)
      if (w == m) return true;
    return false;
  };
  while (first < words.size() && is_modifier(words[first])) ++first;
  // Words are joined with one space, so a type broken over two lines comes out on one: "public
  // Map<String,\n  Object>" gives "Map<String, Object>". Modifiers are dropped only in front of
  // the first other word.
  std::u32string out;
  for (size_t k = first; k < words.size(); ++k) {
    if (!out.empty()) out.push_back(U' ');
    out.append(words[k]);
  }
  return std::u32string(strip32(out));
}

std::vector<std::u32string> split_top_level_params(std::u32string_view params_text) {
  std::vector<std::u32string> parts;
  const size_t n = params_text.size();
  // One counter serves all four kinds of brackets. In "Map<String, Object> m, int x" the first
  // comma is at depth 1 and is kept; the second is at depth 0 and splits.
  long depth = 0;
  size_t start = 0, i = 0;
  while (i < n) {
    const char32_t c = params_text[i];
    // Literals are skipped as a whole, so a comma or bracket inside an annotation's text neither
    // splits nor changes the depth.
    if (c == U'"') {
      i = tokenmill::string_end(params_text, i) + 1;
      continue;
    }
    if (c == U'\'') {
      i = tokenmill::char_end(params_text, i) + 1;
      continue;
    }
    if (c == U'(' || c == U'{' || c == U'[' || c == U'<') {
      ++depth;
    } else if (c == U')' || c == U'}' || c == U']' || c == U'>') {
      --depth;
    } else if (c == U',' && depth == 0) {
      parts.emplace_back(strip32(params_text.substr(start, i - start)));
      start = i + 1;
    }
    ++i;
  }
  // The last part has no comma behind it and is added here. Nothing is added for blank text, so an
  // empty parameter list gives no parts.
  const std::u32string_view last = strip32(params_text.substr(std::min(start, n)));
  if (!last.empty()) parts.emplace_back(last);
  return parts;
}

// Peels the annotations off the front one by one, then splits the rest into type and name.
// `@PathVariable("id") Long id` gives the annotation PathVariable with the argument text "id" in
// its quotes, the type Long and the name id.
std::optional<ParsedParam> parse_param(std::u32string_view part) {
  if (strip32(part).empty()) return std::nullopt;
  ParsedParam param;
  std::u32string_view rest = lstrip32(part);
  while (!rest.empty() && rest[0] == U'@') {
    const auto m = annotation_param_re().match(rest);
    if (!m) break;
    const std::u32string simple(after_last_dot(m->group(1)));
    const size_t name_end = m->end();
    std::u32string args;
    size_t ann_end = name_end;
    // Arguments count only when the "(" directly follows the name. Otherwise the argument text
    // stays empty and the annotation ends with its name.
    if (name_end < rest.size() && rest[name_end] == U'(') {
      const size_t close = tokenmill::find_balanced(rest, name_end);
      if (close == NPOS) break;  // never closed: the rest stays as it is
      args.assign(rest.substr(name_end + 1, close - name_end - 1));
      ann_end = close + 1;
    }
    param.annotations.emplace_back(simple, std::move(args));
    rest = lstrip32(rest.substr(ann_end));
  }
  // Split at the last run of white space: type before it, name after it.
  const std::u32string_view s = strip32(rest);
  size_t k = s.size();
  while (k > 0 && !py_isspace_cp(s[k - 1])) --k;
  // A single word without white space cannot be split into type and name, so the part is no
  // parameter. Callers skip it and go on with the next one.
  if (k == 0) return std::nullopt;
  param.name = std::u32string(strip32(s.substr(k)));
  param.type = std::u32string(strip32(s.substr(0, k)));
  return param;
}

std::vector<PathParam> extract_path_params(std::u32string_view params_text) {
  std::vector<PathParam> out;
  for (const std::u32string& part : split_top_level_params(params_text)) {
    const auto param = parse_param(part);
    if (!param) continue;
    // Null means that the parameter is not a path variable, while a pointer to empty text means an
    // annotation without arguments. The two must stay apart, as the second still gives an entry.
    const std::u32string* raw_args = nullptr;
    for (const auto& [name, args] : param->annotations) {
      if (name == PATHVAR_ANNOTATION) {
        raw_args = &args;
        break;
      }
    }
    if (!raw_args) continue;
    // The Java name is the default; a non-empty text in value, or else in name, replaces it.
    std::u32string name = param->name;
    if (!raw_args->empty()) {
      const tokenmill::AnnotationArgs args = tokenmill::parse_annotation_args(*raw_args);
      for (std::u32string_view key : {std::u32string_view(U"value"), std::u32string_view(U"name")}) {
        const std::u32string* raw = args_value(args, key);
        if (!raw) continue;
        const auto decoded = tokenmill::decode_string_value(*raw);
        if (decoded && !decoded->empty()) {
          name = *decoded;
          break;
        }
      }
    }
    // The position counts path variables from 0 and not parameters: in (HttpServletRequest r,
    // @PathVariable Long id) the variable id gets 0. The size is read before the new element is
    // added.
    out.push_back(PathParam{from_u32(name), from_u32(param->type), static_cast<long long>(out.size())});
  }
  return out;
}

std::optional<RequestBodyInfo> extract_request_body(std::u32string_view params_text) {
  for (const std::u32string& part : split_top_level_params(params_text)) {
    const auto param = parse_param(part);
    if (!param) continue;
    bool is_body = false;
    // The whole annotation list is checked first, because Validated may stand before or after
    // RequestBody. The groups are collected in a second pass once the parameter is known to be the
    // body.
    for (const auto& ann : param->annotations) is_body = is_body || ann.first == REQUESTBODY_ANNOTATION;
    if (!is_body) continue;

    RequestBodyInfo info;
    for (const auto& [name, raw_args] : param->annotations) {
      if (!is_validated_annotation(name) || raw_args.empty()) continue;
      const tokenmill::AnnotationArgs args = tokenmill::parse_annotation_args(raw_args);
      const std::u32string* value = args_value(args, U"value");
      const std::u32string raw = value ? *value : std::u32string();
      std::vector<std::u32string> items;
      // A single class and an array of classes both end up as a list. A missing value becomes one
      // empty item, and the check of the parsed class reference below drops what gives no name.
      if (auto arr = tokenmill::decode_array_value(raw)) {
        items = std::move(*arr);
      } else {
        items.push_back(raw);
      }
      for (const std::u32string& item : items) {
        const auto group = tokenmill::parse_class_ref(item);
        if (group && !group->empty()) info.validation_groups.push_back(from_u32(*group));
      }
    }
    const std::u32string_view raw_type = param->type;
    const size_t lt = raw_type.find(U'<');
    // Cut at "<" before looking for the last dot, because the type argument may contain dots:
    // "java.util.List<a.B>" gives List, where the other order would give "B>". Without a "<" the
    // whole text is used.
    info.type_name = from_u32(after_last_dot(strip32(raw_type.substr(0, lt))));
    info.raw_type = from_u32(raw_type);
    // The first parameter marked as body ends the search; a second one is not looked at.
    return info;
  }
  return std::nullopt;
}

// ---- controller scan -------------------------------------------------------------------

ClassContext extract_class_context(std::u32string_view prefix, std::u32string_view class_name) {
  ClassContext ctx;
  ctx.class_name = class_name;
  // The prefix is the text in front of the class body. The context from it is shared by the
  // endpoints that scan_text makes for this class.
  for (const AnnotationMatch& ann : tokenmill::find_annotations(prefix, class_annotation_filter())) {
    if (ann.simple_name == U"RestController" || ann.simple_name == U"Controller") {
      ctx.is_controller = true;
    } else if (ann.simple_name == U"RequestMapping") {
      std::vector<std::u32string> paths = extract_mapping_paths(ann.raw_args);
      // An endpoint has one base path, so of several paths on the class just the first is used.
      if (!paths.empty()) ctx.base_path = std::move(paths.front());
    } else if (tag_annotations().count(ann.simple_name)) {
      const tokenmill::AnnotationArgs args = tokenmill::parse_annotation_args(ann.raw_args);
      // name comes before value, the reverse of what path variables do, because Tag keeps its text
      // in name and Api in value.
      for (std::u32string_view key : {std::u32string_view(U"name"), std::u32string_view(U"value")}) {
        const std::u32string* raw = args_value(args, key);
        if (!raw) continue;
        auto decoded = tokenmill::decode_string_value(*raw);
        if (decoded && !decoded->empty()) {
          ctx.tag = std::move(decoded);
          break;
        }
      }
    }
  }
  return ctx;
}

// Walks the class body once and reports the methods that have a body. It tracks brace and
// parenthesis depth and looks for names only where both are 0, so the methods of nested classes
// are not reported. The offsets given to visit count from the start of `body`, and a visit that
// returns false ends the walk.
void iter_method_signatures(std::u32string_view body, const std::function<bool(const SignatureSpan&)>& visit) {
  const size_t n = body.size();
  // last_sep is where the current member starts: just behind the last ";" or closing brace at the
  // top level. A reported signature runs from there, and so includes the annotations in front of
  // the method.
  size_t i = 0, last_sep = 0;
  long brace_depth = 0, paren_depth = 0;
  auto is_ascii_word = [](char32_t c) {
    return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9') || c == U'_';
  };
  while (i < n) {
    const char32_t c = body[i];
    // Literals are jumped over, since a brace, parenthesis or semicolon in them would upset the
    // depths.
    if (c == U'"') {
      i = tokenmill::string_end(body, i) + 1;
    } else if (c == U'\'') {
      i = tokenmill::char_end(body, i) + 1;
    } else if (c == U'{') {
      // In @GetMapping({"/a", "/b"}) the braces belong to the argument. Counting them as a block
      // would move last_sep behind them and cut the annotation off the signature.
      if (paren_depth > 0) {
        // A brace group inside parentheses (an annotation's array value).
        const size_t close = tokenmill::find_balanced(body, i);
        if (close == NPOS) return;
        i = close + 1;
      } else {
        ++brace_depth;
        ++i;
      }
    } else if (c == U'}') {
      // Leaving a top-level block, such as a nested class or an initialiser, starts a new member.
      // An inner closing brace does not.
      if (--brace_depth == 0) last_sep = i + 1;
      ++i;
    } else if (c == U'(') {
      ++paren_depth;
      ++i;
    } else if (c == U')') {
      --paren_depth;
      ++i;
    } else if (c == U';' && brace_depth == 0 && paren_depth == 0) {
      last_sep = i + 1;
      ++i;
    } else if (brace_depth != 0 || paren_depth != 0) {
      ++i;
    } else if (py_isalpha_cp(c) || c == U'_') {
      // Matches at i but against the full body, so the word boundary in the pattern can see the
      // character before i. For "public R get(" the words public and R fail, as no "(" follows
      // them, and get matches.
      const auto m = method_name_re().match(body, i);
      if (!m) {
        // No later position inside this ASCII word sits on a word boundary,
        // so none of them can match either.
        ++i;
        while (i < n && is_ascii_word(body[i]) && is_ascii_word(body[i - 1])) ++i;
        continue;
      }
      const size_t paren_open = m->end() - 1;
      const size_t paren_close = tokenmill::find_balanced(body, paren_open);
      // Without a closing parenthesis there is no telling where the next member starts, so the
      // walk ends with what was reported so far.
      if (paren_close == NPOS) return;
      size_t j = paren_close + 1;
      while (j < n && is_blank(body[j])) ++j;
      // j is at most n here, since the parenthesis was found inside the text, so substr cannot
      // throw. The clause is passed over up to the body or the semicolon.
      if (body.substr(j, 6) == U"throws") {
        j += 6;
        while (j < n && body[j] != U'{' && body[j] != U';') ++j;
      }
      if (j < n && body[j] == U'{') {
        if (!visit(SignatureSpan{last_sep, j, paren_open, paren_close})) return;
        // The method body is skipped whole, which keeps calls inside it from being taken for
        // methods. last_sep moves along, so the next signature starts behind this body.
        const size_t close = tokenmill::find_balanced(body, j);
        if (close == NPOS) return;
        i = last_sep = close + 1;
      } else if (j < n && body[j] == U';') {
        // A name with parentheses and then ";" is a method without a body, or a call at the end of
        // a field initialiser. Neither is reported, and the next member starts behind it.
        i = last_sep = j + 1;
      } else {
        // The name and parentheses belong to something else (an annotation
        // in front of a member): go on inside the parentheses.
        i = paren_open;
      }
    } else {
      ++i;
    }
  }
}

std::vector<SignatureSpan> method_signatures(std::u32string_view body) {
  std::vector<SignatureSpan> spans;
  // Uses the same walk as the scan and just collects, so the spans are those that scan_text would
  // visit.
  iter_method_signatures(body, [&](const SignatureSpan& s) {
    spans.push_back(s);
    return true;
  });
  return spans;
}

// Errors in reading or scanning go to the caller here, unlike in scan_repo, where they become a
// placeholder endpoint.
void scan_file(const std::string& java_file, const std::string& repo_root, std::vector<ControllerEndpoint>& out) {
  scan_text(tokenmill::strip_comments(tokenmill::read_text(java_file)), java_file, repo_root, out);
}

void scan_text(std::u32string_view text, const std::string& java_file, const std::string& repo_root,
               std::vector<ControllerEndpoint>& out) {
  // Works on text whose comments are already stripped and on the one class declaration found in
  // it. A file without a class adds nothing.
  const std::optional<tokenmill::ClassDecl> decl = tokenmill::find_class_decl(text);
  if (!decl) return;
  const std::u32string_view view(text);
  const std::u32string_view prefix = view.substr(0, decl->body_open);
  const ClassContext ctx = extract_class_context(prefix, decl->name);
  // A class without a controller annotation is still scanned if it has a non-empty base path. A
  // controller is scanned even without one.
  if (!ctx.is_controller && ctx.base_path.empty()) return;

  // Looks in front of the class body first and falls back to the whole text when that gives
  // nothing.
  std::u32string package = tokenmill::find_package(prefix);
  if (package.empty()) package = tokenmill::find_package(text);
  const std::string file = native_path_text(path_relative_to(java_file, repo_root));
  const std::string class_name = from_u32(decl->name);
  const std::string package_utf8 = from_u32(package);
  const std::optional<std::string> class_tag = opt_utf8(ctx.tag);
  // Leaves out both braces. The spans below count from the start of this view, not of the file.
  const std::u32string_view body = view.substr(decl->body_open + 1, decl->body_close - decl->body_open - 1);

  iter_method_signatures(body, [&](const SignatureSpan& span) {
    const std::u32string_view signature = body.substr(span.sig_start, span.sig_end - span.sig_start);
    const std::u32string_view params = body.substr(span.paren_open + 1, span.paren_close - span.paren_open - 1);
    const std::vector<AnnotationMatch> anns = tokenmill::find_annotations(signature, method_annotation_filter());
    const std::optional<Mapping> mapping = find_mapping(anns);
    // Returning true means "go on with the next method"; false would end the scan of the class at
    // its first method without a mapping.
    if (!mapping) return true;

    // The span counts from the class body but the helpers get the signature alone, so the offset
    // has to be moved by the signature's start.
    const size_t paren_local = span.paren_open - span.sig_start;
    const std::optional<std::string> permission = opt_utf8(extract_permission(anns));
    const std::optional<std::string> summary = opt_utf8(extract_operation_summary(anns));
    const std::u32string method_name = extract_method_name(signature, paren_local);
    const std::string return_type = from_u32(extract_return_type(signature, paren_local, method_name));
    const std::vector<PathParam> path_params = extract_path_params(params);
    const std::optional<RequestBodyInfo> request_body = extract_request_body(params);
    const std::string java_method = from_u32(method_name);

    // Gives one endpoint per pair, with methods in the outer loop: GET and POST with "/a" and "/b"
    // give GET /a, GET /b, POST /a, POST /b. The parts read from the signature are the same in
    // each of them.
    for (const std::string& http_method : mapping->methods) {
      for (const std::u32string& path : mapping->paths) {
        ControllerEndpoint ep;
        ep.http_method = http_method;
        ep.path_template = from_u32(join_paths(ctx.base_path, path));
        // Derived from the joined template, so that the base path is part of the key.
        ep.position_key = to_position_key(ep.path_template);
        ep.file = file;
        ep.class_name = class_name;
        ep.java_method = java_method;
        ep.permission = permission;
        ep.operation_summary = summary;
        ep.class_tag = class_tag;
        ep.path_params = path_params;
        ep.request_body = request_body;
        ep.return_type_raw = return_type;
        ep.package = package_utf8;
        out.push_back(std::move(ep));
      }
    }
    return true;
  });
}

std::vector<ControllerEndpoint> scan_repo(std::string_view backend_repo, const std::vector<std::string>& module_roots) {
  const std::string root = path_resolve(backend_repo);
  std::vector<ControllerEndpoint> out;
  tokenmill::iter_java_files(root, module_roots, [&](const std::string& path) {
    std::u32string text;
    // Keeps a failed read for scan_repo_file, so that read and scan errors end in the same kind of
    // placeholder and the walk goes on with the next file.
    std::exception_ptr read_error;
    try {
      text = tokenmill::strip_comments(tokenmill::read_text(path));
    } catch (const std::bad_alloc&) {
      throw;
    } catch (const std::exception&) {
      read_error = std::current_exception();
    }
    scan_repo_file(path, root, text, read_error, out);
    return true;
  });
  return out;
}

void scan_repo_file(const std::string& path, const std::string& root, std::u32string_view text,
                    const std::exception_ptr& read_error, std::vector<ControllerEndpoint>& out) {
  try {
    if (read_error) std::rethrow_exception(read_error);
    // Adds straight to out. If it throws midway, the endpoints already added stay and the
    // placeholder comes after them.
    scan_text(text, path, root, out);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    ControllerEndpoint placeholder;
    // "?" is not an HTTP method, so a lookup for a real request passes over the placeholder, while
    // its warning still reaches the reader of the list and of the cache file.
    placeholder.http_method = placeholder.path_template = placeholder.position_key = "?";
    placeholder.class_name = placeholder.java_method = "?";
    placeholder.file = native_path_text(path_relative_to(path, root));
    placeholder.warnings.push_back("scan_failed: " + error_repr(e));
    out.push_back(std::move(placeholder));
  }
}

// ---- cache file --------------------------------------------------------------------------

Json endpoint_to_json(const ControllerEndpoint& ep) {
  // The member names must agree with those in endpoint_from_json, which refuses names it does not
  // know.
  Json o = Json::object();
  o["http_method"] = ep.http_method;
  o["path_template"] = ep.path_template;
  o["position_key"] = ep.position_key;
  o["file"] = ep.file;
  o["class_name"] = ep.class_name;
  o["java_method"] = ep.java_method;
  o["permission"] = opt_json(ep.permission);
  o["operation_summary"] = opt_json(ep.operation_summary);
  o["class_tag"] = opt_json(ep.class_tag);
  Json params = Json::array();
  for (const PathParam& p : ep.path_params) {
    Json po = Json::object();
    po["name"] = p.name;
    po["java_type"] = p.java_type;
    po["position"] = p.position;
    params.push_back(std::move(po));
  }
  o["path_params"] = std::move(params);
  if (ep.request_body) {
    Json b = Json::object();
    b["type_name"] = ep.request_body->type_name;
    b["raw_type"] = ep.request_body->raw_type;
    b["validation_groups"] = ep.request_body->validation_groups;
    o["request_body"] = std::move(b);
  } else {
    // Reads back as no request body, since the reader accepts just an object there.
    o["request_body"] = nullptr;
  }
  o["return_type_raw"] = ep.return_type_raw;
  o["package"] = ep.package;
  o["warnings"] = ep.warnings;
  return o;
}

void save_index(const std::vector<ControllerEndpoint>& endpoints, std::string_view cache_path,
                const typeledger::SourceStamp* stamp) {
  Json list = Json::array();
  for (const ControllerEndpoint& ep : endpoints) list.push_back(endpoint_to_json(ep));
  Json doc = Json::object();
  doc["schema"] = CACHE_SCHEMA;
  doc["endpoints"] = std::move(list);
  // Without a stamp the pointer is null; load_index takes its expected stamp the same way.
  typeledger::write_index_cache(cache_path, std::move(doc), stamp);
}

std::optional<std::vector<ControllerEndpoint>> load_index(std::string_view cache_path,
                                                          const typeledger::SourceStamp* expected) {
  const std::string path(cache_path);
  const std::optional<Json> cached =
      typeledger::read_index_cache(cache_path, CACHE_SCHEMA, "route index cache", expected);
  // Three outcomes are kept apart: nullopt when the reader gives no document, an empty list when
  // the document has no "endpoints", and an Error when a member has the wrong form. A caller has
  // to be ready for the last one as well.
  if (!cached) return std::nullopt;
  const Json& doc = *cached;

  std::vector<ControllerEndpoint> endpoints;
  const auto list = doc.find("endpoints");
  if (list == doc.end()) return endpoints;
  if (!list->is_array()) bad_cache(path, "'endpoints' is not a list");
  endpoints.reserve(list->size());
  for (const Json& el : *list) endpoints.push_back(endpoint_from_json(el, path));
  return endpoints;
}

const ControllerEndpoint* lookup(const std::vector<ControllerEndpoint>& endpoints, std::string_view http_method,
                                 std::string_view path) {
  // The request goes through the same conversion as the templates. The method is put in upper
  // case, but the stored methods are compared as they stand.
  const std::string key = to_position_key(path);
  const std::string method = py_upper(http_method);
  for (const ControllerEndpoint& ep : endpoints)
    if (ep.http_method == method && ep.position_key == key) return &ep;

  // A recorded path may carry a prefix (gateway, context path) that the
  // controllers do not declare. An empty key would end every path, so it
  // takes no part, like "/".
  const ControllerEndpoint* found = nullptr;
  // Searches for the one endpoint whose key ends the recorded key: "/gw/user/{*}" finds
  // "/user/{*}". Two hits give null, even when both have the same key, because nothing here says
  // which one is meant.
  for (const ControllerEndpoint& ep : endpoints) {
    if (ep.http_method != method || ep.position_key.empty() || ep.position_key == "/" || ep.position_key == key)
      continue;
    if (!ends_with(key, ep.position_key)) continue;
    if (found) return nullptr;  // ambiguous: the caller falls back on its own
    found = &ep;
  }
  return found;
}

namespace {

// The zero character keeps method and key apart, so that two different pairs do not run together
// into the same text.
std::string route_key(std::string_view method, std::string_view key) {
  std::string out(method);
  out.push_back('\0');
  out.append(key);
  return out;
}

}  // namespace

// Builds a hash index that gives the answers of the free lookup function without walking the whole
// list for each request. It keeps addresses of the elements, not copies.
RouteTable::RouteTable(const std::vector<ControllerEndpoint>& endpoints) {
  by_key_.reserve(endpoints.size());
  for (const ControllerEndpoint& ep : endpoints) {
    Slot& slot = by_key_[route_key(ep.http_method, ep.position_key)];
    // The first endpoint of a key wins, as in the walk over the list. The count still includes the
    // later ones, because the suffix search has to see them as ambiguous.
    if (!slot.first) slot.first = &ep;
    ++slot.count;
    // to_position_key roots its non-empty results, so such keys come from scan placeholders or
    // from a cache file. The search by tails cannot find them, hence the separate list.
    if (!ep.position_key.empty() && ep.position_key[0] != '/') unrooted_.push_back(&ep);
  }
}

const ControllerEndpoint* RouteTable::lookup(std::string_view http_method, std::string_view path) const {
  const std::string key = to_position_key(path);
  const std::string method = py_upper(http_method);
  // An exact key is answered at once, even when several endpoints share it. Ambiguity matters only
  // in the suffix search.
  if (auto it = by_key_.find(route_key(method, key)); it != by_key_.end()) return it->second.first;

  // A key beginning with "/" can end the recorded key only where a "/"
  // stands in it, so the candidates are the tails from each later "/".
  const ControllerEndpoint* found = nullptr;
  size_t count = 0;
  // Starts at 1 because the tail from 0 is the whole key, which was tried above. For
  // "/gw/api/user" the tails "/api/user" and "/user" are looked up.
  for (size_t at = key.find('/', 1); at != std::string::npos; at = key.find('/', at + 1)) {
    const std::string_view tail = std::string_view(key).substr(at);
    if (tail == "/") continue;
    auto it = by_key_.find(route_key(method, tail));
    if (it == by_key_.end()) continue;
    // Adds the full count of the slot, so two endpoints with the same key are as ambiguous as two
    // different tails that both match.
    count += it->second.count;
    found = it->second.first;
  }
  // These keys may begin in the middle of a path segment, so they are compared one by one with the
  // end of the recorded key.
  for (const ControllerEndpoint* ep : unrooted_) {
    if (ep->http_method == method && ep->position_key != key && ends_with(key, ep->position_key)) {
      ++count;
      found = ep;
    }
  }
  // The hits from both searches count together, and just one in total is an answer. With none
  // found is still null, and with several its value is dropped.
  return count == 1 ? found : nullptr;
}

}  // namespace velkin::routemap
