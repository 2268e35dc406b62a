// Archive of analysis documents on a scratch directory.
#include "analyzer/archive/archive.hpp"
#include "analyzer/archive/parts.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/os.hpp"
#include "support/paths.hpp"
#include "support/pyjson.hpp"
#include "support/timeutil.hpp"
#include "testkit/scratch.hpp"

namespace velkin::archive {
namespace {

namespace fs = std::filesystem;

// Gives a test its own scratch project with an analysis directory and a plans/ folder inside it.
// Teardown hands set_clock an empty function so that a clock pinned by one test does not carry
// over into the next.
class ArchiveDir : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(dir_ + "/plans"); }
  void TearDown() override { set_clock({}); }
  void touch(const std::string& rel, const std::string& text = "{}") { testkit::write_file(dir_ + "/" + rel, text); }
  testkit::ScratchDir scratch_{"archive_test"};
  // Members are initialised in the order of declaration: root_ reads scratch_ and dir_ reads
  // root_, so these declarations cannot be reordered.
  std::string root_ = scratch_.str(), dir_ = root_ + "/.velkin";
};

TEST_F(ArchiveDir, TakesOnlyTopLevelJsonFilesInNameOrder) {
  // The names probe the suffix rule: ".json" is a bare dot name without a suffix, "x.JSON" differs
  // in case, "u.enriched.json" counts by its last suffix, and plans/m.json lies one level too
  // deep.
  for (const char* name : {"b.json", "A.json", "notes.txt", "x.JSON", ".json", "u.enriched.json", "plans/m.json"})
    touch(name);
  fs::create_directory(dir_ + "/d.json");
  // A link counts by what it points to: link.json leads to a regular file and is listed, while
  // dangling.json leads nowhere and is left out without an error.
  if (!testkit::make_symlink(dir_ + "/b.json", dir_ + "/link.json")) GTEST_SKIP() << "no symbolic links here";
  if (!testkit::make_symlink(dir_ + "/gone", dir_ + "/dangling.json")) GTEST_SKIP() << "no symbolic links here";
  const std::vector<std::string> want = {dir_ + "/A.json", dir_ + "/b.json", dir_ + "/link.json",
                                         dir_ + "/u.enriched.json"};
  EXPECT_EQ(top_level_json_files(dir_), want);
  EXPECT_EQ(count_top_level_jsons(dir_), 4u);
  EXPECT_TRUE(top_level_json_files(root_ + "/absent").empty());
  // This lands beside the analysis directory as a plain file. The path exists, so the early empty
  // return is not taken and listing it has to raise.
  touch("../file");
  EXPECT_THROW(top_level_json_files(root_ + "/file"), Error);
}

TEST_F(ArchiveDir, NameOrderFollowsTheHostsRules) {
  // "b.json" and "B2.json" tell the two orders apart: in lower case "." sorts before "2", so
  // b.json comes first, while by raw bytes "B" sorts before "b", so B2.json does.
  for (const char* name : {"b.json", "B2.json", "A.json", "c.json", "x.JSON"}) touch(name);
  // Windows compares names in lower case; elsewhere capitals sort first. The
  // suffix is exact on both.
  const std::vector<std::string> names = os::WINDOWS
                                             ? std::vector<std::string>{"A.json", "b.json", "B2.json", "c.json"}
                                             : std::vector<std::string>{"A.json", "B2.json", "b.json", "c.json"};
  std::vector<std::string> want;
  for (const std::string& n : names) want.push_back(dir_ + "/" + n);
  EXPECT_EQ(top_level_json_files(dir_), want);
}

TEST_F(ArchiveDir, DryRunMovesNothing) {
  touch("a.json");
  const Json r = archive_old_jsons(dir_, "batch-1", true);
  // Comparing the dumped texts checks the order of the report's keys as well as their values.
  EXPECT_EQ(dumps(r), dumps(Json{{"archived", {native_path_text(dir_ + "/a.json")}},
                                 {"archive_dir", native_path_text(dir_ + "/archive/batch-1")},
                                 {"dry_run", true}}));
  EXPECT_TRUE(fs::exists(dir_ + "/a.json"));
  EXPECT_FALSE(fs::exists(dir_ + "/archive"));
}

TEST_F(ArchiveDir, MovesIntoTheStampFolderAndAddsToIt) {
  touch("a.json", "first");
  touch("plans/requirement_matrix.json");
  const Json r = archive_old_jsons(dir_, "batch-1");
  EXPECT_EQ(r["archived"], Json::array({native_path_text(dir_ + "/archive/batch-1/a.json")}));
  EXPECT_EQ(r["dry_run"], false);
  EXPECT_FALSE(fs::exists(dir_ + "/a.json"));
  EXPECT_TRUE(fs::exists(dir_ + "/plans/requirement_matrix.json"));

  // Nothing left: no folder named, the caller's flag echoed.
  EXPECT_EQ(dumps(archive_old_jsons(dir_, std::nullopt, true)),
            R"({"archived": [], "archive_dir": null, "dry_run": true})");

  // A new name under a stamp already in use: the folder exists, but the destination does not, so
  // the move goes ahead.
  touch("b.json");
  archive_old_jsons(dir_, "batch-1");
  EXPECT_TRUE(fs::exists(dir_ + "/archive/batch-1/a.json"));
  EXPECT_TRUE(fs::exists(dir_ + "/archive/batch-1/b.json"));
}

TEST_F(ArchiveDir, ReusedStampNeverReplacesAnArchivedDocument) {
  touch("a.json", "first");
  archive_old_jsons(dir_, "batch-1");
  touch("a.json", "second");
  // "0.json" sorts before "a.json", so a check made file by file between the moves would already
  // have moved it when the clash on a.json turns up.
  touch("0.json");
  EXPECT_THROW(archive_old_jsons(dir_, "batch-1"), Error);
  std::string kept = testkit::slurp(dir_ + "/archive/batch-1/a.json");
  EXPECT_EQ(kept, "first");
  // Checked before the first move: nothing of the batch moved.
  EXPECT_TRUE(fs::exists(dir_ + "/0.json"));
  EXPECT_TRUE(fs::exists(dir_ + "/a.json"));
}

TEST_F(ArchiveDir, EmptyStampMeansTheLocalTime) {
  touch("a.json");
  // With the clock pinned, the stamp computed here and the one computed inside archive_old_jsons
  // agree even if a second passes between the two calls.
  set_clock([] { return std::chrono::system_clock::time_point{}; });
  const std::string stamp = local_stamp();
  const Json r = archive_old_jsons(dir_, "");
  EXPECT_EQ(r["archive_dir"], native_path_text(dir_ + "/archive/" + stamp));
  EXPECT_TRUE(fs::exists(dir_ + "/archive/" + stamp + "/a.json"));
}

// A stamp that is not one plain folder name would move the documents out of
// archive/ (or out of the analysis directory altogether).
TEST_F(ArchiveDir, StampOutsideTheArchiveFolderIsRefusedBeforeAnythingMoves) {
  // The NUL case passes its length explicitly, since a string built from the bare literal would
  // end at "a" and be a valid stamp.
  const std::string bad[] = {"../../x", "..", ".", "a/b", "/tmp/x", "a\\b", std::string("a\0b", 3), "batch/"};
  for (const std::string& stamp : bad) {
    SCOPED_TRACE(stamp);
    touch("a.json");
    EXPECT_THROW(archive_old_jsons(dir_, stamp), Error);
    // A dry run is refused too, because the stamp is checked before the two modes part.
    EXPECT_THROW(archive_old_jsons(dir_, stamp, true), Error);
    EXPECT_TRUE(fs::exists(dir_ + "/a.json"));
    EXPECT_FALSE(fs::exists(dir_ + "/archive"));
    // This is where "../../x" would end up when resolved from the archive folder: up once to the
    // analysis directory and once more to the root.
    EXPECT_FALSE(fs::exists(root_ + "/x"));
  }
  // Dots inside a name are fine.
  EXPECT_TRUE(is_plain_stamp("batch..1"));
  EXPECT_TRUE(is_plain_stamp("..."));
}

}  // namespace
}  // namespace velkin::archive
