/*
 * Returns an empty JSON array whatever it is given, so a caller gets a list without case
 * blueprints and its inputs stay untouched.
 */
#include "analyzer/blueprinter_cases.hpp"

namespace velkin::blueprinter {

Json generate_analysis_test_cases(const Json& /*target*/, const Json& /*body_schema*/,
                                  const std::string& /*api_name*/, const std::string& /*module*/,
                                  const Json& /*dependencies*/,
                                  const CaseGenerationContext& /*context*/) {
  return Json::array();
}

}  // namespace velkin::blueprinter
