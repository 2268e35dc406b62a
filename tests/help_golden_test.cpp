// Every command's --help and its usage error, byte for byte, against
// tests/golden/command_help.txt: help texts are the users' documentation and
// agents parse them, so a change there must be deliberate.
// VELKIN_UPDATE_GOLDEN=1 rewrites the golden file instead of comparing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "commands/dispatch.hpp"
#include "testkit/cli_run.hpp"
#include "testkit/scratch.hpp"

namespace velkin {
namespace {

const std::string GOLDEN_PATH = std::string(VELKIN_SOURCE_DIR) + "/tests/golden/command_help.txt";

std::string transcript(const std::vector<std::string>& args) {
  std::string line = "$ velkin";
  for (const std::string& a : args) line += " " + a;
  const testkit::CliResult r = testkit::run_cli(args);
  return line + "\n[status " + std::to_string(r.status) + "]\n[out]\n" + r.out + "[err]\n" + r.err + "\n";
}

TEST(HelpGolden, EveryCommandsHelpAndUsageErrorAsBefore) {
  std::string actual = transcript({"--help"}) + transcript({});
  for (const commands::Command& c : commands::command_table()) {
    for (const char* tail : {"--help", "--no-such-option"}) {
      std::vector<std::string> args = c.words;
      args.push_back(tail);
      actual += transcript(args);
    }
  }
  if (std::getenv("VELKIN_UPDATE_GOLDEN")) {
    testkit::write_file(GOLDEN_PATH, actual);
    return;
  }
  EXPECT_EQ(testkit::slurp(GOLDEN_PATH), actual);
}

}  // namespace
}  // namespace velkin
