// The `cases push` command.
#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>

#include "analyzer/casesheet/casesheet.hpp"
#include "cli/argparse.hpp"
#include "commands/cases_push.hpp"
#include "integrations/uplinker.hpp"
#include "support/credentials.hpp"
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
  parser.add({.flags = {"--external-id-key"},
              .default_value = "number",
              .help = "Field name used as idempotent external ID (default: number)."});
  parser.add({.flags = {"--timeout"},
              .type = cli::ArgType::Float,
              .default_value = 10.0,
              .help = "HTTP timeout in seconds (default: 10)."});
  const cli::Namespace ns = parser.parse(args, io);
  return push(path_resolve(ns.str("project_dir")), ns.flag("apply"), ns.str("external_id_key"), ns.number("timeout"),
              io);
}

int push(std::string_view project_dir, bool apply, const std::string& external_id_key, double timeout, cli::Io& io) {
  const Json contract = load_api_contract(project_dir);
  if (contract.empty()) {
    io.err << "velkin.yaml::orvale.api not configured; aborting.\n";
    return 2;
  }
  const std::string base_url = py_strip(contract_text(contract, "base_url"));
  if (base_url.empty()) {
    io.err << "velkin.yaml::orvale.api.base_url is required.\n";
    return 2;
  }
  const Json rows = casesheet::build_orvale_payload(project_dir);
  if (rows.empty()) {
    io.err << "No Orvale rows to push (project has no cases).\n";
    return 0;
  }
  const Json headers = resolve_headers(contract);
  // The template suggests "Bearer {ORVALE_TOKEN}"; nothing fills it in, so
  // the placeholder would go out as the credential.
  if (const std::string name = header_holding_placeholder(headers); !name.empty()) {
    io.err << "velkin.yaml::orvale.api.headers." << name
           << " still holds a {...} placeholder; write the real value there (velkin sends header values as "
              "written). Nothing was sent.\n";
    return 2;
  }
  const bool dry_run = !apply;
  if (dry_run) {
    io.out << "[dry-run] base_url: " << without_userinfo(base_url) << "\n";
    io.out << "[dry-run] external_id_key: " << external_id_key << "\n";
    io.out << "[dry-run] total rows: " << rows.size() << "\n";
    io.out << "Pass --apply to actually send requests.\n";
  }
  for (const Json& row : rows) {
    io.out << push_one(row, contract, base_url, headers, external_id_key, timeout, dry_run, io.out) << "\n";
    io.out.flush();
  }
  return 0;
}

}  // namespace velkin::uplinker
