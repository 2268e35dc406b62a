// `velkin detect-login`.
#include <ostream>

#include "analyzer/authscout/authscout.hpp"
#include "cli/argparse.hpp"
#include "commands/commands.hpp"
#include "recorder/db.hpp"
#include "support/pyjson.hpp"

namespace velkin::commands {

int cmd_detect_login(const std::vector<std::string>& args, cli::Io& io) {
  cli::configure_utf8_stdio();
  cli::ArgumentParser parser("velkin detect-login", "Detect auth/login chain from recorded traffic");
  parser.add({.flags = {"--db"}, .default_value = std::string(db::DEFAULT_DB_PATH)});
  parser.add({.flags = {"--session-id", "-s"}, .type = cli::ArgType::Int, .required = true});
  parser.add_flag({"--explain"}, "Print decision reasons to stderr");
  parser.add_flag({"--json"}, "Print detected chain as JSON");
  parser.add({.flags = {"--write-env"},
              .const_value = "api_tests/env.yaml",
              .optional_value = true,
              .help = "Write detected auth config into env.yaml",
              .metavar = "PATH"});
  parser.add_flag({"--no-merge"}, "Overwrite env.yaml instead of merging blocks");
  parser.add_flag({"--force-overwrite"},
                  "Write auth even if env.yaml already has a complete auth block (default: skip)");
  parser.add({.flags = {"--auth-mode"},
              .default_value = "auto",
              .choices = {"auto", "multi_step"},
              .help = "auto（默认）：识别失败时返回 mode=unknown + diagnostics，禁止自动 fallback 到其他模式。"
                      "multi_step：强制构造 multi_step，找不到登录调用时写占位。"});
  cli::Namespace ns = parser.parse(args, io);

  Json chain = authscout::detect_login_chain(ns.str("db"), ns.integer("session_id"), ns.str("auth_mode"));

  if (ns.flag("explain")) authscout::print_explain(chain, io.err);
  if (ns.flag("json")) {
    io.out << dumps_pretty(authscout::safe_chain_for_json(chain)) << '\n';
    io.out.flush();
  }
  const Json& write_env = ns.get("write_env");
  if (write_env.is_string() && !write_env.get<std::string>().empty()) {
    bool merge = !ns.flag("no_merge");
    bool skip_if_configured = !ns.flag("force_overwrite");
    authscout::EnvWriteResult r =
        authscout::write_env_yaml(chain, write_env.get<std::string>(), merge, nullptr, skip_if_configured);
    if (r.status == "auth_skipped")
      io.err << "env.yaml: auth 块已存在且完整，保留不动；common_headers / request / response_contract "
                "已按本次识别刷新。文件："
             << r.path << "。如需强制覆盖 auth 加 --force-overwrite。\n";
    else
      io.err << "env.yaml written to: " << r.path << '\n';
  }
  return 0;
}

}  // namespace velkin::commands
