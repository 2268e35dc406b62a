// The setup commands through the built velkin binary: package data found from
// the build tree and from an installed prefix, exit statuses and streams.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/files.hpp"
#include "support/os.hpp"
#include "support/paths.hpp"
#include "support/process.hpp"
#include "testkit/cli_run.hpp"
#include "testkit/scratch.hpp"

namespace velkin {
namespace {

class SetupCli : public ::testing::Test {
 protected:
  void SetUp() override {
    make_dirs(home_);
    make_dirs(work_);
  }
  ProcessResult velkin(std::vector<std::string> args, const std::string& binary = VELKIN_BINARY) {
    return testkit::run_velkin(std::move(args), {.cwd = work_, .home = home_, .binary = binary});
  }
  testkit::ScratchDir scratch_{"velkin-setup-cli"};
  const std::string root_ = scratch_.str();
  const std::string home_ = path_join(root_, "home");
  const std::string work_ = path_join(root_, "work");
};

TEST_F(SetupCli, InitThenUpgradeFromTheBuildTree) {
  const ProcessResult init = velkin({"init"});
  EXPECT_EQ(init.exit_code, 0) << init.err;
  EXPECT_EQ(init.out.rfind("scaffolded 5 file(s):\n", 0), 0u) << init.out;
  EXPECT_TRUE(file_exists(path_join(work_, "api_tests/conftest.py")));
  EXPECT_TRUE(file_exists(path_join(work_, "velkin.yaml")));

  const ProcessResult upgrade = velkin({"upgrade"});
  EXPECT_EQ(upgrade.exit_code, 0) << upgrade.err;
  EXPECT_EQ(upgrade.out.rfind("unchanged 3 file(s):\n", 0), 0u) << upgrade.out;

  const ProcessResult missing = velkin({"upgrade", "--dir", "nope"});
  EXPECT_EQ(missing.exit_code, 2);
  EXPECT_EQ(missing.out,
            "error: " + native_path_text(path_join(work_, "nope")) + " not found; run `velkin init` first.\n");
}

TEST_F(SetupCli, FileSystemFailureEndsWithMessageNamingThePath) {
  write_file_atomic(path_join(work_, "api_tests"), "a file, not a directory\n");
  const ProcessResult r = velkin({"init"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find(native_path_text(path_join(work_, "api_tests"))), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
}

TEST_F(SetupCli, InstalledPrefixServesItsOwnShareDirectory) {
  const std::string prefix = path_join(root_, "prefix");
  make_dirs(path_join(prefix, "bin"));
  fs::create_hard_link(VELKIN_BINARY, path_join(prefix, "bin/velkin"));
  const std::string skills = path_join(prefix, "share/velkin/bundled_skills");
  write_file_atomic(path_join(skills, "velkin-only-installed/SKILL.md"), "# installed\n");

  const ProcessResult r = velkin({"skills", "install", "--list"}, path_join(prefix, "bin/velkin"));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "would install 1 skill(s) into 1 dir(s):\n" + native_path_text(path_join(home_, ".claude/skills")) +
                       ":\n  - velkin-only-installed\n");
}

TEST_F(SetupCli, SkillsInstallIntoTheHomeAgentDirectory) {
  const ProcessResult r = velkin({"skills", "install"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(file_exists(path_join(home_, ".claude/skills/velkin-detect-login/SKILL.md")));
  EXPECT_NE(r.out.find("新开会话后 /velkin-* 即可用。\n"), std::string::npos);
}

TEST_F(SetupCli, CertInstallWithPresentCertificateNeedsNoMitmdump) {
  if (os::WINDOWS) GTEST_SKIP() << "Windows runs the PowerShell installer instead (trustseed_test)";
  write_file_atomic(path_join(home_, ".mitmproxy/mitmproxy-ca-cert.pem"),
                    "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n");
  const ProcessResult r = velkin({"cert", "install", "--proxy", "", "--index-url", "x"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out.rfind("mitmproxy CA 证书已就绪：" + path_join(home_, ".mitmproxy/mitmproxy-ca-cert.pem") + "\n", 0),
            0u)
      << r.out;
  const ProcessResult bad = velkin({"cert", "install", "--startup-timeout", "abc"});
  EXPECT_EQ(bad.exit_code, 2);
}

}  // namespace
}  // namespace velkin
