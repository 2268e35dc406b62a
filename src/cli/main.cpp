/*
 * Hands the process arguments and streams to the dispatcher, whose result becomes the exit status.
 */
#include <string>
#include <vector>

#include "cli/dispatch.hpp"

int main(int argc, char** argv) {
  const std::vector<std::string> args = velkin::cli::process_arguments(argc, argv);
  return velkin::cli::dispatch(args, velkin::cli::process_io());
}
