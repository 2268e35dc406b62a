// Runs a velkin command line in-process through the dispatcher, as the
// binary would, and keeps what it printed.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "commands/dispatch.hpp"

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

}  // namespace velkin::testkit
