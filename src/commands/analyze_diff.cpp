// The `analyze diff` command.
#include <optional>
#include <ostream>
#include <string>

#include "analyzer/skewglass/skewglass.hpp"
#include "cli/argparse.hpp"
#include "commands/commands.hpp"
#include "commands/shared_options.hpp"
#include "support/files.hpp"
#include "support/paths.hpp"

namespace velkin::commands {

// Works out the success rule for responses, compares the two sessions with it, and sends the
// report to a file or to stdout. The status is 0 whenever the comparison completes; differences
// found do not change it.
int cmd_analyze_diff(const std::vector<std::string>& args, cli::Io& io) {
  cli::configure_utf8_stdio();
  cli::ArgumentParser parser("velkin analyze diff", "Diff a pytest run recording against a baseline recording.");
  std::string db_path;
  int64_t baseline_session = 0;
  std::string run_session = "latest";
  std::string env_yaml(skewglass::DEFAULT_ENV_YAML_PATH);
  // Optional, so that an empty value given on the command line differs from a flag left out.
  std::optional<std::string> given_path, given_value;
  std::string output;
  parser.add(store_option(&db_path, "SQLite recording DB path"));
  parser.add(cli::Option({"--baseline-session"}, &baseline_session, "Baseline (human) session ID").required());
  parser.add(cli::Option({"--run-session"}, &run_session,
                         "Run session ID, name, or 'latest' (default) for newest run-* session"));
  parser.add(
      cli::Option({"--env-yaml"}, &env_yaml,
                  "env.yaml 路径,用来读取 response_contract 默认 code_path / success_value(默认 api_tests/env.yaml)"));
  parser.add(cli::Option({"--code-path"}, &given_path, "Business code dot-path; 不传时从 --env-yaml 读取,兜底 'code'"));
  parser.add(
      cli::Option({"--success-value"}, &given_value, "Business code success value; 不传时从 --env-yaml 读取,兜底 0"));
  parser.add(cli::Option({"--output", "-o"}, &output, "Write JSON report to this path instead of stdout"));
  parser.parse(args, io);

  // File values come first and each flag then replaces its own half, so --success-value alone
  // keeps the code path loaded here.
  auto [code_path, success_value] = skewglass::load_response_contract_defaults(env_yaml);
  // An empty --code-path becomes JSON null rather than an empty string; data.code stays the string
  // data.code.
  if (given_path) code_path = given_path->empty() ? Json(nullptr) : Json(*given_path);
  if (given_value) success_value = skewglass::parse_success_value_cli(*given_value);

  const std::string text =
      skewglass::diff_sessions_text(db_path, baseline_session, run_session, code_path, success_value);

  if (!output.empty()) {
    // The folder is created before the write, since the file needs an existing parent. Only the
    // file copy gets platform newlines.
    make_dirs(path_parent(output));
    write_file_atomic(output, to_platform_newlines(text));
    io.out << "Report written to: " << output << "\n";
  } else {
    io.out << text << "\n";
  }
  return 0;
}

}  // namespace velkin::commands
