// `velkin analyze deps`.
#include <ostream>

#include "analyzer/chainfinder/chainfinder.hpp"
#include "cli/argparse.hpp"
#include "commands/commands.hpp"
#include "support/pyjson.hpp"

namespace velkin::commands {

int cmd_analyze_deps(const std::vector<std::string>& args, cli::Io& io) {
  cli::configure_utf8_stdio();
  cli::ArgumentParser parser("velkin analyze deps", "检测 API 调用间的参数依赖关系");
  parser.add({.flags = {"--db"}, .default_value = std::string(db::DEFAULT_DB_PATH), .help = "SQLite 数据库路径"});
  parser.add({.flags = {"--session-id", "-s"}, .type = cli::ArgType::Int, .required = true, .help = "Session ID"});
  parser.add({.flags = {"--threshold", "-t"}, .type = cli::ArgType::Float, .default_value = 0.5, .help = "置信度阈值"});
  parser.add({.flags = {"--high-freq-threshold"},
              .type = cli::ArgType::Float,
              .default_value = 0.5,
              .help = "高频值过滤阈值（比例，0~1）"});
  parser.add({.flags = {"--time-window"},
              .type = cli::ArgType::Float,
              .default_value = 0,
              .help = "依赖时间窗（秒），0 表示不限制"});
  parser.add_flag({"--interactive", "-i"}, "交互式确认");
  parser.add_flag({"--explain"}, "打印每条依赖的置信度计算细节");
  parser.add_flag({"--json"}, "以 JSON 格式输出结果");
  cli::Namespace ns = parser.parse(args, io);

  chainfinder::DetectOptions options;
  options.confidence_threshold = ns.number("threshold");
  options.high_freq_threshold = ns.number("high_freq_threshold");
  options.time_window_seconds = ns.number("time_window");
  options.interactive = ns.flag("interactive");
  options.explain = ns.flag("explain");
  chainfinder::Console console{io.in, io.out, io.err};
  const Json links = chainfinder::detect_dependencies(ns.str("db"), ns.integer("session_id"), options, &console);

  if (ns.flag("json")) {
    io.out << dumps_pretty(chainfinder::masked_for_display(links)) << "\n";
    return 0;
  }
  chainfinder::print_links(links, options.explain, io.out);
  return 0;
}

}  // namespace velkin::commands
