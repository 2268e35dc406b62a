// The session list command.
#include "analyzer/tapeindex.hpp"

#include <ostream>

#include "cli/argparse.hpp"
#include "recorder/db.hpp"
#include "support/pyfmt.hpp"
#include "support/pyjson.hpp"
#include "support/text.hpp"

namespace velkin::tapeindex {

namespace {

// Widths count characters, not bytes, so Chinese names line up by character.
std::string pad_right(std::string s, size_t width) {
  // The guard matters because width - n is unsigned and would wrap for longer text. Such text is
  // kept whole and pushes the later columns right.
  const size_t n = cp_len(s);
  if (n < width) s.append(width - n, ' ');
  return s;
}

std::string pad_left(const std::string& s, size_t width) {
  const size_t n = cp_len(s);
  return n < width ? std::string(width - n, ' ') + s : s;
}

std::string table_line(const std::string& id, const std::string& name, const std::string& calls,
                       const std::string& created) {
  // The creation time starts after 4 + 2 + 30 + 2 + 5 + 2 = 45 characters and needs no padding as
  // the last column.
  return pad_left(id, 4) + "  " + pad_right(name, 30) + "  " + pad_left(calls, 5) + "  " + created + "\n";
}

}  // namespace

std::string format_table(const Json& sessions) {
  // Returns before the header is built, so an empty listing has no table at all.
  if (sessions.empty()) return "No recording sessions found.\n";
  std::string out = table_line("ID", "Name", "Calls", "Created At");
  out += std::string(70, '-') + "\n";
  // A session without a name is shown by its text form rather than failing
  // the whole listing.
  for (const Json& s : sessions)
    out += table_line(py_str(jget(s, "id")), py_str(jget(s, "name")), py_str(jget(s, "call_count")),
                      py_str(jget(s, "created_at")));
  return out;
}

int sessions_command(const std::vector<std::string>& args, cli::Io& io) {
  cli::configure_utf8_stdio();
  cli::ArgumentParser parser("velkin sessions", "列出已录制的 session");
  cli::Argument db_arg;
  db_arg.flags = {"--db"};
  db_arg.default_value = std::string(db::DEFAULT_DB_PATH);
  db_arg.help = "SQLite 数据库路径";
  parser.add(db_arg);
  parser.add_flag({"--json"}, "以 JSON 格式输出");
  const cli::Namespace ns = parser.parse(args, io);

  // Declared outside the block so the rows outlive the connection, which is released before any
  // output is written.
  Json sessions;
  {
    db::Connection conn = db::get_connection(ns.str("db"));
    sessions = db::tapeindex(conn);
  }
  // The JSON branch prints the rows as the store returned them; an empty list stays JSON and
  // doesn't become the "No recording sessions" sentence.
  if (ns.flag("json"))
    io.out << dumps_pretty(sessions) << "\n";
  else
    io.out << format_table(sessions);
  return 0;
}

}  // namespace velkin::tapeindex
