// The `analyze enrich` command.
#include <ostream>
#include <string>
#include <vector>

#include "analyzer/backend_enrich/merge.hpp"
#include "cli/argparse.hpp"
#include "commands/commands.hpp"
#include "support/files.hpp"
#include "support/paths.hpp"
#include "support/pyfmt.hpp"
#include "support/pyjson.hpp"
#include "support/text.hpp"

namespace velkin::commands {

// Checks the arguments and write locations, runs the enrichment once, then prints its report as
// JSON or as a text summary. Unmatched apis are listed but still end with status 0.
int cmd_analyze_enrich(const std::vector<std::string>& args, cli::Io& io) {
  cli::configure_utf8_stdio();
  cli::ArgumentParser parser("velkin analyze enrich",
                             "Enrich the analysis documents of the analysis directory from a Java backend repository");
  std::string backend_repo;
  std::string velkin_dir = ".velkin";
  merge::EnrichOptions options;
  std::vector<std::string> apis;
  bool no_cache = false, json = false;
  parser.add(cli::Option({"--backend-repo"}, &backend_repo, "Root folder of the Java backend repository").required());
  parser.add(cli::Option({"--velkin-dir"}, &velkin_dir, "Analysis directory (default: .velkin)"));
  parser.add(cli::Option({"--module-root"}, &options.module_roots,
                         "Module folder relative to the repository root (repeatable; default: whole repository)"));
  parser.add(cli::Option({"--api"}, &apis, "Only enrich this api, e.g. \"GET /system/user/{id}\" (repeatable)")
                 .metavar("\"METHOD PATH\""));
  parser.add(cli::Option({"--in-place"}, &options.in_place,
                         "Overwrite the analysis documents instead of writing *.enriched.json copies"));
  parser.add(
      cli::Option({"--write-error-dict"}, &options.write_error_dict,
                  "Write the error-code dictionary here (default: <velkin-dir>/backend_index/error_code_dict.json)"));
  parser.add(
      cli::Option({"--no-cache"}, &no_cache, "Rebuild every backend index instead of loading backend_index caches"));
  parser.add(cli::Option({"--json"}, &json, "Print the enrichment report as JSON"));
  parser.parse(args, io);

  // Checked first so a mistyped path ends with status 2 before any document is touched.
  if (!dir_exists(backend_repo)) {
    io.err << "Error: backend repository not found: " << backend_repo << "\n";
    return 2;
  }
  for (const std::string& a : apis) {
    // "GET /system/user/{id}" splits into GET and the path; a path alone gives one part and is
    // rejected. The indexing below relies on error() not returning.
    std::vector<std::string> parts = py_split_ws(a);
    if (parts.size() != 2) parser.error("--api expects \"METHOD PATH\", got " + py_repr_str(a), io);
    options.api_filter.emplace_back(parts[0], parts[1]);
  }
  // The flag is negative and the option positive, so caching stays on unless --no-cache is given.
  options.use_cache = !no_cache;

  // The analysis folder is resolved before its files are written: checked as asked.
  check_write_stays_in_project(velkin_dir);
  // This path may lie outside the analysis folder, so it needs its own check. Empty means the
  // default place under that folder.
  if (!options.write_error_dict.empty()) check_write_stays_in_project(options.write_error_dict);
  const merge::EnrichReport report = merge::enrich_directory(velkin_dir, backend_repo, options);
  // JSON replaces the whole text summary, so stdout holds one parseable document.
  if (json) {
    io.out << dumps_pretty(merge::report_to_dict(report)) << "\n";
    return 0;
  }
  // Unmatched is the remainder: 10 endpoints with 7 matched print as 3 unmatched.
  const size_t matched = report.matched().size();
  io.out << "Enriched " << report.endpoints.size() << " api(s): " << matched << " matched, "
         << report.endpoints.size() - matched << " unmatched, " << report.module_overrides << " module override(s)\n";
  if (report.backend_commit) io.out << "Backend commit: " << *report.backend_commit << "\n";
  for (const merge::EndpointResult* r : report.unmatched()) {
    io.out << "  unmatched: " << r->method << " " << r->path << " (" << r->json_file << ")";
    // Only the last warning is shown, which keeps the entry short; a result without warnings ends
    // after the file name.
    if (!r->warnings.empty()) io.out << " - " << r->warnings.back();
    io.out << "\n";
  }
  // Built from the directory in the report, not from the argument as typed.
  io.out << "Report: " << native_path_text(path_join(report.velkin_dir, "enrich_report.json")) << "\n";
  return 0;
}

}  // namespace velkin::commands
