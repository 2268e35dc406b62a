// `velkin auth import` run in-process through the dispatcher in a scratch
// project: input sources, the written overlay and the console summary.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/os.hpp"
#include "support/os_parts.hpp"
#include "support/paths.hpp"
#include "support/yaml.hpp"
#include "testkit/cli_run.hpp"
#include "testkit/scratch.hpp"

namespace velkin {
namespace {

namespace fs = std::filesystem;
using Result = testkit::CliResult;
using testkit::slurp;

const char* const CURL =
    "curl 'https://app.test:8443/api/users?page=1' \\\n"
    "  -H 'Accept: application/json' \\\n"
    "  -H 'Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.payload' \\\n"
    "  -H 'Host: app.test:8443' \\\n"
    "  -b 'SESSION=abcdef123456; lang=zh'";

class AuthImport : public ::testing::Test {
 protected:
  // Standard input counts as a terminal unless a test pipes text in.
  Result run(std::vector<std::string> args, const std::string& stdin_text = "", bool tty = true) {
    args.insert(args.begin(), {"auth", "import"});
    return testkit::run_cli(args, stdin_text, {.stdin_is_tty = tty});
  }
  void write(const std::string& rel, const std::string& text) { scratch_.write(rel, text); }
  std::string overlay_path() const { return dir_ + "/api_tests/env.local.yaml"; }
  Json overlay() const { return yaml_safe_load(slurp(overlay_path())); }

  testkit::ScratchDir scratch_{"auth_import_cli"};
  testkit::WorkingDirectory cwd_{scratch_.path()};
  const std::string dir_ = scratch_.str();
};

TEST_F(AuthImport, CurlCommandWritesOverlayAndSummary) {
  write("api_tests/env.yaml", "base_url: https://app.test:8443/\n");
  Result r = run({"--curl", CURL, "--auth-only"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "Written to: " + native_path_text(overlay_path()) +
                       "\n"
                       "Input format: curl\n"
                       "Curl URL: https://app.test:8443/api/users?page=1\n"
                       "Headers:\n"
                       "  - Authorization: Bearer eyJ...load\n"
                       "Cookies:\n"
                       "  - SESSION=abcd...3456\n"
                       "  - lang=***\n"
                       "Dropped headers: Accept, Host\n");
  // Same base as env.yaml: no base_url in the overlay.
  EXPECT_EQ(overlay().dump(),
            R"({"auth":{"type":"manual_session","token_ttl_seconds":1800,)"
            R"("headers":{"Authorization":"Bearer eyJhbGciOiJIUzI1NiJ9.payload"},"header_mode":"replace",)"
            R"("cookies":{"SESSION":"abcdef123456","lang":"zh"}}})");
}

TEST_F(AuthImport, HeaderAloneWithoutRequestText) {
  Result r = run({"--header", "Authorization: Bearer x", "--token-ttl-seconds", "60"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "Written to: " + native_path_text(overlay_path()) + "\nHeaders:\n  - Authorization: ***\nCookies: none\n");
  EXPECT_EQ(overlay().dump(), R"({"auth":{"type":"manual_session","token_ttl_seconds":60,)"
                              R"("headers":{"Authorization":"Bearer x"},"header_mode":"replace"}})");

  // With --url and no env.yaml the derived base URL is written.
  r = run({"--cookie", "s=1", "--url", "http://h.test:81/p?q", "--output", "sub/env.local.yaml"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Written to: " + native_path_text(dir_ + "/sub/env.local.yaml") +
                       "\nCurl URL: http://h.test:81/p?q\n"
                       "Headers: none\nCookies:\n  - s=***\n");
  EXPECT_EQ(yaml_safe_load(slurp(dir_ + "/sub/env.local.yaml"))["base_url"], "http://h.test:81");
}

TEST_F(AuthImport, InputSourcePrecedence) {
  write("req.txt", "\xEF\xBB\xBFGET /r HTTP/1.1\nHost: r.test\nX-Src: request-file\n");
  write("curl.txt", "curl https://c.test -H 'X-Src: curl-file'");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string stdin_text;
    bool tty;
    std::string source;  // X-Src kept, or "" when the command must find nothing
  };
  const std::vector<Case> cases = {
      {"--curl wins",
       {"--curl", "curl https://x.test -H 'X-Src: curl'", "--request-file", "req.txt"},
       "",
       true,
       "curl"},
      {"empty --curl counts as absent",
       {"--curl", "", "--request-file", "req.txt", "--curl-file", "curl.txt"},
       "",
       true,
       "request-file"},
      {"curl file", {"--curl-file", "curl.txt"}, "GET /s HTTP/1.1\nX-Src: stdin\n", false, "curl-file"},
      {"stdin when not a terminal", {}, "\xEF\xBB\xBFGET /s HTTP/1.1\nX-Src: stdin\n", false, "stdin"},
      {"terminal is not read", {}, "GET /s HTTP/1.1\nX-Src: stdin\n", true, ""},
      {"blank stdin is no input", {}, " \n\r\n\t", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(overlay_path());
    Result r = run(c.args, c.stdin_text, c.tty);
    if (c.source.empty()) {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, "No auth-relevant headers or cookies were found in the provided curl input.\n");
      EXPECT_FALSE(fs::exists(overlay_path()));
    } else {
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(overlay()["auth"]["headers"]["X-Src"], c.source);
    }
  }
}

TEST_F(AuthImport, RawRequestOnStdin) {
  Result r = run({"--request-scheme", "http"}, "POST /login HTTP/1.1\r\nHost: h.test\r\nCookie: s=1\r\n\r\n{}", false);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Written to: " + native_path_text(overlay_path()) +
                       "\nInput format: http_request\nCurl URL: http://h.test/login\n"
                       "Headers: none\nCookies:\n  - s=***\nDropped headers: Host\n");
  EXPECT_EQ(overlay()["base_url"], "http://h.test");
}

TEST_F(AuthImport, ExtraCookiesAndHeadersMerge) {
  Result r = run({"--curl", "curl https://a.test -b 'a=1; b=1' -H 'Cookie: c=1' -H 'X-T: old' -H 'X-U: u'", "--cookie",
                  "a=2; c=2", "--header", "X-T: new", "--header", "x-t: other", "--header", "X-Empty:"});
  ASSERT_EQ(r.status, 0) << r.err;
  const Json auth = overlay()["auth"];
  // --cookie beats the curl cookie option but not the pasted Cookie header.
  EXPECT_EQ(auth["cookies"].dump(), R"({"a":"2","b":"1","c":"1"})");
  EXPECT_EQ(auth["headers"].dump(), R"({"X-T":"new","X-U":"u","x-t":"other","X-Empty":""})");
  EXPECT_NE(r.out.find("\n  - X-Empty: \n"), std::string::npos);
}

TEST_F(AuthImport, DroppedNamesListedOnceInCodePointOrder) {
  Result r = run({"--header", "host: a", "--header", "Host: b", "--header", "Connection: x", "--header", "Host: c",
                  "--header", "X-A: 1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Dropped headers: Connection, Host, host\n"), std::string::npos) << r.out;
}

TEST_F(AuthImport, BaseUrlMismatchWarns) {
  write("api_tests/env.yaml", "base_url: http://127.0.0.1:8080  # TODO\n");
  Result r = run({"--curl", CURL});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err,
            "Warning: curl host `https://app.test:8443` does not match current base_url `http://127.0.0.1:8080`; "
            "env.local.yaml will not override base_url.\n");
  EXPECT_FALSE(overlay().contains("base_url"));
}

// user:password@ in a pasted URL is a credential: it is neither printed nor
// written into base_url (host, port and scheme stay).
TEST_F(AuthImport, UserinfoNeverLeavesThePastedUrl) {
  const std::string curl = "curl 'https://bob:hunter2@app.test:8443/api/users' -H 'Authorization: Bearer x'";
  Result r = run({"--curl", curl});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Curl URL: https://app.test:8443/api/users\n"), std::string::npos) << r.out;
  EXPECT_EQ(overlay()["base_url"], "https://app.test:8443");

  write("api_tests/env.yaml", "base_url: https://other.test\n");
  r = run({"--curl", curl});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("curl host `https://app.test:8443` does not match"), std::string::npos) << r.err;
  for (const std::string& text : {r.out, r.err, slurp(overlay_path())})
    EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
}

// The overlay holds session secrets: owner-only, also over an older file
// that was readable by others.
TEST_F(AuthImport, OverlayIsOwnerOnlyWhenReplacingAWiderFile) {
  write("api_tests/env.local.yaml", "auth: {}\n");
  fs::permissions(overlay_path(), fs::perms(0644));
  ASSERT_EQ(run({"--header", "Authorization: Bearer x"}).status, 0);
  if (os::keeps_access_lists(path_parent(overlay_path()))) {
    EXPECT_TRUE(os::owner_only(overlay_path()));
  }
  // Where the list cannot be seen (Wine): it was set after the replace, which
  // would otherwise have kept the old file's list.
  if (os::WINDOWS) {
    EXPECT_EQ(os::last_replace_steps(),
              (std::vector<std::string>{"owner-only list", "ReplaceFileW", "owner-only list"}));
  }
  if (!os::WINDOWS) {
    EXPECT_EQ(fs::status(overlay_path()).permissions() & fs::perms::all, fs::perms(0600));
  }
}

// A long-path ("\\\\?\\C:\\...") output keeps its root and gets the folders
// missing below it; a drive-relative one ("C:env.local.yaml", below drive C's
// own working folder) is refused, named, before anything is written.
TEST_F(AuthImport, OutputBelowADeviceRootOrRelativeToADriveOnWindows) {
  if (!os::WINDOWS) GTEST_SKIP() << "device paths and drive letters are Windows roots";
  const std::string target = dir_ + "/new/sub/env.local.yaml";
  for (const std::string& output : {"\\\\?\\" + native_path_text(target), "//?/" + target}) {
    SCOPED_TRACE(output);
    const Result r = run({"--header", "Authorization: Bearer x", "--output", output});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("Written to: " + native_path_text(path_normalize(output)) + "\n", 0), 0u) << r.out;
    EXPECT_EQ(yaml_safe_load(slurp(target))["auth"]["headers"]["Authorization"], "Bearer x");
    fs::remove_all(to_fs_path(dir_ + "/new"));
  }
  const Result r = run({"--header", "Authorization: Bearer x", "--output", "C:env.local.yaml"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Error: cannot use the path 'C:env.local.yaml': it is relative to the working folder of drive C:; "
            "write 'C:\\env.local.yaml' or a path without the drive\n");
  EXPECT_EQ(testkit::tree_of(scratch_.path()), std::vector<std::string>{});
}

TEST_F(AuthImport, FailuresWriteNothing) {
  write("bad/env.yaml", "base_url: [\n");
  write("quote/env.yaml", "auth: {password: 'Sup3rSecret\n");
  write("list/env.yaml", "- a\n");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string err_start;
    std::string output;
  };
  const std::vector<Case> cases = {
      {"unsupported input",
       {"--curl", "hello"},
       1,
       "Error: Unsupported input. Provide a curl command or a raw HTTP request.\n",
       "api_tests/env.local.yaml"},
      {"bad extra header",
       {"--header", "nocolon"},
       1,
       "Error: Invalid header: 'nocolon'\n",
       "api_tests/env.local.yaml"},
      {"missing file", {"--request-file", "nope.txt"}, 1, "Error: ", "api_tests/env.local.yaml"},
      {"ttl not an integer",
       {"--header", "A: b", "--token-ttl-seconds", "1.5"},
       2,
       "usage: ",
       "api_tests/env.local.yaml"},
      {"malformed env.yaml",
       {"--header", "A: b", "--output", "bad/env.local.yaml"},
       1,
       "Error: ",
       "bad/env.local.yaml"},
      {"broken env.yaml names kind and position, not its text",
       {"--header", "A: b", "--output", "quote/env.local.yaml"},
       1,
       "Error: cannot parse '" + native_path_text(dir_ + "/quote/env.yaml") + "': ScannerError at line 2, column 1\n",
       "quote/env.local.yaml"},
      {"env.yaml not a mapping",
       {"--header", "A: b", "--output", "list/env.local.yaml"},
       1,
       "Error: ",
       "list/env.local.yaml"},
      {"unbalanced url", {"--header", "A: b", "--url", "http://[::1/x"}, 1, "Error: ", "api_tests/env.local.yaml"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result r = run(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.err.substr(0, c.err_start.size()), c.err_start) << r.err;
    EXPECT_FALSE(fs::exists(dir_ + "/" + c.output));
  }
}

}  // namespace
}  // namespace velkin
