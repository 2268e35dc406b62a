#pragma once
// Case blueprints of one recorded endpoint: the list `test_cases` of an
// analysis document, planned by kind as the test strategy allows.
#include <string>
#include <vector>

#include "support/value.hpp"

namespace velkin::blueprinter {

// What the document assembly hands over besides the positional inputs.
struct CaseGenerationContext {
  Json api_params = nullptr;                   // the ApiEntry's params mapping
  Json strategy = nullptr;                     // test strategy; null: defaults
  Json api_actor = nullptr;                    // the endpoint's actor (text or null)
  std::vector<std::string> auth_accounts;      // declared roles of env.yaml
  std::vector<const Json*> sibling_calls;      // every loaded call but the target
};

// The case blueprints for the target call. `body_schema` is null when the
// recorded body gave none; `dependencies` is the ApiEntry's list. Never
// changes its inputs.
Json generate_analysis_test_cases(const Json& target, const Json& body_schema,
                                  const std::string& api_name, const std::string& module,
                                  const Json& dependencies, const CaseGenerationContext& context = {});

}  // namespace velkin::blueprinter
