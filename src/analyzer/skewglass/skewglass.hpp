#pragma once
// Run-versus-baseline diff: compares the calls of a recorded pytest run with
// the baseline recording they were written from and builds the repair report.
//
// Records are velkin::Json mappings with fixed key orders:
//   repair report: baseline_total, run_total, endpoints_with_issues,
//                  missing_in_run, contract {code_path, success_value},
//                  [baseline_session_id, run_session_id]
//   endpoint entry: method, path_template, baseline_peer_count,
//                   run_peer_count, calls [call diff]
//   call diff:     run_call_id, method, path, status_code, code, msg,
//                  baseline_call_id, issues [{kind, detail}]
//   missing entry: method, path_template, baseline_call_ids
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "recorder/db.hpp"
#include "support/value.hpp"

namespace velkin::skewglass {

// The env.yaml the comparison's settings come from unless another is named:
// the project's, from the working directory.
inline constexpr std::string_view DEFAULT_ENV_YAML_PATH = "api_tests/env.yaml";
// (code path, success value) from env.yaml's response_contract.success block;
// ("code", 0) when the file is missing, unreadable or not YAML. Never raises.
std::pair<Json, Json> load_response_contract_defaults(std::string_view env_yaml_path);
// A --success-value text read as an integer, a decimal fraction, true/false,
// or else kept as text. Null stays null.
Json parse_success_value_cli(const Json& raw);

// The report of a run session against a baseline session, built while the
// run's calls are read, so that another reader of the run session (the run
// report) compares as it reads. Equal to the report of the two sessions'
// calls as the store decodes them. `code_path` null or "" switches the
// business-code comparison off; `success_value` null switches off the
// code-based success test. Both are echoed in `contract` as passed.
class SessionComparison {
 public:
  // Reads the baseline session's calls; store errors pass through.
  // `as_text`: the report is wanted as text only (finish_text), so each
  // call's diff is written out as it is made instead of kept.
  SessionComparison(db::Connection& conn, int64_t baseline_session_id, Json code_path = "code", Json success_value = 0,
                    bool as_text = false);
  ~SessionComparison();
  SessionComparison(SessionComparison&&) noexcept;
  SessionComparison& operator=(SessionComparison&&) noexcept;

  // The api_calls columns add_run_call reads.
  static const std::vector<std::string_view>& columns();
  // The next call of the run session, by seq; every call must come from the
  // same read, holding at least columns().
  void add_run_call(const db::RowView& call);
  // The repair report, with baseline_session_id and run_session_id appended.
  // Throws velkin::Error when the baseline session or the run has no calls.
  // Not for a comparison made `as_text`.
  Json finish(int64_t run_session_id);
  // dumps_pretty(finish(run_session_id)), for a comparison made `as_text`.
  std::string finish_text(int64_t run_session_id);

 private:
  void check_sides() const;
  struct State;
  std::unique_ptr<State> state_;
};

// The repair report of a run session against a baseline session as
// dumps_pretty text, with baseline_session_id and run_session_id appended,
// written without the whole report in memory. `run_session` is an integer id,
// a text of decimal digits, a session name, or "latest" / "" / null for the
// newest run-* session. Throws velkin::Error when the run session cannot be
// resolved or either side has no calls; store errors pass through.
std::string diff_sessions_text(std::string_view db_path, int64_t baseline_session_id,
                               const Json& run_session = "latest", const Json& code_path = "code",
                               const Json& success_value = 0);

}  // namespace velkin::skewglass
