// The `analyze report` command.
#include "commands/analyze_report.hpp"

#include <optional>
#include <ostream>
#include <string>
#include <tuple>

#include "analyzer/pagewright/pagewright.hpp"
#include "analyzer/skewglass/skewglass.hpp"
#include "cli/argparse.hpp"
#include "commands/commands.hpp"
#include "commands/shared_options.hpp"
#include "recorder/db.hpp"
#include "support/os.hpp"
#include "support/paths.hpp"

namespace velkin::commands {

namespace {

void open_with_platform(const std::string& uri) { os::open_with_desktop(uri); }

BrowserOpener& opener() {
  static BrowserOpener current = open_with_platform;
  return current;
}

}  // namespace

void set_browser_opener(BrowserOpener o) { opener() = o ? o : open_with_platform; }

int cmd_analyze_report(const std::vector<std::string>& args, cli::Io& io) {
  cli::configure_utf8_stdio();
  cli::ArgumentParser parser("velkin analyze report", "Render a run-* session as an HTML execution report.");
  std::string db_path;
  std::optional<int64_t> given_session;
  pagewright::ReportOptions options;
  bool include_diff = false, open_browser = false;
  parser.add(store_option(&db_path, "SQLite recording DB path"));
  parser.add(cli::Option({"--session-id"}, &given_session, "Run session ID (default: newest run-*)"));
  parser.add(cli::Option({"--output", "-o"}, &options.output_path, "Output HTML path"));
  parser.add(cli::Option({"--baseline-session-id"}, &options.baseline_session_id,
                         "Baseline session ID to compare against (enables diff)"));
  parser.add(
      cli::Option({"--include-diff"}, &include_diff, "Embed baseline-vs-run diff (requires --baseline-session-id)"));
  parser.add(
      cli::Option({"--open"}, &open_browser, "Open the generated report in the default browser").dest("open_browser"));
  parser.parse(args, io);

  // One opening serves the newest-run look-up and the report.
  db::Connection conn = db::open_existing_store(db_path);
  int64_t session_id = 0;
  if (given_session) {
    session_id = *given_session;
  } else {
    const Json runs = db::list_run_sessions(conn);
    if (runs.empty()) {
      io.out.flush();
      io.err << "no run-* session found; set 'record.enabled: true' in env.yaml and run pytest first.\n";
      return 2;
    }
    session_id = runs[0]["id"].get<int64_t>();
  }

  options.include_diff = include_diff && options.baseline_session_id.has_value();
  // The embedded comparison judges success as `analyze diff` does by default.
  if (options.include_diff)
    std::tie(options.code_path, options.success_value) =
        skewglass::load_response_contract_defaults(skewglass::DEFAULT_ENV_YAML_PATH);
  options.warnings = &io.err;

  const std::string out_path = pagewright::generate_report(conn, db_path, session_id, options);
  io.out << "report: " << out_path << "\n";
  if (open_browser) {
    io.out.flush();
    opener()(pagewright::file_uri(path_join(current_dir(), out_path)));
  }
  return 0;
}

}  // namespace velkin::commands
