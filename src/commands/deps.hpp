#pragma once
// `velkin analyze deps` around the detection: the run over one stored session
// and the terminal review of the links before they are stored.
#include <cstdint>
#include <string_view>

#include "analyzer/chainfinder/chainfinder.hpp"
#include "cli/io.hpp"

namespace velkin::chainfinder {

// Detects the links of one session and, with `persist`, replaces the session's
// stored links by the kept ones in one transaction (an error leaves the old
// links in place). A session without calls (or an unknown id) prints
// "Session #<id> has no API calls." on io.err and returns [] without touching
// the store. `io` (default: the process streams) carries that line and the
// review. Store and review errors reach the caller.
Json detect_dependencies(std::string_view db_path, int64_t session_id, const DetectOptions& options = {},
                         cli::Io* io = nullptr);

// Terminal review: shows each link, asks "Accept? [Y/n/q]" on io, and returns
// the accepted links in order. Accepted links get confidence 1.0, in `links`
// as well. Throws ReviewAborted when io.in ends before an answer.
Json interactive_confirm(Json& links, const CallMap& call_map, cli::Io& io);

}  // namespace velkin::chainfinder
