/*
 * Connects commands to the real process: its streams, arguments and console encoding.
 */
#include "cli/io.hpp"

#include "support/os.hpp"

namespace velkin::cli {

Io& process_io() {
  // Built once, so the terminal check runs on first use only.
  static Io io{std::cin, std::cout, std::cerr, os::stdin_is_terminal()};
  return io;
}

std::vector<std::string> process_arguments(int argc, char** argv) { return os::command_line_arguments(argc, argv); }

void configure_utf8_stdio() { os::configure_utf8_console(); }

}  // namespace velkin::cli
