// Golden baseline check over a small recorded store.
#include "analyzer/tapecheck/tapecheck.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "recorder/db.hpp"
#include "recorder/db_parts.hpp"
#include "support/paths.hpp"
#include "support/pyjson.hpp"
#include "testkit/recorded_call.hpp"
#include "testkit/scratch.hpp"

namespace velkin::tapecheck {
namespace {

namespace fs = std::filesystem;

// Gives each test its own store with two sessions: login_sid_ holds a login, a list call and a
// detail call, and plain_sid_ holds a single ping.
class GoldenCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    // conn is local to SetUp, so it is gone before a test runs the check on the same path.
    db::Connection conn = db::init_db(db_);
    login_sid_ = db::create_session(conn, "baseline");
    db::ApiCallFields login = fields("POST", "/api/auth/login", R"({"code": 0, "data": {"token": "tok-1"}})");
    login.request_content_type = "application/json";
    login.request_body = Json::parse(R"({"username": "alice", "password": "pw"})");
    db::insert_api_call(conn, login_sid_, 1, login);
    // The id 48213 in this response comes back in the path of the next call. It is the one
    // response value here that a later request repeats, and it matches the dependency_count of 1
    // expected below.
    db::insert_api_call(conn, login_sid_, 2,
                        fields("GET", "/api/items/list", R"({"code": 0, "data": [{"id": 48213, "name": "a"}]})"));
    const int64_t detail = db::insert_api_call(conn, login_sid_, 3, fields("GET", "/api/items/48213", "{}"));
    // A stored link the check must leave alone.
    db::ParamLinkFields stale;
    // The link runs from the detail call to itself and uses field names that none of the recorded
    // bodies contain, so it can't be mistaken for a computed one.
    stale.target_location = "query_param";
    stale.target_field = "stale";
    stale.source_field = "x";
    db::insert_param_link(conn, login_sid_, detail, detail, stale);

    plain_sid_ = db::create_session(conn, "plain");
    db::insert_api_call(conn, plain_sid_, 1, fields("GET", "/api/ping", "{}"));
  }

  // The chain must hand back c itself, because content_type has to land in the same row that is
  // returned. body must be valid JSON, or Json::parse throws.
  static db::ApiCallFields fields(const char* method, const char* path, const char* body) {
    testkit::RecordedCall c(method, path);
    c.scheme("https").response(Json::parse(body)).row.content_type = "application/json";
    return c.row;
  }
  // The same golden.json is used for every text, so a manifest has to be checked before the next
  // one is written.
  std::string manifest(const std::string& text) {
    const std::string p = dir_ + "/golden.json";
    testkit::write_file(p, text);
    return p;
  }
  // name and expected are pasted in as raw JSON, which is why the default name carries its own
  // quotes. An empty expected leaves the key out, while "null" writes a real null.
  std::string sample(int64_t sid, const std::string& expected = "", const std::string& name = "\"s\"") {
    return R"({"name": )" + name + R"(, "db_path": ")" + db_ + R"(", "session_id": )" + std::to_string(sid) +
           (expected.empty() ? "" : ", \"expected\": " + expected) + "}";
  }
  // Returns the message of the Error raised, or "" when the check went through. Other exception
  // types aren't caught and fail the test.
  std::string error_of(const std::string& text) {
    try {
      validate_manifest(manifest(text));
    } catch (const Error& e) {
      return e.what();
    }
    return "";
  }
  // Members are initialized in declaration order: dir_ needs scratch_, and db_ needs dir_.
  // Reordering them would read a member before it exists.
  testkit::ScratchDir scratch_{"tapecheck_test"};
  std::string dir_ = scratch_.str(), db_ = dir_ + "/rec.db";
  int64_t login_sid_ = 0, plain_sid_ = 0;
};

TEST_F(GoldenCheck, ActualValuesAndTheirChecks) {
  // The sample has no "expected" key, so the report repeats each actual value as the expected one
  // and every check passes; the loop below relies on that.
  const Json report = validate_manifest(manifest(R"({"samples": [)" + sample(login_sid_) + "]}"));
  EXPECT_EQ(report["ok"], true);
  const Json& checks = report["results"][0]["checks"];
  EXPECT_EQ(checks["call_count"]["actual"], 3);
  EXPECT_EQ(checks["inferred_base_url"]["actual"], "https://app.local");
  EXPECT_EQ(checks["login_mode"]["actual"], "multi_step");
  EXPECT_EQ(checks["dependency_count"]["actual"], 1);
  for (auto it = checks.begin(); it != checks.end(); ++it)
    EXPECT_EQ(it.value()["expected"], it.value()["actual"]) << it.key();

  // The stored links are as before: the one stale link only.
  db::Connection conn = db::init_db(db_);
  // Read through a connection opened after the check, so this sees what is stored in the file.
  const Json links = db::get_param_links(conn, login_sid_);
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0]["target_field"], "stale");
}

TEST_F(GoldenCheck, ExpectationsCompareByValueButNeverTextWithNumber) {
  struct Case {
    std::string expected;
    bool ok;
  };
  // An expectation that is left out passes, but an explicit null is compared: "unknown" against
  // null fails. The URL must match with its scheme, and a key that names no check is ignored.
  const Case cases[] = {
      {R"({"call_count": 1.0})", true},
      {R"({"call_count": "1"})", false},
      {R"({"call_count": 1, "login_mode": "unknown", "inferred_base_url": "https://app.local",
          "dependency_count": 0})",
       true},
      {R"({"login_mode": null})", false},
      {R"({"inferred_base_url": "http://app.local"})", false},
      {R"({"unrelated": 5})", true},
  };
  for (const Case& c : cases) {
    const Json report = validate_manifest(manifest(R"({"samples": [)" + sample(plain_sid_, c.expected) + "]}"));
    EXPECT_EQ(report["ok"], c.ok) << c.expected;
    EXPECT_EQ(report["results"][0]["ok"], c.ok) << c.expected;
  }
}

TEST_F(GoldenCheck, ReportShapeAndTextLines) {
  // The second sample has a number as its name and its session id as text with blanks around it.
  // The id is read as an integer, while the name stays the number 5.
  const std::string text = R"({"samples": [)" + sample(plain_sid_, R"({"call_count": "1", "login_mode": null})") +
                           ", " + R"({"name": 5, "db_path": ")" + db_ + R"(", "session_id": " )" +
                           std::to_string(plain_sid_) + R"( "}]})";
  const Json report = validate_manifest(manifest(text));
  EXPECT_EQ(report["manifest"], dir_ + "/golden.json");
  EXPECT_EQ(report["results"][1]["session_id"], plain_sid_);
  EXPECT_EQ(report["results"][1]["name"], 5);
  // One failed check fails its sample, and one failed sample fails the headline, although sample 5
  // passes. Texts are quoted and null prints as None, so '1' can be told from 1.
  EXPECT_EQ(format_report(report),
            "Golden baseline validation: FAIL\n"
            "  s: FAIL\n"
            "    call_count: FAIL (actual=1, expected='1')\n"
            "    inferred_base_url: OK (actual='https://app.local', expected='https://app.local')\n"
            "    login_mode: FAIL (actual='unknown', expected=None)\n"
            "    dependency_count: OK (actual=0, expected=0)\n"
            "  5: OK\n"
            "    call_count: OK (actual=1, expected=1)\n"
            "    inferred_base_url: OK (actual='https://app.local', expected='https://app.local')\n"
            "    login_mode: OK (actual='unknown', expected='unknown')\n"
            "    dependency_count: OK (actual=0, expected=0)\n");
  // Without samples nothing can fail, so the result is PASS. A missing list counts as empty,
  // unlike the null list rejected in the next test.
  for (const char* empty : {"{}", R"({"samples": []})"}) {
    const Json r = validate_manifest(manifest(empty));
    EXPECT_EQ(format_report(r), "Golden baseline validation: PASS\n");
    EXPECT_EQ(r["results"], Json::array());
  }
}

TEST_F(GoldenCheck, BadManifestsAndSessionsFail) {
  EXPECT_NE(error_of("\xEF\xBB\xBF{}"), "");
  EXPECT_NE(error_of("[]"), "");
  EXPECT_NE(error_of(R"({"samples": null})"), "");
  EXPECT_NE(error_of(R"({"samples": [1]})"), "");
  EXPECT_NE(error_of(R"({"samples": [{"db_path": "x", "session_id": 1}]})"), "");
  // An "expected" key that is present must not be null; leaving it out is the way to expect
  // nothing.
  EXPECT_NE(error_of(R"({"samples": [)" + sample(plain_sid_, "null") + "]}"), "");
  // Text must spell a whole number, so "1.5" is refused, although a JSON number with a fraction is
  // accepted below.
  EXPECT_NE(error_of(R"({"samples": [{"name": "s", "db_path": ")" + db_ + R"(", "session_id": "1.5"}]})"), "");
  EXPECT_EQ(error_of(R"({"samples": [)" + sample(999) + "]}"), "Session #999 has no recorded API calls");
  // Called directly, since error_of would first write a manifest.
  EXPECT_THROW(validate_manifest(dir_ + "/absent.json"), Error);

  // A fraction is cut toward zero.
  EXPECT_EQ(error_of(R"({"samples": [{"name": "s", "db_path": ")" + db_ + R"(", "session_id": 999.9}]})"),
            "Session #999 has no recorded API calls");
  // A store path that does not exist is named, and nothing is created there.
  const std::string fresh = dir_ + "/sub/new.db";
  EXPECT_EQ(error_of(R"({"samples": [{"name": "s", "db_path": ")" + fresh + R"(", "session_id": 3}]})"),
            "recording store '" + native_path_text(fresh) + "' does not exist");
  EXPECT_FALSE(fs::exists(dir_ + "/sub"));
}

}  // namespace
}  // namespace velkin::tapecheck
