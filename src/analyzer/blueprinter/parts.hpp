#pragma once
// Building blocks of the conversion, shared by the blueprinter source files
// and checked by the tests. Callers use blueprinter.hpp.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "analyzer/blueprinter/blueprinter.hpp"
#include "support/value.hpp"

namespace velkin::blueprinter {

// int(value or 0) as Python reads a recorded field: a falsy value gives 0,
// booleans 0/1, floats truncated, text through int(); anything else throws
// velkin::Error with Python's message.
int64_t int_or_zero(const Json& value);

// The file name of a document for its ApiEntry (module, action, resource),
// cut by fit_file_name when it would pass `max_bytes`.
std::string analysis_file_name(const Json& api_entry, size_t max_bytes = 255);

// ---- strategy, target, actor ----------------------------------------------------------

// The defaults of the test strategy: auth, lifecycle, validation sections.
const Json& default_test_strategy();
// A fresh strategy: the defaults overridden switch by switch by env.yaml's
// test_strategy block; any read or parse failure gives the defaults.
Json load_test_strategy(const std::optional<std::string>& env_yaml_path);
// Trimmed, de-duplicated role names of env.yaml auth.accounts, in order.
std::vector<std::string> load_auth_accounts(const std::optional<std::string>& env_yaml_path);

// By id when call_id is set; else the first call with exactly this path and
// (when method is non-empty) this upper-cased method. nullptr when none.
const Json* find_target_call(const std::vector<Json>& calls, std::optional<int64_t> call_id,
                             const std::optional<std::string>& path, const std::optional<std::string>& method);

// The role of the endpoint over calls of the same raw path and method.
struct InferredActor {
  bool ambiguous = false;  // two or more distinct roles
  Json role = nullptr;     // the single role, or null
};
InferredActor infer_actor(const Json& target, const CallIndex& call_map);

// The analysis document of the target call from its links and the loaded
// calls; a null strategy means the defaults.
Json build_json(const Json& target, const Json& links, const CallIndex& call_map,
                const std::optional<std::string>& api_name, const Json& strategy = nullptr,
                const std::vector<std::string>& auth_accounts = {});

// The resource without a leading "<module>_".
std::string controller_resource(std::string_view module, std::string_view resource);

// The ApiEntry's params: query (name, Java type, required), path, the body's
// DTO name (null without a body), header.
Json build_params(const Json& call);
// "Boolean", "Long" (also for integer text), "Double" or "String".
std::string infer_java_type(const Json& value);
// Request headers worth replaying: no skipped names, no empty, long or
// token-like values; a list value gives its first element.
Json build_request_headers(const Json& call);
// At least 24 characters, only letters, digits and "-_.=:", with both letters and digits.
bool looks_like_token_value(std::string_view value);
// The ApiEntry's response: wrapper and data type ("Unknown"/"Void" for 204 or
// an empty body).
Json build_response(const Json& call);

// One dependency record per source call of the links (the most confident
// link as evidence), or else the prior-state guess, or an empty list.
Json build_dependencies(const Json& target, const Json& links, const CallIndex& call_map);
// The link of the group whose binding wins, and that binding.
std::pair<const Json*, Json> pick_binding_link(const Json& target_call, const std::vector<const Json*>& group_links);
// A dependency record on `source_call`, with the binding's keys when given.
Json build_dependency_payload(const Json& source_call, std::string_view source_resource,
                              std::string_view controller_resource, std::string_view ref_field, std::string_view source,
                              std::string_view description, const Json& binding = nullptr);

// The binding record of a link target: supported with a strategy and field,
// or unsupported with a binding_error.
Json normalize_dependency_binding(const Json& target_call, std::string_view target_location,
                                  std::string_view target_field);
// Name of the path parameter at that segment position, or nullopt.
std::optional<std::string> path_param_name_for_segment(const Json& call, int64_t segment_index);
// Path-parameter name -> recorded segment text ("{id}" gives "id").
Json call_path_param_values(const Json& call);

// The "_"-separated words of the path's resource name.
std::vector<std::string> resource_tokens(std::string_view path);
// How many trailing words the two lists share.
size_t common_suffix_length(const std::vector<std::string>& left, const std::vector<std::string>& right);

// YAML skeleton text of env.yaml for the given facts (one line feed at the end).
struct EnvSkeleton {
  std::string base_url;
  std::optional<std::string> login_path;
  Json response_contract = nullptr;  // null: no contract block
  Json tenant_id = nullptr;          // null: "tenant_id: 1"
};
std::string render_env_skeleton(const EnvSkeleton& facts);

}  // namespace velkin::blueprinter
