#pragma once
// Building blocks of response contract inference, checked by the tests.
// Callers use wrapguess.hpp.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "analyzer/wrapguess/wrapguess.hpp"
#include "support/value.hpp"

namespace velkin::wrapguess {

// Members of the data object (or of the body when data_path is empty) that
// every successful response of one method+path recorded at least twice
// fills with a non-empty text or number; "data_path.key" paths, sorted.
std::vector<std::string> suggest_assertion_fields(const std::vector<Json>& calls, std::string_view data_path);
std::vector<std::string> suggest_assertion_fields(const Json& calls, std::string_view data_path);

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
