// POSIX side of support/os.hpp.
#ifndef _WIN32
#include "support/os.hpp"
#include "support/os_parts.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "support/error.hpp"

extern char** environ;

namespace velkin::os {

namespace {

using SteadyClock = std::chrono::steady_clock;

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

Kind kind_of(mode_t m) {
  if (S_ISREG(m)) return Kind::regular;
  if (S_ISDIR(m)) return Kind::directory;
  if (S_ISLNK(m)) return Kind::symlink;
  return Kind::other;
}

// What a stat call that succeeded (`ok`) found, or errno when it failed.
Status status_of(bool ok, const struct stat& st) {
  Status s;
  if (!ok) {
    s.err = errno;
    return s;
  }
  s.kind = kind_of(st.st_mode);
  s.perms = st.st_mode & 07777;
  s.size = static_cast<unsigned long long>(st.st_size);
  return s;
}

}  // namespace

Status status(const std::string& path, bool follow_links) {
  struct stat st;
  return status_of((follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) == 0, st);
}

std::optional<ChangeStamp> change_stamp(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  ChangeStamp c;
  c.size = static_cast<int64_t>(st.st_size);
#ifdef __APPLE__
  c.modified_sec = st.st_mtimespec.tv_sec, c.modified_nsec = st.st_mtimespec.tv_nsec;
  c.changed_sec = st.st_ctimespec.tv_sec, c.changed_nsec = st.st_ctimespec.tv_nsec;
#else
  c.modified_sec = st.st_mtim.tv_sec, c.modified_nsec = st.st_mtim.tv_nsec;
  c.changed_sec = st.st_ctim.tv_sec, c.changed_nsec = st.st_ctim.tv_nsec;
#endif
  c.file_id = static_cast<int64_t>(st.st_ino);
  c.volume = static_cast<int64_t>(st.st_dev);
  return c;
}

bool owner_only(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && (st.st_mode & 077) == 0;
}

bool creates_owner_only() { return true; }
bool keeps_access_lists(const std::string&) { return true; }
std::vector<std::string> last_replace_steps() { return {}; }

int list_dir(const std::string& dir, std::vector<DirEntry>& out) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return errno;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string full = (dir == "/" ? "" : dir) + "/" + name;
    DirEntry en{name};
    struct stat st;
    if (::lstat(full.c_str(), &st) == 0) {
      en.kind = en.target_kind = kind_of(st.st_mode);
      if (en.kind == Kind::symlink) en.target_kind = ::stat(full.c_str(), &st) == 0 ? kind_of(st.st_mode) : Kind::none;
    }
    out.push_back(std::move(en));
  }
  ::closedir(d);
  return 0;
}

int make_dir(const std::string& path) { return ::mkdir(path.c_str(), 0777) == 0 ? 0 : errno; }
int remove_file(const std::string& path) { return ::unlink(path.c_str()) == 0 ? 0 : errno; }
int replace_file(const std::string& from, const std::string& to, bool) {
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

bool exchange_files(const std::string& a, const std::string& b) {
#ifdef RENAME_EXCHANGE
  return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0;
#else
  (void)a;
  (void)b;
  return false;
#endif
}

int remove_if_unused(const std::string& path) {
  // A live writer holds a lock on its temporary file (create_temporary); one
  // that is gone holds none.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return errno;
  int err = 0;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
    err = errno == EWOULDBLOCK ? EBUSY : errno;
  else if (::unlink(path.c_str()) != 0)
    err = errno;
  ::close(fd);
  return err;
}

void remove_file_in_handler(const char* path) { ::unlink(path); }

std::optional<std::string> read_link(const std::string& path) {
  char buf[PATH_MAX];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  if (n < 0) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

std::string real_path(const std::string& path) {
  char buf[PATH_MAX];
  return ::realpath(path.c_str(), buf) != nullptr ? std::string(buf) : std::string();
}

void sync_dir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

size_t max_name_bytes(const std::string& dir) {
  const long limit = ::pathconf(dir.c_str(), _PC_NAME_MAX);
  return limit > 0 ? static_cast<size_t>(limit) : 0;
}

// ---- File ------------------------------------------------------------------------

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    close();
    h_ = o.h_;
    o.h_ = INVALID;
  }
  return *this;
}

File File::open_read(const std::string& path, int& err) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer; reads of a
  // regular file never block.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  err = fd < 0 ? errno : 0;
  return File(fd);
}

File File::create_new(const std::string& path, unsigned mode, int& err) {
  // open() applies the umask to `mode`, exactly as for any newly created file.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
  err = fd < 0 ? errno : 0;
  return File(fd);
}

File File::create_temporary(const std::string& path, unsigned mode, int& err) {
  File f = create_new(path, mode, err);
  if (err != 0) return f;
  // Between the create and the lock a cleaner may have taken the file for
  // stale and removed it: the name is then lost, and another is tried.
  // Where the file system keeps no locks, no cleaner can tell it is in use
  // either (remove_if_unused leaves it), so the file goes on unheld.
  const int locked = f.lock_exclusive();
  struct stat st;
  if ((locked != 0 && locked != ENOLCK) || ::fstat(static_cast<int>(f.h_), &st) != 0 || st.st_nlink == 0) {
    f.close();
    err = EEXIST;
  }
  return f;
}

File File::open_for_lock(const std::string& path, int& err) {
  // Read and write: on NFS a whole-file lock is a write lock, which needs both.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0644);
  err = fd < 0 ? errno : 0;
  return File(fd);
}

int File::read(char* buf, size_t size, size_t& got) {
  for (;;) {
    ssize_t n = ::read(static_cast<int>(h_), buf, size);
    if (n >= 0) {
      got = static_cast<size_t>(n);
      return 0;
    }
    if (errno != EINTR) return errno;
  }
}

int File::write_all(std::string_view bytes) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(static_cast<int>(h_), p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return 0;
}

Status File::status() const {
  struct stat st;
  return status_of(::fstat(static_cast<int>(h_), &st) == 0, st);
}

int File::sync() { return ::fsync(static_cast<int>(h_)) == 0 ? 0 : errno; }
int File::set_perms(unsigned mode) { return ::fchmod(static_cast<int>(h_), mode & 07777) == 0 ? 0 : errno; }

int File::lock_exclusive() {
  // flock, not fcntl: an fcntl lock belongs to the process and goes with the
  // first close of any handle on the file, which would free it under a caller
  // that merely read the same file.
  while (::flock(static_cast<int>(h_), LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    bool no_locks = errno == ENOLCK || errno == EOPNOTSUPP || errno == ENOSYS;
#if ENOTSUP != EOPNOTSUPP
    no_locks = no_locks || errno == ENOTSUP;
#endif
    return no_locks ? ENOLCK : errno;
  }
  return 0;
}

int File::close() {
  if (h_ == INVALID) return 0;
  int rc = ::close(static_cast<int>(h_));
  h_ = INVALID;
  return rc == 0 ? 0 : errno;
}

// ---- the process's surroundings ------------------------------------------------------

std::string current_dir(int& err) {
  std::vector<char> buf(PATH_MAX);
  for (;;) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) {
      err = 0;
      return buf.data();
    }
    if (errno != ERANGE) {
      err = errno;
      return "";
    }
    buf.resize(buf.size() * 2);
  }
}

std::tm local_time(std::time_t secs) {
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  return tm;
}

std::optional<std::string> environment_value(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v != nullptr ? std::optional<std::string>(v) : std::nullopt;
}

void set_environment_value(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

std::string home_dir() {
  if (const char* h = std::getenv("HOME")) return h;
  if (struct passwd* pw = ::getpwuid(::getuid())) return pw->pw_dir;
  return "";
}

std::string host_name() {
  char buf[256] = {0};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

std::string executable_path() {
#if defined(__APPLE__)
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::vector<char> buf(size + 1, '\0');
  if (_NSGetExecutablePath(buf.data(), &size) != 0) return "";
  return real_path(buf.data());
#else
  return read_link("/proc/self/exe").value_or("");
#endif
}

std::vector<std::string> command_line_arguments(int argc, char** argv) {
  return argc > 1 ? std::vector<std::string>(argv + 1, argv + argc) : std::vector<std::string>();
}

bool stdin_is_terminal() { return ::isatty(0) == 1; }
void configure_utf8_console() {}  // POSIX terminals take the UTF-8 bytes as they are

// ---- processes ---------------------------------------------------------------------

std::vector<std::string> executable_candidates(const std::string& name) { return {name}; }

bool is_executable_file(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

bool names_a_path(std::string_view name) { return name.find('/') != std::string_view::npos; }

namespace {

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

// Interrupts noted by InterruptGuard; run_child hands them on to a child
// that leads its own group, which the terminal's Ctrl-C no longer reaches.
volatile sig_atomic_t g_interrupted = 0;
extern "C" void note_interrupt(int sig) { g_interrupted = sig; }

// How long the output of an ended child is still read while a process it
// started keeps its pipes open; what the child wrote itself is in them already.
constexpr auto EXIT_GRACE = std::chrono::milliseconds(500);
// How soon the end of a child is noticed while something else holds its pipes.
constexpr int EXIT_CHECK_MS = 50;

// A started child; with `own_group` it leads a process group of its own that
// holds everything it starts (unless that leaves the group on purpose).
struct Child {
  pid_t pid = 0;
  bool own_group = false;
  bool ended = false;
  bool status_known = false;
  int status = 0;
  bool interrupt_passed_on = false;

  // Reaps the child if it has ended (waiting for that with `block`).
  bool check_ended(bool block) {
    while (!ended) {
      const pid_t got = ::waitpid(pid, &status, block ? 0 : WNOHANG);
      if (got == pid) {
        ended = status_known = true;
      } else if (got < 0 && errno == EINTR) {
        pass_on_interrupt();
      } else if (got < 0) {
        ended = true;  // reaped elsewhere (SIGCHLD ignored): no status
      } else {
        return false;
      }
    }
    return true;
  }
  // Ends the child and, leading a group, every process of the group. Only
  // while it is not reaped: its id cannot have been reused then.
  void kill_all() { ::kill(own_group ? -pid : pid, SIGKILL); }
  void pass_on_interrupt() {
    if (!own_group || ended || interrupt_passed_on || g_interrupted == 0) return;
    interrupt_passed_on = true;
    ::kill(-pid, g_interrupted);
  }
};

long long ms_until(SteadyClock::time_point t) {
  return std::max<long long>(0, std::chrono::ceil<std::chrono::milliseconds>(t - SteadyClock::now()).count());
}

// Reads stdout and stderr together until both close, or until a short grace
// after the child ended (a process it started may hold them for ever), or
// until the deadline passes while the child runs: then it and its group are
// killed and r.timed_out is set.
void drain(Child& child, Pipe& out_pipe, Pipe& err_pipe, std::optional<SteadyClock::time_point> deadline,
           ProcessResult& r) {
  char buf[65536];
  std::optional<SteadyClock::time_point> stop_reading;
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
    if (n == 0) return;
    if (!child.ended && deadline && SteadyClock::now() >= *deadline) {
      child.kill_all();
      r.timed_out = true;
      return;
    }
    if (stop_reading && SteadyClock::now() >= *stop_reading) return;
    long long wait_ms = stop_reading ? ms_until(*stop_reading) : EXIT_CHECK_MS;
    if (!child.ended && deadline) wait_ms = std::min(wait_ms, ms_until(*deadline));
    const int ready = ::poll(fds, n, static_cast<int>(wait_ms));
    if (ready < 0 && errno != EINTR) throw Error("cannot read the output of a child process: " + errno_text(errno));
    for (nfds_t i = 0; ready > 0 && i < n; ++i) {
      if (fds[i].revents == 0) continue;
      const ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        sinks[i]->append(buf, static_cast<size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        pipes[i]->close_end(0);
      }
    }
    child.pass_on_interrupt();
    if (!stop_reading && child.check_ended(false)) stop_reading = SteadyClock::now() + EXIT_GRACE;
  }
}

// Waits for the child; with a deadline, kills it (and its group) once the
// deadline passes.
void wait_child(Child& child, std::optional<SteadyClock::time_point> deadline, ProcessResult& r) {
  while (!child.check_ended(!deadline || r.timed_out)) {
    if (SteadyClock::now() >= *deadline) {
      child.kill_all();
      r.timed_out = true;
      continue;
    }
    struct timespec pause {
      0, 5'000'000
    };
    ::nanosleep(&pause, nullptr);
    child.pass_on_interrupt();
  }
  if (!child.status_known) return;
  if (WIFEXITED(child.status)) {
    r.exit_code = WEXITSTATUS(child.status);
  } else if (WIFSIGNALED(child.status)) {
    r.term_signal = WTERMSIG(child.status);
  }
}

}  // namespace

ProcessResult run_child(const std::string& program, const std::vector<std::string>& argv, const ProcessOptions& opt) {
  const std::string& name = argv[0];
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
  if (!opt.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions.fa, opt.cwd.c_str());
  // The child starts with default signal handling, whatever the parent ignores.
  SpawnAttr attr;
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&attr.attr, &all);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr.attr, &none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  // A child with a time limit leads its own group, so that the limit ends
  // whatever it started too; Ctrl-C, which then reaches only us, is handed on.
  Child child;
  child.own_group = opt.timeout_seconds.has_value();
  std::optional<InterruptGuard> interrupts;
  if (child.own_group) {
    posix_spawnattr_setpgroup(&attr.attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
    interrupts.emplace();
  }
  posix_spawnattr_setflags(&attr.attr, flags);

  std::vector<std::string> args = argv;
  std::vector<std::string> env = child_environment(opt.extra_env);
  std::vector<char*> c_args = c_strings(args);
  std::vector<char*> c_env = c_strings(env);

  std::optional<SteadyClock::time_point> deadline;
  if (opt.timeout_seconds) {
    deadline = SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(
                                        std::chrono::duration<double>(std::max(0.0, *opt.timeout_seconds)));
  }

  int rc = posix_spawn(&child.pid, program.c_str(), &actions.fa, &attr.attr, c_args.data(), c_env.data());
  if (rc != 0) throw Error("cannot start '" + name + "': " + errno_text(rc));
  r.started = true;
  out_pipe.close_end(1);
  err_pipe.close_end(1);

  if (opt.capture) drain(child, out_pipe, err_pipe, deadline, r);
  // Output pipes may stay open in processes the child started; they are not awaited.
  out_pipe.close_both();
  err_pipe.close_both();
  wait_child(child, deadline, r);
  if (r.timed_out) r.exit_code = -1;
  return r;
}

namespace {

// Standard streams on the null device; optionally leading a new process group.
pid_t spawn_quiet(const std::string& program, const std::vector<std::string>& argv, bool own_group) {
  FileActions actions;
  for (int fd = 0; fd < 3; ++fd)
    posix_spawn_file_actions_addopen(&actions.fa, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  SpawnAttr attr;
  if (own_group) {
    posix_spawnattr_setpgroup(&attr.attr, 0);
    posix_spawnattr_setflags(&attr.attr, POSIX_SPAWN_SETPGROUP);
  }
  std::vector<std::string> args = argv;
  std::vector<char*> c_args = c_strings(args);
  pid_t pid = 0;
  const bool has_slash = program.find('/') != std::string::npos;
  const int rc = has_slash ? posix_spawn(&pid, program.c_str(), &actions.fa, &attr.attr, c_args.data(), environ)
                           : posix_spawnp(&pid, program.c_str(), &actions.fa, &attr.attr, c_args.data(), environ);
  if (rc != 0) throw Error("cannot start '" + argv[0] + "': " + errno_text(rc));
  return pid;
}

double wall_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

void open_with_desktop(const std::string& target) {
#ifdef __APPLE__
  const std::string program = find_executable("open");
#else
  const std::string program = find_executable("xdg-open");
#endif
  if (program.empty()) return;
  try {
    spawn_quiet(program, {program, target}, false);
  } catch (const Error&) {
    // Not being able to show the file is not an error of the command.
  }
}

ChildGroup::ChildGroup(const std::vector<std::string>& argv) : leader_(spawn_quiet(argv[0], argv, true)) {}

bool ChildGroup::leader_exited() {
  int status = 0;
  const pid_t r = ::waitpid(static_cast<pid_t>(leader_), &status, WNOHANG);
  return r == leader_ || (r < 0 && errno == ECHILD);
}

void ChildGroup::stop(double grace) {
  if (stopped_) return;
  stopped_ = true;
  const pid_t pid = static_cast<pid_t>(leader_);
  // True once no process of the group is left. The leader is reaped first, as
  // a zombie still counts as a member. Its number cannot be reused while the
  // group still has members, so signalling -pid stays safe after the reap.
  auto group_gone = [&] {
    leader_exited();
    return ::kill(-pid, 0) != 0 && errno == ESRCH;
  };
  if (group_gone()) return;
  ::kill(-pid, SIGTERM);
  const double until = wall_seconds() + grace;
  while (wall_seconds() < until) {
    if (group_gone()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(-pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);  // reaps at once after SIGKILL; no zombie left
}

namespace {

constexpr size_t INTERRUPT_COUNT = 4;
constexpr int INTERRUPT_SIGNALS[INTERRUPT_COUNT] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
struct sigaction g_old_handlers[INTERRUPT_COUNT] {};
bool g_installed[INTERRUPT_COUNT] = {};
// Guards on several threads, or one inside another, share one installation:
// the first installs the handlers, the last restores them.
std::mutex g_guard_mutex;
int g_guard_count = 0;

constexpr int CLEANUP_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};
void (*volatile g_cleanup)() = nullptr;

extern "C" void cleanup_and_end(int sig) {
  const int saved = errno;
  if (g_cleanup != nullptr) g_cleanup();
  // SA_RESETHAND put the default back: raised again, the signal ends the
  // process with the status a shell expects of it.
  ::raise(sig);
  errno = saved;
}

}  // namespace

void run_on_interrupt(void (*cleanup)()) {
  g_cleanup = cleanup;
  struct sigaction sa {};
  sa.sa_handler = cleanup_and_end;
  sa.sa_flags = SA_RESETHAND;
  sigemptyset(&sa.sa_mask);
  for (int sig : CLEANUP_SIGNALS) {
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler != SIG_IGN) ::sigaction(sig, &sa, nullptr);
  }
}

// A child in its own group no longer gets the terminal's Ctrl-C, so while it
// runs these signals are caught here.
InterruptGuard::InterruptGuard() {
  const std::lock_guard<std::mutex> lock(g_guard_mutex);
  if (g_guard_count++ > 0) return;
  g_interrupted = 0;
  struct sigaction sa {};
  sa.sa_handler = note_interrupt;
  sigemptyset(&sa.sa_mask);
  for (size_t i = 0; i < INTERRUPT_COUNT; ++i) {
    g_installed[i] = ::sigaction(INTERRUPT_SIGNALS[i], nullptr, &g_old_handlers[i]) == 0 &&
                     g_old_handlers[i].sa_handler != SIG_IGN && ::sigaction(INTERRUPT_SIGNALS[i], &sa, nullptr) == 0;
  }
}

InterruptGuard::~InterruptGuard() {
  int sig = 0;
  {
    const std::lock_guard<std::mutex> lock(g_guard_mutex);
    if (--g_guard_count > 0) return;
    for (size_t i = 0; i < INTERRUPT_COUNT; ++i)
      if (g_installed[i]) ::sigaction(INTERRUPT_SIGNALS[i], &g_old_handlers[i], nullptr);
    sig = g_interrupted;
    g_interrupted = 0;
  }
  if (sig != 0) ::raise(sig);
}

bool InterruptGuard::interrupted() { return g_interrupted != 0; }

// Port 0 on the loopback address lets the system pick a free port; the socket
// is closed again before the caller's program binds it.
int free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw Error("cannot open a socket: " + errno_text(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    const int err = errno;
    ::close(fd);
    throw Error("cannot probe a free port on 127.0.0.1: " + errno_text(err));
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

std::string system_name() {
  struct utsname u;
  return ::uname(&u) == 0 ? std::string(u.sysname) : std::string();
}

void on_fork_in_child(void (*handler)()) { ::pthread_atfork(nullptr, nullptr, handler); }

}  // namespace velkin::os
#endif  // !_WIN32
