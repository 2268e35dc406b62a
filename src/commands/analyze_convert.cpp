// `velkin analyze convert`.
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "analyzer/blueprinter/blueprinter.hpp"
#include "cli/argparse.hpp"
#include "commands/commands.hpp"
#include "commands/shared_options.hpp"
#include "support/numparse.hpp"
#include "support/pyjson.hpp"
#include "support/text.hpp"

namespace velkin::commands {

// Reads the options, turns --sessions into a list of ids, then takes one of three exits: writing
// an env.yaml, printing the analysis JSON, or saving it to the output directory. A bad session
// list returns 2 before any of them runs.
int cmd_analyze_convert(const std::vector<std::string>& args, cli::Io& io) {
  // Comes before parsing so that the Chinese help text is already printed as UTF-8.
  cli::configure_utf8_stdio();
  cli::ArgumentParser parser("velkin analyze convert", "将录制数据转换为 .velkin/*.json");
  std::string db_path;
  blueprinter::ConvertRequest request;
  request.env_yaml_path = "api_tests/env.yaml";
  std::string sessions_text;
  std::string output_dir = ".velkin";
  bool to_stdout = false;
  // Empty means the flag was not given. A bare --gen-env gets the default path through bare_value,
  // so it still selects the env.yaml exit.
  std::string gen_env;
  std::string auth_mode = "auto";
  parser.add(store_option(&db_path, "SQLite 数据库路径"));
  parser.add(cli::Option({"--session-id", "-s"}, &request.session_id, "单 Session ID"));
  parser.add(cli::Option({"--sessions"}, &sessions_text,
                         "多 Session 合并分析（逗号分隔），用于跨角色流程。示例：--sessions 5,6,7"));
  parser.add(cli::Option({"--call-id"}, &request.target_call_id, "目标 API call ID").dest("target_call_id"));
  parser.add(cli::Option({"--path"}, &request.target_path, "目标 API path").dest("target_path"));
  parser.add(
      cli::Option({"--method"}, &request.target_method, "目标 HTTP method（与 --path 配合）").dest("target_method"));
  parser.add(cli::Option({"--api-name"}, &request.api_name, "接口中文名称"));
  parser.add(cli::Option({"--output-dir", "-o"}, &output_dir, "输出目录"));
  parser.add(cli::Option({"--stdout"}, &to_stdout, "输出到 stdout 而不是文件"));
  parser.add(cli::Option({"--gen-env"}, &gen_env, "从录制数据生成 env.yaml（默认路径 api_tests/env.yaml）")
                 .bare_value("api_tests/env.yaml")
                 .metavar("PATH"));
  parser.add(
      cli::Option(
          {"--env-yaml"}, &request.env_yaml_path,
          "读取 test_strategy: 块的 env.yaml 路径（默认 api_tests/env.yaml）；文件不存在或无该块时按内置默认全开")
          .metavar("PATH"));
  parser.add(
      cli::Option({"--auth-mode"}, &auth_mode,
                  "传给 --gen-env 的认证模式：auto（默认，识别失败时返回 mode=unknown + diagnostics，不再 fallback "
                  "到其它模式）/ multi_step（强制构造 multi_step，找不到登录调用时写占位）。")
          .choices({"auto", "multi_step"}));
  // Groups refer to options by dest name, which is why --call-id and --path set theirs to
  // target_call_id and target_path above.
  parser.add_exclusive_group({"session_id", "sessions"}, true);
  parser.add_exclusive_group({"target_call_id", "target_path"}, true);
  parser.parse(args, io);

  // Unset means --sessions was not used; a text such as "," gives a list that is set but empty.
  std::optional<std::vector<int64_t>> session_list;
  if (!sessions_text.empty()) {
    session_list.emplace();
    for (const std::string& raw : py_split(sessions_text, ",")) {
      const std::string piece = py_strip(raw);
      // Skips blank pieces, so "5, ,7," yields 5 and 7. Order and duplicates are kept.
      if (piece.empty()) continue;
      std::optional<int64_t> id = py_int(piece);
      if (!id) {
        io.err << "Error: --sessions expects comma-separated integers, e.g. 5,6,7\n";
        return 2;
      }
      session_list->push_back(*id);
    }
  }
  // Code that wants a single session gets the first of the list: --sessions 5,6,7 sets session_id
  // to 5, while session_ids below still holds all three.
  if (!request.session_id && session_list && !session_list->empty()) request.session_id = session_list->front();

  // Takes precedence over conversion: --stdout, --output-dir and the target options have no effect
  // here.
  if (!gen_env.empty()) {
    const std::string written =
        blueprinter::generate_env_yaml(db_path, request.session_id, gen_env, session_list, auth_mode, &io.err);
    io.out << "env.yaml written to: " << written << '\n';
    return 0;
  }

  request.session_ids = session_list;
  if (to_stdout) {
    const std::string text = dumps_pretty(blueprinter::convert_to_analysis_json(db_path, request));
    io.out << text << '\n';
    return 0;
  }
  const std::string written = blueprinter::convert_and_save(db_path, request, output_dir, &io.err);
  io.out << "Written to: " << written << '\n';
  return 0;
}

}  // namespace velkin::commands
