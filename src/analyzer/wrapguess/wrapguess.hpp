#pragma once
// Response contract inference: how a backend signals success (business code
// in the body or the HTTP status), where the payload sits and where a token
// sits. Pure functions over call mappings; never fail for lack of evidence.
// A status_code that cannot be read as an integer, or a call that is not a
// mapping, throws velkin::Error.
//
// response_contract, keys in this order:
//   {"success": {"type": "business_code", "code_path": k, "success_value": v},
//    "data_path": "data"|"result"|"payload"|"content", "token_path": ...}
//   {"success": {"type": "http_status", "success_value": 200},
//    "data_path": "", "token_path": ...}
// token_path defaults to "data.accessToken".
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/value.hpp"

namespace velkin::wrapguess {

Json infer_response_contract(const std::vector<Json>& calls);
Json infer_response_contract(const Json& calls);  // a JSON list (null: no calls)

// Members of the data object (or of the body when data_path is empty) that
// every successful response of one method+path recorded at least twice
// fills with a non-empty text or number; "data_path.key" paths, sorted.
std::vector<std::string> suggest_assertion_fields(const std::vector<Json>& calls, std::string_view data_path);
std::vector<std::string> suggest_assertion_fields(const Json& calls, std::string_view data_path);

// ---- building blocks ------------------------------------------------------------

// True exactly for a mapping with at least one member.
bool is_dict_body(const Json& body);
// Response bodies of 2xx calls that are non-empty mappings, in call order
// (pointers into `calls`).
std::vector<const Json*> successful_json_bodies(const std::vector<Json>& calls);
// (code key, success value) whose single int/text value occurs in at least
// 70% of the bodies; nullopt when no key qualifies.
std::optional<std::pair<std::string, Json>> pick_best_code_key(const std::vector<const Json*>& bodies);
// Most frequent data key ("data" by default).
std::string pick_data_path(const std::vector<const Json*>& bodies);
// Token key inside the data member or at the top level of the first body
// holding one ("data.accessToken" by default).
std::string pick_token_path(const std::vector<const Json*>& bodies, std::string_view data_path);

}  // namespace velkin::wrapguess
