#pragma once
// `velkin record ...`: the proxy recorder is a separate component that this
// build does not include. The entry says so, and how a baseline can be
// recorded instead, rather than failing as an unknown command.
#include <string>
#include <vector>

#include "cli/io.hpp"

namespace velkin::record {

// Whatever the arguments (`start`, `--help`, none): one line on standard
// error, exit status 2.
int record_command(const std::vector<std::string>& args, cli::Io& io);

}  // namespace velkin::record
