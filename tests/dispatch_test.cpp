// The command dispatcher, run in-process: help, unknown words, and how the
// status and message of a command reach the caller.
#include <gtest/gtest.h>

#include <algorithm>
#include <new>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "commands/dispatch.hpp"
#include "recorder/db.hpp"
#include "support/error.hpp"
#include "testkit/cli_run.hpp"
#include "testkit/scratch.hpp"

namespace velkin {
namespace {

using Args = std::vector<std::string>;
using Result = testkit::CliResult;

Result run(const Args& args) { return testkit::run_cli(args); }

std::string words_of(const commands::Command& c) {
  std::string text;
  for (const std::string& w : c.words) text += (text.empty() ? "" : " ") + w;
  return text;
}

Args with(const commands::Command& c, const Args& tail) {
  Args args = c.words;
  args.insert(args.end(), tail.begin(), tail.end());
  return args;
}

size_t count_lines_starting(const std::string& text, const std::string& prefix) {
  size_t n = 0;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) n += line.rfind(prefix, 0) == 0;
  return n;
}

TEST(Dispatch, HelpListsEveryCommandOnce) {
  ASSERT_FALSE(commands::command_table().empty());
  for (const char* flag : {"--help", "-h"}) {
    const Result r = run({flag});
    EXPECT_EQ(r.status, 0) << flag;
    EXPECT_EQ(r.err, "") << flag;
    EXPECT_EQ(r.out.rfind("usage: velkin", 0), 0u) << r.out;
    for (const commands::Command& c : commands::command_table()) {
      const std::string words = words_of(c);
      // One line per command: its words, then its summary.
      const size_t at = r.out.find("  " + words + " ");
      ASSERT_NE(at, std::string::npos) << words;
      const size_t eol = r.out.find('\n', at);
      EXPECT_NE(r.out.substr(at, eol - at).find(c.summary), std::string::npos) << words;
    }
    // Nothing else is offered as a command.
    EXPECT_EQ(count_lines_starting(r.out, "  "), commands::command_table().size()) << r.out;
  }
}

// Missing or unknown command words are argument errors: usage on standard
// error, status 2, nothing on standard output. A group word alone ("analyze")
// names no command.
TEST(Dispatch, UnknownOrMissingCommandIsAnArgumentError) {
  const std::vector<Args> cases = {
      {}, {"frobnicate"}, {"analyze"}, {"analyze", "nothing"}, {"--bogus"}, {"Analyze", "deps"}, {""},
  };
  for (const Args& args : cases) {
    const std::string shown = args.empty() ? "(none)" : args[0];
    const Result r = run(args);
    EXPECT_EQ(r.status, 2) << shown;
    EXPECT_EQ(r.out, "") << shown;
    EXPECT_NE(r.err.find("usage: velkin"), std::string::npos) << shown;
    if (!args.empty()) {
      EXPECT_NE(r.err.find("error: unknown command '" + args[0]), std::string::npos) << r.err;
    }
  }
}

// The argument parser ends a command by throwing its exit status; the
// dispatcher hands that status back unchanged: 0 after --help, 2 after an
// argument error. The longest command words win ("analyze deps", not
// "analyze").
TEST(Dispatch, ParserExitStatusPassesThrough) {
  for (const commands::Command& c : commands::command_table()) {
    const std::string words = words_of(c);
    Result r = run(with(c, {"--help"}));
    EXPECT_EQ(r.status, 0) << words;
    EXPECT_EQ(r.err, "") << words;
    EXPECT_EQ(r.out.rfind("usage: velkin " + words, 0), 0u) << r.out;

    r = run(with(c, {"--no-such-option-anywhere"}));
    EXPECT_EQ(r.status, 2) << words;
    EXPECT_EQ(r.out, "") << words;
    EXPECT_NE(r.err.find("usage: velkin " + words), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("velkin " + words + ": error: "), std::string::npos) << r.err;
  }
}

// An id or count past the largest signed 64-bit integer is an argument
// error in every command, never a number wrapped to a negative one; nothing
// is read or written.
TEST(Dispatch, IntegersPastTheSigned64BitRangeAreArgumentErrors) {
  testkit::ScratchDir scratch;
  const testkit::WorkingDirectory cwd(scratch.path());
  const std::string big = "9223372036854775808", bigger = "18446744073709551615";
  const std::vector<std::pair<Args, std::string>> cases = {
      {{"analyze", "links", "--call-id", big}, "--call-id"},
      {{"analyze", "deps", "-s", "9223372036854775809"}, "--session-id/-s"},
      {{"analyze", "convert", "-s", big, "--call-id", "1"}, "--session-id/-s"},
      {{"analyze", "convert", "-s", "1", "--call-id", bigger}, "--call-id"},
      {{"detect-login", "-s", big}, "--session-id/-s"},
      {{"analyze", "diff", "--baseline-session", big}, "--baseline-session"},
      {{"analyze", "report", "--session-id", big}, "--session-id"},
      {{"analyze", "report", "--baseline-session-id", bigger}, "--baseline-session-id"},
      {{"auth", "import", "--url", "http://h/x", "--header", "Authorization: Bearer t", "--token-ttl-seconds", big},
       "--token-ttl-seconds"},
      {{"auth", "import", "--url", "http://h/x", "--header", "Authorization: Bearer t", "--token-ttl-seconds", bigger},
       "--token-ttl-seconds"},
  };
  for (const auto& [args, option] : cases) {
    SCOPED_TRACE(args[0] + " " + args[1] + " " + option);
    const Result r = run(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("error: argument " + option + ": invalid int value: '"), std::string::npos) << r.err;
    EXPECT_EQ(testkit::tree_of(scratch.path()), std::vector<std::string>{});
  }
}

// The proxy recorder that `velkin init`'s next steps name is not part of this
// build: every form of `velkin record` says so in one line, and how to record
// a baseline instead, with the status of an argument error.
TEST(Dispatch, RecordNamesTheMissingComponent) {
  const std::vector<Args> cases = {
      {"record", "start", "--name", "baseline", "--port", "8888"},
      {"record", "--help"},
      {"record"},
      {"record", "stop"},
  };
  for (const Args& args : cases) {
    const Result r = run(args);
    EXPECT_EQ(r.status, 2) << args.size();
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_NE(r.err.find("separate component not included in this build"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("InProcessRecorder"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("unknown command"), std::string::npos) << r.err;
  }
}

TEST(Dispatch, VersionGoesToStandardOutput) {
  const Result r = run({"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, std::string("velkin ") + VELKIN_VERSION + "\n");
  EXPECT_EQ(r.err, "");
}

// A data error a command raises ends as one "Error: <message>" line on
// standard error with status 1.
class DispatchDataError : public ::testing::Test {
 protected:
  testkit::ScratchDir scratch_{"dispatch_test"};
  testkit::WorkingDirectory cwd_{scratch_.path()};
  const std::string dir_ = scratch_.str();
};

TEST_F(DispatchDataError, ErrorBecomesOneLineAndStatusOne) {
  const std::string store = dir_ + "/rec.db";
  db::init_db(store);
  const Result r = run({"detect-login", "--db", store, "--session-id", "42"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: Session #42 has no recorded API calls\n");
}

// Standard output on a full disk: every write fails.
struct FullBuf : std::streambuf {
  int overflow(int) override { return traits_type::eof(); }
  std::streamsize xsputn(const char*, std::streamsize) override { return 0; }
};

TEST_F(DispatchDataError, LostOutputIsAFailureNotSuccess) {
  const std::string store = dir_ + "/rec.db";
  db::init_db(store);
  std::istringstream in;
  FullBuf full;
  std::ostream out(&full);
  std::ostringstream err;
  cli::Io io{in, out, err};
  EXPECT_EQ(commands::dispatch({"sessions", "--db", store, "--json"}, io), 1);
  EXPECT_EQ(err.str().rfind("Error: cannot write standard output", 0), 0u) << err.str();

  // A command that already failed keeps its own status and message.
  std::ostream out2(&full);
  std::ostringstream err2;
  cli::Io io2{in, out2, err2};
  EXPECT_EQ(commands::dispatch({"detect-login", "--db", store, "--session-id", "42"}, io2), 1);
  EXPECT_EQ(err2.str(), "Error: Session #42 has no recorded API calls\n");
}

// Whatever escapes a command ends as one "Error: " line and status 1; running
// out of memory is said in words, not as the library's exception name.
TEST(Dispatch, EscapingExceptionsBecomeOneErrorLine) {
  const struct {
    cli::Entry entry;
    const char* err;
  } cases[] = {
      {[](const Args&, cli::Io&) -> int { throw std::bad_alloc(); }, "Error: out of memory\n"},
      {[](const Args&, cli::Io&) -> int { throw Error("bad row"); }, "Error: bad row\n"},
      {[](const Args&, cli::Io&) -> int { throw std::runtime_error("broken"); }, "Error: broken\n"},
      {[](const Args&, cli::Io&) -> int { throw 42; }, "Error: unexpected failure\n"},
  };
  for (const auto& c : cases) {
    std::istringstream in;
    std::ostringstream out, err;
    cli::Io io{in, out, err};
    EXPECT_EQ(commands::run_command(c.entry, {}, io), 1) << c.err;
    EXPECT_EQ(err.str(), c.err);
  }
}

}  // namespace
}  // namespace velkin
