/*
 * Exercises skill discovery, the choice of target directories and the whole `velkin skills
 * install` command against a small source tree built for each test. Commands run through
 * commands::run_skills_install with the source given, and the tests compare the report with what
 * lies on disk. The later cases check what must survive: foreign directories under `--prune`,
 * everything under `--list`, and installed skills when a copy fails. The last test looks at the
 * skills the package really ships.
 */
#include "integrations/kitdrop.hpp"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "commands/commands.hpp"
#include "integrations/package_data.hpp"
#include "support/files.hpp"
#include "support/os.hpp"
#include "support/paths.hpp"
#include "testkit/scratch.hpp"
#include "testkit/setup_home.hpp"

namespace velkin::kitdrop {
namespace {

using testkit::join_lines;

// Printed once at the end of a completed install, so most expected outputs end with it.
const std::string CLOSING = "\nClaude Code 和 opencode 都会从这些目录读取 skills；新开会话后 /velkin-* 即可用。\n";

class SkillsTest : public testkit::HomeScratchTest {
 protected:
  // The source holds three usable skills and three entries that discovery must leave out:
  // velkin-import-keyclip although it has a SKILL.md, velkin-nomd for lack of one, and velkin-file
  // because it is no directory. velkin-b also carries a nested file, a hidden file and an empty
  // directory, which a copy could easily lose.
  void SetUp() override {
    HomeScratchTest::SetUp();
    src_ = path_join(root_, "skills-src");
    add_skill("velkin-b", {{"SKILL.md", "# b\n"}, {"ref/notes.md", "n\n"}, {".hidden", "h"}});
    add_skill("velkin-a", {{"SKILL.md", "# a\n"}});
    add_skill("velkin-Z", {{"SKILL.md", "# Z\n"}});
    add_skill("velkin-import-keyclip", {{"SKILL.md", "# excluded\n"}});
    add_skill("velkin-nomd", {{"README.md", "no skill file\n"}});
    setup::write_bytes(path_join(src_, "velkin-file"), "not a dir");
    make_dirs(path_join(src_, "velkin-b/empty"));
  }
  // Creates the parent of each file first, so relative names such as "ref/notes.md" work.
  void add_skill(const std::string& name, std::vector<std::pair<std::string, std::string>> files) {
    for (const auto& [rel, bytes] : files) {
      const std::string p = path_join(path_join(src_, name), rel);
      make_dirs(path_parent(p));
      setup::write_bytes(p, bytes);
    }
  }
  // Runs the command on src_ unless another source is given. Since nullopt for `src` already means
  // the default, no_source is needed to pass a missing source to the command.
  Run skills(std::vector<std::string> args, std::optional<std::string> src = std::nullopt, bool no_source = false) {
    const std::optional<std::string> root = no_source ? std::nullopt : std::optional<std::string>(src ? *src : src_);
    return run([&](cli::Io& io) { return commands::run_skills_install(args, io, root); });
  }
  std::string src_;
};

TEST_F(SkillsTest, DiscoveryKeepsDirectoriesWithSkillMdSortedByCodePoint) {
  std::vector<std::string> names;
  for (const Skill& s : discover(src_)) names.push_back(s.name);
  // By code point "Z" (0x5A) sorts before "a" (0x61); an order that ignores case would put
  // velkin-Z last.
  EXPECT_EQ(names, (std::vector<std::string>{"velkin-Z", "velkin-a", "velkin-b"}));
}

TEST_F(SkillsTest, TargetDirectories) {
  const std::string claude = path_join(home_, ".claude/skills");
  const std::string wisp = path_join(home_, ".wisp/skills");
  auto targets = [](SkillsOptions o) { return target_dirs(o); };

  // With neither agent directory in the home folder, .claude is the default.
  EXPECT_EQ(targets({}), std::vector<std::string>{claude});
  EXPECT_FALSE(setup::lexists(path_join(home_, ".claude")));  // computing creates nothing

  make_dirs(path_join(home_, ".wisp"));
  // Once .wisp alone exists it is the only target: the default applies only when nothing was
  // detected.
  EXPECT_EQ(targets({}), std::vector<std::string>{wisp});
  make_dirs(path_join(home_, ".claude"));
  EXPECT_EQ(targets({}), (std::vector<std::string>{claude, wisp}));

  SkillsOptions project;
  project.project = true;
  project.global = true;
  // The project choice wins when both flags are set, and detection then looks in the working
  // directory, which has no agent directory, so the default .claude applies again.
  EXPECT_EQ(targets(project), std::vector<std::string>{path_join(work_, ".claude/skills")});

  SkillsOptions dir;
  dir.dir = "~/custom";
  EXPECT_EQ(targets(dir), std::vector<std::string>{path_join(home_, "custom")});
  dir.dir = "rel/x";
  EXPECT_EQ(targets(dir), std::vector<std::string>{path_join(work_, "rel/x")});
  // An empty directory counts as not given. Both home directories exist by now, so both are
  // returned.
  dir.dir = "";
  EXPECT_EQ(targets(dir), (std::vector<std::string>{claude, wisp}));
}

TEST_F(SkillsTest, InstallThenSecondRunSkipsThenForceReplacesWholeTree) {
  const std::string target = path_join(home_, ".claude/skills");
  // No agent directory exists yet, so the install creates the default one.
  const Run first = skills({});
  EXPECT_EQ(first.status, 0);
  EXPECT_EQ(first.out, join_lines({"installed 3 skill(s) into " + native_path_text(target) + ":", "  + velkin-Z",
                                   "  + velkin-a", "  + velkin-b"}) +
                           CLOSING);
  EXPECT_EQ(read_file_bytes(path_join(target, "velkin-b/ref/notes.md")), "n\n");
  EXPECT_EQ(read_file_bytes(path_join(target, "velkin-b/.hidden")), "h");
  EXPECT_TRUE(dir_exists(path_join(target, "velkin-b/empty")));
  EXPECT_FALSE(setup::lexists(path_join(target, "velkin-import-keyclip")));
  EXPECT_FALSE(setup::lexists(path_join(target, "velkin-nomd")));

  // A file added by the user marks the tree: it must outlast the plain second run, which skips the
  // skill, and vanish with `--force`, which replaces the directory as a whole and does not merge
  // into it.
  setup::write_bytes(path_join(target, "velkin-a/mine.txt"), "user file");
  const Run second = skills({});
  EXPECT_EQ(second.out, join_lines({"installed 0 skill(s) into " + native_path_text(target) + ":",
                                    "skipped 3 existing skill(s) (pass --force to overwrite):", "  - velkin-Z",
                                    "  - velkin-a", "  - velkin-b"}) +
                            CLOSING);
  EXPECT_TRUE(file_exists(path_join(target, "velkin-a/mine.txt")));

  skills({"--force"});
  EXPECT_FALSE(setup::lexists(path_join(target, "velkin-a/mine.txt")));
  EXPECT_TRUE(file_exists(path_join(target, "velkin-a/SKILL.md")));
}

TEST_F(SkillsTest, EachAgentHomeGetsItsOwnCopyAndClosingLineOnce) {
  make_dirs(path_join(home_, ".claude"));
  make_dirs(path_join(home_, ".wisp"));
  const Run r = skills({});
  EXPECT_NE(r.out.find("into " + native_path_text(path_join(home_, ".claude/skills")) + ":"), std::string::npos);
  // The order of the two positions shows that .claude was handled before .wisp.
  EXPECT_LT(r.out.find(native_path_text(".claude/skills")), r.out.find(native_path_text(".wisp/skills")));
  // The first occurrence of the closing line is also the end of the output, so it cannot have been
  // printed once per target.
  EXPECT_EQ(r.out.find(CLOSING), r.out.size() - CLOSING.size());
  EXPECT_TRUE(file_exists(path_join(home_, ".wisp/skills/velkin-a/SKILL.md")));
}

// "~" stands for the home folder before either separator Windows takes;
// PowerShell passes "~\\x" to programs as typed.
TEST_F(SkillsTest, DirBelowHomeShorthandGoesToTheHomeFolder) {
  std::vector<std::string> dirs = {"~/by-slash"};
  if (os::WINDOWS) dirs.push_back("~\\by-backslash");
  for (const std::string& dir : dirs) {
    SCOPED_TRACE(dir);
    // Drops the two characters of the shorthand: "~/by-slash" becomes "by-slash" below home_.
    const std::string target = path_join(home_, dir.substr(2));
    const Run r = skills({"--dir", dir});
    EXPECT_EQ(r.status, 0) << r.err;
    // rfind with position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(r.out.rfind("installed 3 skill(s) into " + native_path_text(target) + ":\n", 0), 0u) << r.out;
    EXPECT_TRUE(file_exists(path_join(target, "velkin-a/SKILL.md")));
    // A shorthand taken literally would have left a folder named "~" in the working directory.
    EXPECT_FALSE(setup::lexists(path_join(work_, "~")));
  }
}

TEST_F(SkillsTest, PruneRemovesOnlyStaleVelkinDirectories) {
  // The target starts with two stale skills, one foreign directory and one skill the package also
  // holds. Only directories that carry the velkin- prefix and are missing from the discovered
  // skills may go.
  const std::string target = path_join(root_, "t");
  for (const char* d : {"velkin-old-name", "velkin-import-keyclip", "my-skill", "velkin-a"})
    make_dirs(path_join(target, d));
  // A regular file with the prefix; pruning must pass over it.
  setup::write_bytes(path_join(target, "velkin-notes"), "x");
  const Run r = skills({"--dir", target, "--prune"});
  // velkin-import-keyclip is pruned although the source has a folder of that name, because
  // staleness is judged by what discovery returns. velkin-a is current, so it is skipped and kept.
  EXPECT_EQ(r.out,
            join_lines({"installed 2 skill(s) into " + native_path_text(target) + ":", "  + velkin-Z", "  + velkin-b",
                        "skipped 1 existing skill(s) (pass --force to overwrite):", "  - velkin-a",
                        "pruned 2 stale velkin-* skill(s):", "  x velkin-import-keyclip", "  x velkin-old-name"}) +
                CLOSING);
  EXPECT_TRUE(dir_exists(path_join(target, "my-skill")));
  EXPECT_TRUE(file_exists(path_join(target, "velkin-notes")));
}

TEST_F(SkillsTest, ListWritesNothing) {
  make_dirs(path_join(home_, ".claude/skills/velkin-stale"));
  const std::string target = path_join(home_, ".claude/skills");
  // `--force` and `--prune` are given on purpose: `--list` must win over both, so the stale skill
  // stays and no new one appears. The closing line is absent as well.
  const Run r = skills({"--list", "--force", "--prune"});
  EXPECT_EQ(r.out, join_lines({"would install 3 skill(s) into 1 dir(s):", native_path_text(target) + ":",
                               "  - velkin-Z", "  - velkin-a", "  - velkin-b"}));
  EXPECT_TRUE(dir_exists(path_join(target, "velkin-stale")));
  EXPECT_FALSE(setup::lexists(path_join(target, "velkin-a")));
}

TEST_F(SkillsTest, MissingSourceOrNoUsableSkillFailsBeforeCreatingAnything) {
  const Run none = skills({}, std::nullopt, true);
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err,
            "velkin skills install: bundled skills not found in this install. Reinstall a recent velkin-cli wheel "
            "(skills ship inside the package).\n");

  const std::string empty = path_join(root_, "empty-src");
  // A velkin- folder without SKILL.md: the source exists but discovery comes back empty, which is
  // the second of the two failures.
  make_dirs(path_join(empty, "velkin-x"));
  const Run no_skill = skills({}, empty);
  EXPECT_EQ(no_skill.status, 1);
  EXPECT_EQ(no_skill.err, "velkin skills install: no bundled skills found.\n");
  // Neither failure got as far as creating the default target.
  EXPECT_FALSE(setup::lexists(path_join(home_, ".claude")));
}

TEST_F(SkillsTest, ForceOntoRegularFileFailsNamingThePath) {
  const std::string target = path_join(root_, "t");
  make_dirs(target);
  // A file stands where the skill's directory belongs. `--force` must not delete it silently but
  // fail and name it.
  setup::write_bytes(path_join(target, "velkin-a"), "file");
  try {
    skills({"--dir", target, "--force"});
    FAIL() << "expected a failure";
  } catch (const FileError& e) {
    EXPECT_NE(std::string(e.what()).find(native_path_text(path_join(target, "velkin-a"))), std::string::npos)
        << e.what();
  }
}

#ifndef _WIN32
// A copy that fails half-way (here on a FIFO among the skill's files, which is
// never read) leaves the installed skill whole, or no skill at all, and no
// staging folder: a later plain install then installs it instead of skipping
// an empty folder.
TEST_F(SkillsTest, FailedCopyLeavesTheInstalledSkillAsItWas) {
  const std::string target = path_join(root_, "t");
  ASSERT_EQ(skills({"--dir", target}).status, 0);
  // The source changes after the first install, so old and new content of velkin-b can be told
  // apart below.
  setup::write_bytes(path_join(src_, "velkin-b/SKILL.md"), "# b, new\n");
  ASSERT_EQ(::mkfifo(path_join(src_, "velkin-b/ref/pipe").c_str(), 0600), 0);
  // Taken after the good install as the reference for both later comparisons.
  const std::vector<std::string> before = testkit::tree_of(target);

  EXPECT_THROW(skills({"--dir", target, "--force"}), FileError);
  // Equality covers leftovers too: a staging folder next to the skills would show as an extra
  // entry.
  EXPECT_EQ(testkit::tree_of(target), before);
  EXPECT_EQ(read_file_bytes(path_join(target, "velkin-b/SKILL.md")), "# b\n");

  const std::string fresh = path_join(root_, "fresh");
  // The same failure without an earlier install: velkin-b must be absent, since a partial folder
  // would make the next plain run skip it.
  EXPECT_THROW(skills({"--dir", fresh}), FileError);
  EXPECT_FALSE(setup::lexists(path_join(fresh, "velkin-b")));
  ::unlink(path_join(src_, "velkin-b/ref/pipe").c_str());
  const Run again = skills({"--dir", fresh});
  // With the pipe gone, the plain run reports velkin-b as installed and not as skipped, which
  // proves that the failure left nothing in its place.
  EXPECT_NE(again.out.find("  + velkin-b"), std::string::npos) << again.out;
  EXPECT_EQ(read_file_bytes(path_join(fresh, "velkin-b/SKILL.md")), "# b, new\n");

  // A forced install that succeeds swaps the whole tree in, leaving nothing beside it.
  ASSERT_EQ(skills({"--dir", target, "--force"}).status, 0);
  EXPECT_EQ(read_file_bytes(path_join(target, "velkin-b/SKILL.md")), "# b, new\n");
  // Equal to the tree before the update although SKILL.md has new text, so this comparison covers
  // the entries only; the content is checked on its own above.
  EXPECT_EQ(testkit::tree_of(target), before);
}
#endif

// Works on the real package data, so it fails when the skills are missing from the build's data or
// when discovery rejects them all.
TEST(BundledSkills, PackageShipsAtLeastOneVelkinSkill) {
  const auto root = source_root();
  ASSERT_TRUE(root.has_value());
  const auto found = discover(*root);
  ASSERT_FALSE(found.empty());
  for (const Skill& s : found) EXPECT_EQ(s.name.rfind("velkin-", 0), 0u) << s.name;
}

}  // namespace
}  // namespace velkin::kitdrop
