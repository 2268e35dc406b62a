#include "analyzer/planning.hpp"

namespace velkin {

std::vector<Json> load_analysis_documents(const std::string&) { return {}; }

Json build_field_data_catalog(const Json&, const Json& field_type, const Json& source, const Json&) {
  Json entry = Json::object();
  entry["source"] = source;
  entry["type"] = field_type;
  entry["valid"] = Json::array();
  entry["boundary"] = Json::array();
  entry["invalid"] = Json::array();
  entry["attack"] = Json::array();
  return entry;
}

Json build_requirement_matrix(const std::vector<Json>&) { return Json::object(); }
Json build_test_strategy(const std::vector<Json>&, const std::string&) { return Json::object(); }
Json build_quality_review(const std::vector<Json>&) { return Json::object(); }
std::pair<bool, std::vector<std::string>> assess_expectation_quality(const Json&) { return {false, {}}; }
Json write_plan_sidecars(const std::string&, const std::string&) { return Json::object(); }

}  // namespace velkin
