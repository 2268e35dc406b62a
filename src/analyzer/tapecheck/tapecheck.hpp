#pragma once
// Golden baseline check: runs the analyses over the sample sessions listed in
// a hand-written manifest and compares call count, business base URL, login
// mode and number of parameter links with the expected values.
//
// golden validation report: manifest, ok, results [result]
//   result: name, session_id, db_path, ok, checks {call_count,
//           inferred_base_url, login_mode, dependency_count}, each check
//           {ok, actual, expected}
#include <string>
#include <string_view>
#include <vector>

#include "support/value.hpp"

namespace velkin::tapecheck {

// Reads and checks the manifest (UTF-8 JSON, no byte-order mark). Raises
// velkin::Error for a bad manifest or sample, a session without calls (login
// detection's message) and store failures. Stored parameter links are never
// changed.
Json validate_manifest(std::string_view manifest_path);

// The text lines of a report, each ending with "\n".
std::string format_report(const Json& report);

}  // namespace velkin::tapecheck
