// The `analyze links` command.
#include <cmath>
#include <cstdio>
#include <ostream>
#include <unordered_map>

#include "analyzer/blueprinter/blueprinter.hpp"
#include "analyzer/bondscope/bondscope.hpp"
#include "cli/argparse.hpp"
#include "commands/commands.hpp"
#include "recorder/db.hpp"
#include "support/pyfmt.hpp"
#include "support/pyjson.hpp"
#include "support/text.hpp"

namespace velkin::commands {

int cmd_analyze_links(const std::vector<std::string>& args, cli::Io& io) {
  cli::configure_utf8_stdio();
  cli::ArgumentParser parser("velkin analyze links", "按 call_id 展示单条调用的 param_links + prior_call 推断");
  parser.add({.flags = {"--db"}, .default_value = std::string(db::DEFAULT_DB_PATH), .help = "SQLite 数据库路径"});
  parser.add({.flags = {"--call-id"}, .type = cli::ArgType::Int, .required = true, .help = "目标 call ID"});
  parser.add_flag({"--json"}, "以 JSON 输出");
  const cli::Namespace ns = parser.parse(args, io);

  const int64_t call_id = ns.integer("call_id");
  const Json result = bondscope::collect_links(ns.str("db"), call_id);
  if (jget(result, "target").is_null()) {
    io.err << "Call #" << call_id << " not found.\n";
    return 1;
  }
  const Json shown = bondscope::masked_for_display(result);
  io.out << (ns.flag("json") ? dumps_pretty(shown) : bondscope::format_human(shown)) << "\n";
  return 0;
}

}  // namespace velkin::commands
