#pragma once
// Options that several commands declare alike.
#include <string>

#include "cli/argparse.hpp"

namespace velkin::commands {

// `--db`, the recording store, bound to `*path`, which it first sets to the
// project's store (the default). `help` is the command's own text.
cli::Option store_option(std::string* path, std::string help = "");

}  // namespace velkin::commands
