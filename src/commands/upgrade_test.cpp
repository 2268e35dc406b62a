/*
 * Runs the upgrade command on a freshly scaffolded project in a scratch directory and checks exit
 * status, printed report and bytes on disk. The fixture scaffolds through the init command with
 * the same templates that upgrade later compares against, so a project starts out fully up to
 * date. A test then spoils, removes or replaces some files, runs the command and looks at the
 * result. The clock is fixed after scaffolding, which makes backup names predictable.
 */
#include "integrations/upgrade.hpp"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <signal.h>
#include <sys/resource.h>
#endif

#include <chrono>
#include <filesystem>
#include <functional>
#include <sstream>

#include "commands/commands.hpp"
#include "integrations/init.hpp"
#include "integrations/package_data.hpp"
#include "support/files.hpp"
#include "support/os.hpp"
#include "support/paths.hpp"
#include "support/timeutil.hpp"
#include "testkit/setup_home.hpp"

namespace velkin::upgrade {
namespace {

using testkit::join_lines;

class UpgradeTest : public testkit::HomeScratchTest {
 protected:
  // The base setup comes first, since the scaffolding already works in the scratch project. The
  // clock is fixed so that stamp() here and the command's own stamp agree even if a second passes
  // between them.
  void SetUp() override {
    HomeScratchTest::SetUp();
    templates_ = setup::package_entry("templates");
    run([&](cli::Io& io) { return commands::run_init({}, io, templates_); });
    set_clock([] { return std::chrono::system_clock::from_time_t(1735787045); });
  }
  // Undoes SetUp in reverse: the clock override goes before the base class cleans up.
  void TearDown() override {
    set_clock({});
    HomeScratchTest::TearDown();
  }
  // Calls run_upgrade rather than cmd_upgrade, so that the templates are the ones init used.
  Run upgrade(std::vector<std::string> args) {
    return run([&](cli::Io& io) { return commands::run_upgrade(args, io, templates_); });
  }
  // Covers only files inside api_tests; velkin.yaml lies one level up, so tests build its path
  // from work_.
  std::string t(const std::string& name) { return path_join(work_, "api_tests/" + name); }
  // The same path as the report prints it.
  std::string shown(const std::string& name) { return native_path_text(t(name)); }
  std::string stamp() { return local_stamp(); }
  // Looks in api_tests only, so a backup beside velkin.yaml would not be counted.
  std::vector<std::string> backups() { return glob_files(path_join(work_, "api_tests"), "*.bak.*"); }

  std::string templates_;
};

const char* SKIPPED_LINE_REASON = "  [user config (preserve customizations)]";

TEST_F(UpgradeTest, FreshProjectIsUnchangedAndConfigSkipped) {
  // Five files are covered: three compared with their templates and two configuration files left
  // alone without --force-env. The whole output is compared, so one extra line fails the test.
  const Run r = upgrade({});
  EXPECT_EQ(r.status, 0);
  // The template enables recording, so no suggestion follows.
  EXPECT_EQ(r.out, join_lines({"unchanged 3 file(s):", "  = " + shown("conftest.py"), "  = " + shown("pytest.ini"),
                               "  = " + shown("fake_strategies.py"),
                               "skipped 2 file(s):", "  - " + shown("env.yaml") + SKIPPED_LINE_REASON,
                               "  - " + native_path_text(path_join(work_, "velkin.yaml")) + SKIPPED_LINE_REASON}));
  EXPECT_TRUE(backups().empty());
}

TEST_F(UpgradeTest, LineEndingDifferenceIsReplacedWithStampedBackup) {
  const std::string fresh = read_file_bytes(t("conftest.py"));
  std::string crlf;
  // Turns each \n into \r\n, so the text is the same but the bytes differ, which is enough to
  // count as outdated.
  for (char c : fresh) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  setup::write_bytes(t("conftest.py"), crlf);

  const Run r = upgrade({});
  // Cuts the report before its "unchanged" section, leaving only the part about the updated file.
  EXPECT_EQ(r.out.substr(0, r.out.find("unchanged")),
            join_lines({"updated 1 file(s):", "  + " + shown("conftest.py") + "  (backup left next to original)"}));
  EXPECT_EQ(read_file_bytes(t("conftest.py")), fresh);
  EXPECT_EQ(read_file_bytes(t("conftest.py.bak." + stamp())), crlf);
  EXPECT_EQ(stamp().size(), 15u);
}

TEST_F(UpgradeTest, DryRunAndNoBackupModes) {
  struct Case {
    std::vector<std::string> args;
    std::string heading_line;
    bool written;
    bool backup;
  } cases[] = {
      {{"--dry-run"}, "would update 1 file(s):\n  + " + shown("pytest.ini") + "\n", false, false},
      {{"--dry-run", "--no-backup"}, "would update 1 file(s):\n  + " + shown("pytest.ini") + "\n", false, false},
      {{"--no-backup"}, "updated 1 file(s):\n  + " + shown("pytest.ini") + "\n", true, false},
      {{}, "updated 1 file(s):\n  + " + shown("pytest.ini") + "  (backup left next to original)\n", true, true},
  };
  // The cases share one project, so each starts by making pytest.ini outdated again and deleting
  // earlier backups. Without that, the backup of one case would be counted in the next.
  for (const Case& c : cases) {
    setup::write_bytes(t("pytest.ini"), "[pytest]\n# old\n");
    for (const std::string& b : backups()) fs::remove(b);
    const Run r = upgrade(c.args);
    // Compares only the start of the report, as sections on the other files follow.
    EXPECT_EQ(r.out.substr(0, c.heading_line.size()), c.heading_line) << c.args.size();
    EXPECT_EQ(read_file_bytes(t("pytest.ini")) != "[pytest]\n# old\n", c.written);
    EXPECT_EQ(backups().size(), c.backup ? 1u : 0u);
  }
}

TEST_F(UpgradeTest, ForceEnvComparesConfigFilesAndSuggestionsReadTheNewEnv) {
  // This text has no record section, which would draw a suggestion if it were still read after the
  // upgrade. The missing "Suggestions" below thus shows that the new file was examined. "unchanged
  // 4" includes velkin.yaml, since --force-env moves both configuration files from skipped to
  // compared.
  setup::write_bytes(t("env.yaml"), "base_url: http://x\n");
  const Run r = upgrade({"--force-env"});
  EXPECT_NE(
      r.out.find("updated 1 file(s):\n  + " + shown("env.yaml") + "  (backup left next to original)\nunchanged 4"),
      std::string::npos)
      << r.out;
  EXPECT_EQ(read_file_bytes(t("env.yaml.bak." + stamp())), "base_url: http://x\n");
  EXPECT_EQ(r.out.find("Suggestions"), std::string::npos);
}

TEST_F(UpgradeTest, MissingFilesAreReportedNotCreated) {
  fs::remove(t("conftest.py"));
  fs::remove(path_join(work_, "velkin.yaml"));
  const Run r = upgrade({});
  EXPECT_NE(r.out.find(join_lines({"missing 2 file(s) — run `velkin init` to scaffold:", "  ? " + shown("conftest.py"),
                                   "  ? " + native_path_text(path_join(work_, "velkin.yaml"))})),
            std::string::npos)
      << r.out;
  // Only env.yaml is left here: the absent velkin.yaml is listed as missing instead of skipped, so
  // the count drops from 2 to 1.
  EXPECT_NE(r.out.find("skipped 1 file(s):"), std::string::npos);
  EXPECT_FALSE(setup::lexists(t("conftest.py")));
}

TEST_F(UpgradeTest, MissingTestDirPrintsErrorAndExits2) {
  const Run r = upgrade({"--dir", "nowhere"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out,
            "error: " + native_path_text(path_join(work_, "nowhere")) + " not found; run `velkin init` first.\n");
}

TEST_F(UpgradeTest, RunsInDifferentSecondsKeepBothBackups) {
  setup::write_bytes(t("pytest.ini"), "one\n");
  upgrade({});
  // One second later gives a different stamp, so the second backup does not land on the first
  // one's name. The index checks below rely on the earlier stamp being listed first.
  set_clock([] { return std::chrono::system_clock::from_time_t(1735787046); });
  setup::write_bytes(t("pytest.ini"), "two\n");
  upgrade({});
  const auto b = backups();
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(read_file_bytes(b[0]), "one\n");
  EXPECT_EQ(read_file_bytes(b[1]), "two\n");
}

TEST_F(UpgradeTest, UnreadableDestinationFailsNamingIt) {
  // A directory in place of the file makes reading it fail for any user, root included, which
  // removing permissions would not.
  fs::remove(t("pytest.ini"));
  make_dirs(t("pytest.ini"));
  EXPECT_THROW(upgrade({}), FileError);
}

// A backup holds what the original held, so it gets the original's mode: an
// env.yaml of mode 0600 with a password must not leave a 0644 copy.
TEST_F(UpgradeTest, BackupsKeepTheOriginalsPermissionBits) {
  if (os::WINDOWS) GTEST_SKIP() << "Windows files carry no permission bits to keep";
  setup::write_bytes(t("env.yaml"), "base_url: x\nauth: {password: s3cret}\n");
  fs::permissions(t("env.yaml"), fs::perms(0600));
  setup::write_bytes(t("conftest.py"), "old\n");
  fs::permissions(t("conftest.py"), fs::perms(0640));
  // Without --force-env the env.yaml would be skipped and get no backup. The two files have
  // different modes, so a single fixed mode for backups could not pass. The last check covers the
  // replaced file itself, which keeps 0600 as well.
  ASSERT_EQ(upgrade({"--force-env"}).status, 0);
  EXPECT_EQ(fs::status(t("env.yaml.bak." + stamp())).permissions() & fs::perms::mask, fs::perms(0600));
  EXPECT_EQ(fs::status(t("conftest.py.bak." + stamp())).permissions() & fs::perms::mask, fs::perms(0640));
  EXPECT_EQ(fs::status(t("env.yaml")).permissions() & fs::perms::mask, fs::perms(0600));
}

// A write that fails half-way (here the file size limit, as a full disk
// would) leaves every old file whole and no temporary file behind. Windows
// has no file size limit to provoke the failure with.
#ifndef _WIN32
TEST_F(UpgradeTest, FailedWriteLeavesTheOldFilesWhole) {
  // Both commands that overwrite project files go through the same failure.
  const struct {
    const char* what;
    std::function<Run()> act;
  } cases[] = {
      {"upgrade", [&] { return upgrade({"--no-backup"}); }},
      {"init --force",
       [&] { return run([&](cli::Io& io) { return commands::run_init({"--force"}, io, templates_); }); }},
  };
  for (const auto& c : cases) {
    setup::write_bytes(t("conftest.py"), "old\n");
    struct rlimit old_limit;
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    // By default SIGXFSZ ends the process; ignored, it lets the write fail with an error the
    // command can report.
    const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old_limit;
    // Only the soft limit is lowered, so the old value can be restored without privileges. The 4
    // bytes of "old\n" were written before it applies.
    small.rlim_cur = 16;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    bool failed = false;
    try {
      // Either a nonzero status or a FileError counts as failure.
      failed = c.act().status != 0;
    } catch (const FileError&) {
      failed = true;
    }
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    ::signal(SIGXFSZ, old_handler);
    // Checked once limit and handler are restored, so the test's own output is not cut short.
    EXPECT_TRUE(failed) << c.what;
    EXPECT_EQ(read_file_bytes(t("conftest.py")), "old\n") << c.what;
    for (const auto& entry : fs::directory_iterator(path_join(work_, "api_tests")))
      EXPECT_NE(entry.path().extension(), ".tmp") << c.what << " left " << entry.path();
  }
}
#endif

TEST_F(UpgradeTest, EnvSuggestions) {
  const std::string env = t("env.yaml");
  const std::string advice = "\nSuggestions (manual edits — we won't touch env.yaml ourselves):\n  • " +
                             shown("env.yaml") +
                             ": set `record.enabled: true` to capture request/response into SQLite and "
                             "auto-generate `.velkin/report-<run>.html` after pytest\n";
  const std::string unparsable = "\n(could not parse " + shown("env.yaml") + " for suggestions; skipping)\n";
  // No file prints nothing, while an empty one gets the advice. Values such as 0, '' and null
  // count as off, and yes as on. Valid YAML of the wrong shape, such as a top-level list or
  // record: [1], gets the same message as a syntax error.
  struct Case {
    std::optional<std::string> content;
    std::string expected;
  } cases[] = {
      {std::nullopt, ""},
      {"", advice},
      {"base_url: http://x\n", advice},
      {"record:\n  enabled: false\n", advice},
      {"record:\n  enabled: 0\n", advice},
      {"record:\n  enabled: ''\n", advice},
      {"record: null\n", advice},
      {"record:\n  enabled: true\n", ""},
      {"record:\n  enabled: yes\n", ""},
      {"a: b: c\n", unparsable},
      {"- just\n- a list\n", unparsable},
      {"record: [1]\n", unparsable},
  };
  for (const Case& c : cases) {
    // Removes the previous case's file, so that the case without content really finds none.
    if (setup::lexists(env)) fs::remove(env);
    if (c.content) setup::write_bytes(env, *c.content);
    std::ostringstream out;
    print_env_suggestions(env, out);
    EXPECT_EQ(out.str(), c.expected) << (c.content ? *c.content : "<missing>");
    if (c.content) {
      // The advice promises not to touch env.yaml, so its bytes must be the same afterwards.
      EXPECT_EQ(read_file_bytes(env), *c.content);
    }
  }
}

}  // namespace
}  // namespace velkin::upgrade
