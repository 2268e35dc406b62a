// The `validate` command.
#include <filesystem>
#include <system_error>

#include "analyzer/caseharvest/caseharvest.hpp"
#include "analyzer/suitecheck/suitecheck.hpp"
#include "cli/argparse.hpp"
#include "commands/commands.hpp"
#include "support/paths.hpp"
#include "support/process.hpp"
#include "support/pyfmt.hpp"
#include "support/pyjson.hpp"
#include "support/text.hpp"

namespace velkin::commands {

int cmd_validate(const std::vector<std::string>& args, cli::Io& io) {
  cli::configure_utf8_stdio();
  cli::ArgumentParser parser("velkin validate", "Validate generated pytest project artifacts");
  parser.add({.flags = {"--project-dir"}, .default_value = "api_tests", .help = "Generated pytest project directory"});
  parser.add(
      {.flags = {"--root-dir"}, .default_value = ".", .help = "Repository root used for root-level pytest collection"});
  parser.add_flag({"--json"}, "Print JSON report");
  const cli::Namespace ns = parser.parse(args, io);

  const std::string project_dir = path_resolve(ns.str("project_dir"));
  const std::string root_dir = path_resolve(ns.str("root_dir"));
  const Json report = suitecheck::suitecheck(project_dir, root_dir, suitecheck::test_interpreter());
  if (ns.flag("json")) {
    io.out << dumps_pretty(report) << "\n";
  } else {
    suitecheck::print_report(report, io.out);
  }
  io.out.flush();
  return py_truthy(report["ok"]) ? 0 : 1;
}

}  // namespace velkin::commands
