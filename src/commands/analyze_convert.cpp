// `velkin analyze convert`.
#include <ostream>
#include <string>
#include <vector>

#include "analyzer/blueprinter/blueprinter.hpp"
#include "cli/argparse.hpp"
#include "commands/commands.hpp"
#include "recorder/db.hpp"
#include "support/numparse.hpp"
#include "support/pyjson.hpp"
#include "support/text.hpp"

namespace velkin::commands {

namespace {

// An option under construction, in the parser's terms.
struct Option {
  cli::Argument arg;
  operator cli::Argument() const { return arg; }
  Option& to(std::string dest) {
    arg.dest = std::move(dest);
    return *this;
  }
  Option& as_int() {
    arg.type = cli::ArgType::Int;
    return *this;
  }
  Option& bare_value(std::string value) {
    arg.optional_value = true;
    arg.const_value = std::move(value);
    return *this;
  }
  Option& shown_as(std::string metavar) {
    arg.metavar = std::move(metavar);
    return *this;
  }
  Option& one_of(std::vector<std::string> choices) {
    arg.choices = std::move(choices);
    return *this;
  }
};

Option option(std::vector<std::string> flags, std::string help, Json default_value = nullptr) {
  Option o;
  o.arg.flags = std::move(flags);
  o.arg.help = std::move(help);
  o.arg.default_value = std::move(default_value);
  return o;
}

std::optional<std::string> optional_text(const cli::Namespace& ns, const std::string& dest) {
  const Json& v = ns.get(dest);
  if (v.is_null()) return std::nullopt;
  return v.is_string() ? v.get<std::string>() : dumps(v);
}

std::optional<int64_t> optional_int(const cli::Namespace& ns, const std::string& dest) {
  const Json& v = ns.get(dest);
  if (v.is_null()) return std::nullopt;
  return v.get<int64_t>();
}

}  // namespace

int cmd_analyze_convert(const std::vector<std::string>& args, cli::Io& io) {
  cli::configure_utf8_stdio();
  cli::ArgumentParser parser("velkin analyze convert", "将录制数据转换为 .velkin/*.json");
  parser.add(option({"--db"}, "SQLite 数据库路径", std::string(db::DEFAULT_DB_PATH)));
  parser.add(option({"--session-id", "-s"}, "单 Session ID").as_int());
  parser.add(option({"--sessions"}, "多 Session 合并分析（逗号分隔），用于跨角色流程。示例：--sessions 5,6,7"));
  parser.add(option({"--call-id"}, "目标 API call ID").to("target_call_id").as_int());
  parser.add(option({"--path"}, "目标 API path").to("target_path"));
  parser.add(option({"--method"}, "目标 HTTP method（与 --path 配合）").to("target_method"));
  parser.add(option({"--api-name"}, "接口中文名称"));
  parser.add(option({"--output-dir", "-o"}, "输出目录", ".velkin"));
  parser.add_flag({"--stdout"}, "输出到 stdout 而不是文件");
  parser.add(option({"--gen-env"}, "从录制数据生成 env.yaml（默认路径 api_tests/env.yaml）")
                 .bare_value("api_tests/env.yaml")
                 .shown_as("PATH"));
  parser.add(
      option({"--env-yaml"},
             "读取 test_strategy: 块的 env.yaml 路径（默认 api_tests/env.yaml）；文件不存在或无该块时按内置默认全开",
             "api_tests/env.yaml")
          .shown_as("PATH"));
  parser.add(option({"--auth-mode"},
                    "传给 --gen-env 的认证模式：auto（默认，识别失败时返回 mode=unknown + diagnostics，不再 fallback "
                    "到其它模式）/ multi_step（强制构造 multi_step，找不到登录调用时写占位）。",
                    "auto")
                 .one_of({"auto", "multi_step"}));
  parser.add_exclusive_group({"session_id", "sessions"}, true);
  parser.add_exclusive_group({"target_call_id", "target_path"}, true);
  const cli::Namespace ns = parser.parse(args, io);

  std::optional<std::vector<int64_t>> session_list;
  const std::string sessions_text = ns.str("sessions");
  if (!sessions_text.empty()) {
    session_list.emplace();
    for (const std::string& raw : py_split(sessions_text, ",")) {
      const std::string piece = py_strip(raw);
      if (piece.empty()) continue;
      std::optional<int64_t> id = py_int(piece);
      if (!id) {
        io.err << "Error: --sessions expects comma-separated integers, e.g. 5,6,7\n";
        return 2;
      }
      session_list->push_back(*id);
    }
  }
  std::optional<int64_t> primary = optional_int(ns, "session_id");
  if (!primary && session_list && !session_list->empty()) primary = session_list->front();

  const std::string db_path = ns.str("db");
  const std::string gen_env = ns.str("gen_env");
  if (!gen_env.empty()) {
    const std::string written =
        blueprinter::generate_env_yaml(db_path, primary, gen_env, session_list, ns.str("auth_mode"), &io.err);
    io.out << "env.yaml written to: " << written << '\n';
    return 0;
  }

  blueprinter::ConvertRequest request;
  request.session_id = primary;
  request.session_ids = session_list;
  request.target_call_id = optional_int(ns, "target_call_id");
  request.target_path = optional_text(ns, "target_path");
  request.target_method = optional_text(ns, "target_method");
  request.api_name = optional_text(ns, "api_name");
  request.env_yaml_path = ns.str("env_yaml");
  if (ns.flag("stdout")) {
    const std::string text = dumps_pretty(blueprinter::convert_to_analysis_json(db_path, request));
    io.out << text << '\n';
    return 0;
  }
  const std::string written = blueprinter::convert_and_save(db_path, request, ns.str("output_dir"), &io.err);
  io.out << "Written to: " << written << '\n';
  return 0;
}

}  // namespace velkin::commands
