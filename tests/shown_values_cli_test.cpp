// What the read commands show of a hostile store: no user information of a
// base URL, no credential of a form body, and no control character that would
// reach the terminal. Each command runs in-process through the dispatcher.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "recorder/db.hpp"
#include "recorder/normalize.hpp"
#include "support/pyjson.hpp"
#include "testkit/cli_run.hpp"
#include "testkit/recorded_call.hpp"
#include "testkit/scratch.hpp"

namespace velkin {
namespace {

using Result = testkit::CliResult;
using testkit::slurp;

// Clears the screen and retitles the window when printed raw.
const std::string CONTROL = "\x1b]0;owned\x07\x1b[2J";
const std::string BASE_URL = "http://admin:S3CRET@app.local";
// A blank, and a credential's name percent-encoded.
const char* const FORM_BODIES[] = {"username=a&note=hello world&password=Zq9FORM1", "user=b&pass%77ord=HUNTER2X"};

class ShownValues : public ::testing::Test {
 protected:
  void SetUp() override {
    db::Connection conn = db::init_db("rec.db");
    baseline_ = db::create_session(conn, "baseline" + CONTROL, BASE_URL);
    db::ApiCallFields login = call("POST", "/api/auth/login");
    login.request_content_type = "application/json";
    login.request_body = Json{{"username", "alice"}, {"password", "pw"}};
    login.response_body = Json{{"code", 0}, {"data", {{"token", "t"}}}};
    login.host = "sso:S3CRET@sso.app.local";  // a login step with a base URL of its own
    db::insert_api_call(conn, baseline_, 1, login);
    db::ApiCallFields list = call("GET", "/api/items");
    list.request_headers = Json{{"X-Tenant", "7" + CONTROL}};
    list.response_body = Json{{"code", 0}, {"data", {{"ref", "ref-" + CONTROL + "-4711"}}}};
    list_ = db::insert_api_call(conn, baseline_, 2, list);
    db::ApiCallFields detail = call("GET", "/api/items/detail");
    detail.request_headers = list.request_headers;
    detail.query_params = Json{{"ref", "ref-" + CONTROL + "-4711"}};
    detail.actor = "admin" + CONTROL;
    detail_ = db::insert_api_call(conn, baseline_, 3, detail);
    int seq = 3;
    for (const char* body : FORM_BODIES) form_calls_.push_back(db::insert_api_call(conn, baseline_, ++seq, form(body)));

    run_ = db::create_session(conn, "run-1", BASE_URL);
    seq = 0;
    for (const char* body : FORM_BODIES) {
      db::ApiCallFields f = form(body);
      f.test_id = "tests/test_notes.py::test_add";
      db::insert_api_call(conn, run_, ++seq, f);
    }
  }

  static db::ApiCallFields call(const char* method, const char* path) {
    return testkit::RecordedCall(method, path).row;
  }
  // A form body as the recorders store it: the text, and its fields decoded.
  static db::ApiCallFields form(const std::string& text) {
    db::ApiCallFields f = call("POST", "/api/notes");
    f.request_content_type = "application/x-www-form-urlencoded";
    std::tie(f.request_body, f.request_body_text) =
        normalize::parse_request_body(text, "application/x-www-form-urlencoded");
    return f;
  }

  static Result run(const std::vector<std::string>& args) { return testkit::run_cli(args); }

  testkit::ScratchDir scratch_{"shown_values"};
  testkit::WorkingDirectory cwd_{scratch_.path()};
  int64_t baseline_ = 0, run_ = 0, list_ = 0, detail_ = 0;
  std::vector<int64_t> form_calls_;
};

std::string id(int64_t v) { return std::to_string(v); }

// Every place a session's base URL is shown drops its user information; the
// host stays.
TEST_F(ShownValues, BaseUrlWithoutUserinfo) {
  struct Case {
    std::vector<std::string> args;
    const char* shown_file;  // nullptr: the console text
  };
  const Case cases[] = {
      {{"sessions", "--db", "rec.db", "--json"}, nullptr},
      {{"detect-login", "--db", "rec.db", "-s", id(baseline_), "--explain"}, nullptr},
      {{"detect-login", "--db", "rec.db", "-s", id(baseline_), "--json"}, nullptr},
      {{"analyze", "report", "--db", "rec.db", "--session-id", id(run_), "-o", "r.html"}, "r.html"},
  };
  for (const Case& c : cases) {
    const Result r = run(c.args);
    ASSERT_EQ(r.status, 0) << c.args[0] << r.err;
    const std::string shown = c.shown_file ? slurp(c.shown_file) : r.out + r.err;
    EXPECT_EQ(shown.find("S3CRET"), std::string::npos) << shown;
    EXPECT_NE(shown.find("http://app.local"), std::string::npos) << shown;
    if (c.args[0] == "detect-login") {
      EXPECT_NE(shown.find("http://sso.app.local"), std::string::npos) << shown;
    }
  }
  db::Connection conn = db::init_db("rec.db");
  EXPECT_EQ(db::get_session(conn, run_)["base_url"], BASE_URL);
}

// Form bodies are masked by the name the store decodes, whatever else they
// hold, and the rest of the body stays readable.
TEST_F(ShownValues, FormBodiesMaskedByDecodedName) {
  const char* const masked[] = {"username=a&note=hello world&password=***", "user=b&pass%77ord=***"};
  for (size_t k = 0; k < form_calls_.size(); ++k) {
    const Result r = run({"analyze", "links", "--db", "rec.db", "--call-id", id(form_calls_[k]), "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    const Json target = loads(r.out)["target"];
    EXPECT_EQ(target["request_body_text"], masked[k]);
    EXPECT_EQ(target["request_body"]["password"], "***");
  }
  const Result r = run({"analyze", "report", "--db", "rec.db", "--session-id", id(run_), "-o", "r.html"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string page = slurp("r.html");
  for (const char* secret : {"Zq9FORM1", "HUNTER2X"}) EXPECT_EQ(page.find(secret), std::string::npos) << secret;
  EXPECT_NE(page.find("note=hello world&amp;password=***"), std::string::npos);
  EXPECT_NE(page.find("user=b&amp;pass%77ord=***"), std::string::npos);
}

// Text printed to the console shows recorded control characters escaped;
// JSON output escapes them its own way, as before.
TEST_F(ShownValues, ConsoleTextEscapesControlCharacters) {
  db::Connection conn = db::init_db("rec.db");
  db::insert_param_link(conn, baseline_, detail_, list_, {"query_param", "ref" + CONTROL, "data.ref", "r", 0.9});
  struct Case {
    std::vector<std::string> args;
    const char* escaped;  // how the console shows a recorded control sequence
  };
  const Case cases[] = {
      {{"sessions", "--db", "rec.db"}, "baseline\\x1b]0;owned\\x07\\x1b[2J"},
      {{"detect-login", "--db", "rec.db", "-s", id(baseline_), "--explain"}, "X-Tenant: 7\\x1b]0;owned"},
      {{"analyze", "links", "--db", "rec.db", "--call-id", id(detail_)}, "actor=admin\\x1b]0;owned"},
      {{"analyze", "links", "--db", "rec.db", "--call-id", id(detail_)}, "query_param.ref\\x1b]0;owned"},
      {{"analyze", "deps", "--db", "rec.db", "-s", id(baseline_)}, "ref-\\x1b]0;owned\\x07\\x1b[2J-4711"},
      // An error line that names the value it could not find.
      {{"analyze", "diff", "--db", "rec.db", "--baseline-session", id(baseline_), "--run-session", CONTROL},
       "\\x1b]0;owned"},
  };
  for (const Case& c : cases) {
    const Result r = run(c.args);
    const std::string shown = r.out + r.err;
    EXPECT_EQ(shown.find_first_of("\x1b\x07"), std::string::npos) << c.args[1] << "\n" << shown;
    EXPECT_NE(shown.find(c.escaped), std::string::npos) << c.args[1] << "\n" << shown;
  }
  const Result json = run({"sessions", "--db", "rec.db", "--json"});
  EXPECT_NE(json.out.find(R"("baseline\u001b]0;owned\u0007\u001b[2J")"), std::string::npos) << json.out;
}

}  // namespace
}  // namespace velkin
