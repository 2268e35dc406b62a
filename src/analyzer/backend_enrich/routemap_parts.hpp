#pragma once
// Building blocks of the controller route index, checked by the tests one by
// one. Callers use routemap.hpp.
//
// The readers below work on tokenmill's code-point text (comment-free) and
// never raise for malformed Java: what cannot be read gives the empty text,
// nullopt or an empty list.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "analyzer/backend_enrich/routemap.hpp"
#include "analyzer/backend_enrich/tokenmill.hpp"
#include "support/value.hpp"

namespace velkin::routemap {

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
// The endpoint as the cache stores it: every field in order, null for absent.
Json endpoint_to_json(const ControllerEndpoint& endpoint);

using tokenmill::AnnotationMatch;

// (methods, paths) of the first mapping annotation; neither list is empty.
struct Mapping {
  std::vector<std::string> methods;
  std::vector<std::u32string> paths;
  bool operator==(const Mapping&) const = default;
};

// What a class's annotations say: a controller, its base path and tag.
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

// One method parameter: its annotations, declared type and name.
struct ParsedParam {
  std::vector<std::pair<std::u32string, std::u32string>> annotations;  // (simple name, raw args)
  std::u32string type;
  std::u32string name;
};

// The first mapping annotation of a method (GET when it names no method).
std::optional<Mapping> find_mapping(const std::vector<AnnotationMatch>& method_anns);
// The value= or path= paths of a mapping annotation; [""] when it has none.
std::vector<std::u32string> extract_mapping_paths(std::u32string_view args);
// The known HTTP methods a method= argument names (one or an array),
// upper-cased.
std::vector<std::string> decode_methods(std::u32string_view raw);
// The permission of the first permission annotation with a text value.
std::optional<std::u32string> extract_permission(const std::vector<AnnotationMatch>& method_anns);
// The summary (or value) of the first operation annotation that has one.
std::optional<std::u32string> extract_operation_summary(const std::vector<AnnotationMatch>& method_anns);
// Base and method path joined with one "/", rooted; empty when both are.
std::u32string join_paths(std::u32string_view base, std::u32string_view sub);

// The identifier just before the parameter list.
std::u32string extract_method_name(std::u32string_view signature_text, size_t paren_open_local);
// The words before the method name without annotations and modifiers.
std::u32string extract_return_type(std::u32string_view signature_text, size_t paren_open_local,
                                   std::u32string_view method_name);
// The parameter list split at top-level commas, each part stripped.
std::vector<std::u32string> split_top_level_params(std::u32string_view params_text);
// One parameter's annotations, type and name; nullopt for a blank part.
std::optional<ParsedParam> parse_param(std::u32string_view part);
// The @PathVariable parameters, numbered in order.
std::vector<PathParam> extract_path_params(std::u32string_view params_text);
// The @RequestBody parameter with its validation groups, if any.
std::optional<RequestBodyInfo> extract_request_body(std::u32string_view params_text);

// The class annotations in `prefix` (the text before the class body).
ClassContext extract_class_context(std::u32string_view prefix, std::u32string_view class_name);

// Members of the class body's top level shaped name(...) [throws ...] "{", in
// text order. `visit` returns false to stop.
void iter_method_signatures(std::u32string_view body, const std::function<bool(const SignatureSpan&)>& visit);
// All of iter_method_signatures' spans.
std::vector<SignatureSpan> method_signatures(std::u32string_view body);

// Appends the endpoints of one file to `out` as they are produced, so an
// error leaves the earlier ones in place.
void scan_file(const std::string& java_file, const std::string& repo_root, std::vector<ControllerEndpoint>& out);
// scan_file over a file's comment-free text.
void scan_text(std::u32string_view text, const std::string& java_file, const std::string& repo_root,
               std::vector<ControllerEndpoint>& out);

}  // namespace velkin::routemap
