// The cases export and cases push commands through the dispatcher.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/paths.hpp"
#include "testkit/cli_run.hpp"
#include "testkit/scratch.hpp"

namespace velkin {
namespace {

namespace fs = std::filesystem;
using Result = testkit::CliResult;

// Runs the commands in-process with a scratch folder as the working directory, so relative
// --output names and the default project both resolve inside it. A test writes its project files,
// runs a command, then checks the status, the printed text and the files left behind. In these
// cases status 2 goes with bad arguments or absent configuration, and 1 with a catalog that cannot
// be used.
class CasesCommand : public ::testing::Test {
 protected:
  void write(const std::string& rel, const std::string& text) { scratch_.write(rel, text); }
  std::string read(const std::string& rel) { return scratch_.read_text(rel); }
  Result run(std::vector<std::string> args) { return testkit::run_cli(args); }

  // Must stay first: cwd_ and root_ are initialised from it, and members are destroyed in reverse
  // order, so cwd_ ends before the folder does.
  testkit::ScratchDir scratch_{"cases_cli"};
  testkit::WorkingDirectory cwd_{scratch_.path()};
  const std::string root_ = scratch_.str();
};

TEST_F(CasesCommand, ExportArgumentErrors) {
  Result r = run({"cases", "export"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("the following arguments are required: --output"), std::string::npos) << r.err;
  r = run({"cases", "export", "--format", "xml", "--output", "x"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("'markdown', 'json', 'csv', 'summary', 'orvale'"), std::string::npos) << r.err;
  // A rejected format must not leave an empty output file behind.
  EXPECT_FALSE(fs::exists(root_ + "/x"));
}

TEST_F(CasesCommand, ExportDefaultsToMarkdownOfApiTests) {
  write("api_tests/user/testdata/login.yaml", "- desc: ok\n");
  Result r = run({"cases", "export", "--output", "cases.md"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Written to: " + native_path_text(root_ + "/cases.md") + "\n");
  // The case id joins module folder, file name and position: user, login and the first case give
  // TC-USER-LOGIN-001.
  EXPECT_NE(read("cases.md").find("| TC-USER-LOGIN-001 | ok | user |  | auth | `{}` |\n"), std::string::npos);

  r = run({"cases", "export", "--format", "summary", "--output", "report/summary.md"});
  EXPECT_EQ(r.status, 0);
  // Nothing here creates report/, so the export has to make the parent folder itself.
  EXPECT_TRUE(fs::exists(root_ + "/report/summary.md"));

  r = run({"cases", "export", "--format", "orvale", "--output", "o.csv"});
  EXPECT_EQ(r.status, 0);
  // Fifteen bytes are the 3-byte UTF-8 mark plus the 12 letters of expectOutput.
  EXPECT_EQ(read("o.csv").substr(0, 15),
            "\xEF\xBB\xBF"
            "expectOutput");
}

TEST_F(CasesCommand, ExportOfMissingProjectIsHeaderOnly) {
  const Result r = run({"cases", "export", "--project-dir", "nowhere/../none", "--format", "csv", "--output", "c.csv"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(read("c.csv"),
            "\xEF\xBB\xBF"
            "Case ID,Title,Module,Suite,Priority,Type,Auth,Preconditions,Steps,Expected,Remarks\n");
}

TEST_F(CasesCommand, ExportOfBrokenCatalogFails) {
  // A list entry that is a number instead of a mapping; the message counts cases from 1.
  write("api_tests/m/testdata/s.yaml", "- 1\n");
  const Result r = run({"cases", "export", "--output", "x.md"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("case #1 must be a mapping."), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(fs::exists(root_ + "/x.md"));
}

TEST_F(CasesCommand, PushCommand) {
  Result r = run({"cases", "push"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "velkin.yaml::orvale.api not configured; aborting.\n");

  r = run({"cases", "push", "--timeout", "soon"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("invalid float value: 'soon'"), std::string::npos) << r.err;

  // With the address configured, a push given no option to send only reports what it would do, and
  // the Token value abc is shown as ***.
  write("velkin.yaml", "orvale:\n  api: {base_url: 'http://127.0.0.1:9', headers: {Token: abc}}\n");
  write("api_tests/m/testdata/s.yaml", "- desc: one\n");
  r = run({"cases", "push", "--timeout", "2.5", "--external-id-key", "caseNo"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("[dry-run] external_id_key: caseNo\n[dry-run] total rows: 1\n"), std::string::npos);
  EXPECT_NE(r.out.find("[dry-run] headers: {'Content-Type': 'application/json', 'Token': '***'}\n"), std::string::npos);
}

}  // namespace
}  // namespace velkin
