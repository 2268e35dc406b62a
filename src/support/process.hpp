#pragma once
// Child processes: argument vector, never a shell. On Windows the child and
// everything it starts run in a job that ends with the call.
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velkin {

struct ProcessOptions {
  std::string cwd;                               // "" = inherit
  std::map<std::string, std::string> extra_env;  // added to the environment (replacing same names)
  std::optional<double> timeout_seconds;         // kill it and what it started after this
  bool stdin_null = true;                        // stdin from the null device
  bool capture = true;                           // capture stdout/stderr, else inherit
};

struct ProcessResult {
  int exit_code = -1;      // -1 when killed by a signal or not started
  int term_signal = 0;     // the signal that ended the child, else 0
  bool timed_out = false;  // killed at the timeout; out/err hold what came before
  bool started = false;
  std::string out;  // raw bytes as the child wrote them
  std::string err;
};

// Runs argv[0] (looked up on PATH when it is no path of its own, the PATH of extra_env
// when it sets one); throws velkin::Error naming the program when it cannot
// be started ("cannot start 'git': No such file or directory"), also for a
// missing cwd. Both outputs are read together, so a child that fills one
// pipe never blocks; the reading ends with the child (after a short grace for
// its last output), also when a process it started keeps them open. With a
// time-out the child leads a process group of its own on POSIX, so that the
// time-out kills whatever it started too; an interrupt (Ctrl-C) that reaches
// this process meanwhile is handed on to that group.
ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& opt = {});

// The command line that hands `argv` to a Windows program unchanged: each
// argument quoted so that the C runtime's parser (CommandLineToArgvW) splits
// it back into exactly the same texts. No shell is involved.
std::string windows_command_line(const std::vector<std::string>& argv);

// shutil.which without the current directory: empty and "." entries of PATH
// are skipped. A name with "/" (or "\\" on Windows) is returned when it is an
// executable file. On Windows PATH is split at ";" and a name without one of
// PATHEXT's extensions is tried with each of them in turn. "" when not found.
std::string find_executable(const std::string& name);

}  // namespace velkin
