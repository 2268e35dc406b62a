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

// ---- case blueprints (cases.cpp, cases_builders.cpp) ---------------------------------------

// The older, simpler generator kept beside generate_analysis_test_cases
// (cases.hpp; nothing in the conversion calls it): blueprints of seven keys
// (id, module, apiname, precondition, testpoint, expectation, test_type)
// numbered from "1" with their own counter: a positive case, a missing id,
// the first required field, the first digit-only query value sent as text,
// no login.
Json generate_legacy_test_cases(const Json& target, const Json& body_schema, const std::string& api_name,
                                const std::string& module, const Json& dependencies);

// Field name -> field data catalog entry: path parameters, query parameters,
// then body fields; a name met again keeps its place and takes the later entry.
Json build_field_catalog(const Json& api_params, const Json& body_schema);
// First non-null sample of the entry's tier list, or null.
Json pick_catalog_tier(const Json& catalog, std::string_view name, std::string_view tier);

// A copy of the request example's params ({} when they are not a mapping).
Json params_copy(const Json& request_example);
// Case test data {params, body}.
Json test_data_of(Json params, Json body);

// {params, body}: recorded query values updated with the path-parameter
// values (a known name keeps its place), and the recorded request body.
Json build_request_example(const Json& call);
// (business data, name of the member holding it or ""); the data is
// response_body itself or one of its members, never a copy.
std::pair<const Json*, std::string> extract_data_container(const Json& response_body);
// {data_path, [stable_keys, field_types], data_truthy} of a 2xx response, or null.
Json build_assertion_hints(const Json& target);
// The request example with `value` written where the dependency binds, or
// null when the record's binding cannot be applied.
Json apply_dependency_binding(const Json& request_example, const Json& dependency, const Json& value);
// "abc" for numeric type names (any letter case), else "".
std::string invalid_value_for_type(const Json& param_type);
// "not-a-bool" for booleans, "abc" for numbers and digit-only texts, else "".
std::string invalid_value_for_value(const Json& value);

// One request value varied for a case: the field, the value put there, and
// the case test data {params, body}.
struct VariedField {
  std::string field;
  Json value;
  Json test_data;
};
// The first numeric, non-path, non-pagination field with a boundary sample
// that the request carries (params before body).
std::optional<VariedField> build_boundary_case(const Json& request_example, const Json& catalog);
// The first text field with an attack sample that the request carries (body
// before params).
std::optional<VariedField> build_injection_case(const Json& request_example, const Json& catalog);

// "page", "size" or nullopt for a field name (case, "_" and "-" ignored).
std::optional<std::string> classify_pagination_field(const Json& name);
struct PaginationTarget {
  std::string location;  // "params" or "body"
  std::string field;
  std::string kind;  // "page" or "size"
  bool operator==(const PaginationTarget&) const = default;
};
// Params keys, then keys of a mapping body, that look like paging fields.
std::vector<PaginationTarget> iter_pagination_targets(const Json& request_example);

// The builders below hand back case argument mappings: testpoint,
// expectation, test_type, case_category, design_method, priority, test_data
// and (all but pagination) case_precondition.
Json build_pagination_cases(const Json& request_example);

// True when the path is a text whose lower-cased form holds a login hint.
bool looks_like_login_path(const Json& path);
// The first sibling DELETE call of the target's module and resource, or nullptr.
const Json* find_sibling_delete(const Json& target, const std::vector<const Json*>& sibling_calls);
// One case per declared role other than the endpoint's actor, sent as that
// role; [] with fewer than two roles or no actor.
Json build_cross_role_cases(const Json& request_example, const Json& api_actor,
                            const std::vector<std::string>& auth_accounts);
// Null unless a POST with a non-empty mapping body to a path that is no login path.
Json build_repeat_create_case(const Json& target, const Json& request_example);
// Null for DELETE targets, login paths and resources without a recorded DELETE.
Json build_post_delete_access_case(const Json& target, const Json& request_example,
                                   const std::vector<const Json*>& sibling_calls);

}  // namespace velkin::blueprinter
