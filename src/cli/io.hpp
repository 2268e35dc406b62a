#pragma once
// The streams a command reads and writes. Commands never touch std::cout
// directly, so tests can run them in-process.
#include <iostream>
#include <string>
#include <vector>

namespace velkin::cli {

struct Io {
  std::istream& in;
  std::ostream& out;
  std::ostream& err;
  bool stdin_is_tty = false;
};

Io& process_io();  // std::cin / std::cout / std::cerr
// The arguments after the program name, as UTF-8 (on Windows read from the
// wide command line, since main's argv is in the ANSI code page there).
std::vector<std::string> process_arguments(int argc, char** argv);

// A command entry: arguments after the command words; returns the exit status.
using Entry = int (*)(const std::vector<std::string>& args, Io& io);

// Switches standard output and error to UTF-8. Real work on Windows only; a
// no-op elsewhere, where the bytes already are UTF-8.
void configure_utf8_stdio();

}  // namespace velkin::cli
