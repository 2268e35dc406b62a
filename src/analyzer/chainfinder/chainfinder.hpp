#pragma once
// Parameter-dependency detection: finds by value matching which earlier call
// of a recorded session produced each later call's query parameters, body
// fields and numeric path segments, scores every link with ordered rules and
// replaces the session's stored links, after an optional review at the
// terminal.
//
// param_link: a Json mapping with the keys, in this order,
//   target_call_id, source_call_id, target_location, target_field,
//   source_field, matched_value, confidence, [_explain]
// `_explain` (list of texts, first "base=0.6") is present only when
// explanations were asked for; it is never stored.
#include <cstdint>
#include <istream>
#include <ostream>
#include <string_view>

#include "support/error.hpp"
#include "support/value.hpp"

namespace velkin::chainfinder {

struct DetectOptions {
  double confidence_threshold = 0.5;  // a link stays when confidence >= this
  double high_freq_threshold = 0.5;   // share of the session's calls
  double time_window_seconds = 0;     // 0 or less: no time limit
  bool interactive = false;           // review the kept links on io before storing
  bool explain = false;               // links carry `_explain`
  bool persist = true;                // false: the stored links are left alone
};

// Raised when standard input ends during the review; nothing is stored then.
struct ReviewAborted : Error {
  using Error::Error;
};

// The computation alone over a session's calls (ApiCallRecord mappings in seq
// order): business host, value index, matching and the confidence filter. No
// store, no review, no output. `interactive` and `persist` are ignored.
Json find_dependencies(const Json& calls, const DetectOptions& options = {});

// The terminal of a run: the review reads answers from `in` and prompts on
// `out`; notices go to `err`.
struct Console {
  std::istream& in;
  std::ostream& out;
  std::ostream& err;
};

// Detects the links of one session and, with `persist`, replaces the session's
// stored links by the kept ones in one transaction (an error leaves the old
// links in place). A session without calls (or an unknown id) prints
// "Session #<id> has no API calls." on the console's err and returns [] without
// touching the store. `console` (default: the process's standard streams)
// carries that line and the review. Store and review errors reach the caller.
Json detect_dependencies(std::string_view db_path, int64_t session_id, const DetectOptions& options = {},
                         Console* console = nullptr);

// The links as the console shows them: a credential's matched value is "***"
// (names holding pass, pwd, secret or token); the stored links keep the value.
Json masked_for_display(const Json& links);
// The listing of `analyze deps`: one line per link, with its explanation when
// `explain`; "No parameter links detected." when there are none.
void print_links(const Json& links, bool explain, std::ostream& out);

}  // namespace velkin::chainfinder
