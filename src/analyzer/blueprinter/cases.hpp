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
#include <string>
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

}  // namespace velkin::blueprinter
