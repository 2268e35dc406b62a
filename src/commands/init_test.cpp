/*
 * Runs `velkin init` through commands::run_init in a scratch working directory and compares both
 * the report and the files on disk. The cases cover the first run, a repeated run, `--force`, the
 * choice of directory and failures half-way. Most use the templates of the package itself; two
 * build their own directory, to control the bytes or to leave a template out. A last test outside
 * the fixture reads the shipped env.yaml template directly.
 */
#include "integrations/init.hpp"

#include <gtest/gtest.h>

#include "commands/commands.hpp"
#include "integrations/package_data.hpp"
#include "support/files.hpp"
#include "support/paths.hpp"
#include "testkit/setup_home.hpp"

namespace velkin::init {
namespace {

using testkit::join_lines;

class InitTest : public testkit::HomeScratchTest {
 protected:
  // Runs the command with captured streams. Only ParserExit-free failures matter to the callers
  // here: a FileError is expected to reach the test itself, not to become a status.
  Run init(std::vector<std::string> args, const std::string& templates = setup::package_entry("templates")) {
    return run([&](cli::Io& io) { return commands::run_init(args, io, templates); });
  }
  // The report's closing block, whose first step names the test directory; the other lines are
  // fixed. It follows the file lists in the first run and in the second alike.
  std::string next_steps(const std::string& test_dir) {
    return join_lines({"", "next steps:", "  1. edit " + native_path_text(test_dir) + "/env.yaml (auth, etc.)",
                       "  2. velkin record start --name baseline --port 8888",
                       "  3. velkin analyze convert --db .velkin/recordings.db --session-id <id> ..."});
  }
  // Path of a file in the default test directory; velkin.yaml is not reached this way, as it lies
  // directly in work_.
  std::string t(const char* name) { return path_join(work_, std::string("api_tests/") + name); }
  // The same path as the report prints it.
  std::string shown(const char* name) { return native_path_text(t(name)); }
};

TEST_F(InitTest, FirstRunWritesTheFiveTemplatesThenSecondRunSkipsThemAll) {
  const Run first = init({});
  EXPECT_EQ(first.status, 0);
  EXPECT_EQ(first.out, join_lines({"scaffolded 5 file(s):", "  + " + shown("env.yaml"), "  + " + shown("conftest.py"),
                                   "  + " + shown("pytest.ini"), "  + " + shown("fake_strategies.py"),
                                   "  + " + native_path_text(path_join(work_, "velkin.yaml"))}) +
                           next_steps(path_join(work_, "api_tests")));
  // Each placement says where its file belongs: base "test_dir" means api_tests, any other base
  // the working directory. The std::string makes this a comparison of text, not of pointers.
  for (const TemplatePlacement& p : TEMPLATE_LAYOUT) {
    const std::string dest =
        path_join(std::string(p.base) == "test_dir" ? path_join(work_, "api_tests") : work_, p.name);
    EXPECT_EQ(read_file_bytes(dest), read_file_bytes(path_join(setup::package_entry("templates"), p.name))) << p.name;
  }

  // Nothing was changed in between, so all five files now count as existing, and are listed in the
  // same order with "-" in place of "+".
  const Run second = init({});
  EXPECT_EQ(second.out, join_lines({"scaffolded 0 file(s):", "skipped 5 existing file(s) (pass --force to overwrite):",
                                    "  - " + shown("env.yaml"), "  - " + shown("conftest.py"),
                                    "  - " + shown("pytest.ini"), "  - " + shown("fake_strategies.py"),
                                    "  - " + native_path_text(path_join(work_, "velkin.yaml"))}) +
                            next_steps(path_join(work_, "api_tests")));
}

TEST_F(InitTest, ForceReplacesEditedConfigWithoutBackupAndOnlyMissingFilesAreWrittenOtherwise) {
  init({});
  // Sets up both sides of the skip rule: two files edited, one removed, two left as they were. The
  // plain run must then write one file and skip four.
  write_file_atomic(t("env.yaml"), "base_url: http://mine\n");
  write_file_atomic(path_join(work_, "velkin.yaml"), "edited: true\n");
  fs::remove(t("pytest.ini"));

  const Run partial = init({});
  EXPECT_NE(partial.out.find("scaffolded 1 file(s):\n  + " + shown("pytest.ini") + "\nskipped 4 existing"),
            std::string::npos)
      << partial.out;
  // The edit survives the plain run, although another file was written beside it.
  EXPECT_EQ(read_file_bytes(t("env.yaml")), "base_url: http://mine\n");

  init({"--force"});
  const std::string templates = setup::package_entry("templates");
  EXPECT_EQ(read_file_bytes(t("env.yaml")), read_file_bytes(path_join(templates, "env.yaml")));
  EXPECT_EQ(read_file_bytes(path_join(work_, "velkin.yaml")), read_file_bytes(path_join(templates, "velkin.yaml")));
  // An edited file is replaced outright, so the user's text is gone after `--force`; no backup
  // copy appears in api_tests.
  EXPECT_TRUE(glob_files(path_join(work_, "api_tests"), "*.bak*").empty());
}

TEST_F(InitTest, NestedDirIsCreatedButVelkinYamlStaysInTheWorkingDirectory) {
  const Run r = init({"--dir", "tests/api"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(file_exists(path_join(work_, "tests/api/conftest.py")));
  EXPECT_TRUE(file_exists(path_join(work_, "velkin.yaml")));
  // velkin.yaml follows the working directory, not the parent of the test directory, which differ
  // as soon as `--dir` has two levels.
  EXPECT_FALSE(setup::lexists(path_join(work_, "tests/velkin.yaml")));
  EXPECT_NE(r.out.find("  1. edit " + native_path_text(path_join(work_, "tests/api")) + "/env.yaml"),
            std::string::npos);
}

TEST_F(InitTest, AbsoluteDirIsUsedAsGiven) {
  const std::string elsewhere = path_join(root_, "other/suite");
  init({"--dir", elsewhere});
  EXPECT_TRUE(file_exists(path_join(elsewhere, "env.yaml")));
  // Even with the test directory outside the working directory, velkin.yaml stays in the latter.
  EXPECT_TRUE(file_exists(path_join(work_, "velkin.yaml")));
}

TEST_F(InitTest, DirectoryAtDestinationCountsAsExisting) {
  // A directory takes the place of a file to be written. Without `--force` it is skipped like an
  // existing file and must still be a directory afterwards.
  make_dirs(t("conftest.py"));
  const Run r = init({});
  EXPECT_NE(r.out.find("scaffolded 4 file(s)"), std::string::npos);
  EXPECT_NE(r.out.find("skipped 1 existing file(s) (pass --force to overwrite):\n  - " + shown("conftest.py") + "\n"),
            std::string::npos);
  EXPECT_TRUE(dir_exists(t("conftest.py")));
}

TEST_F(InitTest, CopyIsByteForByteIncludingCrlf) {
  const std::string templates = path_join(root_, "tpl");
  make_dirs(templates);
  for (const TemplatePlacement& p : TEMPLATE_LAYOUT)
    write_file_atomic(path_join(templates, p.name), std::string("line one\r\n\xe4\xb8\xad {x}\r\n") + p.name);
  // The templates hold CRLF line ends, a three-byte UTF-8 character and braces, so a copy in text
  // mode or one that fills in placeholders would show up as a difference.
  init({}, templates);
  EXPECT_EQ(read_file_bytes(t("pytest.ini")), "line one\r\n\xe4\xb8\xad {x}\r\npytest.ini");
}

TEST_F(InitTest, MissingTemplateRaisesNamingThePathAndKeepsEarlierFiles) {
  const std::string templates = path_join(root_, "tpl");
  // Only the first two templates exist. The copy goes in layout order, so it fails at the third,
  // pytest.ini, with the first two files already written; they are not rolled back.
  make_dirs(templates);
  write_file_atomic(path_join(templates, "env.yaml"), "a: 1\n");
  write_file_atomic(path_join(templates, "conftest.py"), "# c\n");
  try {
    init({}, templates);
    FAIL() << "expected a failure";
  } catch (const FileError& e) {
    EXPECT_NE(std::string(e.what()).find(native_path_text(path_join(templates, "pytest.ini"))), std::string::npos)
        << e.what();
  }
  EXPECT_TRUE(file_exists(t("env.yaml")));
  EXPECT_TRUE(file_exists(t("conftest.py")));
}

TEST_F(InitTest, ForceOntoDirectoryFailsNamingThePath) {
  // With `--force` the directory is no longer skipped, and a file cannot replace it, so the run
  // must end in an error that names the destination.
  make_dirs(t("conftest.py"));
  try {
    init({"--force"});
    FAIL() << "expected a failure";
  } catch (const FileError& e) {
    EXPECT_NE(std::string(e.what()).find(native_path_text(t("conftest.py"))), std::string::npos) << e.what();
  }
}

TEST(InitTemplates, EnvTemplateParsesAndShipsNoUsableCredentials) {
  // The scaffold's login must read as "not configured" so that login
  // detection replaces it, and must carry no built-in password.
  const std::string env = read_text_file(path_join(setup::package_entry("templates"), "env.yaml"));
  EXPECT_EQ(env.find("tovel597"), std::string::npos);
  // The login path is a placeholder to be filled in, so the block cannot pass for a configured
  // login.
  EXPECT_NE(env.find("path: \"__TODO_LOGIN_PATH__\""), std::string::npos);
  EXPECT_NE(env.find("record:\n"), std::string::npos);
}

}  // namespace
}  // namespace velkin::init
