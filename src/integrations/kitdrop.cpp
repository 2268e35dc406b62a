#include "integrations/kitdrop.hpp"

#include <algorithm>
#include <filesystem>

#include "integrations/package_data.hpp"
#include "support/files.hpp"
#include "support/os.hpp"
#include "support/paths.hpp"

namespace velkin::kitdrop {

const std::set<std::string> EXCLUDED_SKILLS = {"velkin-import-keyclip"};

namespace {

// "~" and "~/x" (on Windows "~\\x" too, which PowerShell hands over as typed).
std::string expand_home(const std::string& p) {
  if (p == "~") return home_dir();
  if (p.size() >= 2 && p[0] == '~' && os::PATH_SEPARATORS.find(p[1]) != std::string_view::npos)
    return path_join(home_dir(), p.substr(2));
  return p;
}

std::vector<std::string> entry_names(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(to_fs_path(dir))) names.push_back(path_text(e.path().filename()));
  return names;
}

// A name beside `dest` that nothing else uses: ".<name>.<hex><suffix>".
std::string name_beside(const std::string& dest, const char* suffix) {
  for (;;) {
    const std::string p = path_join(path_parent(dest), "." + path_name(dest) + "." + random_name_tag() + suffix);
    if (!setup::lexists(p)) return p;
  }
}

// Copies the skill into a folder beside `dest` and swaps it in whole: a copy
// that fails half-way (a full disk) leaves the installed skill as it was, and
// never an empty one that a later install would skip as present.
void install_whole(const std::string& src, const std::string& dest, bool replacing) {
  std::string staging = name_beside(dest, ".tmp");
  try {
    copy_skill(src, staging);
  } catch (...) {
    std::error_code ec;
    fs::remove_all(to_fs_path(staging), ec);
    throw;
  }
  if (replacing && !os::exchange_files(staging, dest)) {
    const std::string old = name_beside(dest, ".old");
    fs::rename(to_fs_path(dest), to_fs_path(old));
    std::error_code ec;
    fs::rename(to_fs_path(staging), to_fs_path(dest), ec);
    if (ec) {
      fs::rename(to_fs_path(old), to_fs_path(dest));
      fs::remove_all(to_fs_path(staging));
      throw FileError("cannot replace '" + native_path_text(dest) + "': " + ec.message());
    }
    staging = old;
  } else if (!replacing) {
    fs::rename(to_fs_path(staging), to_fs_path(dest));
    return;
  }
  // The staging name now holds the old tree.
  fs::remove_all(to_fs_path(staging));
}

}  // namespace

std::vector<std::string> target_dirs(const SkillsOptions& opts) {
  if (opts.dir && !opts.dir->empty()) return {path_resolve(expand_home(*opts.dir))};
  const std::string base = opts.project ? current_dir() : home_dir();
  std::vector<std::string> homes;
  for (const char* name : AGENT_HOME_DIRS) {
    const std::string h = path_join(base, name);
    if (dir_exists(h)) homes.push_back(h);
  }
  if (homes.empty()) homes.push_back(path_join(base, ".claude"));
  std::vector<std::string> targets;
  for (const std::string& h : homes) targets.push_back(path_resolve(path_join(h, "skills")));
  return targets;
}

std::optional<std::string> source_root() {
  const std::string bundled = setup::package_entry("bundled_skills");
  if (dir_exists(bundled)) return bundled;
  const std::string checkout = path_join(setup::checkout_root(), "skills");
  if (dir_exists(checkout)) return checkout;
  return std::nullopt;
}

std::vector<Skill> discover(const std::string& src_root) {
  std::vector<Skill> skills;
  for (const std::string& name : entry_names(src_root)) {
    const std::string p = path_join(src_root, name);
    if (!dir_exists(p) || EXCLUDED_SKILLS.count(name) || !file_exists(path_join(p, "SKILL.md"))) continue;
    skills.push_back({name, p});
  }
  std::sort(skills.begin(), skills.end(), [](const Skill& a, const Skill& b) { return a.name < b.name; });
  return skills;
}

void copy_skill(const std::string& src, const std::string& dst_dir) {
  make_dirs(dst_dir);
  for (const std::string& name : entry_names(src)) {
    const std::string from = path_join(src, name);
    const std::string to = path_join(dst_dir, name);
    if (dir_exists(from))
      copy_skill(from, to);
    else
      setup::write_bytes(to, read_file_bytes(from));
  }
}

void install_into(const std::string& target, const std::vector<Skill>& skills, const SkillsOptions& opts,
                  std::ostream& out) {
  make_dirs(target);
  std::vector<std::string> installed, skipped, pruned;
  for (const Skill& s : skills) {
    const std::string dest = path_join(target, s.name);
    const bool replacing = setup::lexists(dest);
    if (replacing) {
      if (!opts.force) {
        skipped.push_back(s.name);
        continue;
      }
      // A regular file or a link here is no skill tree: removing it as one
      // fails, and the error names the path.
      if (!fs::is_directory(fs::symlink_status(to_fs_path(dest))))
        throw FileError("cannot replace '" + native_path_text(dest) + "': not a directory");
    }
    install_whole(s.path, dest, replacing);
    installed.push_back(s.name);
  }

  if (opts.prune) {
    std::set<std::string> shipped;
    for (const Skill& s : skills) shipped.insert(s.name);
    std::vector<std::string> names = entry_names(target);
    std::sort(names.begin(), names.end(),
              [](const std::string& a, const std::string& b) { return host_name_less(a, b); });
    for (const std::string& name : names) {
      const std::string p = path_join(target, name);
      if (name.rfind(SKILL_PREFIX, 0) != 0 || shipped.count(name)) continue;
      if (!fs::is_directory(fs::symlink_status(to_fs_path(p)))) continue;
      fs::remove_all(to_fs_path(p));
      pruned.push_back(name);
    }
  }

  out << "installed " << installed.size() << " skill(s) into " << native_path_text(target) << ":\n";
  for (const std::string& n : installed) out << "  + " << n << "\n";
  if (!skipped.empty()) {
    out << "skipped " << skipped.size() << " existing skill(s) (pass --force to overwrite):\n";
    for (const std::string& n : skipped) out << "  - " << n << "\n";
  }
  if (!pruned.empty()) {
    out << "pruned " << pruned.size() << " stale velkin-* skill(s):\n";
    for (const std::string& n : pruned) out << "  x " << n << "\n";
  }
}

}  // namespace velkin::kitdrop
