// The `analyze diff` command.
#include <algorithm>
#include <cmath>
#include <map>
#include <ostream>
#include <unordered_set>

#include "analyzer/skewglass/skewglass.hpp"
#include "cli/argparse.hpp"
#include "commands/commands.hpp"
#include "common/slugsmith.hpp"
#include "support/error.hpp"
#include "support/files.hpp"
#include "support/numparse.hpp"
#include "support/paths.hpp"
#include "support/pyfmt.hpp"
#include "support/pyjson.hpp"
#include "support/regex.hpp"
#include "support/text.hpp"
#include "support/textfmt.hpp"
#include "support/yaml.hpp"

namespace velkin::commands {

int cmd_analyze_diff(const std::vector<std::string>& args, cli::Io& io) {
  cli::configure_utf8_stdio();
  cli::ArgumentParser parser("velkin analyze diff", "Diff a pytest run recording against a baseline recording.");
  auto option = [](std::vector<std::string> flags, std::string help, Json def = nullptr) {
    cli::Argument a;
    a.flags = std::move(flags);
    a.help = std::move(help);
    a.default_value = std::move(def);
    return a;
  };
  parser.add(option({"--db"}, "SQLite recording DB path", std::string(db::DEFAULT_DB_PATH)));
  cli::Argument baseline = option({"--baseline-session"}, "Baseline (human) session ID");
  baseline.type = cli::ArgType::Int;
  baseline.required = true;
  parser.add(baseline);
  parser.add(
      option({"--run-session"}, "Run session ID, name, or 'latest' (default) for newest run-* session", "latest"));
  parser.add(option({"--env-yaml"},
                    "env.yaml 路径,用来读取 response_contract 默认 code_path / success_value(默认 api_tests/env.yaml)",
                    "api_tests/env.yaml"));
  parser.add(option({"--code-path"}, "Business code dot-path; 不传时从 --env-yaml 读取,兜底 'code'"));
  parser.add(option({"--success-value"}, "Business code success value; 不传时从 --env-yaml 读取,兜底 0"));
  parser.add(option({"--output", "-o"}, "Write JSON report to this path instead of stdout"));
  const cli::Namespace ns = parser.parse(args, io);

  auto [code_path, success_value] = skewglass::load_response_contract_defaults(ns.str("env_yaml"));
  const Json& given_path = ns.get("code_path");
  if (!given_path.is_null()) code_path = given_path == "" ? Json(nullptr) : given_path;
  const Json& given_value = ns.get("success_value");
  if (!given_value.is_null()) success_value = skewglass::parse_success_value_cli(given_value);

  std::string text;
  try {
    text = skewglass::diff_sessions_text(ns.str("db"), ns.integer("baseline_session"), ns.get("run_session"), code_path,
                                         success_value);
  } catch (const db::DatabaseError&) {
    throw;
  } catch (const Error& e) {
    io.out.flush();
    io.err << "Error: " << console_text(e.what(), true) << "\n";
    return 1;
  }

  const std::string output = ns.str("output");
  if (!output.empty()) {
    make_dirs(path_parent(output));
    write_file_atomic(output, to_platform_newlines(text));
    io.out << "Report written to: " << output << "\n";
  } else {
    io.out << text << "\n";
  }
  return 0;
}

}  // namespace velkin::commands
