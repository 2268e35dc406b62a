// The `sessions` command.
#include <ostream>

#include "analyzer/tapeindex/tapeindex.hpp"
#include "cli/argparse.hpp"
#include "commands/commands.hpp"
#include "recorder/db.hpp"
#include "support/pyfmt.hpp"
#include "support/pyjson.hpp"
#include "support/text.hpp"

namespace velkin::commands {

int cmd_sessions(const std::vector<std::string>& args, cli::Io& io) {
  cli::configure_utf8_stdio();
  cli::ArgumentParser parser("velkin sessions", "列出已录制的 session");
  parser.add({.flags = {"--db"}, .default_value = std::string(db::DEFAULT_DB_PATH), .help = "SQLite 数据库路径"});
  parser.add_flag({"--json"}, "以 JSON 格式输出");
  const cli::Namespace ns = parser.parse(args, io);

  Json sessions;
  {
    db::Connection conn = db::open_existing_store(ns.str("db"));
    sessions = db::tapeindex(conn);
  }
  if (ns.flag("json"))
    io.out << dumps_pretty(tapeindex::shown_sessions(std::move(sessions))) << "\n";
  else
    io.out << tapeindex::format_table(sessions);
  return 0;
}

}  // namespace velkin::commands
