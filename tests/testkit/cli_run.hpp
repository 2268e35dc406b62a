// Runs a velkin command line in-process through the dispatcher, as the
// binary would, or the built binary itself, and keeps what it printed.
#pragma once

#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "commands/dispatch.hpp"
#include "support/os.hpp"
#include "support/process.hpp"
#include "testkit/scratch.hpp"

namespace velkin::testkit {

struct CliResult {
  int status;
  std::string out, err;
};

// How the command sees its streams: standard input as a terminal (commands
// then do not read it), or standard error merged into standard output where
// a test checks the order of the two (err stays empty then).
struct CliStreams {
  bool stdin_is_tty = false;
  bool err_into_out = false;
};

inline CliResult run_cli(const std::vector<std::string>& args, const std::string& input = "", CliStreams streams = {}) {
  std::istringstream in(input);
  std::ostringstream out, err;
  cli::Io io{in, out, streams.err_into_out ? out : err, streams.stdin_is_tty};
  const int status = commands::dispatch(args, io);
  return {status, out.str(), err.str()};
}

// How the built binary is started: in `cwd`, with `home` as its home folder
// (never the user's own) and `env` besides, killed after `timeout_seconds`
// (only a hang).
struct BinaryRun {
  std::string cwd;
  std::string home;
  std::optional<double> timeout_seconds{};
  std::string binary = VELKIN_BINARY;
  std::map<std::string, std::string> env{};
};

// Runs the binary with `args`; its console output as text mode reads it.
inline ProcessResult run_velkin(std::vector<std::string> args, const BinaryRun& how) {
  args.insert(args.begin(), how.binary);
  ProcessOptions opt;
  opt.cwd = how.cwd;
  opt.extra_env = how.env;
  opt.extra_env[os::WINDOWS ? "USERPROFILE" : "HOME"] = how.home;
  opt.timeout_seconds = how.timeout_seconds;
  ProcessResult r = run_process(args, opt);
  r.out = from_text_mode(r.out);
  r.err = from_text_mode(r.err);
  return r;
}

}  // namespace velkin::testkit
