#include "integrations/trustseed.hpp"

#include <chrono>
#include <thread>

#include "integrations/mitmdump_locator.hpp"
#include "integrations/package_data.hpp"
#include "support/error.hpp"
#include "support/files.hpp"
#include "support/os.hpp"
#include "support/paths.hpp"
#include "support/process.hpp"

namespace velkin::trustseed {

namespace {

double wall_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

std::string interpreter_for_installer() {
  for (const char* name : {"python", "python3"}) {
    const std::string p = find_executable(name);
    if (!p.empty()) return p;
  }
  return "python";
}

}  // namespace

bool certificate_ready(const std::string& cert) {
  std::string text;
  try {
    text = read_file_bytes(cert);
  } catch (const FileError&) {
    return false;  // missing or unreadable: not ready either
  }
  const size_t begin = text.find("-----BEGIN CERTIFICATE-----");
  return begin != std::string::npos && text.find("-----END CERTIFICATE-----", begin) != std::string::npos;
}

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
                                   native_path_text(script),
                                   "-StartupTimeoutSeconds",
                                   std::to_string(opts.startup_timeout),
                                   "-PythonExe",
                                   native_path_text(python_exe)};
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

int run_windows(const CertOptions& opts, std::ostream& out, std::ostream& err, const std::optional<std::string>& script,
                const std::string& powershell) {
  if (!script) {
    err << "velkin cert install: bundled certificate installer not found; reinstall a recent velkin-cli wheel.\n";
    return 1;
  }
  ProcessOptions po;
  po.capture = false;
  po.stdin_null = false;
  out.flush();
  const ProcessResult r = run_process(powershell_argv(powershell, *script, opts, interpreter_for_installer()), po);
  return r.exit_code;
}

void generate_cert(const std::string& mitmdump, const std::string& cert, double timeout, std::ostream& out) {
  const int port = os::free_loopback_port();
  out << "正在生成 mitmproxy CA 证书…\n";
  out.flush();
  const os::InterruptGuard guard;
  // Stopped (terminate, 5 s, kill) when this scope ends, also by an error.
  os::ChildGroup child({mitmdump, "--listen-host", "127.0.0.1", "--listen-port", std::to_string(port)});
  const double deadline = wall_seconds() + timeout;
  while (wall_seconds() < deadline) {
    if (certificate_ready(cert) || child.leader_exited() || os::InterruptGuard::interrupted()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  child.stop(5.0);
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

int run_posix(const CertOptions& opts, std::ostream& out, std::ostream& err, const std::string& mitmdump,
              const std::string& cert, bool macos) {
  if (!certificate_ready(cert)) {
    if (mitmdump.empty()) {
      err << "mitmdump 未安装。先装录制依赖：\n  pip install --upgrade 'velkin-cli[record-baseline]'\n";
      return 1;
    }
    generate_cert(mitmdump, cert, static_cast<double>(opts.startup_timeout), out);
  }
  if (!certificate_ready(cert)) {
    out.flush();
    err << "未能生成 mitmproxy CA 证书：" << cert << "\n";
    return 1;
  }
  print_trust_instructions(cert, macos, out);
  return 0;
}

}  // namespace velkin::trustseed
