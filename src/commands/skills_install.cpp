// `velkin skills install`.
#include "cli/argparse.hpp"
#include "commands/commands.hpp"
#include "integrations/kitdrop.hpp"
#include "support/paths.hpp"

namespace velkin::commands {

// Parses the options, discovers the bundled skills, works out the target directories and installs
// into each in turn. Arguments are parsed before the source is checked, so bad ones are reported
// even when no skills are found. A missing source or an empty discovery returns 1 before a target
// is touched. `--list` returns before the installing loop, so `--force` and `--prune` have no
// effect beside it.
int run_skills_install(const std::vector<std::string>& args, cli::Io& io, const std::optional<std::string>& src_root) {
  cli::ArgumentParser parser("velkin skills install");
  kitdrop::SkillsOptions opts;
  parser.add(cli::Option({"--global"}, &opts.global,
                         "安装到 ~/.claude/skills 或 ~/.wisp/skills（默认；自动探测已存在的 agent 目录，逐个安装）")
                 .dest("global_"));
  parser.add(cli::Option({"--project"}, &opts.project,
                         "安装到当前项目的 ./.claude/skills 或 ./.wisp/skills（仅本项目可见；自动探测）"));
  parser.add(cli::Option({"--dir"}, &opts.dir, "自定义安装目录（覆盖 --global/--project）"));
  parser.add(cli::Option({"--force"}, &opts.force, "覆盖已存在的同名 skill 目录（默认 skip）"));
  parser.add(
      cli::Option({"--prune"}, &opts.prune, "删除目标目录里已不在本包内的 velkin-* 旧 skill（升级时清理改名/下架的）"));
  parser.add(cli::Option({"--list"}, &opts.list, "只列出将要安装的 skill，不实际写入"));
  parser.parse(args, io);

  if (!src_root) {
    io.err << "velkin skills install: bundled skills not found in this install. Reinstall a recent velkin-cli wheel "
              "(skills ship inside the package).\n";
    return 1;
  }
  const std::vector<kitdrop::Skill> skills = kitdrop::discover(*src_root);
  if (skills.empty()) {
    io.err << "velkin skills install: no bundled skills found.\n";
    return 1;
  }
  const std::vector<std::string> targets = kitdrop::target_dirs(opts);

  if (opts.list) {
    io.out << "would install " << skills.size() << " skill(s) into " << targets.size() << " dir(s):\n";
    for (const std::string& t : targets) {
      io.out << native_path_text(t) << ":\n";
      for (const kitdrop::Skill& s : skills) io.out << "  - " << s.name << "\n";
    }
    return 0;
  }
  // An exception from one target ends the loop: targets before it are already done, those after it
  // untouched, and the closing line is not printed.
  for (const std::string& t : targets) kitdrop::install_into(t, skills, opts, io.out);
  io.out << "\nClaude Code 和 opencode 都会从这些目录读取 skills；新开会话后 /velkin-* 即可用。\n";
  return 0;
}

// Uses the source found for this install; nullopt leads to the "not found" message above.
int cmd_skills_install(const std::vector<std::string>& args, cli::Io& io) {
  return run_skills_install(args, io, kitdrop::source_root());
}

}  // namespace velkin::commands
