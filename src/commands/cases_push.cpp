// The `cases push` command.
#include "cli/argparse.hpp"
#include "commands/commands.hpp"
#include "integrations/uplinker.hpp"
#include "support/paths.hpp"

namespace velkin::commands {

int cmd_cases_push(const std::vector<std::string>& args, cli::Io& io) {
  cli::configure_utf8_stdio();
  cli::ArgumentParser parser("velkin cases push", "Push generated test cases to Orvale via REST (dry-run by default).");
  parser.add({.flags = {"--project-dir"}, .default_value = "api_tests", .help = "Generated pytest project directory"});
  parser.add_flag({"--apply"}, "Actually send requests. Without this flag the tool only prints payloads.");
  parser.add({.flags = {"--external-id-key"},
              .default_value = "number",
              .help = "Field name used as idempotent external ID (default: number)."});
  parser.add({.flags = {"--timeout"},
              .type = cli::ArgType::Float,
              .default_value = 10.0,
              .help = "HTTP timeout in seconds (default: 10)."});
  const cli::Namespace ns = parser.parse(args, io);
  return uplinker::push(path_resolve(ns.str("project_dir")), ns.flag("apply"), ns.str("external_id_key"),
                        ns.number("timeout"), io.out, io.err);
}

}  // namespace velkin::commands
