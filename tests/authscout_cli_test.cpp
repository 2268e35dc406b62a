// The detect-login command, run in-process on small recording stores.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "recorder/db.hpp"
#include "support/paths.hpp"
#include "support/pyjson.hpp"
#include "testkit/cli_run.hpp"
#include "testkit/recorded_call.hpp"
#include "testkit/scratch.hpp"

namespace velkin {
namespace {

namespace fs = std::filesystem;

using Result = testkit::CliResult;

class DetectLoginCommand : public ::testing::Test {
 protected:
  // A session whose login is followed by a CSRF step and business calls.
  int64_t login_session() {
    db::Connection conn = db::init_db(db_);
    int64_t sid = db::create_session(conn, "baseline", "http://app.local");
    add(conn, sid, 1, "GET", "/login", 200);
    db::ApiCallFields login = fields("POST", "/api/auth/login", 200);
    login.request_content_type = "application/json";
    login.request_body = Json::parse(
        R"({"username": "alice", "password": "pw", "captcha": "", "otpToken": "123", "apiPass": "", "remember": true,
            "deviceId": "d"})");
    db::insert_api_call(conn, sid, 2, login);
    db::ApiCallFields csrf = fields("GET", "/api/csrf", 200);
    csrf.response_body = Json::parse(R"({"token": "t"})");
    csrf.request_headers = Json::parse(R"({"X-Api-Token": "static"})");
    db::insert_api_call(conn, sid, 3, csrf);
    db::ApiCallFields items = fields("GET", "/api/items", 200);
    items.request_headers = Json::parse(R"({"X-Tenant": "7", "X-CSRF-Token": "t"})");
    db::insert_api_call(conn, sid, 4, items);
    items.request_headers = Json::parse(R"({"X-Tenant": "7", "X-Api-Token": "static"})");
    db::insert_api_call(conn, sid, 5, items);
    return sid;
  }

  int64_t session_without_login() {
    db::Connection conn = db::init_db(db_);
    int64_t sid = db::create_session(conn, "baseline", "http://app.local");
    add(conn, sid, 1, "GET", "/api/items", 200);
    db::ApiCallFields failed = fields("POST", "/api/login", 401);
    failed.request_content_type = "text/plain";
    failed_call_id_ = db::insert_api_call(conn, sid, 2, failed);
    return sid;
  }

  static db::ApiCallFields fields(const std::string& method, const std::string& path, int status) {
    return testkit::RecordedCall(method, path).status(status).row;
  }
  static void add(db::Connection& conn, int64_t sid, int seq, const std::string& method, const std::string& path,
                  int status) {
    db::insert_api_call(conn, sid, seq, fields(method, path, status));
  }

  // one_stream: standard error goes to standard output, to check what comes first.
  Result run(std::vector<std::string> args, bool one_stream = false) {
    args.insert(args.begin(), "detect-login");
    return testkit::run_cli(args, "", {.err_into_out = one_stream});
  }
  std::vector<std::string> base(int64_t sid) const { return {"--db", db_, "-s", std::to_string(sid)}; }
  static std::vector<std::string> plus(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  }
  std::string read(const std::string& rel) const { return scratch_.read_text(rel); }

  testkit::ScratchDir scratch_{"authscout_cli"};
  testkit::WorkingDirectory cwd_{scratch_.path()};
  const std::string dir_ = scratch_.str();
  const std::string db_ = dir_ + "/rec.db";
  int64_t failed_call_id_ = 0;
};

TEST_F(DetectLoginCommand, SilentWithoutOutputOptions) {
  Result r = run(base(login_session()));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(fs::exists("api_tests"));
}

TEST_F(DetectLoginCommand, ExplainLines) {
  Result r = run(plus(base(login_session()), {"--explain"}));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "Detected mode: multi_step\n"
            "Global base_url: http://app.local\n"
            "Step [login] POST (global)/api/auth/login\n"
            "    - request body contains `username` and `password`\n"
            "Step [csrf] GET (global)/api/csrf\n"
            "    - path contains csrf keyword `/api/csrf`\n"
            "    - csrf token found in response body path `token`\n"
            "Common headers (≥50% of business calls):\n"
            "  - X-Api-Token: ***\n"
            "  - X-Tenant: 7\n");

  r = run(plus(base(session_without_login()), {"--explain"}));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err,
            "Detected mode: unknown\n"
            "Global base_url: http://app.local\n"
            "  - no login request was confidently detected from the current recording\n"
            "Diagnostics（为什么没识别到登录链）：\n"
            "  - 所有 login-shaped 请求都返回 ≥400 —— 凭证错？验证码？或 SSO 跳转？请确认账密能在浏览器手工登录\n"
            "  - 看到 login 关键字路径，但没识别到任何 password-like 字段；服务端可能用了非常见的字段名"
            "（如 'pword' / 'pswd' / 自定义名），请人工核对\n"
            "  candidate call_id=" +
                std::to_string(failed_call_id_) +
                " POST /api/login status=401: response status 401 (≥400) — login appears to have failed\n");
}

TEST_F(DetectLoginCommand, JsonIsMaskedAndFollowsTheExplanation) {
  Result r = run(plus(base(login_session()), {"--json", "--explain"}), true);
  EXPECT_EQ(r.status, 0);
  size_t json_at = r.out.find("{\n");
  ASSERT_NE(json_at, std::string::npos);
  EXPECT_GT(json_at, r.out.find("Detected mode:"));
  Json chain = loads(r.out.substr(json_at));
  EXPECT_EQ(chain["username"], "***");
  EXPECT_EQ(chain["password"], "***");
  EXPECT_EQ(
      dumps(chain["steps"][0]["body"]),
      R"({"username": "***", "password": "***", "captcha": "***", "otpToken": "***", "apiPass": "", "remember": true})");
  EXPECT_EQ(dumps(chain["common_headers"]), R"({"X-Api-Token": "***", "X-Tenant": "7"})");
  EXPECT_EQ(r.out.back(), '\n');
  EXPECT_EQ(r.out.find("alice"), std::string::npos);
  EXPECT_EQ(r.out.find("static"), std::string::npos);

  // Nothing detected: the JSON shows empty texts, not null, for the credentials.
  r = run(plus(base(session_without_login()), {"--json"}));
  chain = loads(r.out);
  EXPECT_EQ(chain["username"], "");
  EXPECT_EQ(chain["password"], "");
  EXPECT_TRUE(chain.contains("diagnostics"));
}

TEST_F(DetectLoginCommand, WriteEnvPathAndMessages) {
  int64_t sid = login_session();
  Result r = run(plus(base(sid), {"--write-env", ""}));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(fs::exists("api_tests"));

  r = run(plus(base(sid), {"--json", "--write-env"}), true);
  EXPECT_EQ(r.status, 0);
  ASSERT_TRUE(fs::exists("api_tests/env.yaml"));
  // The path as the platform writes it, normalised.
  const std::string shown = native_path_text("api_tests/env.yaml");
  EXPECT_NE(r.out.find("}\nenv.yaml written to: " + shown + "\n"), std::string::npos);
  std::string env = read("api_tests/env.yaml");
  // env.yaml keeps the recorded credentials: the generated project logs in with them.
  EXPECT_NE(env.find("        username: \"alice\"\n        password: \"pw\"\n"), std::string::npos);
  EXPECT_NE(env.find("captcha: \"__TODO_DYNAMIC__\""), std::string::npos);
  EXPECT_EQ(env.find("deviceId"), std::string::npos);

  // A complete auth block is kept unless told otherwise.
  std::ofstream("api_tests/env.yaml", std::ios::app) << "extra: 1\n";
  r = run(plus(base(sid), {"--write-env", "api_tests/env.yaml"}));
  EXPECT_EQ(r.err,
            "env.yaml: auth 块已存在且完整，保留不动；common_headers / request / response_contract 已按本次识别刷新。"
            "文件：" +
                shown + "。如需强制覆盖 auth 加 --force-overwrite。\n");

  struct Case {
    std::vector<std::string> flags;
    bool extra_kept;
  } cases[] = {
      {{"--force-overwrite"}, true},
      {{"--no-merge"}, false},
      {{"--no-merge", "--force-overwrite"}, false},
  };
  for (const Case& c : cases) {
    std::ofstream("api_tests/env.yaml", std::ios::app) << "extra: 1\n";
    r = run(plus(plus(base(sid), {"--write-env", "./api_tests//env.yaml"}), c.flags));
    EXPECT_EQ(r.err, "env.yaml written to: " + shown + "\n") << c.flags[0];
    EXPECT_EQ(read("api_tests/env.yaml").find("extra: 1") != std::string::npos, c.extra_kept) << c.flags[0];
  }

  // Without --write-env the two switches change nothing.
  fs::remove_all("api_tests");
  r = run(plus(base(sid), {"--no-merge", "--force-overwrite"}));
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(fs::exists("api_tests"));
}

TEST_F(DetectLoginCommand, Failures) {
  login_session();
  Result r = run({"--db", db_, "-s", "99", "--json", "--write-env"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: Session #99 has no recorded API calls\n");
  EXPECT_FALSE(fs::exists("api_tests"));

  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"--db", db_, "-s", "1", "--auth-mode", "bearer"},
                                             {"--db", db_},
                                             {"--db", db_, "-s", "one"},
                                             {"--db", db_, "-s", "1", "--bogus"}}) {
    r = run(args);
    EXPECT_EQ(r.status, 2) << args.back();
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("usage:"), std::string::npos) << args.back();
  }

  r = run({"--db", db_, "-s", "1", "--auth-mode", "multi_step", "--json"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(loads(r.out)["mode"], "multi_step");
}

}  // namespace
}  // namespace velkin
