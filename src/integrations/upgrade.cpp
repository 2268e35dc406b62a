#include "integrations/upgrade.hpp"

#include <filesystem>
#include <system_error>

#include "integrations/init.hpp"
#include "integrations/package_data.hpp"
#include "support/files.hpp"
#include "support/paths.hpp"
#include "support/timeutil.hpp"
#include "support/value.hpp"
#include "support/yaml.hpp"

namespace velkin::upgrade {

const std::array<UpgradeEntry, 5> LAYOUT = {{
    {"conftest.py", "runtime", "test_dir"},
    {"pytest.ini", "runtime", "test_dir"},
    {"fake_strategies.py", "runtime", "test_dir"},
    {"env.yaml", "user_config", "test_dir"},
    {"velkin.yaml", "user_config", "project_root"},
}};

namespace {

int permission_bits(const std::string& path) {
  std::error_code ec;
  const auto perms = std::filesystem::status(to_fs_path(path), ec).permissions();
  return ec ? 0600 : static_cast<int>(perms & std::filesystem::perms::mask);
}

}  // namespace

UpgradeResult upgrade_files(const std::string& test_dir, const std::string& project_root,
                            std::string_view templates_dir, const UpgradeOptions& opts, const std::string& stamp) {
  UpgradeResult r;
  for (const UpgradeEntry& e : LAYOUT) {
    const std::string dest = path_join(std::string_view(e.base) == "test_dir" ? test_dir : project_root, e.name);
    if (!setup::lexists(dest)) {
      r.missing.push_back(dest);
      continue;
    }
    if (std::string_view(e.kind) == "user_config" && !opts.force_env) {
      r.skipped.emplace_back(dest, USER_CONFIG_REASON);
      continue;
    }
    const std::string fresh = read_file_bytes(path_join(templates_dir, e.name));
    const std::string current = read_file_bytes(dest);
    if (fresh == current) {
      r.unchanged.push_back(dest);
      continue;
    }
    if (!opts.dry_run) {
      // Before the backup, which would copy what the link leads to.
      check_write_stays_in_project(dest);
      // The backup of an env.yaml holding a password must not be wider than it.
      if (!opts.no_backup) setup::write_bytes(dest + ".bak." + stamp, current, permission_bits(dest));
      setup::write_bytes(dest, fresh);
    }
    r.updated.push_back(dest);
  }
  return r;
}

void print_report(const UpgradeResult& r, bool dry_run, bool backup, std::ostream& out) {
  if (!r.updated.empty()) {
    const char* note = backup && !dry_run ? "  (backup left next to original)" : "";
    out << (dry_run ? "would update" : "updated") << " " << r.updated.size() << " file(s):\n";
    for (const std::string& p : r.updated) out << "  + " << native_path_text(p) << note << "\n";
  }
  if (!r.unchanged.empty()) {
    out << "unchanged " << r.unchanged.size() << " file(s):\n";
    for (const std::string& p : r.unchanged) out << "  = " << native_path_text(p) << "\n";
  }
  if (!r.skipped.empty()) {
    out << "skipped " << r.skipped.size() << " file(s):\n";
    for (const auto& [p, reason] : r.skipped) out << "  - " << native_path_text(p) << "  [" << reason << "]\n";
  }
  if (!r.missing.empty()) {
    out << "missing " << r.missing.size() << " file(s) — run `velkin init` to scaffold:\n";
    for (const std::string& p : r.missing) out << "  ? " << native_path_text(p) << "\n";
  }
}

void print_env_suggestions(const std::string& env_path, std::ostream& out) {
  if (!setup::lexists(env_path)) return;
  const std::string text = read_text_file(env_path);
  Json env;
  bool parsed = true;
  try {
    env = yaml_safe_load(text);
  } catch (const YamlError&) {
    parsed = false;
  }
  if (parsed && !py_truthy(env)) env = Json::object();
  // A top level or record block that is no mapping cannot carry the switch
  // we look for; it reads like a file that does not parse.
  Json record = Json::object();
  if (parsed && env.is_object()) {
    const Json& r = jget(env, "record");
    if (py_truthy(r)) {
      if (r.is_object())
        record = r;
      else
        parsed = false;
    }
  } else {
    parsed = false;
  }
  if (!parsed) {
    out << "\n(could not parse " << native_path_text(env_path) << " for suggestions; skipping)\n";
    return;
  }

  std::vector<std::string> suggestions;
  if (!py_truthy(jget(record, "enabled")))
    suggestions.push_back(native_path_text(env_path) +
                          ": set `record.enabled: true` to capture request/response into SQLite and "
                          "auto-generate `.velkin/report-<run>.html` after pytest");
  if (suggestions.empty()) return;
  out << "\nSuggestions (manual edits — we won't touch env.yaml ourselves):\n";
  for (const std::string& s : suggestions) out << "  • " << s << "\n";
}

}  // namespace velkin::upgrade
