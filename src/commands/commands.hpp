#pragma once
// The entry points of velkin's commands, one per command line, each named
// cmd_<command words> and living in src/commands/<command words>.cpp. Each
// parses the arguments after the command words, asks the analysers, prints on
// io and returns the exit status: 0 done, 1 after "Error: <message>", 2 for
// bad arguments.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/io.hpp"
#include "integrations/trustseed.hpp"

namespace velkin::commands {

int cmd_analyze_deps(const std::vector<std::string>& args, cli::Io& io);     // analyze deps
int cmd_analyze_convert(const std::vector<std::string>& args, cli::Io& io);  // analyze convert
int cmd_detect_login(const std::vector<std::string>& args, cli::Io& io);     // detect-login
int cmd_analyze_diff(const std::vector<std::string>& args, cli::Io& io);     // analyze diff
int cmd_analyze_report(const std::vector<std::string>& args, cli::Io& io);   // analyze report
int cmd_analyze_links(const std::vector<std::string>& args, cli::Io& io);    // analyze links
int cmd_analyze_enrich(const std::vector<std::string>& args, cli::Io& io);   // analyze enrich
int cmd_analyze_archive(const std::vector<std::string>& args, cli::Io& io);  // analyze archive
int cmd_sessions(const std::vector<std::string>& args, cli::Io& io);         // sessions
int cmd_auth_import(const std::vector<std::string>& args, cli::Io& io);      // auth import
int cmd_validate(const std::vector<std::string>& args, cli::Io& io);         // validate
int cmd_baseline_check(const std::vector<std::string>& args, cli::Io& io);   // baseline check
int cmd_init(const std::vector<std::string>& args, cli::Io& io);             // init
int cmd_upgrade(const std::vector<std::string>& args, cli::Io& io);          // upgrade
int cmd_cert_install(const std::vector<std::string>& args, cli::Io& io);     // cert install
int cmd_skills_install(const std::vector<std::string>& args, cli::Io& io);   // skills install
int cmd_cases_export(const std::vector<std::string>& args, cli::Io& io);     // cases export
int cmd_cases_push(const std::vector<std::string>& args, cli::Io& io);       // cases push
// Whatever the arguments (`start`, `--help`, none): one line on standard error
// saying the proxy recorder is not in this build, exit status 2.
int cmd_record(const std::vector<std::string>& args, cli::Io& io);  // record

// The setup commands with their package data given (tests): another templates
// directory, another skills source (nullopt = none found), and the options of
// `cert install` alone.
int run_init(const std::vector<std::string>& args, cli::Io& io, std::string_view templates_dir);
int run_upgrade(const std::vector<std::string>& args, cli::Io& io, std::string_view templates_dir);
int run_skills_install(const std::vector<std::string>& args, cli::Io& io, const std::optional<std::string>& src_root);
trustseed::CertOptions parse_cert_options(const std::vector<std::string>& args, cli::Io& io);

}  // namespace velkin::commands
