#pragma once
// `velkin upgrade`: refreshes a generated project's runtime files from the
// package templates, each replaced file backed up beside it with a run stamp;
// the user's configuration files stay unless --force-env. Afterwards it
// advises on env.yaml settings whose template default changed, never editing
// env.yaml itself.
#include <array>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velkin::upgrade {

struct UpgradeEntry {
  const char* name;  // template file name, also the destination file name
  const char* kind;  // "runtime" or "user_config"
  const char* base;  // "test_dir" or "project_root"
};

extern const std::array<UpgradeEntry, 5> LAYOUT;

inline constexpr const char* USER_CONFIG_REASON = "user config (preserve customizations)";

struct UpgradeOptions {
  std::string dir = "api_tests";
  bool dry_run = false;
  bool no_backup = false;
  bool force_env = false;
};

struct UpgradeResult {
  std::vector<std::string> updated;
  std::vector<std::string> unchanged;
  std::vector<std::pair<std::string, std::string>> skipped;  // (destination, reason)
  std::vector<std::string> missing;
};

// The file pass over LAYOUT; `stamp` names this run's backups. Each backup is
// complete before its file is replaced. File-system failures raise.
UpgradeResult upgrade_files(const std::string& test_dir, const std::string& project_root,
                            std::string_view templates_dir, const UpgradeOptions& opts, const std::string& stamp);

void print_report(const UpgradeResult& r, bool dry_run, bool backup, std::ostream& out);
// Advice from the project's env.yaml; silent when the file is missing. A file
// that does not parse (or is no mapping where one is expected) prints the
// could-not-parse line. Never writes the file.
void print_env_suggestions(const std::string& env_path, std::ostream& out);

}  // namespace velkin::upgrade
