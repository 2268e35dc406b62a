// The `sessions` command.
#include <ostream>
#include <string>

#include "analyzer/tapeindex/tapeindex.hpp"
#include "cli/argparse.hpp"
#include "commands/commands.hpp"
#include "commands/shared_options.hpp"
#include "recorder/db.hpp"
#include "support/pyjson.hpp"

namespace velkin::commands {

// Reads the session list from an existing store and prints it as a table or, with `--json`, as
// JSON. Both forms come from the same query; only the JSON form passes through shown_sessions
// first.
int cmd_sessions(const std::vector<std::string>& args, cli::Io& io) {
  cli::configure_utf8_stdio();
  cli::ArgumentParser parser("velkin sessions", "列出已录制的 session");
  std::string db_path;
  bool json = false;
  parser.add(store_option(&db_path, "SQLite 数据库路径"));
  parser.add(cli::Option({"--json"}, &json, "以 JSON 格式输出"));
  parser.parse(args, io);

  Json sessions;
  {
    // The inner block ends the connection's life before printing starts, so the store is not held
    // while output may block.
    db::Connection conn = db::open_existing_store(db_path);
    sessions = db::tapeindex(conn);
  }
  if (json)
    io.out << dumps_pretty(tapeindex::shown_sessions(std::move(sessions))) << "\n";
  else
    io.out << tapeindex::format_table(sessions);
  return 0;
}

}  // namespace velkin::commands
