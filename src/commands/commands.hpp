#pragma once
// The entry points of velkin's commands, one per command line. Each parses the
// arguments after the command words, asks the analysers, prints on io and
// returns the exit status: 0 done, 1 after "Error: <message>", 2 for bad
// arguments. The code lives in src/commands/<command>.cpp.
#include <string>
#include <vector>

#include "cli/io.hpp"

namespace velkin {

namespace chainfinder {
int deps_command(const std::vector<std::string>& args, cli::Io& io);  // analyze deps
}
namespace blueprinter {
int convert_command(const std::vector<std::string>& args, cli::Io& io);  // analyze convert
}
namespace authscout {
int detect_login_command(const std::vector<std::string>& args, cli::Io& io);  // detect-login
}
namespace skewglass {
int diff_command(const std::vector<std::string>& args, cli::Io& io);  // analyze diff
}
namespace pagewright {
int report_command(const std::vector<std::string>& args, cli::Io& io);  // analyze report
}
namespace bondscope {
int links_command(const std::vector<std::string>& args, cli::Io& io);  // analyze links
}
namespace merge {
int enrich_command(const std::vector<std::string>& args, cli::Io& io);  // analyze enrich
}
namespace archive {
int archive_command(const std::vector<std::string>& args, cli::Io& io);  // analyze archive
}
namespace tapeindex {
int sessions_command(const std::vector<std::string>& args, cli::Io& io);  // sessions
}
namespace keyclip {
int auth_import_command(const std::vector<std::string>& args, cli::Io& io);  // auth import
}
namespace suitecheck {
int validate_command(const std::vector<std::string>& args, cli::Io& io);  // validate
}
namespace tapecheck {
int baseline_check_command(const std::vector<std::string>& args, cli::Io& io);  // baseline check
}
namespace init {
int init_command(const std::vector<std::string>& args, cli::Io& io);  // init
}
namespace upgrade {
int upgrade_command(const std::vector<std::string>& args, cli::Io& io);  // upgrade
}
namespace trustseed {
int cert_install_command(const std::vector<std::string>& args, cli::Io& io);  // cert install
}
namespace record {
// Whatever the arguments (`start`, `--help`, none): one line on standard error
// saying the proxy recorder is not in this build, exit status 2.
int record_command(const std::vector<std::string>& args, cli::Io& io);  // record
}  // namespace record
namespace kitdrop {
int skills_install_command(const std::vector<std::string>& args, cli::Io& io);  // skills install
}
namespace casesheet {
int export_command(const std::vector<std::string>& args, cli::Io& io);  // cases export
}
namespace uplinker {
int push_command(const std::vector<std::string>& args, cli::Io& io);  // cases push
}

}  // namespace velkin
