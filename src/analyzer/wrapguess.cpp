/*
 * Answers with constants whatever the calls hold: empty objects, empty lists, no code key, and the
 * paths "data" and "data.accessToken". Only is_dict_body reads its argument, so results from these
 * definitions carry no evidence from recorded calls.
 */
#include "analyzer/wrapguess.hpp"

namespace velkin::wrapguess {

Json infer_response_contract(const std::vector<Json>&) { return Json::object(); }
Json infer_response_contract(const Json&) { return Json::object(); }
std::vector<std::string> suggest_assertion_fields(const std::vector<Json>&, std::string_view) { return {}; }
std::vector<std::string> suggest_assertion_fields(const Json&, std::string_view) { return {}; }
bool is_dict_body(const Json& b) { return b.is_object() && !b.empty(); }
std::vector<const Json*> successful_json_bodies(const std::vector<Json>&) { return {}; }
std::optional<std::pair<std::string, Json>> pick_best_code_key(const std::vector<const Json*>&) { return std::nullopt; }
std::string pick_data_path(const std::vector<const Json*>&) { return "data"; }
std::string pick_token_path(const std::vector<const Json*>&, std::string_view) { return "data.accessToken"; }

}  // namespace velkin::wrapguess
