#pragma once
// The command dispatcher: maps command words to command entries.
#include <string>
#include <vector>

#include "cli/io.hpp"

namespace velkin::commands {

struct Command {
  std::vector<std::string> words;  // {"analyze", "deps"}
  const char* summary;
  cli::Entry entry;
};

const std::vector<Command>& command_table();

// argv without the program name. Unknown words print usage, exit 2. A
// velkin::Error escaping a command prints "Error: <message>", exit 1; any
// other exception still ends with a clear message and status 1.
int dispatch(const std::vector<std::string>& argv, cli::Io& io);

// Runs one command entry as dispatch does: its status, or for an exception
// that escapes it "Error: <message>" on io.err and 1 ("Error: out of memory"
// when memory ran out); a lost standard output turns success into 1.
int run_command(cli::Entry entry, const std::vector<std::string>& args, cli::Io& io);

}  // namespace velkin::commands
