#pragma once
// A test program that stands in for the children it starts: started again with
// VELKIN_SELF_CHILD in its environment, it does what that names and exits
// before any test runs. So process tests need no shell or other program, and
// the same tests run on Windows and POSIX.
//
//   args    prints its arguments as a JSON array on stdout and "err" on stderr
//   record  writes {"args": [...], "script": <the file after -File>} as JSON to
//           VELKIN_SELF_CHILD_OUT (a stand-in installer host)
//   flood   writes 3,000,000 bytes to stderr, then as many to stdout
//   probe   prints VELKIN_PROBE, the working directory and standard input,
//           separated by "|"
//   linger  starts itself as "late", prints "early" and sleeps 30 s
//   late    sleeps 2 s, creates the file VELKIN_SELF_CHILD_OUT (never its
//           folder), then sleeps 28 s
//   hold    starts itself as "holder", prints "early" and ends
//   holder  ends once nothing reads its standard output, at the latest
//           after 30 s
//   interrupted  sets up velkin's clean-up on interrupts as its main does,
//           begins an atomic write of VELKIN_SELF_CHILD_OUT and, half-way,
//           raises the signal numbered VELKIN_SELF_CHILD_EXIT
// linger and hold start their child as Python's subprocess would: on POSIX
// in their own process group, holding their standard streams, its process
// id written to VELKIN_SELF_CHILD_OUT + ".pid"; on Windows in a job of its
// own (os::ChildGroup), with its streams on the null device.
// VELKIN_SELF_CHILD_EXIT gives the exit status (default 0).
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/error.hpp"
#include "support/files.hpp"
#include "support/os.hpp"
#include "support/paths.hpp"
#include "support/process.hpp"

#ifndef _WIN32
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>
#endif

namespace velkin::testkit {

// This program's own file, to be started as a child.
inline std::string self_program() { return executable_path(); }

inline std::vector<std::string> own_arguments() {
  if (os::WINDOWS) return os::command_line_arguments(0, nullptr);
  // Before main there is no argv; the kernel keeps a copy.
  std::string raw = read_file_bytes("/proc/self/cmdline");
  std::vector<std::string> out;
  size_t start = 0;
  while (start < raw.size()) {
    size_t end = raw.find('\0', start);
    out.push_back(raw.substr(start, end - start));
    start = end + 1;
  }
  if (!out.empty()) out.erase(out.begin());
  return out;
}

#ifndef _WIN32
// Whether the process whose id the file holds ends (or is left unreaped,
// which is ended too) within a limit that only catches one left running.
inline bool process_ends(const std::string& pid_file) {
  const pid_t pid = static_cast<pid_t>(std::atoll(read_file_bytes(pid_file).c_str()));
  if (pid <= 0) return false;
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < limit) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::string stat;
    try {
      stat = read_file_bytes("/proc/" + std::to_string(pid) + "/stat");
    } catch (const Error&) {
      return true;  // gone between the two looks
    }
    const size_t state = stat.rfind(") ");
    if (state != std::string::npos && stat.compare(state + 2, 1, "Z") == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}
#endif

inline constexpr std::string_view LATE_ARGUMENT = "--velkin-self-child=late";
inline constexpr std::string_view HOLDER_ARGUMENT = "--velkin-self-child=holder";

// Starts this program with `argument` and never waits for it (see above).
inline void start_grandchild(std::string_view argument, const std::string& out_file) {
#ifdef _WIN32
  (void)out_file;
  new os::ChildGroup({self_program(), std::string(argument)});  // ended only with this process
#else
  std::string program = self_program(), arg(argument);
  char* argv[] = {program.data(), arg.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) std::exit(90);
  std::ofstream(out_file + ".pid") << pid;
#endif
}

// Whether something still reads this process's standard output.
inline bool output_is_read() {
#ifdef _WIN32
  return true;
#else
  struct pollfd out = {1, 0, 0};
  return ::poll(&out, 1, 0) == 0 || (out.revents & POLLERR) == 0;
#endif
}

[[noreturn]] inline void run_self_child(const std::string& mode) {
  const int status = std::atoi(os::environment_value("VELKIN_SELF_CHILD_EXIT").value_or("0").c_str());
  const std::string out_file = os::environment_value("VELKIN_SELF_CHILD_OUT").value_or("");
  const std::vector<std::string> args = own_arguments();
  if (mode == "args") {
    std::cout << nlohmann::json(args).dump() << std::flush;
    std::cerr << "err" << std::flush;
  } else if (mode == "record") {
    nlohmann::json record{{"args", args}, {"script", nullptr}};
    for (size_t i = 0; i + 1 < args.size(); ++i)
      if (args[i] == "-File") record["script"] = read_file_bytes(args[i + 1]);
    write_file_atomic(out_file, record.dump());
  } else if (mode == "flood") {
    const std::string block(3'000'000, 'x');
    std::cerr << block << std::flush;
    std::cout << block << std::flush;
  } else if (mode == "probe") {
    std::string in(std::istreambuf_iterator<char>(std::cin), {});
    std::cout << os::environment_value("VELKIN_PROBE").value_or("") << "|" << current_dir() << "|" << in << std::flush;
  } else if (mode == "linger") {
    // Never stopped or waited for here: only whoever started us can end it.
    start_grandchild(LATE_ARGUMENT, out_file);
    std::cout << "early" << std::flush;
    std::this_thread::sleep_for(std::chrono::seconds(30));
  } else if (mode == "interrupted") {
    remove_temporaries_on_interrupt();
    AtomicFileWriter out(out_file, 0600, true);
    out.write("token: secret\n");
    std::raise(status);
  } else if (mode == "late") {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    std::ofstream(out_file) << "still running";
    std::this_thread::sleep_for(std::chrono::seconds(28));
  } else if (mode == "hold") {
    start_grandchild(HOLDER_ARGUMENT, out_file);
    std::cout << "early" << std::flush;
  } else if (mode == "holder") {
    for (int i = 0; i < 300 && output_is_read(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::exit(status);
}

inline bool run_as_child_if_asked() {
  auto mode = os::environment_value("VELKIN_SELF_CHILD");
  if (!mode) return false;
  const std::vector<std::string> args = own_arguments();
  // A grandchild inherits the environment; its own mode comes as its argument.
  if (!args.empty() && args[0] == LATE_ARGUMENT) run_self_child("late");
  if (!args.empty() && args[0] == HOLDER_ARGUMENT) run_self_child("holder");
  run_self_child(*mode);
}

inline const bool SELF_CHILD_HOOK = run_as_child_if_asked();

}  // namespace velkin::testkit
