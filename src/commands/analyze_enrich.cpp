// The `analyze enrich` command.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "analyzer/backend_enrich/merge.hpp"
#include "analyzer/backend_enrich/sourcecache.hpp"
#include "analyzer/backend_enrich/zoneguess.hpp"
#include "cli/argparse.hpp"
#include "commands/commands.hpp"
#include "support/error.hpp"
#include "support/files.hpp"
#include "support/paths.hpp"
#include "support/process.hpp"
#include "support/pyfmt.hpp"
#include "support/pyjson.hpp"
#include "support/regex.hpp"
#include "support/text.hpp"
#include "support/timeutil.hpp"

namespace velkin::commands {

int cmd_analyze_enrich(const std::vector<std::string>& args, cli::Io& io) {
  cli::configure_utf8_stdio();
  cli::ArgumentParser parser("velkin analyze enrich",
                             "Enrich the analysis documents of the analysis directory from a Java backend repository");
  parser.add({.flags = {"--backend-repo"}, .required = true, .help = "Root folder of the Java backend repository"});
  parser.add({.flags = {"--velkin-dir"}, .default_value = ".velkin", .help = "Analysis directory (default: .velkin)"});
  parser.add({.flags = {"--module-root"},
              .action = cli::Action::Append,
              .help = "Module folder relative to the repository root (repeatable; default: whole repository)"});
  parser.add({.flags = {"--api"},
              .action = cli::Action::Append,
              .help = "Only enrich this api, e.g. \"GET /system/user/{id}\" (repeatable)",
              .metavar = "\"METHOD PATH\""});
  parser.add_flag({"--in-place"}, "Overwrite the analysis documents instead of writing *.enriched.json copies");
  parser.add(
      {.flags = {"--write-error-dict"},
       .help = "Write the error-code dictionary here (default: <velkin-dir>/backend_index/error_code_dict.json)"});
  parser.add_flag({"--no-cache"}, "Rebuild every backend index instead of loading backend_index caches");
  parser.add_flag({"--json"}, "Print the enrichment report as JSON");
  const cli::Namespace ns = parser.parse(args, io);

  const std::string backend_repo = ns.str("backend_repo");
  if (!dir_exists(backend_repo)) {
    io.err << "Error: backend repository not found: " << backend_repo << "\n";
    return 2;
  }
  merge::EnrichOptions options;
  for (const Json& r : ns.get("module_root")) options.module_roots.push_back(r.get<std::string>());
  for (const Json& a : ns.get("api")) {
    std::vector<std::string> parts = py_split_ws(a.get<std::string>());
    if (parts.size() != 2) parser.error("--api expects \"METHOD PATH\", got " + py_repr_str(a.get<std::string>()), io);
    options.api_filter.emplace_back(parts[0], parts[1]);
  }
  options.in_place = ns.flag("in_place");
  options.write_error_dict = ns.str("write_error_dict");
  options.use_cache = !ns.flag("no_cache");

  const merge::EnrichReport report = merge::enrich_directory(ns.str("velkin_dir"), backend_repo, options);
  if (ns.flag("json")) {
    io.out << dumps_pretty(merge::report_to_dict(report)) << "\n";
    return 0;
  }
  const size_t matched = report.matched().size();
  io.out << "Enriched " << report.endpoints.size() << " api(s): " << matched << " matched, "
         << report.endpoints.size() - matched << " unmatched, " << report.module_overrides << " module override(s)\n";
  if (report.backend_commit) io.out << "Backend commit: " << *report.backend_commit << "\n";
  for (const merge::EndpointResult* r : report.unmatched()) {
    io.out << "  unmatched: " << r->method << " " << r->path << " (" << r->json_file << ")";
    if (!r->warnings.empty()) io.out << " - " << r->warnings.back();
    io.out << "\n";
  }
  io.out << "Report: " << native_path_text(path_join(report.velkin_dir, "enrich_report.json")) << "\n";
  return 0;
}

}  // namespace velkin::commands
