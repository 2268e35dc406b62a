// The `cases push` command.
#include <curl/curl.h>
#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>

#include "analyzer/casesheet.hpp"
#include "cli/argparse.hpp"
#include "integrations/uplinker.hpp"
#include "support/error.hpp"
#include "support/paths.hpp"
#include "support/pyfmt.hpp"
#include "support/pyjson.hpp"
#include "support/text.hpp"

namespace velkin::uplinker {

int push_command(const std::vector<std::string>& args, cli::Io& io) {
  cli::configure_utf8_stdio();
  cli::ArgumentParser parser("velkin cases push", "Push generated test cases to Orvale via REST (dry-run by default).");
  parser.add({.flags = {"--project-dir"}, .default_value = "api_tests", .help = "Generated pytest project directory"});
  parser.add_flag({"--apply"}, "Actually send requests. Without this flag the tool only prints payloads.");
  parser.add({.flags = {"--external-id-key"}, .default_value = "number", .help = "Field name used as idempotent external ID (default: number)."});
  parser.add({.flags = {"--timeout"}, .type = cli::ArgType::Float, .default_value = 10.0, .help = "HTTP timeout in seconds (default: 10)."});
  const cli::Namespace ns = parser.parse(args, io);
  return push(path_resolve(ns.str("project_dir")), ns.flag("apply"), ns.str("external_id_key"),
              ns.number("timeout"), io);
}

}  // namespace velkin::uplinker
