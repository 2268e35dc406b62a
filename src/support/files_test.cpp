#include "support/files.hpp"
#include "support/files_parts.hpp"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/paths.hpp"
#include "support/process.hpp"
#include "support/text.hpp"
#include "testkit/scratch.hpp"
#include "testkit/self_child.hpp"

namespace velkin {
namespace {

// Names made from recorded data: unchanged while they fit, else cut with a
// digest of the whole name. The digest is pinned: a document keeps its name
// from one version to the next.
TEST(FileNames, LongNamesAreCutAndKeepTheirDigest) {
  std::string chinese = "run-";
  for (int i = 0; i < 90; ++i) chinese += "测";  // 274 bytes
  const std::string x250(250, 'x'), x300(300, 'x');
  const struct {
    std::string stem, suffix;
    size_t max;
    std::string expected;
  } cases[] = {
      {"run-short", ".html", 255, "run-short.html"},
      {x250, ".json", 255, x250 + ".json"},  // exactly at the limit
      {x250 + "x", ".json", 255, std::string(237, 'x') + "-b9db67b50aef.json"},
      {x300, ".json", 255, std::string(237, 'x') + "-df9f1ba85555.json"},
      {x300, ".json", 143, std::string(125, 'x') + "-df9f1ba85555.json"},
      {x300, ".enriched.json", 10, "-df9f1ba85555.enriched.json"},  // no room left for the stem
  };
  for (const auto& c : cases) EXPECT_EQ(fit_file_name(c.stem, c.suffix, c.max, c.stem), c.expected) << c.max;

  // A cut never splits a character.
  const std::string cut = fit_file_name(chinese, ".html", 255, chinese);
  EXPECT_EQ(cut.size(), 253u);
  EXPECT_TRUE(is_valid_utf8(cut));
  EXPECT_EQ(cut.substr(0, 235), chinese.substr(0, 235));

  // Names alike up to the cut stay apart.
  EXPECT_NE(fit_file_name(x300 + "a", ".json", 255, x300 + "a"), fit_file_name(x300 + "b", ".json", 255, x300 + "b"));
}

// Holders of one lock follow one another: a read-modify-write of a counter
// under it loses no increment, however the threads interleave. Only a regular
// file serves as the lock.
TEST(FileLockTest, HoldersFollowOneAnother) {
  const testkit::ScratchDir scratch("files_lock");
  const std::string lock = scratch.str() + "/.lock", counter = scratch.str() + "/n";
  write_file_atomic(counter, "0");
  constexpr int THREADS = 4, TIMES = 100;
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < TIMES; ++i) {
        const FileLock held(lock);
        const int n = std::stoi(read_file_bytes(counter));
        write_regenerable_file(counter, std::to_string(n + 1));
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(read_file_bytes(counter), std::to_string(THREADS * TIMES));
  EXPECT_TRUE(file_exists(lock));

  std::vector<std::string> refused = {scratch.str()};
#ifndef _WIN32
  const std::string fifo = scratch.str() + "/lock.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  refused.push_back(fifo);
#endif
  for (const std::string& path : refused) {
    try {
      const FileLock held(path);
      ADD_FAILURE() << "locked " << path;
    } catch (const FileError& e) {
      EXPECT_EQ(std::string(e.what()), "cannot lock '" + native_path_text(path) + "': not a regular file");
    }
  }
}

// POSIX file semantics: modes and the umask, links, pipes, permission errors.
#ifndef _WIN32
class FilesTest : public ::testing::Test {
 protected:
  // Tests lock folders: open them all again, or the tree cannot go.
  void TearDown() override {
    std::string cmd = "chmod -R u+rwx '" + root + "' && rm -rf '" + root + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  int mode_of(const std::string& p) {
    struct stat st;
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
  std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> out;
    DIR* d = ::opendir(dir.c_str());
    while (struct dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    ::closedir(d);
    std::sort(out.begin(), out.end());
    return out;
  }
  testkit::ScratchDir scratch_{"velkin-files"};
  std::string root = scratch_.str();
};

TEST_F(FilesTest, AtomicWriteCreatesParentsAndLeavesNoTemporaryFile) {
  // The unflushed writer takes the same road but for the flush.
  using Writer = void (*)(std::string_view, std::string_view, int);
  const Writer durable = [](std::string_view p, std::string_view c, int m) { write_file_atomic(p, c, m); };
  for (Writer write : {durable, &write_regenerable_file}) {
    std::string p = root + "/a/b/c.json";
    write(p, "first", 0644);
    EXPECT_EQ(read_file_bytes(p), "first");
    write(p, std::string("second\0with nul", 15), 0644);
    EXPECT_EQ(read_file_bytes(p), std::string("second\0with nul", 15));
    EXPECT_EQ(names_in(root + "/a/b"), std::vector<std::string>{"c.json"});
    EXPECT_TRUE(file_exists(p));
    EXPECT_FALSE(dir_exists(p));
    EXPECT_TRUE(dir_exists(root + "/a/b"));
    ASSERT_EQ(std::system(("rm -r '" + root + "/a'").c_str()), 0);
  }
}

// A file written in pieces appears whole at commit(); one abandoned half-way
// leaves the old file and no temporary file behind.
TEST_F(FilesTest, PiecewiseWriteAppearsOnlyWhenCommitted) {
  const std::string p = root + "/out/page.html";
  write_file_atomic(p, "old");
  {
    AtomicFileWriter out(p);
    out.write("new ");
    EXPECT_EQ(read_file_bytes(p), "old");
    out.write("page");
    out.commit();
    EXPECT_THROW(out.write("late"), FileError);
  }
  EXPECT_EQ(read_file_bytes(p), "new page");
  {
    AtomicFileWriter out(p);
    out.write("abandoned");
  }
  EXPECT_EQ(read_file_bytes(p), "new page");
  EXPECT_EQ(names_in(root + "/out"), std::vector<std::string>{"page.html"});
}

TEST_F(FilesTest, NewFileModeHonoursUmaskAndReplacedFileKeepsItsMode) {
  mode_t old = ::umask(022);
  write_file_atomic(root + "/new.sh", "x", 0777);
  write_file_atomic(root + "/secret", "x", 0600);
  ::umask(old);
  EXPECT_EQ(mode_of(root + "/new.sh"), 0755);
  EXPECT_EQ(mode_of(root + "/secret"), 0600);
  write_file_atomic(root + "/secret", "y");  // default 0644 must not widen it
  EXPECT_EQ(mode_of(root + "/secret"), 0600);
  write_file_atomic(root + "/new.sh", "x", 0600, true);  // a forced mode narrows a replaced file
  EXPECT_EQ(mode_of(root + "/new.sh"), 0600);
}

TEST_F(FilesTest, WritingThroughALinkChangesItsTarget) {
  write_file_atomic(root + "/real.yaml", "old");
  ASSERT_EQ(::symlink("real.yaml", (root + "/link.yaml").c_str()), 0);
  write_file_atomic(root + "/link.yaml", "new");
  struct stat st;
  ASSERT_EQ(::lstat((root + "/link.yaml").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(read_file_bytes(root + "/real.yaml"), "new");
}

// Opening a FIFO for writing waits for a reader, for ever if none comes, and
// renaming over a device or pipe would replace the node: only files are
// written. A reader is kept on the FIFO so that a writer that opens it
// anyway fails the test instead of hanging it.
TEST_F(FilesTest, OnlyRegularFilesAreReplaced) {
  const std::string fifo = root + "/out.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  ASSERT_EQ(::symlink("/dev/null", (root + "/null.json").c_str()), 0);
  ASSERT_EQ(::symlink("out.fifo", (root + "/fifo-link.yaml").c_str()), 0);

  const struct {
    std::string path, named;
  } refused[] = {
      {fifo, fifo},
      {root + "/fifo-link.yaml", fifo},  // a link is followed to what it names
      {root + "/null.json", "/dev/null"},
      {"/dev/null", "/dev/null"},
  };
  for (const auto& c : refused) {
    for (bool durable : {true, false}) {
      try {
        AtomicFileWriter out(c.path, 0644, false, durable);
        out.write("report body");
        out.commit();
        ADD_FAILURE() << "wrote " << c.path;
      } catch (const FileError& e) {
        EXPECT_EQ(std::string(e.what()), "cannot write '" + c.named + "': not a regular file");
      }
    }
  }
  char buf[64];
  EXPECT_LE(::read(reader, buf, sizeof buf), 0);
  ::close(reader);
  struct stat st;
  ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  ASSERT_EQ(::lstat((root + "/null.json").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(names_in(root), (std::vector<std::string>{"fifo-link.yaml", "null.json", "out.fifo"}));
}

TEST_F(FilesTest, ErrorsNameThePath) {
  const std::string missing = root + "/missing.txt";
  try {
    read_file_bytes(missing);
    FAIL() << "no error";
  } catch (const FileError& e) {
    // In the platform's own form: with backslashes on Windows.
    EXPECT_EQ(std::string(e.what()), "cannot read '" + native_path_text(missing) + "': No such file or directory");
  }
  std::ofstream(root + "/plain.txt") << "x";
  const std::string under_a_file = root + "/plain.txt/out.txt";
  try {
    write_file_atomic(under_a_file, "x");
    FAIL() << "no error";
  } catch (const FileError& e) {
    // The missing parent cannot be made: the message names it.
    const std::string parent = native_path_text(root + "/plain.txt");
    EXPECT_EQ(std::string(e.what()).rfind("cannot create directory '" + parent + "': ", 0), 0u) << e.what();
  }
  EXPECT_THROW(read_file_bytes(root), FileError);  // a directory

  std::ofstream(root + "/bad.txt") << "ok \xff\xfe";
  EXPECT_THROW(read_text_file(root + "/bad.txt"), FileError);
  std::ofstream(root + "/bom.txt") << "\xEF\xBB\xBFok";
  EXPECT_EQ(read_text_file(root + "/bom.txt"), "\xEF\xBB\xBFok");

  // A file where a directory must go.
  std::ofstream(root + "/plain") << "x";
  EXPECT_THROW(make_dirs(root + "/plain"), FileError);
  EXPECT_THROW(write_file_atomic(root + "/plain/child.txt", "x"), FileError);
  EXPECT_THROW(write_file_atomic(root, "x"), FileError);

  if (::geteuid() != 0) {
    ::mkdir((root + "/ro").c_str(), 0555);
    EXPECT_THROW(write_file_atomic(root + "/ro/f.txt", "x"), FileError);
    EXPECT_TRUE(names_in(root + "/ro").empty());
  }
}

// Inputs are regular files of bounded size: a FIFO would block the open or the
// read forever, /dev/zero would be read until memory runs out.
TEST_F(FilesTest, OnlyBoundedRegularFilesAreRead) {
  const std::string fifo = root + "/env.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(::symlink("/dev/zero", (root + "/zero.yaml").c_str()), 0);
  const std::string big = root + "/big.json";
  {
    const int fd = ::open(big.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(MAX_INPUT_FILE_BYTES + 1)), 0);  // sparse: costs nothing
    ::close(fd);
  }
  std::ofstream(root + "/real.yaml") << "a: 1\n";
  ASSERT_EQ(::symlink("real.yaml", (root + "/link.yaml").c_str()), 0);

  const struct {
    std::string path, message;
  } refused[] = {
      {fifo, "cannot read '" + fifo + "': not a regular file"},
      {root + "/zero.yaml", "cannot read '" + root + "/zero.yaml': not a regular file"},
      {"/dev/null", "cannot read '/dev/null': not a regular file"},
      {big, "cannot read '" + big + "': larger than 256 MiB, too large for an input file"},
  };
  for (const auto& c : refused) {
    try {
      read_text_file(c.path);
      ADD_FAILURE() << "read " << c.path;
    } catch (const FileError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  EXPECT_EQ(read_text_file(root + "/link.yaml"), "a: 1\n");
}

// The replacement of a private file is private while it is written: a
// process that dies before the rename leaves no wider copy of the secret.
TEST_F(FilesTest, TemporaryFileStartsWithTheFinalMode) {
  const mode_t old_umask = ::umask(022);
  const struct {
    const char* name;
    int old_mode;  // -1: a new file
    int mode;
    bool force;
    int expected;
  } cases[] = {
      {"env.yaml", 0600, 0644, false, 0600},       // a user's chmod 600 is kept from the start
      {"env.local.yaml", 0644, 0600, true, 0600},  // a forced owner-only mode narrows at once
      {"report.html", -1, 0644, false, 0644},
      {"velkin.yaml", 0640, 0644, false, 0640},
  };
  for (const auto& c : cases) {
    const std::string p = root + "/" + c.name;
    if (c.old_mode >= 0) {
      write_file_atomic(p, "old");
      ASSERT_EQ(::chmod(p.c_str(), static_cast<mode_t>(c.old_mode)), 0);
    }
    AtomicFileWriter out(p, c.mode, c.force);
    out.write("password: s3cret");
    std::string tmp;
    for (const std::string& n : names_in(root))
      if (n.rfind(std::string(".") + c.name + ".", 0) == 0) tmp = root + "/" + n;
    ASSERT_FALSE(tmp.empty()) << c.name;
    EXPECT_EQ(mode_of(tmp), c.expected) << c.name;
    out.commit();
    EXPECT_EQ(mode_of(p), c.expected) << c.name;
  }
  ::umask(old_umask);
}

// A write that fails half-way (here past the file size limit, as on a full
// disk) names the file asked for, never the temporary one, and leaves the old
// file and no temporary behind.
TEST_F(FilesTest, FailedWriteNamesTheFileAskedFor) {
  const std::string p = root + "/conftest.py";
  write_file_atomic(p, "old");
  struct rlimit old_limit;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  struct sigaction ignore {
  }, old_action;
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &old_action), 0);
  struct rlimit small = old_limit;
  small.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  std::string message;
  try {
    write_file_atomic(p, std::string(4096, 'x'));
  } catch (const FileError& e) {
    message = e.what();
  }
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::sigaction(SIGXFSZ, &old_action, nullptr);
  EXPECT_EQ(message, "cannot write '" + p + "': " + errno_text(EFBIG));
  EXPECT_EQ(read_file_bytes(p), "old");
  EXPECT_EQ(names_in(root), std::vector<std::string>{"conftest.py"});
}

// A write interrupted by a signal leaves no temporary copy of its content:
// the handler removes it, and the process still ends by that signal.
TEST_F(FilesTest, InterruptedWriteLeavesNoTemporaryFile) {
  const std::string dir = root + "/api_tests";
  const std::string target = dir + "/env.local.yaml";
  write_file_atomic(target, "token: old\n", 0600, true);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    ProcessOptions opt;
    opt.capture = true;
    opt.extra_env = {{"VELKIN_SELF_CHILD", "interrupted"},
                     {"VELKIN_SELF_CHILD_OUT", target},
                     {"VELKIN_SELF_CHILD_EXIT", std::to_string(sig)}};
    opt.timeout_seconds = 60;  // a hang only
    const ProcessResult r = run_process({testkit::self_program()}, opt);
    EXPECT_EQ(r.term_signal, sig) << r.err;
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"env.local.yaml"}) << sig;
    EXPECT_EQ(read_file_bytes(target), "token: old\n");
  }
}

// A writer killed where no handler runs (SIGKILL, a power cut) leaves its
// temporary file; the next write of the same file removes it, and only it:
// another file's, a name of another shape and a live writer's stay.
TEST_F(FilesTest, NextWriteRemovesStaleTemporaries) {
  const std::string target = root + "/env.yaml";
  const std::vector<std::string> kept = {".env.yaml.0123456789abcdeg.tmp", ".env.yaml.tmp",
                                         ".env.yml.0123456789abcdef.tmp", ".velkin.yaml.0123456789abcdef.tmp"};
  for (const std::string& n : kept) std::ofstream(root + "/" + n) << "x";
  std::ofstream(root + "/.env.yaml.0123456789abcdef.tmp") << "token: stale";
  std::ofstream(root + "/.env.yaml.fedcba9876543210.tmp") << "token: stale";
  AtomicFileWriter live(target);
  live.write("live");
  std::vector<std::string> before = names_in(root);

  write_file_atomic(target, "new");
  std::vector<std::string> expected;
  for (const std::string& n : before)
    if (n != ".env.yaml.0123456789abcdef.tmp" && n != ".env.yaml.fedcba9876543210.tmp") expected.push_back(n);
  expected.push_back("env.yaml");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names_in(root), expected);
  EXPECT_EQ(expected.size(), kept.size() + 2);  // the live writer's file is among them
  live.commit();
  EXPECT_EQ(read_file_bytes(target), "live");
}

// The file looked at and the file opened may differ: another process can put
// a pipe or a link to a device in its place in between. The opened one counts.
TEST_F(FilesTest, FileSwappedBeforeTheOpenIsJudgedAsOpened) {
  static std::string swap_in;  // moved over the input when read_file_bytes is about to open it
  const std::string input = root + "/input.yaml";
  const std::string fifo = root + "/swap.fifo", device_link = root + "/swap.link";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(::symlink("/dev/null", device_link.c_str()), 0);
  before_read_open = [](const std::string& path) { ASSERT_EQ(::rename(swap_in.c_str(), path.c_str()), 0); };
  for (const std::string& replacement : {fifo, device_link}) {
    SCOPED_TRACE(replacement);
    ::unlink(input.c_str());  // the previous round's pipe or link
    std::ofstream(input) << "a: 1\n";
    swap_in = replacement;
    try {
      const std::string got = read_file_bytes(input);
      ADD_FAILURE() << "read " << got.size() << " bytes";
    } catch (const FileError& e) {
      EXPECT_EQ(std::string(e.what()), "cannot read '" + input + "': not a regular file");
    }
  }
  before_read_open = nullptr;
}

TEST_F(FilesTest, MakeDirsAcceptsExistingAndRelativePaths) {
  make_dirs(root + "/x//y/z/");
  make_dirs(root + "/x/y/z");
  EXPECT_TRUE(dir_exists(root + "/x/y/z"));
  make_dirs("");
}

#endif  // !_WIN32

}  // namespace
}  // namespace velkin
