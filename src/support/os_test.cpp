// The operating-system layer through its users (processes, executable lookup,
// the host's name rules), run the same way on Windows and POSIX: the test
// program itself is the child (tests/self_child.hpp).
#include "support/os.hpp"
#include "support/os_parts.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <thread>

#include "support/error.hpp"
#include "support/files.hpp"
#include "support/paths.hpp"
#include "support/paths_parts.hpp"
#include "support/process.hpp"
#include "support/process_parts.hpp"
#include "testkit/scratch.hpp"
#include "testkit/self_child.hpp"

namespace velkin {
namespace {

using testkit::self_program;

ProcessOptions as_child(const std::string& mode, std::map<std::string, std::string> more = {}) {
  ProcessOptions opt;
  opt.extra_env = std::move(more);
  opt.extra_env["VELKIN_SELF_CHILD"] = mode;
  return opt;
}

TEST(WindowsCommandLine, QuotesSoTheRuntimeSplitsBackTheSameTexts) {
  // Expected lines follow the C runtime's rules: 2n backslashes before a quote
  // are n backslashes, 2n+1 escape the quote; elsewhere backslashes are literal.
  struct Case {
    std::vector<std::string> argv;
    std::string line;
  };
  const Case cases[] = {
      {{"prog", "plain", "C:\\dir\\file.txt"}, R"(prog plain C:\dir\file.txt)"},
      {{"prog", ""}, R"(prog "")"},
      {{"prog", "a b", "tab\there"}, "prog \"a b\" \"tab\there\""},
      {{"prog", "say \"hi\""}, R"(prog "say \"hi\"")"},
      {{"prog", "a\\\"b"}, R"(prog "a\\\"b")"},
      {{"prog", "ends in space\\"}, R"(prog "ends in space\\")"},
      {{"prog", "C:\\Program Files\\"}, R"(prog "C:\Program Files\\")"},
      {{"prog", "%PATH%", "a&b|c"}, R"(prog %PATH% a&b|c)"},
  };
  for (const Case& c : cases) EXPECT_EQ(windows_command_line(c.argv), c.line) << c.line;
}

TEST(ChildProcess, ArgumentsStatusAndBothStreamsComeBackUnchanged) {
  const std::vector<std::string> args = {"a b",    "",           "$HOME",         "\"q\"",
                                         "*",      "; rm -rf x", "back\\slash\\", "C:\\Program Files\\",
                                         "tab\tx", "ünïcødé ✓",  "%PATH%",        "a\\\"b"};
  std::vector<std::string> argv = {self_program()};
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessResult r = run_process(argv, as_child("args", {{"VELKIN_SELF_CHILD_EXIT", "3"}}));
  EXPECT_TRUE(r.started);
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(nlohmann::json::parse(r.out), nlohmann::json(args));
  EXPECT_EQ(r.err, "err");
}

TEST(ChildProcess, LargeOutputOnBothPipesDoesNotDeadlock) {
  ProcessResult r = run_process({self_program()}, as_child("flood"));
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out.size(), 3'000'000u);
  EXPECT_EQ(r.err.size(), 3'000'000u);
}

TEST(ChildProcess, EnvironmentWorkingDirectoryAndNullInput) {
  testkit::ScratchDir scratch;
  ProcessOptions opt = as_child("probe", {{"VELKIN_PROBE", "value with spaces ✓"}});
  opt.cwd = scratch.str();
  ProcessResult r = run_process({self_program()}, opt);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "value with spaces ✓|" + path_resolve(scratch.str()) + "|");
}

TEST(ChildProcess, TimeoutEndsTheChildAndEverythingItStarted) {
  testkit::ScratchDir scratch;
  const std::string witness = path_join(scratch.str(), "late-child-ran");
  ProcessOptions opt = as_child("linger", {{"VELKIN_SELF_CHILD_OUT", witness}});
  // The child lingers 30 s once it has started its own child and written
  // "early". A busy machine may take longer than a second to get it there:
  // the time-out then doubles, up to 16 s.
  ProcessResult r;
  for (double timeout = 1; timeout <= 16; timeout *= 2) {
    opt.timeout_seconds = timeout;
    const auto start = std::chrono::steady_clock::now();
    r = run_process({self_program()}, opt);
    // Ten seconds past the time-out only catch a call that outlived it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::duration<double>(timeout + 10)) << timeout;
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(r.exit_code, -1);
    if (!r.out.empty()) break;
  }
  EXPECT_EQ(r.out, "early");
#ifdef _WIN32
  // The grandchild would write its file 2 s after it started.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_FALSE(file_exists(witness)) << "a child of the timed-out child outlived the call";
#else
  // Every try's grandchild (it lives 30 s unless ended with the child).
  for (int i = 0; i < 5 && file_exists(witness + ".pid"); ++i) {
    EXPECT_TRUE(testkit::process_ends(witness + ".pid")) << "a child of the timed-out child outlived the call";
    os::remove_file(witness + ".pid");
  }
#endif
}

// A process the child started may keep its output open after the child has
// ended (a server a test project's conftest starts): the call still returns
// with the child, its output read to the child's end.
TEST(ChildProcess, ReadingEndsWithTheChildThoughWhatItStartedHoldsItsOutput) {
  testkit::ScratchDir scratch;
  const std::string witness = path_join(scratch.str(), "holder");
  const auto start = std::chrono::steady_clock::now();
  const ProcessResult r = run_process({self_program()}, as_child("hold", {{"VELKIN_SELF_CHILD_OUT", witness}}));
  // The holder keeps the output 30 s unless the reading stops.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "early");
#ifndef _WIN32
  EXPECT_TRUE(testkit::process_ends(witness + ".pid")) << "the holder outlived the reading";
#endif
}

TEST(ChildProcess, AProgramThatIsNotThereIsNamed) {
  try {
    run_process({"velkin-no-such-program"});
    FAIL() << "started a missing program";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "cannot start 'velkin-no-such-program': No such file or directory");
  }
}

TEST(WindowsExecutableSearch, TriesEachPathExtExtension) {
  if (!os::WINDOWS) GTEST_SKIP() << "PATHEXT is a Windows rule";
  // Windows' own list, in its own letter case (Wine's is lower case).
  const std::optional<std::string> old_pathext = os::environment_value("PATHEXT");
  os::set_environment_value("PATHEXT", ".COM;.EXE;.BAT;.CMD");
  struct Restore {
    std::optional<std::string> value;
    ~Restore() { os::set_environment_value("PATHEXT", value); }
  } restore{old_pathext};
  testkit::ScratchDir scratch;
  const std::string dir = scratch.str();
  write_file_atomic(path_join(dir, "tool.EXE"), "");
  write_file_atomic(path_join(dir, "notes.txt"), "");
  make_dirs(path_join(dir, "folder.exe"));
  EXPECT_EQ(find_executable_in("tool", dir), dir + "/tool.EXE");
  EXPECT_EQ(find_executable_in("tool.exe", "C:/nowhere;" + dir), dir + "/tool.exe");
  EXPECT_EQ(find_executable_in("notes", dir), "");
  EXPECT_EQ(find_executable_in("folder", dir), "");
  EXPECT_EQ(find_executable(path_join(dir, "tool")), path_join(dir, "tool") + ".EXE");
}

// A .bat or .cmd program runs through cmd: every argument reaches the program
// the batch file starts unchanged, cmd's operators included, and what cmd
// would change whatever the quoting is refused before anything starts.
TEST(WindowsBatchFiles, ArgumentsPassThroughCmdUnchangedOrAreRefused) {
  if (!os::WINDOWS) GTEST_SKIP() << "batch files are Windows programs";
  testkit::ScratchDir scratch;
  const std::string dir = scratch.str();
  for (const char* name : {"fwd.cmd", "fwd.BAT"}) {
    SCOPED_TRACE(name);
    std::string self = self_program();
    std::replace(self.begin(), self.end(), '/', '\\');
    write_file_atomic(path_join(dir, name), "@\"" + self + "\" %*\r\n");
    const std::vector<std::string> passed = {
        "a&b", "x|y", "<in>", "up^", "with space", "(paren)", "!bang!", "C:\\Program Files\\", "", "ünïcødé"};
    std::vector<std::string> argv = {path_join(dir, name)};
    argv.insert(argv.end(), passed.begin(), passed.end());
    const ProcessResult r = run_process(argv, as_child("args", {}));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out.empty() ? nlohmann::json() : nlohmann::json::parse(r.out), nlohmann::json(passed)) << r.out;

    for (const char* refused : {"50%", "%PATH%", "say \"hi\"", "two\nlines", "cr\r"}) {
      try {
        run_process({path_join(dir, name), "ok", refused}, as_child("args", {}));
        ADD_FAILURE() << "passed " << refused;
      } catch (const Error& e) {
        EXPECT_NE(std::string(e.what()).find("cmd would read it"), std::string::npos) << e.what();
      }
    }
  }
}

TEST(HostNameRules, GlobsMatchAndSortAsTheHostComparesNames) {
  testkit::ScratchDir scratch;
  const std::string root = scratch.str();
  for (const char* rel : {"b.yaml", "A.yaml", "C.YAML", "a/x.yaml", "a-b/x.yaml"}) {
    make_dirs(path_parent(path_join(root, rel)));
    write_file_atomic(path_join(root, rel), "");
  }
  auto relative = [&](const std::vector<std::string>& paths) {
    std::vector<std::string> out;
    for (const std::string& p : paths) out.push_back(path_relative_to(p, root));
    return out;
  };
  // Windows compares names in lower case (so "a" sorts before "A.yaml") and
  // matches "*.yaml" without regard to case; POSIX compares code points.
  const std::vector<std::string> deep =
      os::WINDOWS ? std::vector<std::string>{"a/x.yaml", "a-b/x.yaml", "A.yaml", "b.yaml", "C.YAML"}
                  : std::vector<std::string>{"A.yaml", "a/x.yaml", "a-b/x.yaml", "b.yaml"};
  EXPECT_EQ(relative(glob_files_recursive(root, "*.yaml")), deep);
  const std::vector<std::string> flat = os::WINDOWS ? std::vector<std::string>{"A.yaml", "b.yaml", "C.YAML"}
                                                    : std::vector<std::string>{"A.yaml", "b.yaml"};
  EXPECT_EQ(relative(glob_files(root, "*.yaml")), flat);
}

TEST(HostPaths, WindowsDrivesAndBackslashes) {
  if (!os::WINDOWS) GTEST_SKIP() << "drive letters are a Windows rule";
  struct Case {
    std::string path, normalized, parent, name;
    bool absolute;
  };
  const Case cases[] = {
      {"C:\\Users\\me\\file.txt", "C:/Users/me/file.txt", "C:/Users/me", "file.txt", true},
      {"C:/", "C:/", "C:/", "", true},
      {"dir\\sub\\", "dir/sub", "dir", "sub", false},
      {"/rooted/no/drive", "/rooted/no/drive", "/rooted/no", "drive", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(path_normalize(c.path), c.normalized) << c.path;
    EXPECT_EQ(path_parent(c.path), c.parent) << c.path;
    EXPECT_EQ(path_name(c.path), c.name) << c.path;
    EXPECT_EQ(path_is_absolute(c.path), c.absolute) << c.path;
  }
  // A rooted path keeps the drive it is joined onto.
  EXPECT_EQ(path_join("D:/work", "/tmp/x"), "D:/tmp/x");
  EXPECT_EQ(path_join("D:/work", "E:\\data"), "E:/data");
  EXPECT_EQ(path_relative_to("C:/a/b/c", "C:/a"), "b/c");
}

// Owner-only is mode 0600 on POSIX and a protected access list allowing the
// current user alone on Windows; files created wider are not owner-only.
TEST(HostFiles, OwnerOnlyCreation) {
  EXPECT_TRUE(os::creates_owner_only());  // the access list itself, even where files keep none
  testkit::ScratchDir scratch;
  const std::string dir = scratch.str();
  const struct {
    const char* name;
    unsigned mode;
    bool owner_only;
  } cases[] = {{"private", 0600, true}, {"shared", 0644, false}};
  for (const auto& c : cases) {
    int err = 0;
    os::File f = os::File::create_new(path_join(dir, c.name), c.mode, err);
    ASSERT_EQ(err, 0) << c.name;
  }
  if (!os::keeps_access_lists(dir)) GTEST_SKIP() << "this file system keeps no access lists (Wine)";
  for (const auto& c : cases) EXPECT_EQ(os::owner_only(path_join(dir, c.name)), c.owner_only) << c.name;
}

// A replaced file hands its access list on to the file put in its place
// (ReplaceFileW), so an owner-only write sets the owner-only list on the
// result, and first on the old file, whose list the replace keeps: the new
// content is never open to others. Wine keeps no lists; what it shows is
// the steps and that a forced private mode asks for them.
TEST(HostFiles, OwnerOnlyReplaceEndsWithTheOwnerOnlyList) {
  testkit::ScratchDir scratch;
  const std::vector<std::string> none;
  const struct {
    const char* name;
    const char* file;
    int mode;
    bool force;
    bool owner_only;  // looked at where the file system keeps lists
    std::vector<std::string> windows_steps;
  } writes[] = {
      {"new, shared", "env.local.yaml", 0644, false, false, {"MoveFileExW"}},
      {"over it, its list kept", "env.local.yaml", 0600, false, false, {"ReplaceFileW"}},
      {"over it, forced private",
       "env.local.yaml",
       0600,
       true,
       true,
       {"owner-only list", "ReplaceFileW", "owner-only list"}},
      {"new, forced private", "other.yaml", 0600, true, true, {"MoveFileExW", "owner-only list"}},
  };
  for (const auto& w : writes) {
    SCOPED_TRACE(w.name);
    const std::string file = path_join(scratch.str(), w.file);
    write_file_atomic(file, w.name, w.mode, w.force);
    EXPECT_EQ(os::last_replace_steps(), os::WINDOWS ? w.windows_steps : none);
    if (w.owner_only && os::keeps_access_lists(scratch.str())) {
      EXPECT_TRUE(os::owner_only(file));
    }
  }
}

// Below a device root ("\\\\?\\C:\\") or a share ("\\\\host\\C$\\"), as below a
// drive, the missing folders are made and the root itself is left alone.
TEST(HostFiles, FoldersAreMadeBelowDeviceAndShareRoots) {
  if (!os::WINDOWS) GTEST_SKIP() << "device paths and shares are Windows roots";
  testkit::ScratchDir scratch;
  const std::string dir = scratch.str();  // "C:/..."
  std::vector<std::pair<std::string, std::string>> cases = {
      {"\\\\?\\" + native_path_text(path_join(dir, "long\\sub")), path_join(dir, "long/sub")},
      {"//?/" + path_join(dir, "slashes/sub"), path_join(dir, "slashes/sub")},
  };
  // Wine serves no shares; Windows serves each drive as "\\\\localhost\\C$".
  const std::string share = "//localhost/" + dir.substr(0, 1) + "$/";
  if (dir_exists(share)) cases.push_back({share + dir.substr(3) + "/shared/sub", path_join(dir, "shared/sub")});
  for (const auto& [made, local] : cases) {
    SCOPED_TRACE(made);
    make_dirs(made);
    EXPECT_TRUE(dir_exists(local));
    write_file_atomic(path_join(made, "more/f.json"), "{}\n");  // its folder made on the way
    EXPECT_EQ(read_file_bytes(path_join(local, "more/f.json")), "{}\n");
  }
}

// A colon in a name addresses a hidden stream of another file on NTFS
// ("a:b" is stream b of a): no file or folder is made under such a name.
TEST(HostFiles, NoNameHoldsAColonOnWindows) {
  if (!os::WINDOWS) GTEST_SKIP() << "a colon is an ordinary character in POSIX names";
  testkit::ScratchDir scratch;
  // Put together by hand: joining refuses "C:out.json" before any of this.
  for (const std::string name : {"name:stream", "C:out.json"}) {
    SCOPED_TRACE(name);
    const std::string path = scratch.str() + "/" + name;
    int err = 0;
    const os::File f = os::File::create_new(path, 0644, err);
    EXPECT_EQ(err, EINVAL);
    EXPECT_EQ(os::make_dir(path), EINVAL);
  }
  EXPECT_EQ(testkit::tree_of(scratch.path()), std::vector<std::string>{});
}

TEST(HostFiles, NonAsciiPathsRoundTrip) {
  testkit::ScratchDir scratch;
  const std::string dir = path_join(scratch.str(), "данные ✓");
  const std::string file = path_join(dir, "ünïcødé.json");
  write_file_atomic(file, "{}\n");
  write_file_atomic(file, "[]\n");  // replacing an existing file
  EXPECT_EQ(read_file_bytes(file), "[]\n");
  EXPECT_EQ(glob_files(dir, "*.json"), std::vector<std::string>{file});
  EXPECT_TRUE(dir_exists(dir));
}

}  // namespace
}  // namespace velkin
