// The setup commands through the built velkin binary: package data found from
// the build tree and from an installed prefix, exit statuses and streams.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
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

// Starts the velkin binary as a child process, with a scratch directory as its home and another as
// its working directory, and checks exit code, output and the files left behind. The velkin()
// helper fills in both folders, so a test passes only arguments and, where needed, another binary
// or extra environment variables. The path members build on each other, from scratch_ to root_ to
// home_ and work_, and have to stay declared in that order. SetUp() creates the two folders before
// any command starts in them.
class SetupCli : public ::testing::Test {
 protected:
  void SetUp() override {
    make_dirs(home_);
    make_dirs(work_);
  }
  ProcessResult velkin(std::vector<std::string> args, const std::string& binary = VELKIN_BINARY,
                       std::map<std::string, std::string> env = {}) {
    return testkit::run_velkin(std::move(args), {.cwd = work_, .home = home_, .binary = binary, .env = std::move(env)});
  }
  testkit::ScratchDir scratch_{"velkin-setup-cli"};
  const std::string root_ = scratch_.str();
  const std::string home_ = path_join(root_, "home");
  const std::string work_ = path_join(root_, "work");
};

TEST_F(SetupCli, InitThenUpgradeFromTheBuildTree) {
  const ProcessResult init = velkin({"init"});
  EXPECT_EQ(init.exit_code, 0) << init.err;
  // Only the start is compared, so the list of file names below the count can change freely.
  EXPECT_EQ(init.out.rfind("scaffolded 5 file(s):\n", 0), 0u) << init.out;
  EXPECT_TRUE(file_exists(path_join(work_, "api_tests/conftest.py")));
  EXPECT_TRUE(file_exists(path_join(work_, "velkin.yaml")));

  const ProcessResult upgrade = velkin({"upgrade"});
  EXPECT_EQ(upgrade.exit_code, 0) << upgrade.err;
  // Upgrade reports on three files, not the five that init wrote, and right after init they must
  // all be unchanged.
  EXPECT_EQ(upgrade.out.rfind("unchanged 3 file(s):\n", 0), 0u) << upgrade.out;

  const ProcessResult missing = velkin({"upgrade", "--dir", "nope"});
  EXPECT_EQ(missing.exit_code, 2);
  // The relative name nope is resolved against the working directory and shown as a full path.
  // This message is expected on standard output, not standard error.
  EXPECT_EQ(missing.out,
            "error: " + native_path_text(path_join(work_, "nope")) + " not found; run `velkin init` first.\n");
}

TEST_F(SetupCli, FileSystemFailureEndsWithMessageNamingThePath) {
  // A plain file takes the name of the folder that init needs, which forces a file system failure.
  write_file_atomic(path_join(work_, "api_tests"), "a file, not a directory\n");
  const ProcessResult r = velkin({"init"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find(native_path_text(path_join(work_, "api_tests"))), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
}

TEST_F(SetupCli, InstalledPrefixServesItsOwnShareDirectory) {
  const std::string prefix = path_join(root_, "prefix");
  make_dirs(path_join(prefix, "bin"));
  // A hard link is a directory entry of its own, with no target that could lead back to the build
  // tree. It requires the scratch directory and the binary to be on the same file system.
  fs::create_hard_link(VELKIN_BINARY, path_join(prefix, "bin/velkin"));
  const std::string skills = path_join(prefix, "share/velkin/bundled_skills");
  // This skill name exists only under the prefix, so seeing it alone in the list proves which
  // share directory was used.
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
  if (os::WINDOWS) GTEST_SKIP() << "Windows runs the PowerShell installer instead (cert_install_test.cpp)";
  const std::string cert = path_join(home_, ".mitmproxy/mitmproxy-ca-cert.pem");
  write_file_atomic(cert, "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n");
  // The only PATH the command sees: a folder without mitmdump, then one whose
  // mitmdump leaves a mark and fails (the scratch home has no ~/.local/bin).
  const std::string without = path_join(root_, "bin-without"), fake = path_join(root_, "bin-fake");
  const std::string ran = path_join(root_, "mitmdump-ran");
  make_dirs(without);
  // The mark is written by the shell itself through /bin/sh, so the script would work even with
  // PATH reduced to this one folder.
  write_file_atomic(path_join(fake, "mitmdump"), "#!/bin/sh\necho ran > '" + ran + "'\nexit 1\n");
  // Without the execute permission the script could not run, and the absent mark would prove
  // nothing.
  fs::permissions(path_join(fake, "mitmdump"), fs::perms::owner_all);
  for (const std::string& bin : {without, fake}) {
    const ProcessResult r =
        velkin({"cert", "install", "--proxy", "", "--index-url", "x"}, VELKIN_BINARY, {{"PATH", bin}});
    EXPECT_EQ(r.exit_code, 0) << bin << ": " << r.err;
    EXPECT_EQ(r.out.rfind("mitmproxy CA 证书已就绪：" + cert + "\n", 0), 0u) << bin << ": " << r.out;
  }
  // Checked after both runs: the mark would exist if the second one had started mitmdump.
  EXPECT_FALSE(file_exists(ran));

  const ProcessResult bad = velkin({"cert", "install", "--startup-timeout", "abc"});
  EXPECT_EQ(bad.exit_code, 2);
}

}  // namespace
}  // namespace velkin
