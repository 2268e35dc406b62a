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
#include <vector>

#include "support/value.hpp"

namespace velkin::wrapguess {

// The response contract of the recorded calls (see above).
Json infer_response_contract(const std::vector<Json>& calls);
Json infer_response_contract(const Json& calls);  // a JSON list (null: no calls)

}  // namespace velkin::wrapguess
