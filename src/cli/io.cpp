#include "cli/io.hpp"

#include <unistd.h>

namespace velkin::cli {

Io& process_io() {
  static Io io{std::cin, std::cout, std::cerr, ::isatty(0) == 1};
  return io;
}

void configure_utf8_stdio() {
  // POSIX consoles take the UTF-8 bytes as they are.
}

}  // namespace velkin::cli
