// Runs a velkin command line in-process through the dispatcher, as the
// binary would, and keeps what it printed.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "cli/dispatch.hpp"

namespace velkin::testkit {

struct CliResult {
  int status;
  std::string out, err;
};

inline CliResult run_cli(const std::vector<std::string>& args, const std::string& input = "") {
  std::istringstream in(input);
  std::ostringstream out, err;
  cli::Io io{in, out, err};
  const int status = cli::dispatch(args, io);
  return {status, out.str(), err.str()};
}

}  // namespace velkin::testkit
