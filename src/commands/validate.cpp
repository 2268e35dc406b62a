// The `validate` command.
#include <ostream>
#include <string>

#include "analyzer/suitecheck/suitecheck.hpp"
#include "cli/argparse.hpp"
#include "commands/commands.hpp"
#include "support/paths.hpp"
#include "support/pyfmt.hpp"
#include "support/pyjson.hpp"

namespace velkin::commands {

// Checks a generated project and turns the report into an exit status: 0 when its "ok" entry is
// truthy, otherwise 1.
int cmd_validate(const std::vector<std::string>& args, cli::Io& io) {
  cli::configure_utf8_stdio();
  cli::ArgumentParser parser("velkin validate", "Validate generated pytest project artifacts");
  // These initial values are the defaults: the parser writes through the pointers.
  std::string project_dir = "api_tests";
  std::string root_dir = ".";
  bool json = false;
  parser.add(cli::Option({"--project-dir"}, &project_dir, "Generated pytest project directory"));
  parser.add(cli::Option({"--root-dir"}, &root_dir, "Repository root used for root-level pytest collection"));
  parser.add(cli::Option({"--json"}, &json, "Print JSON report"));
  parser.parse(args, io);

  // Both paths are resolved before the check, so it does not receive the raw arguments.
  project_dir = path_resolve(project_dir);
  root_dir = path_resolve(root_dir);
  const Json report = suitecheck::suitecheck(project_dir, root_dir, suitecheck::test_interpreter());
  if (json) {
    io.out << dumps_pretty(report) << "\n";
  } else {
    suitecheck::print_report(report, io.out);
  }
  io.out.flush();
  // The status does not depend on the output form, so --json also returns 1 for a failed check.
  return py_truthy(report["ok"]) ? 0 : 1;
}

}  // namespace velkin::commands
