#include "support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <set>
#include <system_error>

#include "support/error.hpp"

extern char** environ;

namespace velkin {

namespace {

using SteadyClock = std::chrono::steady_clock;

bool is_executable_file(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

struct Pipe {
  int fd[2] = {-1, -1};
  ~Pipe() { close_both(); }
  void close_end(int i) {
    if (fd[i] >= 0) ::close(fd[i]);
    fd[i] = -1;
  }
  void close_both() {
    close_end(0);
    close_end(1);
  }
};

struct FileActions {
  posix_spawn_file_actions_t fa;
  FileActions() { posix_spawn_file_actions_init(&fa); }
  ~FileActions() { posix_spawn_file_actions_destroy(&fa); }
};

struct SpawnAttr {
  posix_spawnattr_t attr;
  SpawnAttr() { posix_spawnattr_init(&attr); }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
};

std::vector<std::string> child_environment(const std::map<std::string, std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    if (extra.count(name) == 0) env.push_back(std::move(entry));
  }
  for (const auto& [k, v] : extra) env.push_back(k + "=" + v);
  return env;
}

std::vector<char*> c_strings(std::vector<std::string>& items) {
  std::vector<char*> out;
  out.reserve(items.size() + 1);
  for (std::string& s : items) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Waits for the child; with a deadline, kills it once the deadline passes.
void wait_child(pid_t pid, std::optional<SteadyClock::time_point> deadline, ProcessResult& r) {
  const bool timed = deadline.has_value();
  const SteadyClock::time_point limit = deadline.value_or(SteadyClock::time_point{});
  bool killed = false;
  int status = 0;
  for (;;) {
    const bool polling = timed && !killed;
    pid_t got = ::waitpid(pid, &status, polling ? WNOHANG : 0);
    if (got == pid) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (SteadyClock::now() >= limit) {
      ::kill(pid, SIGKILL);
      r.timed_out = true;
      killed = true;
      continue;
    }
    struct timespec pause {0, 5'000'000};
    ::nanosleep(&pause, nullptr);
  }
  if (WIFEXITED(status)) {
    r.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    r.term_signal = WTERMSIG(status);
  }
}

// Reads stdout and stderr together until both close or the deadline passes.
// Returns false when the deadline passed first.
bool drain(Pipe& out_pipe, Pipe& err_pipe, std::optional<SteadyClock::time_point> deadline, ProcessResult& r) {
  char buf[65536];
  for (;;) {
    struct pollfd fds[2];
    std::string* sinks[2];
    Pipe* pipes[2];
    nfds_t n = 0;
    for (auto [p, sink] : {std::pair{&out_pipe, &r.out}, std::pair{&err_pipe, &r.err}}) {
      if (p->fd[0] < 0) continue;
      fds[n] = {p->fd[0], POLLIN, 0};
      sinks[n] = sink;
      pipes[n] = p;
      ++n;
    }
    if (n == 0) return true;
    int wait_ms = -1;
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - SteadyClock::now()).count();
      if (left <= 0) return false;
      wait_ms = static_cast<int>(std::min<long long>(left, 1'000'000));
    }
    int ready = ::poll(fds, n, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      throw Error("cannot read the output of a child process: " + errno_text(errno));
    }
    for (nfds_t i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        sinks[i]->append(buf, static_cast<size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        pipes[i]->close_end(0);
      }
    }
  }
}

}  // namespace

std::string find_executable_in(const std::string& name, const std::string& path_value) {
  if (name.empty()) return "";
  if (name.find('/') != std::string::npos) return is_executable_file(name) ? name : "";
  std::set<std::string> seen;
  size_t start = 0;
  while (start <= path_value.size()) {
    size_t end = path_value.find(':', start);
    if (end == std::string::npos) end = path_value.size();
    std::string dir = path_value.substr(start, end - start);
    start = end + 1;
    // Empty entries and "." mean the working directory, which is never searched.
    if (dir.empty() || dir == "." || dir == "./") continue;
    if (!seen.insert(dir).second) continue;
    std::string candidate = dir.back() == '/' ? dir + name : dir + "/" + name;
    if (is_executable_file(candidate)) return candidate;
  }
  return "";
}

std::string find_executable(const std::string& name) {
  const char* path = std::getenv("PATH");
  return find_executable_in(name, path != nullptr ? path : "/bin:/usr/bin");
}

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& opt) {
  if (argv.empty() || argv[0].empty()) throw Error("cannot start a process without a program name");
  const std::string& name = argv[0];

  std::string program = name;
  if (name.find('/') == std::string::npos) {
    auto path_override = opt.extra_env.find("PATH");
    const char* path = std::getenv("PATH");
    program = find_executable_in(name, path_override != opt.extra_env.end() ? path_override->second
                                       : path != nullptr                   ? std::string(path)
                                                                           : std::string("/bin:/usr/bin"));
    if (program.empty()) throw Error("cannot start '" + name + "': " + errno_text(ENOENT));
  }

  ProcessResult r;
  FileActions actions;
  Pipe out_pipe, err_pipe;
  if (opt.stdin_null) posix_spawn_file_actions_addopen(&actions.fa, 0, "/dev/null", O_RDONLY, 0);
  if (opt.capture) {
    if (::pipe2(out_pipe.fd, O_CLOEXEC) != 0 || ::pipe2(err_pipe.fd, O_CLOEXEC) != 0) {
      throw Error("cannot start '" + name + "': " + errno_text(errno));
    }
    posix_spawn_file_actions_adddup2(&actions.fa, out_pipe.fd[1], 1);
    posix_spawn_file_actions_adddup2(&actions.fa, err_pipe.fd[1], 2);
  }
  if (!opt.cwd.empty()) {
    struct stat st;
    int err = ::stat(opt.cwd.c_str(), &st) != 0 ? errno : S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
    if (err != 0) throw Error("cannot start '" + name + "' in '" + opt.cwd + "': " + errno_text(err));
    posix_spawn_file_actions_addchdir_np(&actions.fa, opt.cwd.c_str());
  }
  // The child starts with default signal handling, whatever the parent ignores.
  SpawnAttr attr;
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&attr.attr, &all);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr.attr, &none);
  posix_spawnattr_setflags(&attr.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> args = argv;
  std::vector<std::string> env = child_environment(opt.extra_env);
  std::vector<char*> c_args = c_strings(args);
  std::vector<char*> c_env = c_strings(env);

  std::optional<SteadyClock::time_point> deadline;
  if (opt.timeout_seconds) {
    deadline = SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(
                                        std::chrono::duration<double>(std::max(0.0, *opt.timeout_seconds)));
  }

  pid_t pid = 0;
  int rc = posix_spawn(&pid, program.c_str(), &actions.fa, &attr.attr, c_args.data(), c_env.data());
  if (rc != 0) throw Error("cannot start '" + name + "': " + errno_text(rc));
  r.started = true;
  out_pipe.close_end(1);
  err_pipe.close_end(1);

  if (opt.capture && !drain(out_pipe, err_pipe, deadline, r)) {
    ::kill(pid, SIGKILL);
    r.timed_out = true;
    deadline.reset();
  }
  // Output pipes may stay open in grandchildren; after a kill they are not awaited.
  out_pipe.close_both();
  err_pipe.close_both();
  wait_child(pid, deadline, r);
  if (r.timed_out) r.exit_code = -1;
  return r;
}

}  // namespace velkin
