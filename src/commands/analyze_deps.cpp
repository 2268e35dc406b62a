// `velkin analyze deps`.
#include <ostream>
#include <string>

#include "analyzer/chainfinder/chainfinder.hpp"
#include "cli/argparse.hpp"
#include "commands/commands.hpp"
#include "commands/shared_options.hpp"
#include "support/pyjson.hpp"

namespace velkin::commands {

// Detects the links of one session, then prints them either as JSON or as text.
int cmd_analyze_deps(const std::vector<std::string>& args, cli::Io& io) {
  cli::configure_utf8_stdio();
  cli::ArgumentParser parser("velkin analyze deps", "检测 API 调用间的参数依赖关系");
  std::string db_path;
  int64_t session_id = 0;
  // Flags bind straight to its fields, so a flag left out keeps the default set in DetectOptions.
  chainfinder::DetectOptions options;
  bool json = false;
  parser.add(store_option(&db_path, "SQLite 数据库路径"));
  parser.add(cli::Option({"--session-id", "-s"}, &session_id, "Session ID").required());
  parser.add(cli::Option({"--threshold", "-t"}, &options.confidence_threshold, "置信度阈值"));
  parser.add(cli::Option({"--high-freq-threshold"}, &options.high_freq_threshold, "高频值过滤阈值（比例，0~1）"));
  parser.add(cli::Option({"--time-window"}, &options.time_window_seconds, "依赖时间窗（秒），0 表示不限制"));
  parser.add(cli::Option({"--interactive", "-i"}, &options.interactive, "交互式确认"));
  parser.add(cli::Option({"--explain"}, &options.explain, "打印每条依赖的置信度计算细节"));
  parser.add(cli::Option({"--json"}, &json, "以 JSON 格式输出结果"));
  parser.parse(args, io);

  // Passes on this command's own streams, so detection can talk to the user through io instead of
  // the process streams.
  chainfinder::Console console{io.in, io.out, io.err};
  const Json links = chainfinder::detect_dependencies(db_path, session_id, options, &console);

  if (json) {
    // Links are masked before they are serialised, so the raw result must not be dumped in its
    // place. This exit skips print_links, even with --explain.
    io.out << dumps_pretty(chainfinder::masked_for_display(links)) << "\n";
    return 0;
  }
  chainfinder::print_links(links, options.explain, io.out);
  return 0;
}

}  // namespace velkin::commands
