// The `cases export` command.
#include <algorithm>
#include <cctype>
#include <map>
#include <utility>

#include "analyzer/caseharvest/caseharvest.hpp"
#include "analyzer/casesheet/casesheet.hpp"
#include "cli/argparse.hpp"
#include "commands/commands.hpp"
#include "support/error.hpp"
#include "support/files.hpp"
#include "support/paths.hpp"
#include "support/pyfmt.hpp"
#include "support/pyjson.hpp"
#include "support/text.hpp"
#include "support/textfmt.hpp"
#include "support/yaml.hpp"

namespace velkin::commands {

int cmd_cases_export(const std::vector<std::string>& args, cli::Io& io) {
  cli::configure_utf8_stdio();
  cli::ArgumentParser parser("velkin cases export", "Export generated API test cases");
  parser.add({.flags = {"--project-dir"}, .default_value = "api_tests", .help = "Generated pytest project directory"});
  parser.add(
      {.flags = {"--format"},
       .default_value = "markdown",
       .choices = {"markdown", "json", "csv", "summary", "orvale"},
       .help =
           "Export format: markdown (per-case table), json (machine-readable), csv (Jira/TestRail/禅道/Tapd import), "
           "summary (table-style with counts), orvale (CSV aligned with Orvale import columns)"});
  parser.add({.flags = {"--output"}, .required = true, .help = "Target export file path"});
  const cli::Namespace ns = parser.parse(args, io);

  const std::string project_dir = path_resolve(ns.str("project_dir"));
  const std::string output_path = path_resolve(ns.str("output"));
  // Export first: a failed export must leave no "Written to: " behind.
  const std::string written = casesheet::export_cases(project_dir, ns.str("format"), output_path);
  io.out << "Written to: " << written << "\n";
  return 0;
}

}  // namespace velkin::commands
