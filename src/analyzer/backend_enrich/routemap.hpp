#pragma once
// The controller route index: the HTTP endpoints that Spring-style controller
// classes declare, read from Java sources as plain text, kept in the cache
// file "path_index.json", and matched to recorded requests by position key.
//
// Records hold UTF-8 text. The readers in `detail` work on tokenmill's
// code-point text (comment-free) and never raise for malformed Java: what
// cannot be read gives the empty text, nullopt or an empty list.
#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "analyzer/backend_enrich/tokenmill.hpp"
#include "support/value.hpp"

namespace velkin::typeledger {
struct SourceStamp;
}  // namespace velkin::typeledger

namespace velkin::routemap {

struct PathParam {
  std::string name;        // the variable's name as the URL template uses it
  std::string java_type;   // the parameter's declared type, as written
  long long position = 0;  // 0-based among the method's path variables
  bool operator==(const PathParam&) const = default;
};

struct RequestBodyInfo {
  std::string type_name;  // simple name, generic arguments dropped
  std::string raw_type;   // as written
  std::vector<std::string> validation_groups;
  bool operator==(const RequestBodyInfo&) const = default;
};

struct ControllerEndpoint {
  std::string http_method;    // upper case; "?" in a failed file's placeholder
  std::string path_template;  // class base path joined with the method path
  std::string position_key;   // to_position_key(path_template)
  std::string file;           // relative to the resolved root, host separators
  std::string class_name;     // first type declared in the file
  std::string java_method;
  std::optional<std::string> permission;
  std::optional<std::string> operation_summary;
  std::optional<std::string> class_tag;
  std::vector<PathParam> path_params;
  std::optional<RequestBodyInfo> request_body;
  std::string return_type_raw;
  std::string package;
  std::vector<std::string> warnings;  // only a placeholder carries one
  bool operator==(const ControllerEndpoint&) const = default;
};

// Every brace group holding no "/", "{" or "}" becomes "{*}", one "/" is put
// in front when missing and every trailing "/" is dropped; slashes only give
// "/", the empty path stays empty. Idempotent.
std::string to_position_key(std::string_view path);

// Endpoints of every controller in the repository, files in walk order,
// methods in source order. A file whose scan raises keeps the endpoints it
// produced and adds one placeholder endpoint with a "scan_failed: " warning.
// An empty `module_roots` walks the whole repository. Errors of the walk and a
// file outside the resolved root reach the caller.
std::vector<ControllerEndpoint> scan_repo(std::string_view backend_repo,
                                          const std::vector<std::string>& module_roots = {});
// scan_repo's work on one file: `text` is its comment-free source, or
// `read_error` what reading it raised (then the file gives its placeholder);
// `root` is the resolved repository root.
void scan_repo_file(const std::string& path, const std::string& root, std::u32string_view text,
                    const std::exception_ptr& read_error, std::vector<ControllerEndpoint>& out);

// The endpoint as the cache stores it: every field in order, null for absent.
Json endpoint_to_json(const ControllerEndpoint& endpoint);

// "path_index.json": {"schema": "routemap/2", "endpoints": [...]}, indent 2,
// final newline, `stamp` after the schema when given. Creates missing parent
// directories; throws FileError.
void save_index(const std::vector<ControllerEndpoint>& endpoints, std::string_view cache_path,
                const typeledger::SourceStamp* stamp = nullptr);

// The cached endpoints, or nullopt when the file is missing, unreadable, not
// JSON, of another schema or (with `expected`) of another stamp. Content that
// is not UTF-8, a top level that is not an object and malformed records throw
// velkin::Error.
std::optional<std::vector<ControllerEndpoint>> load_index(std::string_view cache_path,
                                                          const typeledger::SourceStamp* expected = nullptr);

// The endpoint serving a recorded request: the first with the upper-cased
// method and an equal key; else the single endpoint of that method whose key
// (not "/") ends the recorded key; else nullptr. Points into `endpoints`.
const ControllerEndpoint* lookup(const std::vector<ControllerEndpoint>& endpoints, std::string_view http_method,
                                 std::string_view path);

// The same answers as lookup() over the list it was built from, by hashed
// keys instead of a walk over every endpoint: one pass looks up thousands of
// apis in tens of thousands of endpoints. Keeps pointers into `endpoints`,
// which must outlive it unchanged.
class RouteTable {
 public:
  explicit RouteTable(const std::vector<ControllerEndpoint>& endpoints);
  const ControllerEndpoint* lookup(std::string_view http_method, std::string_view path) const;

 private:
  struct Slot {
    const ControllerEndpoint* first = nullptr;
    size_t count = 0;
  };
  std::unordered_map<std::string, Slot> by_key_;     // method, NUL, position key
  std::vector<const ControllerEndpoint*> unrooted_;  // keys without a leading "/" (hand-made caches)
};

namespace detail {

using tokenmill::AnnotationMatch;

// (methods, paths) of the first mapping annotation; neither list is empty.
struct Mapping {
  std::vector<std::string> methods;
  std::vector<std::u32string> paths;
  bool operator==(const Mapping&) const = default;
};

struct ClassContext {
  bool is_controller = false;
  std::u32string base_path;
  std::optional<std::u32string> tag;
  std::u32string class_name;
};

// Offsets into a class body: member start, the body's "{", the parameter
// list's "(" and its ")".
struct SignatureSpan {
  size_t sig_start = 0;
  size_t sig_end = 0;
  size_t paren_open = 0;
  size_t paren_close = 0;
  bool operator==(const SignatureSpan&) const = default;
};

struct ParsedParam {
  std::vector<std::pair<std::u32string, std::u32string>> annotations;  // (simple name, raw args)
  std::u32string type;
  std::u32string name;
};

std::optional<Mapping> find_mapping(const std::vector<AnnotationMatch>& method_anns);
std::vector<std::u32string> extract_mapping_paths(std::u32string_view args);
std::vector<std::string> decode_methods(std::u32string_view raw);
std::optional<std::u32string> extract_permission(const std::vector<AnnotationMatch>& method_anns);
std::optional<std::u32string> extract_operation_summary(const std::vector<AnnotationMatch>& method_anns);
std::u32string join_paths(std::u32string_view base, std::u32string_view sub);

std::u32string extract_method_name(std::u32string_view signature_text, size_t paren_open_local);
std::u32string extract_return_type(std::u32string_view signature_text, size_t paren_open_local,
                                   std::u32string_view method_name);
std::vector<std::u32string> split_top_level_params(std::u32string_view params_text);
std::optional<ParsedParam> parse_param(std::u32string_view part);
std::vector<PathParam> extract_path_params(std::u32string_view params_text);
std::optional<RequestBodyInfo> extract_request_body(std::u32string_view params_text);

ClassContext extract_class_context(std::u32string_view prefix, std::u32string_view class_name);

// Members of the class body's top level shaped name(...) [throws ...] "{", in
// text order. `visit` returns false to stop.
void iter_method_signatures(std::u32string_view body, const std::function<bool(const SignatureSpan&)>& visit);
std::vector<SignatureSpan> method_signatures(std::u32string_view body);

// Appends the endpoints of one file to `out` as they are produced, so an
// error leaves the earlier ones in place.
void scan_file(const std::string& java_file, const std::string& repo_root, std::vector<ControllerEndpoint>& out);
void scan_text(std::u32string_view text, const std::string& java_file, const std::string& repo_root,
               std::vector<ControllerEndpoint>& out);

}  // namespace detail

}  // namespace velkin::routemap
