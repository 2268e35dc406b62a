#include <string>
#include <vector>

#include "commands/dispatch.hpp"

int main(int argc, char** argv) {
  const std::vector<std::string> args = velkin::cli::process_arguments(argc, argv);
  return velkin::commands::dispatch(args, velkin::cli::process_io());
}
