// `velkin detect-login`.
#include <ostream>

#include "analyzer/authscout/authscout.hpp"
#include "cli/argparse.hpp"
#include "commands/commands.hpp"
#include "commands/shared_options.hpp"
#include "support/pyjson.hpp"

namespace velkin::commands {

// Detects the login chain of one stored session and hands it to up to three independent outputs:
// the decision reasons, the JSON form and an env.yaml file. Detection runs once, before the first
// output, so all three describe the same chain. Only the JSON goes to standard output; reasons and
// file messages go to standard error, which keeps the JSON readable by another program. With none
// of the three options the command still detects, prints nothing and returns 0.
int cmd_detect_login(const std::vector<std::string>& args, cli::Io& io) {
  cli::configure_utf8_stdio();
  cli::ArgumentParser parser("velkin detect-login", "Detect auth/login chain from recorded traffic");
  std::string db_path;
  int64_t session_id = 0;
  bool explain = false, json = false, no_merge = false, force_overwrite = false;
  std::string write_env;
  std::string auth_mode = "auto";
  parser.add(store_option(&db_path));
  parser.add(cli::Option({"--session-id", "-s"}, &session_id).required());
  parser.add(cli::Option({"--explain"}, &explain, "Print decision reasons to stderr"));
  parser.add(cli::Option({"--json"}, &json, "Print detected chain as JSON"));
  parser.add(cli::Option({"--write-env"}, &write_env, "Write detected auth config into env.yaml")
                 .bare_value("api_tests/env.yaml")
                 .metavar("PATH"));
  parser.add(cli::Option({"--no-merge"}, &no_merge, "Overwrite env.yaml instead of merging blocks"));
  parser.add(cli::Option({"--force-overwrite"}, &force_overwrite,
                         "Write auth even if env.yaml already has a complete auth block (default: skip)"));
  parser.add(cli::Option({"--auth-mode"}, &auth_mode,
                         "auto（默认）：识别失败时返回 mode=unknown + diagnostics，禁止自动 fallback 到其他模式。"
                         "multi_step：强制构造 multi_step，找不到登录调用时写占位。")
                 .choices({"auto", "multi_step"}));
  parser.parse(args, io);

  // Errors of the detection are not caught here; they leave through run_command, which prints them
  // and returns 1.
  Json chain = authscout::detect_login_chain(db_path, session_id, auth_mode);

  if (explain) authscout::print_explain(chain, io.err);
  if (json) {
    io.out << dumps_pretty(authscout::safe_chain_for_json(chain)) << '\n';
    io.out.flush();
  }
  // An empty path means that no file was asked for, since write_env starts out empty.
  if (!write_env.empty()) {
    // Both options are negative, so the flags are turned round: with neither given, merge and
    // skip_if_configured are both true; `--force-overwrite` alone keeps the merge and drops only
    // the skip.
    bool merge = !no_merge;
    bool skip_if_configured = !force_overwrite;
    authscout::EnvWriteResult r = authscout::write_env_yaml(chain, write_env, merge, nullptr, skip_if_configured);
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
