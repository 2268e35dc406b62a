// The `analyze links` command.
#include <ostream>
#include <string>

#include "analyzer/bondscope/bondscope.hpp"
#include "cli/argparse.hpp"
#include "commands/commands.hpp"
#include "commands/shared_options.hpp"
#include "support/pyjson.hpp"

namespace velkin::commands {

int cmd_analyze_links(const std::vector<std::string>& args, cli::Io& io) {
  cli::configure_utf8_stdio();
  cli::ArgumentParser parser("velkin analyze links", "按 call_id 展示单条调用的 param_links + prior_call 推断");
  std::string db_path;
  int64_t call_id = 0;
  bool json = false;
  parser.add(store_option(&db_path, "SQLite 数据库路径"));
  parser.add(cli::Option({"--call-id"}, &call_id, "目标 call ID").required());
  parser.add(cli::Option({"--json"}, &json, "以 JSON 输出"));
  parser.parse(args, io);

  const Json result = bondscope::collect_links(db_path, call_id);
  if (jget(result, "target").is_null()) {
    io.err << "Call #" << call_id << " not found.\n";
    return 1;
  }
  const Json shown = bondscope::masked_for_display(result);
  io.out << (json ? dumps_pretty(shown) : bondscope::format_human(shown)) << "\n";
  return 0;
}

}  // namespace velkin::commands
