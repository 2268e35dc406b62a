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
  cli::Argument project;
  project.flags = {"--project-dir"};
  project.default_value = "api_tests";
  project.help = "Generated pytest project directory";
  parser.add(project);
  parser.add_flag({"--apply"}, "Actually send requests. Without this flag the tool only prints payloads.");
  cli::Argument key;
  key.flags = {"--external-id-key"};
  key.default_value = "number";
  key.help = "Field name used as idempotent external ID (default: number).";
  parser.add(key);
  cli::Argument timeout;
  timeout.flags = {"--timeout"};
  timeout.type = cli::ArgType::Float;
  timeout.default_value = 10.0;
  timeout.help = "HTTP timeout in seconds (default: 10).";
  parser.add(timeout);
  const cli::Namespace ns = parser.parse(args, io);
  return push(path_resolve(ns.str("project_dir")), ns.flag("apply"), ns.str("external_id_key"),
              ns.number("timeout"), io);
}

}  // namespace velkin::uplinker
