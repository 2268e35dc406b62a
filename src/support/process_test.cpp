#include "support/process.hpp"
#include "support/process_parts.hpp"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <chrono>
#include <fstream>

#include "support/error.hpp"
#include "testkit/scratch.hpp"

namespace velkin {
namespace {

using std::chrono::steady_clock;

// The POSIX side, through sh, signals and permission bits. os_test.cpp runs
// the same behaviours on every system with the test program as the child.
#ifndef _WIN32

TEST(RunProcess, CapturesBothStreamsAndExitCode) {
  ProcessResult r = run_process({"sh", "-c", "echo out; echo err >&2; exit 3"});
  EXPECT_TRUE(r.started);
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.out, "out\n");
  EXPECT_EQ(r.err, "err\n");
  EXPECT_FALSE(r.timed_out);
}

TEST(RunProcess, ArgumentsReachTheChildVerbatim) {
  ProcessResult r = run_process({"printf", "%s|", "a b", "$HOME", "\"q\"", "*", "; rm -rf x", ""});
  EXPECT_EQ(r.out, "a b|$HOME|\"q\"|*|; rm -rf x||");
}

TEST(RunProcess, LargeOutputOnBothPipesDoesNotDeadlock) {
  // Each stream far beyond a pipe buffer, stderr written first.
  ProcessResult r = run_process({"sh", "-c", "head -c 3000000 /dev/zero >&2; head -c 3000000 /dev/zero"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out.size(), 3000000u);
  EXPECT_EQ(r.err.size(), 3000000u);
}

TEST(RunProcess, TimeoutKillsEvenWhenAGrandchildHoldsThePipes) {
  ProcessOptions opt;
  opt.timeout_seconds = 0.3;
  // The limits catch a call that waited for the 30 s sleep; a busy machine
  // may take seconds to start and stop the shell.
  auto start = steady_clock::now();
  ProcessResult r = run_process({"sh", "-c", "echo early; sleep 3 & sleep 30"}, opt);
  EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.exit_code, -1);
  EXPECT_EQ(r.out, "early\n");

  opt.capture = false;
  start = steady_clock::now();
  r = run_process({"sleep", "30"}, opt);
  EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_TRUE(r.timed_out);
}

TEST(RunProcess, EnvironmentCwdAndStdin) {
  ProcessOptions opt;
  opt.extra_env = {{"VELKIN_PROBE", "value with spaces"}, {"HOME", "/nowhere"}};
  opt.cwd = "/";
  ProcessResult r = run_process({"sh", "-c", "echo \"$VELKIN_PROBE|$HOME|$(pwd)\"; cat"}, opt);
  EXPECT_EQ(r.out, "value with spaces|/nowhere|/\n");  // cat sees the null device and ends
  EXPECT_EQ(r.exit_code, 0);
}

TEST(RunProcess, SignalDeathIsNotAnExitCode) {
  ProcessResult r = run_process({"sh", "-c", "kill -TERM $$"});
  EXPECT_EQ(r.exit_code, -1);
  EXPECT_EQ(r.term_signal, 15);
}

TEST(RunProcess, FailuresToStartNameTheProgram) {
  try {
    run_process({"velkin-no-such-program"});
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "cannot start 'velkin-no-such-program': No such file or directory");
  }
  ProcessOptions opt;
  opt.cwd = "/velkin/missing/dir";
  EXPECT_THROW(run_process({"true"}, opt), Error);
  EXPECT_THROW(run_process({}), Error);
  EXPECT_THROW(run_process({"/etc/passwd"}), Error);  // not executable
}

class ExecutableSearch : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* d : {"/bin1", "/bin2", "/bin2/dir", "/cwd"}) ::mkdir((root + d).c_str(), 0755);
    make_file("/bin1/plain", 0644);
    make_file("/bin2/plain", 0755);
    make_file("/bin2/tool", 0755);
    make_file("/cwd/here", 0755);
  }
  void make_file(const std::string& rel, int mode) {
    std::ofstream(root + rel) << "#!/bin/sh\necho hi\n";
    ::chmod((root + rel).c_str(), mode);
  }
  testkit::ScratchDir scratch_{"velkin-proc"};
  std::string root = scratch_.str();
  // Tests move the working directory; it goes back afterwards.
  const testkit::WorkingDirectory cwd_{std::filesystem::current_path()};
};

TEST_F(ExecutableSearch, SkipsTheWorkingDirectoryAndNonExecutables) {
  ASSERT_EQ(::chdir((root + "/cwd").c_str()), 0);
  const std::string path = ":.:" + root + "/bin1:" + root + "/bin2";
  const std::pair<const char*, std::string> cases[] = {
      {"plain", root + "/bin2/plain"},  // the first one is not executable
      {"tool", root + "/bin2/tool"},
      {"here", ""},  // only in the working directory
      {"dir", ""},   // a directory
      {"missing", ""},
      {"./here", "./here"},  // an explicit path is taken as given
      {"", ""},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(find_executable_in(name, path), want) << name;
  EXPECT_EQ(find_executable_in("tool", ""), "");
  EXPECT_EQ(find_executable_in("tool", root + "/bin2/"), root + "/bin2/tool");

  ProcessOptions opt;
  opt.extra_env = {{"PATH", path}};
  EXPECT_THROW(run_process({"here"}, opt), Error);
  EXPECT_EQ(run_process({"tool"}, opt).out, "hi\n");
}

#endif  // !_WIN32

}  // namespace
}  // namespace velkin
