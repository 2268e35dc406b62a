// `velkin upgrade`.
#include "integrations/upgrade.hpp"
#include "cli/argparse.hpp"
#include "commands/commands.hpp"
#include "integrations/init.hpp"
#include "integrations/package_data.hpp"
#include "support/files.hpp"
#include "support/paths.hpp"
#include "support/timeutil.hpp"

namespace velkin::commands {

// Returns 0 after a run, dry or not, and 2 when the test directory does not exist; nothing is
// created in that case. Errors thrown further down pass through to the caller.
int run_upgrade(const std::vector<std::string>& args, cli::Io& io, std::string_view templates_dir) {
  cli::ArgumentParser parser("velkin upgrade");
  upgrade::UpgradeOptions opts;
  parser.add(cli::Option({"--dir"}, &opts.dir, "已有的测试目录（默认 api_tests）"));
  parser.add(cli::Option({"--dry-run"}, &opts.dry_run, "只显示会更新哪些文件，不实际写入"));
  parser.add(cli::Option({"--no-backup"}, &opts.no_backup, "覆盖前不留 .bak 备份"));
  parser.add(cli::Option({"--force-env"}, &opts.force_env,
                         "连 env.yaml / velkin.yaml 也一起覆盖（**会丢用户改过的配置**，慎用）"));
  // The options above hold pointers into opts, so its fields have their final values only after
  // this call.
  parser.parse(args, io);

  // Resolving takes the links away: the folder as asked is checked first.
  if (!opts.dry_run) check_write_stays_in_project(opts.dir);
  const std::string test_dir = init::resolve_test_dir(opts.dir);
  const std::string root = init::resolve_project_root();
  if (!setup::lexists(test_dir)) {
    io.out << "error: " << native_path_text(test_dir) << " not found; run `velkin init` first.\n";
    return 2;
  }
  // Taken once and passed down, so backups made in one run share a suffix.
  const std::string stamp = local_stamp();
  const upgrade::UpgradeResult r = upgrade::upgrade_files(test_dir, root, templates_dir, opts, stamp);
  upgrade::print_report(r, opts.dry_run, !opts.no_backup, io.out);
  // Reads env.yaml after the upgrade, so with --force-env the advice fits the file just written. A
  // dry run prints it too.
  upgrade::print_env_suggestions(path_join(test_dir, "env.yaml"), io.out);
  return 0;
}

int cmd_upgrade(const std::vector<std::string>& args, cli::Io& io) {
  return run_upgrade(args, io, setup::package_entry("templates"));
}

}  // namespace velkin::commands
