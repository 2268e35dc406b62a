// The `cases push` command.
#include "cli/argparse.hpp"
#include "commands/commands.hpp"
#include "integrations/uplinker.hpp"
#include "support/paths.hpp"

namespace velkin::commands {

int cmd_cases_push(const std::vector<std::string>& args, cli::Io& io) {
  cli::configure_utf8_stdio();
  cli::ArgumentParser parser("velkin cases push", "Push generated test cases to Orvale via REST (dry-run by default).");
  std::string project_dir = "api_tests";
  bool apply = false;
  std::string external_id_key = "number";
  double timeout = 10.0;
  parser.add(cli::Option({"--project-dir"}, &project_dir, "Generated pytest project directory"));
  parser.add(
      cli::Option({"--apply"}, &apply, "Actually send requests. Without this flag the tool only prints payloads."));
  parser.add(cli::Option({"--external-id-key"}, &external_id_key,
                         "Field name used as idempotent external ID (default: number)."));
  parser.add(cli::Option({"--timeout"}, &timeout, "HTTP timeout in seconds (default: 10)."));
  parser.parse(args, io);
  return uplinker::push(path_resolve(project_dir), apply, external_id_key, timeout, io.out, io.err);
}

}  // namespace velkin::commands
