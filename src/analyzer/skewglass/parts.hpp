#pragma once
// Building blocks of the run-versus-baseline diff, checked by the tests one
// by one. Callers use skewglass.hpp.
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "analyzer/skewglass/skewglass.hpp"
#include "recorder/db.hpp"
#include "support/value.hpp"

namespace velkin::skewglass {

// The repair report of two call lists (ApiCallRecord mappings in seq order).
// Pure: never raises for odd call data. `code_path` null or "" switches the
// business-code comparison off; `success_value` null switches off the
// code-based success test. Both are echoed in `contract` as passed.
Json build_report(const Json& baseline_calls, const Json& run_calls, const Json& code_path = "code",
                  const Json& success_value = 0);

// The report of diff_sessions_text as a mapping: resolves the run session,
// loads both sessions' calls and builds the report with baseline_session_id
// and run_session_id appended. Throws as diff_sessions_text does.
Json diff_sessions(std::string_view db_path, int64_t baseline_session_id, const Json& run_session = "latest",
                   const Json& code_path = "code", const Json& success_value = 0);

// The id selected by `run_session` (see diff_sessions). Integers and digit
// texts are returned without a lookup; a digit text too long for 64 bits
// gives 0, an id no session of the store has.
int64_t resolve_run_session_id(db::Connection& conn, const Json& run_session);

// The business code at the dot path of a response body, or null.
Json response_code_from_body(const Json& body, const Json& code_path);
// The first text among the body's message keys, else "".
std::string response_msg(const Json& body);
// Does a response message read as a failure (error, fail, denied, ...)?
bool looks_like_failure_msg(std::string_view msg);
// "query.<name>" per query parameter and "body..." names of a mapping body.
std::set<std::string> request_field_names(const Json& call);
// Lower-cased header name -> value text, without the never-compared headers.
std::vector<std::pair<std::string, std::string>> request_headers(const Json& call);
// The baseline call that stands for its endpoint: the first 2xx, else the
// last; nullptr for an empty list.
const Json* pick_baseline_peer(const std::vector<const Json*>& baseline_calls);
// The call diff of one run call against its baseline peer (none: nullptr).
Json diff_call(const Json& run_call, const Json* peer, const Json& code_path, const Json& success_value);

}  // namespace velkin::skewglass
