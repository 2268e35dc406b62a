// `velkin init`.
#include "integrations/init.hpp"
#include "cli/argparse.hpp"
#include "commands/commands.hpp"
#include "integrations/package_data.hpp"

namespace velkin::commands {

// Parses `--dir` and `--force`, lets init::scaffold copy the templates and prints its report on
// standard output. Skipped files are no error: the status is 0 even when nothing was written, and
// failures leave as exceptions.
int run_init(const std::vector<std::string>& args, cli::Io& io, std::string_view templates_dir) {
  cli::ArgumentParser parser("velkin init");
  std::string dir = "api_tests";
  bool force = false;
  parser.add(cli::Option({"--dir"}, &dir, "测试目录（默认 api_tests）。相对路径基于当前 cwd。"));
  parser.add(cli::Option({"--force"}, &force, "若目标文件已存在则覆盖（默认 skip 已存在文件）"));
  parser.parse(args, io);
  const init::ScaffoldResult result = init::scaffold(dir, force, templates_dir);
  init::print_scaffold_report(result, io.out);
  return 0;
}

// Binds the command to the templates directory of the package data; tests call run_init with their
// own.
int cmd_init(const std::vector<std::string>& args, cli::Io& io) {
  return run_init(args, io, setup::package_entry("templates"));
}

}  // namespace velkin::commands
