#pragma once
// The links view of one recorded call: the stored parameter links that point
// at it, each with its source call's method, path and actor, and the prior
// write call that conversion would guess for it.
//
// links result: a velkin::Json mapping with the keys, in this order,
//   target      the ApiCallRecord, or null when the store has no such call
//   param_links the ParamLinkRecords pointing at the call, highest confidence
//               first, each followed by source_method, source_path, source_actor
//   prior_call  the guessed "prior_call" dependency record, or null
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/value.hpp"

namespace velkin::bondscope {

// Reads the store only; a missing store is an error, never created.
Json collect_links(std::string_view db_path, int64_t call_id);

// The result as shown to a person: the target's credential headers, its
// credential body and query members, the matched values of links into or
// out of a credential field and the prior call's examples of credential body
// fields become "***" (support/credentials.hpp).
Json masked_for_display(const Json& result);

// The text view, lines joined by "\n" without a final line end, every value
// escaped for the console (console_text); "Call not found." when `target` is
// null.
std::string format_human(const Json& result);

}  // namespace velkin::bondscope
