#include "integrations/trustseed.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#ifndef _WIN32
#include <signal.h>
#endif

#include <chrono>
#include <fstream>
#include <thread>

#include "commands/commands.hpp"
#include "integrations/package_data.hpp"
#include "support/files.hpp"
#include "support/os.hpp"
#include "support/os_parts.hpp"
#include "support/paths.hpp"
#include "testkit/self_child.hpp"
#include "testkit/setup_home.hpp"

namespace velkin::trustseed {
namespace {

using testkit::join_lines;

// A certificate as the proxy writes it, whole.
const std::string WHOLE_PEM = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";

#ifndef _WIN32
// Shell lines that write it to the proxy's place under $HOME.
const std::string WRITE_WHOLE_PEM =
    "mkdir -p \"$HOME/.mitmproxy\"\nprintf '%s\\n' '-----BEGIN CERTIFICATE-----' MIIB "
    "'-----END CERTIFICATE-----' > \"$HOME/.mitmproxy/mitmproxy-ca-cert.pem\"\n";

// Running, not merely a zombie waiting for its new parent to reap it.
bool process_alive(const std::string& pid_text) {
  const int pid = std::stoi(pid_text);
  if (::kill(pid, 0) != 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const size_t close = line.rfind(')');
  return close == std::string::npos || line.size() < close + 3 || line[close + 2] != 'Z';
}

#endif

class CertTest : public testkit::HomeScratchTest {
 protected:
  // An executable shell script standing in for mitmdump or PowerShell.
  std::string fake_program(const std::string& name, const std::string& body) {
    const std::string p = path_join(root_, name);
    setup::write_bytes(p, "#!/bin/sh\n" + body);
    fs::permissions(to_fs_path(p), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                       fs::perms::others_read | fs::perms::others_exec);
    return p;
  }
  Run posix(CertOptions opts, const std::string& mitmdump, bool macos = false) {
    return run([&](cli::Io& io) { return run_posix(opts, io.out, io.err, mitmdump, cert_path(), macos); });
  }
  std::string linux_instructions() {
    const std::string cert = cert_path();
    return join_lines({"mitmproxy CA 证书已就绪：" + cert, "", "把它装入系统信任库后即可录制 HTTPS。",
                       "Linux（Debian/Ubuntu 示例，需 root）：",
                       "  sudo cp \"" + cert + "\" /usr/local/share/ca-certificates/mitmproxy-ca.crt",
                       "  sudo update-ca-certificates", "", "或者录制时让浏览器访问 http://mitm.it，按页面指引安装。"});
  }
  void place_cert(const std::string& text = WHOLE_PEM) {
    make_dirs(path_join(home_, ".mitmproxy"));
    setup::write_bytes(cert_path(), text);
  }
};

// The POSIX branch and its mitmdump child, played by shell scripts.
#ifndef _WIN32
TEST_F(CertTest, CertificateUnderHomeDirectory) {
  EXPECT_EQ(cert_path(), path_join(home_, ".mitmproxy/mitmproxy-ca-cert.pem"));
}

TEST_F(CertTest, PresentCertificatePrintsInstructionsWithoutMitmdump) {
  place_cert();
  const Run r = posix({}, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, linux_instructions());
  EXPECT_EQ(r.err, "");
}

TEST_F(CertTest, MacosInstructions) {
  place_cert();
  const Run r = posix({}, "", true);
  EXPECT_NE(r.out.find("macOS（需要输入密码）：\n  sudo security add-trusted-cert -d -r trustRoot -k "
                       "/Library/Keychains/System.keychain \"" +
                       cert_path() + "\"\n\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("Linux"), std::string::npos);
}

// An empty or cut certificate (a proxy stopped while writing it) is no
// certificate: it is made again, or the command says it has none.
TEST_F(CertTest, EmptyOrCutCertificateCountsAsMissing) {
  for (const std::string& text : {std::string(), std::string("-----BEGIN CERTIFICATE-----\nMIIB\n"),
                                  std::string("-----END CERTIFICATE-----\n-----BEGIN CERTIFICATE-----\n")}) {
    SCOPED_TRACE(text);
    place_cert(text);
    EXPECT_FALSE(certificate_ready(cert_path()));
    const Run r = posix({}, "");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("mitmdump 未安装", 0), 0u) << r.err;
  }
  place_cert(WHOLE_PEM);
  EXPECT_TRUE(certificate_ready(cert_path()));
}

// The proxy writes the file before its content: the wait goes on until the
// certificate is whole, here until the time-out, since it never becomes so.
TEST_F(CertTest, WaitLastsUntilTheCertificateIsWhole) {
  const std::string pid_file = path_join(root_, "pid");
  const std::string half =
      fake_program("half", "echo $$ > '" + pid_file +
                               "'\nmkdir -p \"$HOME/.mitmproxy\"\necho '-----BEGIN CERTIFICATE-----' > "
                               "\"$HOME/.mitmproxy/mitmproxy-ca-cert.pem\"\nexec sleep 30\n");
  const auto started = std::chrono::steady_clock::now();
  const Run r = posix(CertOptions{std::nullopt, std::nullopt, 1}, half);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "正在生成 mitmproxy CA 证书…\n");
  EXPECT_EQ(r.err, "未能生成 mitmproxy CA 证书：" + cert_path() + "\n");
  EXPECT_NE(::kill(std::stoi(read_file_bytes(pid_file)), 0), 0);
}

TEST_F(CertTest, NoCertificateAndNoMitmdump) {
  const Run r = posix({}, "");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "mitmdump 未安装。先装录制依赖：\n  pip install --upgrade 'velkin-cli[record-baseline]'\n");
  EXPECT_EQ(r.out, "");
}

TEST_F(CertTest, MitmdumpWritesCertificateOnLoopbackPortAndIsStopped) {
  const std::string args_file = path_join(root_, "args");
  const std::string pid_file = path_join(root_, "pid");
  const std::string mitmdump = fake_program("mitmdump", "echo $$ > '" + pid_file + "'\nprintf '%s\\n' \"$@\" > '" +
                                                            args_file + "'\n" + WRITE_WHOLE_PEM + "exec sleep 30\n");
  CertOptions opts;
  opts.proxy = "http://proxy:3128";  // no effect off Windows
  // The time limits below only catch a command that waited for its child's
  // sleep (30 or 60 s); a busy machine may take seconds where an idle one
  // takes a fraction.
  const auto started = std::chrono::steady_clock::now();
  const Run r = posix(opts, mitmdump);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "正在生成 mitmproxy CA 证书…\n" + linux_instructions());

  const std::string args = read_file_bytes(args_file);
  EXPECT_EQ(args.substr(0, args.rfind("--listen-port")), "--listen-host\n127.0.0.1\n");
  const int port = std::stoi(args.substr(args.rfind("--listen-port\n") + 14));
  EXPECT_GT(port, 0);
  EXPECT_LT(port, 65536);
  // The child was stopped before the command returned.
  const std::string pid = read_file_bytes(pid_file);
  EXPECT_NE(::kill(std::stoi(pid), 0), 0);
}

TEST_F(CertTest, MitmdumpThatExitsEarlyOrTimesOutFails) {
  struct Case {
    const char* name;
    std::string body;
    long long timeout;
  } cases[] = {
      {"quits", "exit 1\n", 15},
      {"zero-timeout", "exec sleep 30\n", 0},
  };
  for (const Case& c : cases) {
    const auto started = std::chrono::steady_clock::now();
    const Run r = posix(CertOptions{std::nullopt, std::nullopt, c.timeout}, fake_program(c.name, c.body));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20)) << c.name;
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.out, "正在生成 mitmproxy CA 证书…\n") << c.name;
    EXPECT_EQ(r.err, "未能生成 mitmproxy CA 证书：" + cert_path() + "\n") << c.name;
  }
}

TEST_F(CertTest, ChildIgnoringTerminateIsKilledAfterGrace) {
  const std::string pid_file = path_join(root_, "pid");
  const std::string stubborn =
      fake_program("stubborn", "echo $$ > '" + pid_file + "'\ntrap '' TERM\nwhile :; do sleep 0.1; done\n");
  const auto started = std::chrono::steady_clock::now();
  const Run r = posix(CertOptions{std::nullopt, std::nullopt, 1}, stubborn);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(r.status, 1);
  // Stopped after the 5 s grace: a child never killed would keep the
  // command waiting until the hang catcher.
  EXPECT_GE(took, std::chrono::seconds(5));
  EXPECT_LT(took, std::chrono::seconds(60));
  EXPECT_NE(::kill(std::stoi(read_file_bytes(pid_file)), 0), 0);
}

// mitmdump as a wrapper script: what it started goes down with it, whether
// the wrapper is still running when stopped or has already left.
TEST_F(CertTest, WrapperChildrenDoNotOutliveTheCommand) {
  const std::string wrapper_pid = path_join(root_, "wrapper-pid");
  const std::string child_pid = path_join(root_, "child-pid");
  const std::string start = "echo $$ > '" + wrapper_pid + "'\nsleep 60 &\necho $! > '" + child_pid + "'\n";
  const std::string write_cert = WRITE_WHOLE_PEM;
  struct Case {
    const char* name;
    std::string body;
    int status;
  } cases[] = {
      {"waits", start + write_cert + "wait\n", 0},
      {"leaves", start + "exit 0\n", 1},
      {"deadline", start + "wait\n", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(cert_path().c_str());
    const auto started = std::chrono::steady_clock::now();
    const Run r = posix(CertOptions{std::nullopt, std::nullopt, 1}, fake_program(c.name, c.body));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(40));
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_FALSE(process_alive(read_file_bytes(wrapper_pid)));
    EXPECT_FALSE(process_alive(read_file_bytes(child_pid)));
  }
}

// Ctrl-C no longer reaches the child's own group from the terminal: the
// command stops the group itself, then lets the signal take its course.
TEST_F(CertTest, InterruptStopsTheChildGroupThenArrives) {
  static volatile sig_atomic_t seen = 0;
  struct sigaction sa {
  }, old{};
  sa.sa_handler = [](int sig) { seen = sig; };
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(::sigaction(SIGINT, &sa, &old), 0);
  seen = 0;

  const std::string child_pid = path_join(root_, "child-pid");
  const std::string wrapper = fake_program("wrapper", "sleep 60 &\necho $! > '" + child_pid + "'\nwait\n");
  std::thread interrupter([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ::kill(::getpid(), SIGINT);
  });
  const auto started = std::chrono::steady_clock::now();
  std::ostringstream out;
  generate_cert(wrapper, cert_path(), 15, out);
  const auto took = std::chrono::steady_clock::now() - started;
  interrupter.join();
  ::sigaction(SIGINT, &old, nullptr);

  EXPECT_LT(took, std::chrono::seconds(40));
  EXPECT_EQ(seen, SIGINT);
  EXPECT_FALSE(process_alive(read_file_bytes(child_pid)));
}

TEST_F(CertTest, UnstartableMitmdumpRaisesNamingTheProgram) {
  const std::string missing = path_join(root_, "no-such-mitmdump");
  try {
    posix({}, missing);
    FAIL() << "expected a failure";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find(missing), std::string::npos) << e.what();
  }
}

#endif

TEST(CertWindows, PowershellArguments) {
  struct Case {
    CertOptions opts;
    std::vector<std::string> tail;
  } cases[] = {
      {{}, {}},
      {{std::string(""), std::string(""), 15}, {}},
      {{std::string("http://p:1"), std::nullopt, 30}, {"-Proxy", "http://p:1"}},
      {{std::nullopt, std::string("https://idx/simple"), 15}, {"-IndexUrl", "https://idx/simple"}},
      {{std::string("http://p:1"), std::string("https://i"), 15}, {"-Proxy", "http://p:1", "-IndexUrl", "https://i"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> expected = {"powershell",
                                         "-NoProfile",
                                         "-ExecutionPolicy",
                                         "Bypass",
                                         "-File",
                                         os::WINDOWS ? "C:\\s.ps1" : "C:/s.ps1",
                                         "-StartupTimeoutSeconds",
                                         std::to_string(c.opts.startup_timeout),
                                         "-PythonExe",
                                         "py.exe"};
    expected.insert(expected.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(powershell_argv("powershell", "C:/s.ps1", c.opts, "py.exe"), expected);
  }
}

#ifndef _WIN32
TEST_F(CertTest, WindowsBranchPassesTheScriptStatusThrough) {
  const std::string args_file = path_join(root_, "ps-args");
  const std::string ps = fake_program("powershell", "printf '%s\\n' \"$@\" > '" + args_file + "'\nexit 3\n");
  const Run r = run([&](cli::Io& io) {
    return run_windows(CertOptions{std::nullopt, std::nullopt, 30}, io.out, io.err, std::string("/x/install.ps1"), ps);
  });
  EXPECT_EQ(r.status, 3);
  const std::string args = read_file_bytes(args_file);
  EXPECT_EQ(args.substr(0, args.find("-PythonExe")),
            "-NoProfile\n-ExecutionPolicy\nBypass\n-File\n/x/install.ps1\n-StartupTimeoutSeconds\n30\n");

  const Run none = run([&](cli::Io& io) { return run_windows({}, io.out, io.err, std::nullopt, ps); });
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err,
            "velkin cert install: bundled certificate installer not found; reinstall a recent velkin-cli wheel.\n");
}

#endif

// PowerShell is played by this test program, copied under the name the
// command looks up on PATH (powershell.exe on Windows, by PATHEXT).
TEST_F(CertTest, WindowsBranchRunsTheInstallerScriptThroughPowershellOnPath) {
  const std::string bin = path_join(root_, "bin");
  make_dirs(bin);
  fs::copy_file(to_fs_path(testkit::self_program()),
                to_fs_path(path_join(bin, os::WINDOWS ? "powershell.exe" : "powershell")));
  const std::optional<std::string> bundled = bundled_ps1();
  ASSERT_TRUE(bundled.has_value());
  // A copy in the scratch folder, which has a drive on Windows: a cross build
  // under Wine finds the bundled one at a Unix path ("/work/..."), which
  // Windows' own form ("\work\...") would place on the current drive.
  const std::optional<std::string> script = path_join(root_, "installer.ps1");
  fs::copy_file(to_fs_path(*bundled), to_fs_path(*script));
  const std::string record = path_join(root_, "record.json");
  const std::vector<std::pair<std::string, std::string>> env = {{"PATH", bin},
                                                                {"VELKIN_SELF_CHILD", "record"},
                                                                {"VELKIN_SELF_CHILD_OUT", record},
                                                                {"VELKIN_SELF_CHILD_EXIT", "3"}};
  std::vector<std::optional<std::string>> saved;
  for (const auto& [name, value] : env) {
    saved.push_back(os::environment_value(name));
    os::set_environment_value(name, value);
  }
  const Run r = run([&](cli::Io& io) {
    return run_windows(CertOptions{std::string("http://proxy:3128"), std::string(""), 30}, io.out, io.err, script);
  });
  for (size_t i = 0; i < env.size(); ++i) os::set_environment_value(env[i].first, saved[i]);

  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out + r.err, "");
  const nlohmann::json got = nlohmann::json::parse(read_file_bytes(record));
  // No python on this PATH: the interpreter is named for the script to find.
  const std::vector<std::string> expected = {
      "-NoProfile", "-ExecutionPolicy", "Bypass", "-File",  native_path_text(*script), "-StartupTimeoutSeconds",
      "30",         "-PythonExe",       "python", "-Proxy", "http://proxy:3128"};
  EXPECT_EQ(got["args"], nlohmann::json(expected));
  EXPECT_EQ(got["script"], read_file_bytes(*bundled)) << "the installer the child was given is not the bundled one";
}

TEST(CertWindows, BundledInstallerIsFound) {
  const auto script = bundled_ps1();
  ASSERT_TRUE(script.has_value());
  EXPECT_EQ(path_name(*script), PS1_NAME);
}

TEST_F(CertTest, StartupTimeoutMustBeAnInteger) {
  const Run r = run([&](cli::Io& io) {
    commands::parse_cert_options({"--startup-timeout", "1.5"}, io);
    return 0;
  });
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("invalid int value: '1.5'"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace velkin::trustseed
