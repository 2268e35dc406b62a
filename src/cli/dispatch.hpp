#pragma once
// The command dispatcher: maps command words to command entries.
#include <string>
#include <vector>

#include "cli/io.hpp"

namespace velkin::cli {

struct Command {
  std::vector<std::string> words;  // {"analyze", "deps"}
  const char* summary;
  Entry entry;
};

const std::vector<Command>& commands();

// argv without the program name. Unknown words print usage, exit 2. A
// velkin::Error escaping a command prints "Error: <message>", exit 1; any
// other exception still ends with a clear message and status 1.
int dispatch(const std::vector<std::string>& argv, Io& io);

}  // namespace velkin::cli
