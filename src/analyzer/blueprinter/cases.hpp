#pragma once
// Case blueprints of one recorded endpoint: the list `test_cases` of an
// analysis document, planned by kind as the test strategy allows.
// A part of blueprinter (its files and tests include it); other modules use
// blueprinter.hpp.
//
// Case blueprint keys, in this order: id, module, apiname, precondition,
// testpoint, expectation, test_type, case_category, design_method, priority,
// test_data, [assertion_hints]. Case test data: params, body, then at most
// one of repeat_count, setup_steps, actor_override.
//
// Every function here is pure: inputs are never changed and every value
// handed out is a fresh copy, so the recorded bodies of a document stay as
// recorded whatever the cases do with theirs.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/value.hpp"

namespace velkin::blueprinter {

// What the document assembly hands over besides the positional inputs.
struct CaseGenerationContext {
  Json api_params = nullptr;               // the ApiEntry's params mapping
  Json strategy = nullptr;                 // test strategy; null: defaults
  Json api_actor = nullptr;                // the endpoint's actor (text or null)
  std::vector<std::string> auth_accounts;  // declared roles of env.yaml
  std::vector<const Json*> sibling_calls;  // every loaded call but the target
};

// The case blueprints for the target call. `body_schema` is null when the
// recorded body gave none; `dependencies` is the ApiEntry's list. Never
// changes its inputs.
//
// A strategy switch missing from its section counts as on; a switch is on
// when its value is truthy. validation.missing_required_per_field (off when
// absent) plans one missing-required case per required field instead of one
// for the first only.
Json generate_analysis_test_cases(const Json& target, const Json& body_schema, const std::string& api_name,
                                  const std::string& module, const Json& dependencies,
                                  const CaseGenerationContext& context = {});

// The older, simpler generator kept beside the one above (nothing in the
// conversion calls it): blueprints of seven keys (id, module, apiname,
// precondition, testpoint, expectation, test_type) numbered from "1" with
// their own counter: a positive case, a missing id, the first required field,
// the first digit-only query value sent as text, no login.
Json generate_legacy_test_cases(const Json& target, const Json& body_schema, const std::string& api_name,
                                const std::string& module, const Json& dependencies);

// ---- building blocks, exposed for tests -------------------------------------------------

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

bool looks_like_login_path(const Json& path);
// The first sibling DELETE call of the target's module and resource, or nullptr.
const Json* find_sibling_delete(const Json& target, const std::vector<const Json*>& sibling_calls);
Json build_cross_role_cases(const Json& request_example, const Json& api_actor,
                            const std::vector<std::string>& auth_accounts);
// Null unless a POST with a non-empty mapping body to a path that is no login path.
Json build_repeat_create_case(const Json& target, const Json& request_example);
// Null for DELETE targets, login paths and resources without a recorded DELETE.
Json build_post_delete_access_case(const Json& target, const Json& request_example,
                                   const std::vector<const Json*>& sibling_calls);

}  // namespace velkin::blueprinter
