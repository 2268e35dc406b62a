#pragma once
// What only db.cpp, the store's tests and the fuzz harnesses use: the store's
// mark, the failure-text cap, and reads and clean-ups no command makes.
// Callers use db.hpp.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "recorder/db.hpp"

namespace velkin::db {

// A store made by velkin carries this application id in its header ("VLKN").
// Stores of older versions and of the proxy recorder carry none and are
// recognised by their tables.
inline constexpr int64_t STORE_APPLICATION_ID = 0x564C4B4E;

// Deletes all but the newest `keep` run sessions (keep < 0 counts as 0) with
// their links, calls and outcomes, and commits once. Returns the rows deleted
// (or, with dry_run, the rows that would be), newest first.
Json prune_run_sessions(Connection& conn, int64_t keep = 3, bool dry_run = false);

// Only the named api_calls columns of the session's calls, as stored (JSON
// columns not decoded), by seq ascending, one at a time. A name that is not
// an api_calls column throws DatabaseError.
void for_each_api_call_columns(Connection& conn, int64_t session_id, const std::vector<std::string_view>& columns,
                               const std::function<void(Json& call)>& visit);

// ParamLinkRecords of the session by target_call_id, then id.
Json get_param_links(Connection& conn, int64_t session_id);

// Code points of a stored failure text at most.
inline constexpr size_t LONGREPR_MAX_CHARS = 65535;
// A failure text longer than LONGREPR_MAX_CHARS code points cut to that many,
// followed by "\n... [truncated]"; shorter texts unchanged.
std::string cap_longrepr(std::string_view text);

}  // namespace velkin::db
