// The `cases export` command.
#include <ostream>
#include <string>

#include "analyzer/casesheet/casesheet.hpp"
#include "cli/argparse.hpp"
#include "commands/commands.hpp"
#include "support/files.hpp"
#include "support/paths.hpp"

namespace velkin::commands {

int cmd_cases_export(const std::vector<std::string>& args, cli::Io& io) {
  cli::configure_utf8_stdio();
  cli::ArgumentParser parser("velkin cases export", "Export generated API test cases");
  std::string project_dir = "api_tests";
  std::string format = "markdown";
  std::string output;
  parser.add(cli::Option({"--project-dir"}, &project_dir, "Generated pytest project directory"));
  parser.add(
      cli::Option(
          {"--format"}, &format,
          "Export format: markdown (per-case table), json (machine-readable), csv (Jira/TestRail/禅道/Tapd import), "
          "summary (table-style with counts), orvale (CSV aligned with Orvale import columns)")
          .choices({"markdown", "json", "csv", "summary", "orvale"}));
  parser.add(cli::Option({"--output"}, &output, "Target export file path").required());
  parser.parse(args, io);

  project_dir = path_resolve(project_dir);
  // Resolving takes the links away: the path as asked is checked first.
  check_write_stays_in_project(output);
  const std::string output_path = path_resolve(output);
  // Export first: a failed export must leave no "Written to: " behind.
  const std::string written = casesheet::export_cases(project_dir, format, output_path);
  io.out << "Written to: " << written << "\n";
  return 0;
}

}  // namespace velkin::commands
