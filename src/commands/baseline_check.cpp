// The `baseline check` command.
#include <ostream>
#include <string>

#include "analyzer/tapecheck/tapecheck.hpp"
#include "cli/argparse.hpp"
#include "commands/commands.hpp"
#include "support/paths.hpp"
#include "support/pyjson.hpp"

namespace velkin::commands {

int cmd_baseline_check(const std::vector<std::string>& args, cli::Io& io) {
  cli::configure_utf8_stdio();
  cli::ArgumentParser parser("velkin baseline check", "Validate golden recording baselines");
  std::string manifest = "validation/golden_manifest.json";
  bool json = false;
  parser.add(cli::Option({"--manifest"}, &manifest, "Path to the golden manifest JSON"));
  parser.add(cli::Option({"--json"}, &json, "Print JSON report"));
  parser.parse(args, io);

  // The report names the manifest as the platform writes the path.
  const Json report = tapecheck::validate_manifest(native_path_text(path_resolve(manifest)));
  // Passing without a sample checks nothing: say so, the status stays.
  if (report["results"].empty())
    io.err << "Warning: golden manifest " << report["manifest"].get<std::string>()
           << " lists no samples; nothing was checked.\n";
  io.out << (json ? dumps_pretty(report) + "\n" : tapecheck::format_report(report));
  return report["ok"] == true ? 0 : 1;
}

}  // namespace velkin::commands
