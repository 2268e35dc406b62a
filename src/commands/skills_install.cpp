#include "commands/skills_install.hpp"

#include <algorithm>
#include <filesystem>

#include "commands/commands.hpp"
#include "commands/setup_data.hpp"
#include "support/files.hpp"
#include "support/paths.hpp"

namespace velkin::kitdrop {

const std::set<std::string> EXCLUDED_SKILLS = {"velkin-import-keyclip"};

namespace {

std::string expand_home(const std::string& p) {
  if (p == "~") return home_dir();
  if (p.rfind("~/", 0) == 0) return path_join(home_dir(), p.substr(2));
  return p;
}

std::vector<std::string> entry_names(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(to_fs_path(dir))) names.push_back(path_text(e.path().filename()));
  return names;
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
    if (setup::lexists(dest)) {
      if (!opts.force) {
        skipped.push_back(s.name);
        continue;
      }
      // A regular file or a link here is no skill tree: removing it as one
      // fails, and the error names the path.
      if (!fs::is_directory(fs::symlink_status(to_fs_path(dest))))
        throw FileError("cannot replace '" + native_path_text(dest) + "': not a directory");
      fs::remove_all(to_fs_path(dest));
    }
    copy_skill(s.path, dest);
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

void add_args(cli::ArgumentParser& parser) {
  parser.add_flag({"--global"},
                  "安装到 ~/.claude/skills 或 ~/.wisp/skills（默认；自动探测已存在的 agent 目录，逐个安装）",
                  "global_");
  parser.add_flag({"--project"}, "安装到当前项目的 ./.claude/skills 或 ./.wisp/skills（仅本项目可见；自动探测）");
  parser.add({.flags = {"--dir"}, .help = "自定义安装目录（覆盖 --global/--project）"});
  parser.add_flag({"--force"}, "覆盖已存在的同名 skill 目录（默认 skip）");
  parser.add_flag({"--prune"}, "删除目标目录里已不在本包内的 velkin-* 旧 skill（升级时清理改名/下架的）");
  parser.add_flag({"--list"}, "只列出将要安装的 skill，不实际写入");
}

int run_skills_install(const std::vector<std::string>& args, cli::Io& io, const std::optional<std::string>& src_root) {
  cli::ArgumentParser parser("velkin skills install");
  add_args(parser);
  const cli::Namespace ns = parser.parse(args, io);
  SkillsOptions opts;
  opts.global = ns.flag("global_");
  opts.project = ns.flag("project");
  opts.force = ns.flag("force");
  opts.prune = ns.flag("prune");
  opts.list = ns.flag("list");
  if (!ns.get("dir").is_null()) opts.dir = ns.str("dir");

  if (!src_root) {
    io.err << "velkin skills install: bundled skills not found in this install. Reinstall a recent velkin-cli wheel "
              "(skills ship inside the package).\n";
    return 1;
  }
  const std::vector<Skill> skills = discover(*src_root);
  if (skills.empty()) {
    io.err << "velkin skills install: no bundled skills found.\n";
    return 1;
  }
  const std::vector<std::string> targets = target_dirs(opts);

  if (opts.list) {
    io.out << "would install " << skills.size() << " skill(s) into " << targets.size() << " dir(s):\n";
    for (const std::string& t : targets) {
      io.out << native_path_text(t) << ":\n";
      for (const Skill& s : skills) io.out << "  - " << s.name << "\n";
    }
    return 0;
  }
  for (const std::string& t : targets) install_into(t, skills, opts, io.out);
  io.out << "\nClaude Code 和 opencode 都会从这些目录读取 skills；新开会话后 /velkin-* 即可用。\n";
  return 0;
}

}  // namespace velkin::kitdrop

namespace velkin::commands {

int cmd_skills_install(const std::vector<std::string>& args, cli::Io& io) {
  return kitdrop::run_skills_install(args, io, kitdrop::source_root());
}

}  // namespace velkin::commands
