#include "commands/trustseed.hpp"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include "commands/mitmdump_locator.hpp"
#include "commands/setup_data.hpp"
#include "support/error.hpp"
#include "support/files.hpp"
#include "support/paths.hpp"
#include "support/process.hpp"

extern char** environ;

namespace velkin::trustseed {

namespace {

// Port 0 on the loopback address lets the system pick a free port; the socket
// is closed again before mitmdump binds it.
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

// A child with all three standard streams on the null device, not waited for.
// It leads a process group of its own, so that whatever it starts (mitmdump
// is often a wrapper script) can be stopped together with it.
pid_t spawn_quiet(const std::vector<std::string>& argv) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd < 3; ++fd)
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  std::vector<char*> cargv;
  for (const std::string& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  pid_t pid = 0;
  const bool has_slash = argv[0].find('/') != std::string::npos;
  const int rc = has_slash ? posix_spawn(&pid, argv[0].c_str(), &actions, &attr, cargv.data(), environ)
                           : posix_spawnp(&pid, argv[0].c_str(), &actions, &attr, cargv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw Error("cannot start '" + argv[0] + "': " + errno_text(rc));
  return pid;
}

bool child_exited(pid_t pid) {
  int status = 0;
  const pid_t r = ::waitpid(pid, &status, WNOHANG);
  return r == pid || (r < 0 && errno == ECHILD);
}

double wall_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// True once no process of the child's group is left. The leader is reaped
// first, as a zombie still counts as a member. Its number cannot be reused
// while the group still has members, so signalling -pid stays safe after
// the reap.
bool group_gone(pid_t pid) {
  child_exited(pid);
  return ::kill(-pid, 0) != 0 && errno == ESRCH;
}

// Stops the child and everything it started: terminate the group, give it
// 5 s, then kill it. Also when the leader has already exited, since a wrapper
// may exit and leave the real program running.
void stop_child(pid_t pid) {
  if (group_gone(pid)) return;
  ::kill(-pid, SIGTERM);
  const double until = wall_seconds() + 5.0;
  while (wall_seconds() < until) {
    if (group_gone(pid)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(-pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);   // reaps at once after SIGKILL; no zombie left
}

volatile sig_atomic_t g_interrupted = 0;
extern "C" void note_interrupt(int sig) { g_interrupted = sig; }

// A child in its own group no longer gets the terminal's Ctrl-C, so while it
// runs these signals are caught here; once the child is stopped, the old
// handling is restored and the signal delivered again. Signals the process
// ignores stay ignored.
class InterruptGuard {
 public:
  InterruptGuard() {
    g_interrupted = 0;
    struct sigaction sa {};
    sa.sa_handler = note_interrupt;
    sigemptyset(&sa.sa_mask);
    for (size_t i = 0; i < kCount; ++i) {
      installed_[i] = ::sigaction(kSignals[i], nullptr, &old_[i]) == 0 && old_[i].sa_handler != SIG_IGN &&
                      ::sigaction(kSignals[i], &sa, nullptr) == 0;
    }
  }
  ~InterruptGuard() {
    for (size_t i = 0; i < kCount; ++i)
      if (installed_[i]) ::sigaction(kSignals[i], &old_[i], nullptr);
    const int sig = g_interrupted;
    g_interrupted = 0;
    if (sig != 0) ::raise(sig);
  }
  InterruptGuard(const InterruptGuard&) = delete;
  InterruptGuard& operator=(const InterruptGuard&) = delete;
  static bool interrupted() { return g_interrupted != 0; }

 private:
  static constexpr size_t kCount = 4;
  static constexpr int kSignals[kCount] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
  struct sigaction old_[kCount] {};
  bool installed_[kCount] = {};
};

bool running_on_macos() {
  struct utsname u;
  return ::uname(&u) == 0 && std::strcmp(u.sysname, "Darwin") == 0;
}

std::string interpreter_for_installer() {
  for (const char* name : {"python", "python3"}) {
    const std::string p = find_executable(name);
    if (!p.empty()) return p;
  }
  return "python";
}

}  // namespace

std::string cert_path() { return path_join(home_dir(), ".mitmproxy/mitmproxy-ca-cert.pem"); }

std::optional<std::string> bundled_ps1() {
  const std::string packaged = path_join(setup::package_entry("bundled_scripts"), PS1_NAME);
  if (file_exists(packaged)) return packaged;
  const std::string checkout = path_join(path_join(setup::checkout_root(), "scripts"), PS1_NAME);
  if (file_exists(checkout)) return checkout;
  return std::nullopt;
}

std::vector<std::string> powershell_argv(const std::string& powershell, const std::string& script,
                                         const CertOptions& opts, const std::string& python_exe) {
  std::vector<std::string> argv = {powershell,
                                   "-NoProfile",
                                   "-ExecutionPolicy",
                                   "Bypass",
                                   "-File",
                                   script,
                                   "-StartupTimeoutSeconds",
                                   std::to_string(opts.startup_timeout),
                                   "-PythonExe",
                                   python_exe};
  if (opts.proxy && !opts.proxy->empty()) {
    argv.push_back("-Proxy");
    argv.push_back(*opts.proxy);
  }
  if (opts.index_url && !opts.index_url->empty()) {
    argv.push_back("-IndexUrl");
    argv.push_back(*opts.index_url);
  }
  return argv;
}

int run_windows(const CertOptions& opts, cli::Io& io, const std::optional<std::string>& script,
                const std::string& powershell) {
  if (!script) {
    io.err << "velkin cert install: bundled certificate installer not found; reinstall a recent velkin-cli wheel.\n";
    return 1;
  }
  ProcessOptions po;
  po.capture = false;
  po.stdin_null = false;
  io.out.flush();
  const ProcessResult r = run_process(powershell_argv(powershell, *script, opts, interpreter_for_installer()), po);
  return r.exit_code;
}

void generate_cert(const std::string& mitmdump, const std::string& cert, double timeout, std::ostream& out) {
  const int port = free_loopback_port();
  out << "正在生成 mitmproxy CA 证书…\n";
  out.flush();
  const InterruptGuard guard;
  const pid_t pid =
      spawn_quiet({mitmdump, "--listen-host", "127.0.0.1", "--listen-port", std::to_string(port)});
  try {
    const double deadline = wall_seconds() + timeout;
    while (wall_seconds() < deadline) {
      if (file_exists(cert) || child_exited(pid) || InterruptGuard::interrupted()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
  } catch (...) {
    stop_child(pid);
    throw;
  }
  stop_child(pid);
}

void print_trust_instructions(const std::string& cert, bool macos, std::ostream& out) {
  out << "mitmproxy CA 证书已就绪：" << cert << "\n"
      << "\n"
      << "把它装入系统信任库后即可录制 HTTPS。\n";
  if (macos) {
    out << "macOS（需要输入密码）：\n"
        << "  sudo security add-trusted-cert -d -r trustRoot -k /Library/Keychains/System.keychain \"" << cert
        << "\"\n";
  } else {
    out << "Linux（Debian/Ubuntu 示例，需 root）：\n"
        << "  sudo cp \"" << cert << "\" /usr/local/share/ca-certificates/mitmproxy-ca.crt\n"
        << "  sudo update-ca-certificates\n";
  }
  out << "\n"
      << "或者录制时让浏览器访问 " << CERT_PAGE_URL << "，按页面指引安装。\n";
}

int run_posix(const CertOptions& opts, cli::Io& io, const std::string& mitmdump, const std::string& cert,
              bool macos) {
  if (!file_exists(cert)) {
    if (mitmdump.empty()) {
      io.err << "mitmdump 未安装。先装录制依赖：\n  pip install --upgrade 'velkin-cli[record-baseline]'\n";
      return 1;
    }
    generate_cert(mitmdump, cert, static_cast<double>(opts.startup_timeout), io.out);
  }
  if (!file_exists(cert)) {
    io.out.flush();
    io.err << "未能生成 mitmproxy CA 证书：" << cert << "\n";
    return 1;
  }
  print_trust_instructions(cert, macos, io.out);
  return 0;
}

void add_args(cli::ArgumentParser& parser) {
  parser.add({.flags = {"--proxy"}, .help = "HTTP 代理（仅 Windows，缺录制依赖时 pip 安装 mitmproxy 用）"});
  parser.add({.flags = {"--index-url"}, .help = "自定义 PyPI 索引（仅 Windows，同上）"});
  parser.add({.flags = {"--startup-timeout"}, .type = cli::ArgType::Int, .default_value = 15, .help = "等待 mitmproxy 生成证书的秒数（默认 15）"});
}

CertOptions parse_options(const std::vector<std::string>& args, cli::Io& io) {
  cli::ArgumentParser parser("velkin cert install");
  add_args(parser);
  const cli::Namespace ns = parser.parse(args, io);
  CertOptions opts;
  if (!ns.get("proxy").is_null()) opts.proxy = ns.str("proxy");
  if (!ns.get("index_url").is_null()) opts.index_url = ns.str("index_url");
  opts.startup_timeout = ns.integer("startup_timeout");
  return opts;
}

int cert_install_command(const std::vector<std::string>& args, cli::Io& io) {
  const CertOptions opts = parse_options(args, io);
#ifdef _WIN32
  return run_windows(opts, io, bundled_ps1());
#else
  // The locator is asked first, whatever the certificate's state.
  const std::string mitmdump = mitmdump_locator::find_mitmdump();
  return run_posix(opts, io, mitmdump, cert_path(), running_on_macos());
#endif
}

}  // namespace velkin::trustseed
