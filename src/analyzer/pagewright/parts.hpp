#pragma once
// Building blocks of the HTML run report: the page's fixed pieces, the report
// data, the cards and the raw exchange texts, shared by the folder's files and
// checked by the tests. Callers use pagewright.hpp.
//
// Report data (built fresh, never stored), keys in this order:
//   session, tests [test entry], counts {passed, failed, error, skipped,
//   unknown}, stats {total_calls, bound_calls, orphan_calls, tests_total,
//   tests_with_calls, tests_without_calls}, total_calls, total_tests,
//   generated_at, then diff or diff_error when a comparison was asked for.
// Test entry: test_id, phases, outcome, calls, duration_ms, longrepr, _anchor.
//
// Every renderer returns LF text.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "analyzer/pagewright/pagewright.hpp"
#include "recorder/db.hpp"
#include "support/value.hpp"

namespace velkin::pagewright {

// ---- fixed pieces of the page ------------------------------------------------------

// Placeholders {title}, {css}, {body}, {js}; thirteen lines, each ending "\n".
extern const std::string_view HTML_TEMPLATE;
// The page's style sheet and script, inlined.
extern const std::string_view CSS;
extern const std::string_view JS;

// Icon and class of "passed", "failed", "error", "skipped"; nullopt otherwise
// (the cards then use "?" and "unk").
std::optional<std::string_view> outcome_icon(std::string_view outcome);
std::optional<std::string_view> outcome_class(std::string_view outcome);
// error 0, failed 1, skipped 2, unknown 3, passed 4, anything else 99.
int outcome_rank(std::string_view outcome);

// Characters of a body shown in a raw text before it is cut.
inline constexpr size_t BODY_PREVIEW_LIMIT = 4096;

// ---- report data ---------------------------------------------------------------------

// The report data of one session, without diff / diff_error. Throws
// SessionNotFound "session #<id> not found in DB" for an unknown id; store
// errors pass through.
Json load_report_data(db::Connection& conn, int64_t session_id);
// The test's outcome from its phase rows: error > failed > skipped > passed;
// outcomes outside these four never change the result; [] gives "passed".
std::string pick_outcome(const Json& phases);
// The first non-empty longrepr of a failed or erred phase, else null.
Json pick_longrepr(const Json& phases);
// The node id before its first "::"; "(unknown)" for an empty id.
std::string module_of(std::string_view test_id);

// ---- page and cards ------------------------------------------------------------------

// The whole page of the report data.
std::string render_html(const Json& data);
// The session header and the outcome and call count cards.
std::string render_summary(const Json& data);
// The repair report's section.
std::string render_diff(const Json& diff);
// The toolbar and one card per test.
std::string render_tests(const Json& tests, const Json& stats, const Json& counts);
// The search box and outcome filter buttons with their counts.
std::string render_test_toolbar(const Json& counts);
// The texts the search box matches: test id, then each call's method, path
// and status.
std::string test_search_blob(const Json& t);
// One test's card with its calls.
std::string render_test(const Json& t, const Json& stats);
// One call: request and response raw texts.
std::string render_call(const Json& call);
// Why a test shows no calls, from the run's call counts.
std::string empty_calls_hint(const Json& stats);

// ---- raw exchange text -----------------------------------------------------------------

// Both raw texts are cut to BODY_PREVIEW_LIMIT characters. Credential headers
// show "***"; so do credential members of JSON and form bodies and query
// parameters.
std::string build_request_raw(const Json& call);
// An api_calls row as stored (db::for_each_api_call_for_display) made into what the raw
// texts read: the same texts as from the whole ApiCallRecord, without
// decoding a body whose verbatim text is shown instead.
Json shown_call(Json stored_row);
// The response's raw text, cut and masked as the request's is.
std::string build_response_raw(const Json& call);
// Query text without "?", nothing percent-encoded. A list form whose element
// is no (name, value) pair throws velkin::Error.
std::string format_query_string(const Json& query_params);
// "Name: value" lines; list values give one line each. Pairs as above.
std::vector<std::string> header_lines(const Json& headers);
// Does a header of that name (any case) exist?
bool has_header(const Json& headers, std::string_view name);
// A JSON verbatim text re-indented, another text as is, else the decoded body.
std::string coerce_body_text(const Json& text, const Json& parsed);
// The text cut at BODY_PREVIEW_LIMIT code points with a note of what was left out.
std::string truncate_preview(std::string_view text);
// Reason phrase of a status code, "" when it has none.
std::string status_reason(int64_t code);
// The status as a whole number: ints, floats cut toward zero, digit texts.
std::optional<int64_t> status_int(const Json& status);
// "s2xx" .. "s5xx", else "unk".
std::string status_class(const Json& status);
// At most `limit` characters, else the first `limit` and "…".
std::string short_text(const Json& value, size_t limit = 200);

// generate_report on the store at `db_path`, opened for the call.
std::string generate_report(std::string_view db_path, int64_t session_id, const ReportOptions& options = {});

// "report-<sanitised name>.html" in the directory of the resolved store file;
// a name too long for the file system is cut as fit_file_name does, with the
// digest of the session name itself.
std::string default_output_path(std::string_view resolved_db_path, const Json& data);

}  // namespace velkin::pagewright
