// The `analyze report` command.
#include <algorithm>
#include <cstdio>
#include <map>
#include <unordered_map>
#include <utility>

#include "commands/analyze_report.hpp"

#include "analyzer/pagewright/pagewright.hpp"
#include "analyzer/skewglass/skewglass.hpp"
#include "cli/argparse.hpp"
#include "commands/commands.hpp"
#include "support/files.hpp"
#include "support/os.hpp"
#include "support/paths.hpp"
#include "support/process.hpp"
#include "support/pyfmt.hpp"
#include "support/text.hpp"
#include "support/textfmt.hpp"
#include "support/timeutil.hpp"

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
  auto option = [](std::vector<std::string> flags, std::string help, cli::ArgType type = cli::ArgType::Str,
                   Json def = nullptr) {
    cli::Argument a;
    a.flags = std::move(flags);
    a.help = std::move(help);
    a.type = type;
    a.default_value = std::move(def);
    return a;
  };
  parser.add(option({"--db"}, "SQLite recording DB path", cli::ArgType::Str, std::string(db::DEFAULT_DB_PATH)));
  parser.add(option({"--session-id"}, "Run session ID (default: newest run-*)", cli::ArgType::Int));
  parser.add(option({"--output", "-o"}, "Output HTML path"));
  parser.add(
      option({"--baseline-session-id"}, "Baseline session ID to compare against (enables diff)", cli::ArgType::Int));
  parser.add_flag({"--include-diff"}, "Embed baseline-vs-run diff (requires --baseline-session-id)");
  parser.add_flag({"--open"}, "Open the generated report in the default browser", "open_browser");
  const cli::Namespace ns = parser.parse(args, io);

  const std::string db_path = ns.str("db");
  int64_t session_id = 0;
  if (!ns.get("session_id").is_null()) {
    session_id = ns.integer("session_id");
  } else {
    Json runs;
    {
      db::Connection conn = db::open_existing_store(db_path);
      runs = db::list_run_sessions(conn);
    }
    if (runs.empty()) {
      io.out.flush();
      io.err << "no run-* session found; set 'record.enabled: true' in env.yaml and run pytest first.\n";
      return 2;
    }
    session_id = runs[0]["id"].get<int64_t>();
  }

  pagewright::ReportOptions options;
  options.output_path = ns.str("output");
  if (!ns.get("baseline_session_id").is_null()) options.baseline_session_id = ns.integer("baseline_session_id");
  options.include_diff = ns.flag("include_diff") && options.baseline_session_id.has_value();
  options.warnings = &io.err;

  std::string out_path;
  try {
    out_path = pagewright::generate_report(db_path, session_id, options);
  } catch (const pagewright::SessionNotFound& e) {
    io.out.flush();
    io.err << "Error: " << console_text(e.what(), true) << "\n";
    return 1;
  }
  io.out << "report: " << out_path << "\n";
  if (ns.flag("open_browser")) {
    io.out.flush();
    opener()(pagewright::file_uri(path_join(current_dir(), out_path)));
  }
  return 0;
}

}  // namespace velkin::commands
