/*
 * Checks the path text functions, the wildcard matcher and the directory walks against tables of
 * expected values, largely those that Python's pathlib and fnmatch give. Each test loops over its
 * rows and puts the input into the failure message, so one bad row does not hide the others. Tests
 * of Windows roots are compiled everywhere and skip themselves at run time through os::WINDOWS.
 * Tests that need links, a changed working directory or HOME call POSIX functions directly and are
 * left out of a Windows build. Those that touch the disk share a fixture that supplies a scratch
 * directory and puts the working directory back.
 */
#include "support/paths.hpp"
#include "support/paths_parts.hpp"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <fstream>
#include <functional>

#include "support/error.hpp"
#include "support/os.hpp"
#include "testkit/scratch.hpp"

namespace velkin {
namespace {

// One input and the text that five functions must give for it. The expected values use "/" even
// where a Windows input is written with backslashes.
struct PathCase {
  const char* in;
  const char* normalized;
  const char* parent;
  const char* name;
  // Stem plus suffix gives the name back. The split is at the last dot, unless that dot begins or
  // ends the name: "b.tar.gz" gives "b.tar" and ".gz", while ".bashrc" and "b." have no suffix.
  const char* stem;
  const char* suffix;
};

// Values of PurePosixPath on Python 3.11.
TEST(PathText, MatchesPathlib) {
  // ".." is kept as an ordinary name, so the parent of "../a/.." is "../a". "///a//b" has a third
  // separator and falls back to the root "/", while "//a/b" keeps "//" as its root.
  const PathCase cases[] = {
      {"", ".", ".", "", "", ""},
      {".", ".", ".", "", "", ""},
      {"a/./b//c/", "a/b/c", "a/b", "c", "c", ""},
      {"./a", "a", ".", "a", "a", ""},
      {"../a/..", "../a/..", "../a", "..", "..", ""},
      {"/", "/", "/", "", "", ""},
      {"//", "//", "//", "", "", ""},
      {"///a//b", "/a/b", "/a", "b", "b", ""},
      {"//a/b", "//a/b", "//a", "b", "b", ""},
      {"a", "a", ".", "a", "a", ""},
      {"a/b.tar.gz", "a/b.tar.gz", "a", "b.tar.gz", "b.tar", ".gz"},
      {".bashrc", ".bashrc", ".", ".bashrc", ".bashrc", ""},
      {"a/b.", "a/b.", "a", "b.", "b.", ""},
      {"..", "..", ".", "..", "..", ""},
      {"/x/.hidden.yaml", "/x/.hidden.yaml", "/x", ".hidden.yaml", ".hidden", ".yaml"},
      {"名前/テスト.yaml", "名前/テスト.yaml", "名前", "テスト.yaml", "テスト", ".yaml"},
  };
  for (const auto& c : cases) {
    // A share's root on Windows (ShareAndDeviceRootsOnWindows).
    if (os::WINDOWS && std::string_view(c.in) == "//a/b") continue;
    SCOPED_TRACE(c.in);
    EXPECT_EQ(path_normalize(c.in), c.normalized);
    EXPECT_EQ(path_parent(c.in), c.parent);
    EXPECT_EQ(path_name(c.in), c.name);
    EXPECT_EQ(path_stem(c.in), c.stem);
    EXPECT_EQ(path_suffix(c.in), c.suffix);
  }
}

TEST(PathText, Join) {
  // "/b" replaces "a/" on both kinds of host by different routes: on POSIX it is absolute, on
  // Windows it is merely rooted and "a/" has no drive to lend it. Joining onto "/" must not add a
  // second separator, since "//x" would have another root.
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"a", "b", "a/b"}, {"a/", "/b", "/b"}, {"", "x", "x"}, {"a", "../b", "a/../b"}, {"/", "x", "/x"}, {"a", "", "a"},
  };
  for (const auto& [a, b, want] : cases) EXPECT_EQ(path_join(a, b), want) << a << " / " << b;
}

// PureWindowsPath's values, written with "/": the drive is the root's part
// and never a name, however often a path is normalised again.
TEST(PathText, DrivePathsOnWindows) {
  if (!os::WINDOWS) GTEST_SKIP() << "a drive letter is a Windows root";
  // The parent of "D:/a" keeps its separator: the last slash is at index 2, inside the three-byte
  // root, so the whole root is returned instead of "D:".
  const PathCase cases[] = {
      {"C:/", "C:/", "C:/", "", "", ""},
      {"C:\\a\\b.txt", "C:/a/b.txt", "C:/a", "b.txt", "b", ".txt"},
      {"c:/a/./b//", "c:/a/b", "c:/a", "b", "b", ""},
      {"D:/a", "D:/a", "D:/", "a", "a", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(path_normalize(c.in), c.normalized);
    EXPECT_EQ(path_normalize(path_normalize(c.in)), c.normalized);
    EXPECT_EQ(path_parent(c.in), c.parent);
    EXPECT_EQ(path_name(c.in), c.name);
    EXPECT_EQ(path_stem(c.in), c.stem);
    EXPECT_EQ(path_suffix(c.in), c.suffix);
  }
  // "/x" has no drive and takes the one on the left: the root "C:/" loses its closing separator
  // and "/x" is appended, giving "C:/x". "D:/x" is absolute and replaces the left side.
  const std::tuple<const char*, const char*, const char*> joins[] = {
      {"C:/a", "b", "C:/a/b"},           {"C:/", "b", "C:/b"}, {"C:/a", "D:/x", "D:/x"}, {"C:/a", "/x", "C:/x"},
      {"C:/a/b", "../c", "C:/a/b/../c"},
  };
  for (const auto& [a, b, want] : joins) EXPECT_EQ(path_join(a, b), want) << a << " / " << b;
  // Parts that are not links are kept as written, and ".." drops the last of them, so "x"
  // disappears without ever having existed.
  EXPECT_EQ(path_resolve("C:/no-such-dir/x/../y"), "C:/no-such-dir/y");
  EXPECT_TRUE(path_is_absolute("C:/x"));
  EXPECT_FALSE(path_is_absolute("/x"));
}

// A share ("\\\\server\\share\\") and a device path ("\\\\?\\C:\\") are roots, as
// a drive is: PureWindowsPath's values, written with "/". Resolving keeps
// them, where it would read "/server/share" on the current drive.
TEST(PathText, ShareAndDeviceRootsOnWindows) {
  if (!os::WINDOWS) GTEST_SKIP() << "shares and device paths are Windows roots";
  // After "//?/" or "//./" the root takes one more name, or three when that name is UNC, hence
  // "//./pipe/" but "//?/UNC/host/share/".
  const PathCase cases[] = {
      {"//server/share/proj/api_tests", "//server/share/proj/api_tests", "//server/share/proj", "api_tests",
       "api_tests", ""},
      {"\\\\server\\share\\x.json", "//server/share/x.json", "//server/share/", "x.json", "x", ".json"},
      {"//server/share", "//server/share/", "//server/share/", "", "", ""},
      {"//a/b", "//a/b/", "//a/b/", "", "", ""},
      {"\\\\?\\C:\\velkin\\sub", "//?/C:/velkin/sub", "//?/C:/velkin", "sub", "sub", ""},
      {"//?/C:", "//?/C:/", "//?/C:/", "", "", ""},
      {"//?/UNC/host/share/x", "//?/UNC/host/share/x", "//?/UNC/host/share/", "x", "x", ""},
      {"//./pipe/name", "//./pipe/name", "//./pipe/", "name", "name", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(path_normalize(c.in), c.normalized);
    // "//server/share" gains a closing separator the first time; a second pass must take that
    // separator as part of the root and add nothing.
    EXPECT_EQ(path_normalize(path_normalize(c.in)), c.normalized);
    EXPECT_EQ(path_parent(c.in), c.parent);
    EXPECT_EQ(path_name(c.in), c.name);
    EXPECT_EQ(path_stem(c.in), c.stem);
    EXPECT_EQ(path_suffix(c.in), c.suffix);
    EXPECT_TRUE(path_is_absolute(c.in));
  }
  const std::tuple<const char*, const char*, const char*> joins[] = {
      {"//server/share/a", "b", "//server/share/a/b"},
      {"//server/share/a", "/x", "//server/share/x"},
      {"//?/C:/a", "/x", "//?/C:/x"},
      {"C:/a", "//server/share/x", "//server/share/x"},
  };
  for (const auto& [a, b, want] : joins) EXPECT_EQ(path_join(a, b), want) << a << " / " << b;
  // Lengths count bytes of the text as given, not of its normalised form: "//server/share/x" gives
  // 2+6+1+5+1 = 15, and without a closing separator it is 14. "//server" is no complete share, so
  // its two leading separators are counted.
  const std::pair<const char*, size_t> roots[] = {
      {"C:/x", 3},
      {"//server/share/x", 15},
      {"//server/share", 14},
      {"//?/C:/velkin", 7},
      {"\\\\?\\UNC\\h\\s\\x", 12},
      {"x/y", 0},
      {"/x", 1},
      {"//server", 2},
  };
  for (const auto& [path, length] : roots) EXPECT_EQ(path_root_length(path), length) << path;
  // ".." stops at the share: after "proj" is removed, the last slash lies inside the root, so
  // further ".." parts leave "//server/share/" as it is.
  const std::pair<const char*, const char*> resolved[] = {
      {"//server/share/proj/api_tests", "//server/share/proj/api_tests"},
      {"\\\\server\\share\\x", "//server/share/x"},
      {"//server/share/proj/../../..", "//server/share/"},
      {"//?/C:/no-such-dir/x/../y", "//?/C:/no-such-dir/y"},
  };
  for (const auto& [path, want] : resolved) EXPECT_EQ(path_resolve(path), want) << path;
}

// "C:x" names a place below drive C's own working folder, which this
// program cannot see; joined to a folder, its colon would name a hidden
// stream of a file there. Joining and resolving refuse it, naming it.
TEST(PathText, DriveRelativePathsAreRefusedOnWindows) {
  if (!os::WINDOWS) GTEST_SKIP() << "a drive letter is a Windows root";
  for (const char* p : {"C:x", "C:out.json", "d:..\\x", "C:"}) {
    SCOPED_TRACE(p);
    // The refusal comes before any other step of a join, so an empty left side is no way round it.
    // The lambdas hold p by reference and are called within the same iteration.
    for (const auto& attempt : std::vector<std::function<std::string()>>{[&] { return path_resolve(p); },
                                                                         [&] { return path_join("C:/proj", p); },
                                                                         [&] { return path_join("", p); }}) {
      try {
        const std::string got = attempt();
        // Reached when nothing was thrown. It records a failure without ending the test, so the
        // remaining attempts still run.
        ADD_FAILURE() << "gave " << got;
      } catch (const Error& e) {
        // rfind with position 0 can match at the start alone, so this checks the beginning of the
        // message and leaves the advice after it free to change.
        EXPECT_EQ(
            std::string(e.what()).rfind(
                "cannot use the path '" + std::string(p) + "': it is relative to the working folder of drive ", 0),
            0u)
            << e.what();
      }
    }
  }
  EXPECT_EQ(path_join("C:/proj", "C:/x"), "C:/x");
}

// What a shown or returned path looks like: str(PureWindowsPath(p)) on
// Windows, the text as given elsewhere.
TEST(PathText, NativeForm) {
  struct Row {
    const char* in;
    const char* posix;
    const char* windows;
  };
  // The POSIX column repeats the input exactly, doubled separators and backslashes included,
  // because nothing is normalised there.
  const Row rows[] = {
      {".velkin/plans/requirement_matrix.json", ".velkin/plans/requirement_matrix.json",
       ".velkin\\plans\\requirement_matrix.json"},
      {"./api_tests//env.yaml", "./api_tests//env.yaml", "api_tests\\env.yaml"},
      {"a\\b/c", "a\\b/c", "a\\b\\c"},
      {"../x/..", "../x/..", "..\\x\\.."},
      {"", "", "."},
      {".", ".", "."},
      {"/", "/", "\\"},
      {"/srv/p", "/srv/p", "\\srv\\p"},
      {"C:/", "C:/", "C:\\"},
      {"C:/Users/测试/.velkin/", "C:/Users/测试/.velkin/", "C:\\Users\\测试\\.velkin"},
      {"c:\\a\\.\\b", "c:\\a\\.\\b", "c:\\a\\b"},
      {"//host/share", "//host/share", "\\\\host\\share\\"},
      {"//host/share/dir/f.json", "//host/share/dir/f.json", "\\\\host\\share\\dir\\f.json"},
      {"\\\\host\\share\\f", "\\\\host\\share\\f", "\\\\host\\share\\f"},
      {"//?/C:/velkin/out.json", "//?/C:/velkin/out.json", "\\\\?\\C:\\velkin\\out.json"},
  };
  for (const Row& r : rows) {
    const std::string want = os::WINDOWS ? r.windows : r.posix;
    EXPECT_EQ(native_path_text(r.in), want) << r.in;
    // Shown text read back as a path names the same place.
    EXPECT_EQ(path_normalize(native_path_text(r.in)), path_normalize(r.in)) << r.in;
  }
}

// PurePath.relative_to: components compared as text, no file-system access.
TEST(PathText, RelativeTo) {
  struct Row {
    const char* path;
    const char* root;
    const char* expected;  // nullptr: raises
  };
  // "/repository" shares its first letters with "/repo" but differs as a component, so it raises;
  // a plain prefix test would accept it. "repo/A.java" raises because it lacks the root, which
  // counts as the first part.
  const Row rows[] = {
      {"/repo/src/A.java", "/repo", "src/A.java"},
      {"/repo", "/repo/", "."},
      {"/repo//src/./A.java", "/repo", "src/A.java"},
      {"/repo/../x", "/repo", "../x"},
      {"/repository/A.java", "/repo", nullptr},
      {"repo/A.java", "/repo", nullptr},
      {"/other/A.java", "/repo", nullptr},
  };
  for (const Row& r : rows) {
    if (r.expected) {
      EXPECT_EQ(path_relative_to(r.path, r.root), r.expected) << r.path;
    } else {
      EXPECT_THROW(path_relative_to(r.path, r.root), Error) << r.path;
    }
  }
}

TEST(Fnmatch, MatchesPythonFnmatch) {
  // A "]" right after "[" is a member of the set, and "[" without a closing "]" stands for itself.
  // "[a-c-e]" reads as the range a-c, then "-" and "e", so "d" fails. "?" takes one code point,
  // not one byte. "Test.PY" fails on every host, because this function does not fold case.
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"a.yaml", "*.yaml", true}, {"a.yml", "*.yaml", false}, {"test_x.py", "test_*.py", true},
      {"x", "[!a]", true},        {"a", "[!a]", false},       {"]", "[]]", true},
      {"[", "[", true},           {"[x", "[x", true},         {"b", "[a-c]", true},
      {"-", "[a-]", true},        {"b", "[c-a]", false},      {"x", "[!c-a]", true},
      {"a\nb", "a*b", true},      {"中.py", "?.py", true},    {"ab", "a?", true},
      {"a", "a?", false},         {"abcabd", "*ab?", true},   {"Test.PY", "*.py", false},
      {"a*", "a[*]", true},       {"a\\b", "a[\\]b", true},   {"aXbXc", "*X*X*", true},
      {"d", "[a-c-e]", false},    {"-", "[a-c-e]", true},     {"e", "[a-c-e]", true},
  };
  for (const auto& [name, pat, want] : cases) EXPECT_EQ(fnmatch(name, pat), want) << name << " ~ " << pat;
}

// Just the latest star is retried: the first 49 settle at once and the last moves along the name
// about 4,950 times. Trying every placement of all 50 stars would in practice never end. No time
// is measured, so a regression shows as a hang.
TEST(Fnmatch, ManyStarsStayFast) {
  std::string name(5000, 'a');
  std::string pat;
  for (int i = 0; i < 50; ++i) pat += "*a";
  pat += "b";
  EXPECT_FALSE(fnmatch(name, pat));
}

// POSIX trees with links and the HOME variable; os_test.cpp has the Windows rules.
#ifndef _WIN32
class TempTree : public ::testing::Test {
 protected:
  // Creates one level, so callers list a parent before its children. A failed ASSERT leaves this
  // helper, not the test that called it.
  void mkdir(const std::string& rel) { ASSERT_EQ(::mkdir((root + "/" + rel).c_str(), 0755), 0) << rel; }
  void touch(const std::string& rel) { std::ofstream(root + "/" + rel) << "x"; }
  // The target is stored as text and not checked, so it may dangle, and a relative one is read
  // from the link's own folder.
  void link(const std::string& target, const std::string& rel) {
    ASSERT_EQ(::symlink(target.c_str(), (root + "/" + rel).c_str()), 0) << rel;
  }
  // Must stay ahead of root, which is initialised from it. Members are destroyed in reverse order,
  // so cwd_ goes first, while this directory object still exists.
  testkit::ScratchDir scratch_{"velkin-paths"};
  std::string root = scratch_.str();
  // Tests move the working directory; it goes back afterwards.
  const testkit::WorkingDirectory cwd_{std::filesystem::current_path()};
};

TEST_F(TempTree, RecursiveGlobSortsByComponentAndSkipsLinkedDirs) {
  for (const char* d : {"a", "a/b", "a-b", ".h", "d.yaml", "Z"}) mkdir(d);
  for (const char* f : {"a/x.yaml", "a-b/x.yaml", "a/b/c.yaml", ".h/x.yaml", "top.yaml", "Z/q.yaml", "a/x.yml"})
    touch(f);
  link("a", "linkdir");
  link("../top.yaml", "a/link.yaml");
  link("nowhere", "dangling.yaml");
  // Python's sorted(rglob) order; directories and dangling links are no files.
  std::vector<std::string> want;
  // "a/x.yaml" comes before "a-b/x.yaml" although "-" is a lower byte than "/", because the
  // comparison ranks a separator below every byte. "Z" precedes "a" in byte order.
  for (const char* rel : {".h/x.yaml", "Z/q.yaml", "a/b/c.yaml", "a/link.yaml", "a/x.yaml", "a-b/x.yaml", "top.yaml"})
    want.push_back(root + "/" + rel);
  EXPECT_EQ(glob_files_recursive(root, "*.yaml"), want);
  EXPECT_EQ(glob_files_recursive(root + "/", "*.yaml"), want);

  ASSERT_EQ(::chdir(root.c_str()), 0);
  EXPECT_EQ(glob_files_recursive("a", "*.y*ml"),
            (std::vector<std::string>{"a/b/c.yaml", "a/link.yaml", "a/x.yaml", "a/x.yml"}));
  EXPECT_EQ(glob_files(".", "*.yaml"), (std::vector<std::string>{"top.yaml"}));
  EXPECT_TRUE(glob_files_recursive("missing", "*").empty());
  // A root that is a file gives an empty list, not an entry for itself.
  EXPECT_TRUE(glob_files_recursive("top.yaml", "*").empty());
}

TEST_F(TempTree, ResolveFollowsLinksAndKeepsMissingParts) {
  mkdir("real");
  mkdir("real/sub");
  link("real/sub", "ln");
  // An absolute target, which makes the walk start again from "/" instead of continuing in the
  // link's folder.
  link("/" + root.substr(1) + "/real", "abs");
  link("loop2", "loop1");
  link("loop1", "loop2");
  ASSERT_EQ(::chdir(root.c_str()), 0);
  char buf[4096];
  // The scratch directory may itself lie below a link, so expected values start from its resolved
  // path.
  ASSERT_NE(::realpath(root.c_str(), buf), nullptr);
  const std::string r = buf;
  const std::pair<std::string, std::string> cases[] = {
      {"", r},
      {".", r},
      {"ln", r + "/real/sub"},
      {"ln/..", r + "/real"},  // ".." applies after the link is followed
      {"ln/missing/../x", r + "/real/sub/x"},
      {"abs/sub/./", r + "/real/sub"},
      {"no/such/../dir", r + "/no/dir"},
      {"/../..", "/"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(path_resolve(in), want) << in;
  // loop1 leads to loop2 and back to loop1, which is marked as seen but has no result yet; that is
  // how the loop is noticed.
  EXPECT_THROW(path_resolve("loop1/x"), Error);
}

TEST_F(TempTree, ProjectRootNeedsRegularMarkerFile) {
  mkdir("proj");
  mkdir("proj/sub");
  mkdir("proj/sub/deeper");
  mkdir("proj/sub/deeper/velkin.yaml");  // a directory is no marker
  touch("proj/velkin.yaml");
  mkdir("other");
  mkdir("other/in");
  link("../proj/velkin.yaml", "other/velkin.yaml");  // a link to a file is
  char buf[4096];
  ASSERT_NE(::realpath(root.c_str(), buf), nullptr);
  const std::string r = buf;
  EXPECT_EQ(find_project_root(root + "/proj/sub/deeper"), r + "/proj");
  // The answer is the folder that holds the link, not the one its target is in.
  EXPECT_EQ(find_project_root(root + "/other/in"), r + "/other");
  ASSERT_EQ(::chdir((root + "/proj/sub").c_str()), 0);
  EXPECT_EQ(find_project_root(), r + "/proj");
  // A start that does not exist is allowed: markers below it count as absent, and the search
  // climbs to the folders that do exist.
  EXPECT_EQ(find_project_root("missing/dir"), r + "/proj");
  // Holds as long as no folder above the scratch directory has a velkin.yaml file.
  EXPECT_EQ(find_project_root(root), std::nullopt);
}

TEST(HomeDir, FollowsHomeVariable) {
  const char* saved = std::getenv("HOME");
  // Copied because setenv may invalidate the pointer that getenv returned.
  std::string keep = saved ? saved : "";
  // A closing separator is trimmed from "/home/u/", but "/" is all root and stays.
  const std::pair<const char*, const char*> cases[] = {{"/home/u/", "/home/u"}, {"/", "/"}, {"", "/"}};
  for (const auto& [home, want] : cases) {
    ::setenv("HOME", home, 1);
    EXPECT_EQ(home_dir(), want) << home;
  }
  if (saved) ::setenv("HOME", keep.c_str(), 1);
}

#endif  // !_WIN32

}  // namespace
}  // namespace velkin
