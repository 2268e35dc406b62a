#pragma once
// `velkin cert install`: makes the recording proxy's CA certificate exist and
// tells how to trust it. On Windows the bundled PowerShell installer does the
// work; elsewhere mitmdump runs briefly on a free loopback port until it has
// written ~/.mitmproxy/mitmproxy-ca-cert.pem, and the trust commands are
// printed (never run).
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace velkin::trustseed {

inline constexpr const char* PS1_NAME = "install_mitmproxy_cert_windows.ps1";
// The page the proxy serves to browsers that use it, with the certificate.
inline constexpr const char* CERT_PAGE_URL = "http://mitm.it";

struct CertOptions {
  std::optional<std::string> proxy;
  std::optional<std::string> index_url;
  long long startup_timeout = 15;
};

// ~/.mitmproxy/mitmproxy-ca-cert.pem
std::string cert_path();
// The installer script from the package data, else from the checkout's
// "scripts"; nullopt when neither is a file. Both are plain files on disk, so
// the script runs from where it lies.
std::optional<std::string> bundled_ps1();

// The PowerShell command line that runs the installer script; the script and
// interpreter paths in the platform's own form.
std::vector<std::string> powershell_argv(const std::string& powershell, const std::string& script,
                                         const CertOptions& opts, const std::string& python_exe);
// Runs the installer and returns its exit status; status 1 with a message when
// there is no script. `powershell` is the program to start.
int run_windows(const CertOptions& opts, std::ostream& out, std::ostream& err, const std::optional<std::string>& script,
                const std::string& powershell = "powershell");

// Whether `cert` holds a whole PEM certificate: its begin line and, after it,
// its end line. A missing, empty or cut file (one still being written) does
// not.
bool certificate_ready(const std::string& cert);

// Starts mitmdump on a free loopback port and polls every 0.25 s until the
// certificate is ready, the child exits or `timeout` seconds pass; the child's
// process group (it and whatever it started) is then terminated, killed after
// 5 s. Ctrl-C and the like stop the group too before they take effect.
// Creates nothing itself.
void generate_cert(const std::string& mitmdump, const std::string& cert, double timeout, std::ostream& out);

void print_trust_instructions(const std::string& cert, bool macos, std::ostream& out);
// The POSIX branch with its collaborators given: the locator's result and
// the certificate path.
int run_posix(const CertOptions& opts, std::ostream& out, std::ostream& err, const std::string& mitmdump,
              const std::string& cert, bool macos);

}  // namespace velkin::trustseed
