#pragma once
// HTML run report: one self-contained page per recorded session with its test
// outcomes, the calls each test made (raw request and response text) and,
// optionally, the repair report against a baseline session embedded.
//
// Every value that can carry recorded, user or server text is HTML-escaped
// before it enters the page.
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "support/error.hpp"
#include "support/value.hpp"

namespace velkin::db {
class Connection;
}

namespace velkin::pagewright {

// The session to render is not in the store (a data error the command reports
// with exit 1, unlike store and file errors).
struct SessionNotFound : Error {
  using Error::Error;
};

// ---- report file ---------------------------------------------------------

struct ReportOptions {
  std::string output_path{};  // "" = beside the store
  std::optional<int64_t> baseline_session_id{};
  bool include_diff = false;
  std::ostream* warnings = nullptr;  // a failed diff is also reported here
  // The business-code rule of the comparison, as skewglass::SessionComparison
  // takes it (null code path: HTTP status only).
  Json code_path = "code";
  Json success_value = 0;
};

// Builds, renders and writes the report of one session from the store open
// at `db_path`; returns the path written (a given output path unchanged, the
// default one, beside the store, in the platform's own form). A failed
// comparison becomes diff_error (a warning card), never a failed report. An
// unknown session throws before anything is written.
std::string generate_report(db::Connection& conn, std::string_view db_path, int64_t session_id,
                            const ReportOptions& options = {});
// pathlib's as_uri() of an absolute POSIX path.
std::string file_uri(std::string_view absolute_path);

}  // namespace velkin::pagewright
