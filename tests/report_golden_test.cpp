// The run report and the run diff of one fixed store, byte for byte against
// pages and reports kept in tests/golden/. The store mixes odd recorded
// values (masked credentials, form and non-JSON bodies, escapes, cut bodies,
// odd column types) with a bulk of generated traffic, so a faster writer has
// to produce exactly the bytes the straightforward one did.
//
// VELKIN_UPDATE_GOLDEN=1 rewrites the golden files instead of comparing.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "recorder/db.hpp"
#include "support/pyjson.hpp"
#include "testkit/cli_run.hpp"
#include "testkit/recorded_call.hpp"
#include "testkit/scratch.hpp"

namespace velkin {
namespace {

// Builds a store from fixed inputs for each test, runs the report or diff command on it in-process
// and compares the output with text kept in the source tree. SetUp writes the hand-made calls,
// then the outcome rows, then the generated traffic, and closes the store before a command reads
// it. One random generator and one sequence counter run through all of this, so an added row or an
// extra draw changes what comes after it and the golden files with it. Times set by the clock are
// fixed in the store or blanked in the page.
const std::string GOLDEN_DIR = std::string(VELKIN_SOURCE_DIR) + "/tests/golden/";

// splitmix64: the same numbers on every platform and standard library.
struct Rng {
  uint64_t state;
  // Each call advances the state by a constant and returns a mixed copy of it. The arithmetic
  // relies on unsigned 64-bit wraparound, which the language defines.
  uint64_t next() {
    uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  // Gives 0 to n - 1 and uses one draw. n must be positive, since zero would divide by zero.
  int below(int n) { return static_cast<int>(next() % static_cast<uint64_t>(n)); }
  template <typename T>
  const T& pick(const std::vector<T>& v) {
    // Uses one draw; the list must not be empty. Entries that appear twice in a list are twice as
    // likely, which the callers use as weights.
    return v[static_cast<size_t>(below(static_cast<int>(v.size())))];
  }
};

// Mixes Chinese text with characters that HTML or JSON must escape. Length and order count: a pick
// is the draw modulo 9, so one more word changes nearly all generated text.
const std::vector<std::string> WORDS = {"订单", "用户", "库存", "退款", "alpha", "beta", "a&b", "<i>", "q\"t"};

// Writes the rows through one connection and gives them fixed times, so nothing in the store
// depends on when the test runs.
class GoldenStore {
 public:
  explicit GoldenStore(const std::string& path) : conn_(db::init_db(path)) {}

  int64_t session(const std::string& name, const std::string& base_url = "https://h.test") {
    const int64_t id = db::create_session(conn_, name, base_url);
    // Replaces the creation time set on insert, which would otherwise vary from run to run.
    conn_.execute("UPDATE sessions SET created_at = '2026-01-01 09:00:00' WHERE id = ?", {id});
    conn_.commit();
    return id;
  }

  // Takes the fields by value because it overwrites the timestamp. seq_ is not restarted per
  // session, so numbers keep rising across both.
  int64_t call(int64_t sid, db::ApiCallFields f) {
    f.timestamp = "2026-01-01T10:00:00";
    return db::insert_api_call(conn_, sid, ++seq_, f);
  }

  // Values the typed insert cannot write: text where a number belongs, bytes
  // that are not UTF-8, columns that hold no JSON. `value_sql` is an SQL
  // expression for `column`; the other columns take plain values.
  void raw_call(int64_t sid, const std::string& test_id, const std::string& column, const std::string& value_sql) {
    // The values are SQL text, not data, so strings carry their own quotes. Only test_id is bound,
    // through the single "?".
    std::vector<std::pair<std::string, std::string>> cols = {{"session_id", std::to_string(sid)},
                                                             {"seq", std::to_string(++seq_)},
                                                             {"timestamp", "'2026-01-01T10:00:00'"},
                                                             {"method", "'GET'"},
                                                             {"host", "'h.test'"},
                                                             {"path", "'/raw/" + column + "'"},
                                                             {"status_code", "200"},
                                                             {"test_id", "?"}};
    bool replaced = false;
    for (auto& [name, value] : cols)
      if (name == column) value = value_sql, replaced = true;
    // A column from the list above is replaced in place, any other is appended. "status_code" with
    // 'abc' thus takes the place of 200, while "duration_ms" with 12.5 becomes a ninth column;
    // naming a column twice would make the INSERT invalid.
    if (!replaced) cols.emplace_back(column, value_sql);
    std::string names, values;
    for (const auto& [name, value] : cols) {
      names += (names.empty() ? "" : ", ") + name;
      values += (values.empty() ? "" : ", ") + value;
    }
    // Exactly one parameter is bound, so value_sql must not bring a placeholder of its own.
    conn_.execute("INSERT INTO api_calls (" + names + ") VALUES (" + values + ")", {test_id});
    conn_.commit();
  }

  void outcome(int64_t sid, const std::string& test, const std::string& result, const std::string& phase,
               std::optional<int64_t> ms = 3, std::optional<std::string> longrepr = std::nullopt) {
    db::TestOutcomeFields f;
    f.test_id = test;
    f.outcome = result;
    f.when_phase = phase;
    f.duration_ms = ms;
    f.longrepr = std::move(longrepr);
    f.timestamp = "2026-01-01T10:00:00";
    db::insert_test_outcome(conn_, sid, f);
  }

  // SetUp calls this before a command opens the same file.
  void close() { conn_.close(); }

 private:
  db::Connection conn_;
  int64_t seq_ = 0;
};

// test_id is a Json so that a call can carry null, an empty string or a name; the outcome shapes
// use all three.
db::ApiCallFields fields(const std::string& method, const std::string& path, int status, Json test_id) {
  return testkit::RecordedCall(method, path, "h.test").status(status).test_id(std::move(test_id)).row;
}

// The draws happen in a fixed order: statements run one after another, and values in a braced list
// are evaluated from left to right. Moving a pair of draws into plain function arguments would
// lose that guarantee.
Json generated_body(Rng& rng, int items) {
  Json list = Json::array();
  for (int i = 0; i < items; ++i) {
    Json item = Json::object();
    item["id"] = rng.below(100000);
    item["name"] = rng.pick(WORDS) + std::to_string(i);
    item["price"] = rng.below(100000) / 100.0;
    item["enabled"] = rng.below(5) != 0;
    item["tags"] = Json::array({rng.pick(WORDS), rng.pick(WORDS)});
    // Uses one draw for null and two for a word, so the number of draws per item varies.
    item["remark"] = rng.below(2) ? Json(nullptr) : Json(rng.pick(WORDS));
    list.push_back(std::move(item));
  }
  // Code and message are drawn separately, each failing one time in six, so a body can pair code 0
  // with the error message or 500 with the success one.
  return Json{{"code", rng.below(6) ? 0 : 500},
              {"msg", rng.below(6) ? "成功" : "参数错误"},
              {"data", {{"list", std::move(list)}, {"total", items}}}};
}

// The hand-made calls: each one is a case the raw texts and cards treat apart.
void add_odd_calls(GoldenStore& s, int64_t run) {
  const std::string t1 = "tests/test_odd.py::TestOdd::test_raw_texts";
  s.outcome(run, t1, "passed", "setup");
  // The failure text has tags, quotes and a line break, all of which the page must escape or keep.
  s.outcome(run, t1, "failed", "call", 12, "assert <b>1</b> == 2\n  & \"quoted\" 'single'");
  s.outcome(run, t1, "passed", "teardown", std::nullopt);

  s.call(run, fields("GET", "/", 200, t1));
  {
    auto f = fields("get", "/api/u", 200, t1);
    f.query_params = Json{{"ids", {1, "b"}}, {"q", nullptr}, {"s", "a&b c"}, {"token", "abc"}, {"f", 1.5}};
    // Covers a credential, an empty value, a list, a name of blanks only, a null, and a credential
    // name with blanks around it.
    f.request_headers = Json{{"Authorization", "Bearer x.y"},
                             {"Cookie", ""},
                             {"X-Multi", {"a", "b"}},
                             {"  ", "gone"},
                             {"X-Null", nullptr},
                             {" Token ", "t"}};
    f.response_headers = Json{{"Set-Cookie", "sid=1"}, {"X-Trace", "t<1>"}};
    f.content_type = "application/json";
    // Given as text only, with escapes, exponents, negative zero and NaN, so the page shows how
    // each spelling survives or is rewritten.
    f.response_body_text = R"({"msg":"\u6210\u529f","data":[1,2.5,1e-05,1e16,-0.0,NaN],"n":null})";
    f.duration_ms = 17;
    s.call(run, f);
  }
  {
    auto f = fields("POST", "/login", 200, t1);
    f.request_content_type = "application/x-www-form-urlencoded";
    // The form ends with a key with an empty value and a key without "=", two cases a form parser
    // has to tell apart.
    f.request_body_text = "username=amy&password=s3cret&j_pwd=&remember";
    f.request_body = "username=amy&password=s3cret&j_pwd=&remember";
    // The token here is an object, not a string, and several keys merely resemble "pass" or
    // "password". The last key reads "password" only once its escape is decoded, so a search of
    // the raw text would miss it.
    f.response_body_text = R"({"data":{"token":{"value":"abc","expiresIn":3600,"scopes":["r",""]}},)"
                           R"("passed":true,"passRate":0.9,"compass":"N","pass":"p","\u0070assword":"x"})";
    s.call(run, f);
  }
  {
    auto f = fields("PUT", "/api/items/7", 404, t1);
    // The header and the recorded content type disagree on purpose: text/plain here,
    // application/json in the next line.
    f.request_headers = Json{{"CONTENT-TYPE", "text/plain"}};
    f.request_content_type = "application/json";
    f.request_body = Json{{"name", "中文"}, {"password", "p"}, {"nested", {{"accessToken", "x"}, {"n", 0}}}};
    f.response_body = Json{{"code", 404}, {"msg", "not found"}};
    s.call(run, f);
  }
  {
    auto f = fields("DELETE", "/api/items/8", 500, t1);
    f.response_body_text = "<html><body>Internal <b>error</b> & more</body></html>";
    f.content_type = "text/html";
    s.call(run, f);
  }
  {
    // Cut at 4096 characters, head included.
    auto f = fields("GET", "/api/long", 200, t1);
    std::string text = "{\"rows\":[";
    // The 300 rows with their commas and frame come to 4400 characters but 6200 bytes, so counting
    // bytes instead of characters would cut at another place, possibly inside a Chinese character.
    for (int i = 0; i < 300; ++i) text += (i ? "," : "") + std::string("{\"k\":\"中文值") + std::to_string(i) + "\"}";
    text += "]}";
    f.response_body_text = text;
    f.request_body_text = std::string(5000, 'x');
    s.call(run, f);
  }
  {
    auto f = fields("PATCH", "/api/dup", 201, t1);
    // Blanks surround the object and the key "a" appears twice, which a parse into a map would
    // reduce to one.
    f.request_body_text = "  {\"a\": 1, \"a\": 2, \"token\": \"t\"}  \n";
    // Starts with the UTF-8 byte order mark, which is not part of the JSON after it.
    f.response_body_text = "\xEF\xBB\xBF{\"bom\": true}";
    s.call(run, f);
  }
  {
    auto f = fields("OPTIONS", "/api/scalars", 418, t1);
    f.request_body_text = "\"hello\"";
    f.response_body_text = "";
    // The text is empty while the parsed value is 12.0, so the page depends on which of the two it
    // falls back to.
    f.response_body = 12.0;
    s.call(run, f);
  }
  {
    auto f = fields("GET", "/api/scalars2", 302, t1);
    f.request_body = true;
    // A JSON string that reads like a form, with a password-like key inside.
    f.response_body = "user=a&userPass=b";
    f.request_body_text = "";
    s.call(run, f);
  }
  {
    auto f = fields("GET", "/api/deep", 200, t1);
    // A thousand nested arrays test how a reader that recurses per level handles depth.
    f.response_body_text = std::string(1000, '[') + std::string(1000, ']');
    f.request_body_text = "{}";
    s.call(run, f);
  }
  {
    auto f = fields("GET", "/api/empty", 204, t1);
    f.response_body_text = "[]";
    // The query is a plain string here, not an object.
    f.query_params = "plain=text&access_token=xyz";
    s.call(run, f);
  }
  // Pairs in a list instead of an object, with a list value, a null and a credential name among
  // them.
  s.raw_call(run, t1, "query_params", "'[[\"a\", [1, 2]], [\"b\", null], [\"pwd\", \"p\"]]'");
  s.raw_call(run, t1, "request_headers", "'[[\"Host\", \"x\"], [\"authorization\", \"z\"]]'");
  s.raw_call(run, t1, "request_headers", "'not json'");
  s.raw_call(run, t1, "response_body", "'{\"broken\": '");
  // The cast turns the blob into a text value without checking that its bytes are valid.
  s.raw_call(run, t1, "response_body_text", "CAST(X'7B2261223A22FF227D' AS TEXT)");
  s.raw_call(run, t1, "duration_ms", "12.5");
  s.raw_call(run, t1, "status_code", "'abc'");
  s.raw_call(run, t1, "status_code", "' 201 '");
}

// Outcome shapes: every outcome, tests without calls, calls without an
// outcome row, calls outside any test, names that need escaping.
void add_outcome_shapes(GoldenStore& s, int64_t run) {
  // This test has two bad phases with different messages, so the golden page fixes which of them
  // counts.
  s.outcome(run, "tests/b_mod.py::test_err", "error", "setup", 1, "fixture 'db' <failed>");
  s.outcome(run, "tests/b_mod.py::test_err", "failed", "call", 2, "later");
  s.outcome(run, "tests/b_mod.py::test_skip", "skipped", "setup", std::nullopt, "Skipped: 未就绪");
  s.outcome(run, "tests/b_mod.py::test_x\"q\"<&>", "passed", "call", 0);
  s.outcome(run, "tests/b_mod.py::test_xfail", "xfailed", "call", 4);
  s.outcome(run, "no_separator_test", "passed", "call", 5);
  s.outcome(run, "tests/c.py::T::test_teardown", "passed", "call", 6);
  // The call passed and only the teardown failed, so looking at the call phase alone would miss
  // the error.
  s.outcome(run, "tests/c.py::T::test_teardown", "error", "teardown", 7, "teardown broke");
  s.call(run, fields("GET", "/api/unknown/1", 200, "tests/d.py::test_no_outcome_row"));
  // Null and the empty string are two ways to record that a call belongs to no test.
  s.call(run, fields("GET", "/api/orphan", 200, nullptr));
  s.call(run, fields("GET", "/api/orphan", 200, ""));
}

// Generated traffic: the bulk of the page and of the diff.
void add_bulk(GoldenStore& s, int64_t baseline, int64_t run, Rng& rng) {
  const std::vector<std::string> resources = {"users", "orders", "roles", "items", "shops", "coupons"};
  const std::vector<std::string> methods = {"GET", "GET", "POST", "PUT", "DELETE"};
  const std::vector<std::string> roles = {"admin", "admin", "viewer"};
  // Writes one generated call. Whether a field is present often depends on an earlier draw, so the
  // calls differ in shape as well as in values.
  auto one = [&](int64_t sid, const Json& test_id, bool in_baseline) {
    const std::string resource =
        in_baseline ? rng.pick(std::vector<std::string>(resources.begin(), resources.end() - 1)) : rng.pick(resources);
    const std::string method = rng.pick(methods);
    // Half of the paths end in an id from 1 to 90.
    const std::string path = "/api/" + resource + (rng.below(2) ? "/" + std::to_string(rng.below(90) + 1) : "");
    const int status = rng.pick(std::vector<int>{200, 200, 200, 201, 302, 400, 404, 500});
    auto f = fields(method, path, status, test_id);
    if (method == "GET") f.query_params = Json{{"pageNo", 1}, {"kw", rng.pick(WORDS)}};
    if (method == "POST" || method == "PUT") {
      Json body = Json{{"name", rng.pick(WORDS)}, {"qty", rng.below(9)}};
      // One body in four has an extra key, which gives the comparison request shapes that differ.
      if (rng.below(4) == 0) body["extra"] = rng.pick(WORDS);
      f.request_body = body;
      // One formatting flag is drawn, so the stored text is not formatted alike in every call.
      f.request_body_text = dumps(body, DumpOptions{-1, false, rng.below(2) == 0, true});
      f.request_content_type = "application/json";
    }
    Json headers = Json{{"Authorization", "Bearer t" + std::to_string(rng.below(1000))},
                        {"X-Tenant-Id", std::to_string(rng.below(3))},
                        {"User-Agent", "python-requests"}};
    // One call in five lacks the tenant header, so the comparison meets missing headers as well as
    // changed ones.
    if (rng.below(5) == 0) headers.erase("X-Tenant-Id");
    f.request_headers = headers;
    const Json body = generated_body(rng, rng.below(6) + 1);
    f.response_body = body;
    f.response_body_text = dumps(body, DumpOptions{-1, false, rng.below(3) == 0, true});
    f.response_headers = Json{{"Content-Type", "application/json"}, {"Set-Cookie", "sid=9"}};
    f.content_type = "application/json";
    f.duration_ms = rng.below(500);
    f.actor = rng.below(4) ? Json(rng.pick(roles)) : Json(nullptr);
    s.call(sid, f);
  };
  for (int i = 0; i < 40; ++i) one(baseline, nullptr, true);
  for (int t = 0; t < 60; ++t) {
    // The 60 tests are spread over seven modules by remainder: test 8 lands in tests/test_1.py.
    const std::string module = "tests/test_" + std::to_string(t % 7) + ".py";
    const std::string test_id = module + "::test_case_" + std::to_string(t);
    const int roll = rng.below(20);
    // Of the 20 possible rolls, 0 to 13 pass, 14 to 16 fail, 17 is an error and 18 and 19 are
    // skipped.
    const std::string outcome = roll < 14 ? "passed" : roll < 17 ? "failed" : roll < 18 ? "error" : "skipped";
    // An error is put on the setup phase, and such a test gets no call row below; for the other
    // outcomes the setup passes.
    s.outcome(run, test_id, outcome == "error" ? "error" : "passed", "setup", rng.below(50),
              outcome == "error" ? std::optional<std::string>("E   fixture error") : std::nullopt);
    if (outcome != "error")
      s.outcome(
          run, test_id, outcome, "call", rng.below(900),
          outcome == "failed" ? std::optional<std::string>("E   assert 500 == 0\n  where <x> & \"y\"") : std::nullopt);
    // A skipped test makes no calls and uses no draw here; the others make 0 to 3, tests with a
    // setup error included.
    const int calls = outcome == "skipped" ? 0 : rng.below(4);
    for (int c = 0; c < calls; ++c) one(run, test_id, false);
  }
}

class ReportGolden : public ::testing::Test {
 protected:
  void SetUp() override {
    GoldenStore s(db_);
    baseline_ = s.session("baseline-admin");
    // The name holds characters that need escaping, and the base URL is empty, unlike the
    // baseline's.
    run_ = s.session("run-golden <&> \"q\"", "");
    Rng rng{20260101};
    add_odd_calls(s, run_);
    add_outcome_shapes(s, run_);
    add_bulk(s, baseline_, run_, rng);
    s.close();
  }

  // The golden text of `name`, or, with VELKIN_UPDATE_GOLDEN set, `actual`
  // written as the new golden text.
  void expect_golden(const std::string& name, const std::string& actual) {
    const std::string path = GOLDEN_DIR + name;
    // Any value of the variable, even an empty one, switches to writing; the test then passes
    // without a comparison.
    if (std::getenv("VELKIN_UPDATE_GOLDEN")) {
      testkit::write_file(path, actual);
      return;
    }
    const std::string expected = testkit::slurp(path);
    // A missing and an empty golden file are treated alike, so an empty text never counts as a
    // match.
    ASSERT_FALSE(expected.empty()) << "no golden file " << path;
    if (expected == actual) return;
    size_t at = 0;
    while (at < expected.size() && at < actual.size() && expected[at] == actual[at]) ++at;
    // Shows 400 bytes from 200 before the first difference: at byte 1000 that is 800 to 1199. When
    // one text is the start of the other, "at" equals the shorter length, so both substr calls
    // begin within range.
    const size_t from = at < 200 ? 0 : at - 200;
    ADD_FAILURE() << name << " differs at byte " << at << " (sizes " << expected.size() << " / " << actual.size()
                  << ")\n--- expected ---\n"
                  << expected.substr(from, 400) << "\n--- actual ---\n"
                  << actual.substr(from, 400);
  }

  testkit::ScratchDir scratch_{"report_golden"};
  const std::string db_ = scratch_.str() + "/rec.db";
  int64_t baseline_ = 0, run_ = 0;
};

// The stylesheet and the script may change; the page's content may not. The
// generation time is the clock's.
std::string page_content(std::string page) {
  // Removes the text between two markers but keeps the markers. The checks return from this lambda
  // only, so after a failure the page goes on unblanked and the test is already marked as failed.
  auto blank_between = [&page](const std::string& open, const std::string& close, bool last) {
    const size_t start = last ? page.rfind(open) : page.find(open);
    ASSERT_NE(start, std::string::npos) << open;
    const size_t end = page.find(close, start);
    ASSERT_NE(end, std::string::npos) << close;
    page.replace(start + open.size(), end - start - open.size(), "");
  };
  blank_between("<style>", "</style>\n</head>", false);
  // The script is searched from the end of the page, the style from its start.
  blank_between("<script>", "</script>\n</body>", true);
  const std::string stamp = "报告生成于 ";
  const size_t at = page.find(stamp);
  // 19 is the length of a time written as YYYY-MM-DDTHH:MM:SS. A page without the stamp is left as
  // it is.
  if (at != std::string::npos) page.replace(at + stamp.size(), 19, "YYYY-MM-DDTHH:MM:SS");
  return page;
}

TEST_F(ReportGolden, PageWithEmbeddedDiffKeepsItsBytes) {
  const std::string out = scratch_.str() + "/page.html";
  const auto r = testkit::run_cli({"analyze", "report", "--db", db_, "--session-id", std::to_string(run_),
                                   "--baseline-session-id", std::to_string(baseline_), "--include-diff", "-o", out});
  ASSERT_EQ(r.status, 0) << r.err;
  expect_golden("report_page.html", page_content(testkit::slurp_text(out)));
}

TEST_F(ReportGolden, BaselinePageAndFailedComparisonKeepTheirBytes) {
  // The baseline as a report: no tests, every call an orphan; compared with
  // a session without calls, the comparison fails into a warning card.
  const std::string out = scratch_.str() + "/baseline.html";
  const auto r = testkit::run_cli({"analyze", "report", "--db", db_, "--session-id", std::to_string(baseline_),
                                   "--baseline-session-id", "999", "--include-diff", "-o", out});
  ASSERT_EQ(r.status, 0) << r.err;
  expect_golden("report_baseline_page.html", page_content(testkit::slurp_text(out)));
}

TEST_F(ReportGolden, RunDiffKeepsItsBytes) {
  const std::string out = scratch_.str() + "/diff.json";
  // The file none.yaml is not created in the scratch directory, so no project rule for success is
  // supplied. The JSON is compared whole, without blanking.
  const auto r =
      testkit::run_cli({"analyze", "diff", "--db", db_, "--baseline-session", std::to_string(baseline_),
                        "--run-session", std::to_string(run_), "--env-yaml", scratch_.str() + "/none.yaml", "-o", out});
  ASSERT_EQ(r.status, 0) << r.err;
  expect_golden("run_diff.json", testkit::slurp_text(out));
}

}  // namespace
}  // namespace velkin
