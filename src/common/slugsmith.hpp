#pragma once
// Endpoint naming from recorded URL paths: path templates, path parameters,
// API prefix, module, resource, action and controller method names.
// Pure functions over text; no state, no I/O, never fail on text input.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "support/regex.hpp"
#include "support/value.hpp"

namespace velkin::slugsmith {

// One path parameter of a recorded path. Documents store it as a mapping with
// the keys "name", "type", "required" in this order (to_json).
struct RecordedPathParam {
  std::string name;
  std::string type;      // "Long" for an all-digit segment, else "String"
  bool required = true;  // always true
  Json to_json() const;
  bool operator==(const RecordedPathParam&) const = default;
};

// Runs of characters other than ASCII letters, digits, ".", "_" and "-".
// Shared with module naming elsewhere; an inline variable so it is ready
// before any other translation unit's static initialisers use it.
inline const Regex UNSAFE_FILENAME_CHARS{"[^A-Za-z0-9._-]+"};

// ---- path templates and path parameters ------------------------------------

// Non-empty pieces between "/", in order.
std::vector<std::string> split_path(std::string_view path);

// is_path_param (slugsmith_parts.hpp) for every position of one segment
// list, in one pass.
std::vector<bool> path_param_flags(const std::vector<std::string>& segments);

// One record per parameter segment, in segment order; names unique per path.
std::vector<RecordedPathParam> extract_path_params(std::string_view path);
// extract_path_params as a JSON list of {"name","type","required"} mappings.
Json extract_path_params_json(std::string_view path);
// The path with each parameter segment replaced by "{name}"; "/" in front
// exactly when the path begins with "/", never a trailing "/".
std::string normalize_path_template(std::string_view path);

// ---- endpoint naming ----------------------------------------------------------

// "/admin-api", "/app-api", "/api" or "".
std::string detect_api_prefix(std::string_view path);
// First segment behind the prefix, file-name safe, lower-case; never empty
// ("default").
std::string extract_module(std::string_view path);
// Static, non-verb segments in snake case; never empty (module fallback).
std::string extract_resource_name(std::string_view path);
// Last segment (behind the prefix) that is an action word, lower-cased; "".
std::string guess_action_from_path(std::string_view path);
// verb + CamelCase resource: ("DELETE", "post", "delete") -> "deletePost".
std::string synthesize_controller_method(std::string_view method, std::string_view resource_name,
                                         std::string_view action = "");
// A segment safe inside a file name, or `fallback` when nothing usable is
// left. Pass "" for a missing (null) segment.
std::string safe_filename_segment(std::string_view segment, std::string_view fallback = "api");

}  // namespace velkin::slugsmith
