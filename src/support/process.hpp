#pragma once
// Child processes: argument vector, never a shell.
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velkin {

struct ProcessOptions {
  std::string cwd;                               // "" = inherit
  std::map<std::string, std::string> extra_env;  // added to the environment
  std::optional<double> timeout_seconds;         // kill after this
  bool stdin_null = true;                        // stdin from the null device
  bool capture = true;                           // capture stdout/stderr, else inherit
};

struct ProcessResult {
  int exit_code = -1;        // -1 when killed by a signal or not started
  bool timed_out = false;
  bool started = false;
  std::string out;
  std::string err;
};

// Runs argv[0] (looked up on PATH when it has no "/"); throws velkin::Error
// naming the program when it cannot be started.
ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& opt = {});

// shutil.which without the current directory: "" when not found.
std::string find_executable(const std::string& name);

}  // namespace velkin
