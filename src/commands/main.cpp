#include <string>
#include <vector>

#include "commands/dispatch.hpp"
#include "support/files.hpp"

int main(int argc, char** argv) {
  // Here and not in the library: the Python extension shares the writer, and
  // there the interpreter owns SIGINT.
  velkin::remove_temporaries_on_interrupt();
  const std::vector<std::string> args = velkin::cli::process_arguments(argc, argv);
  return velkin::commands::dispatch(args, velkin::cli::process_io());
}
