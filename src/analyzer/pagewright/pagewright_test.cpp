// Run report: raw exchange texts, report data from a store, the cards and the
// report file.
#include "analyzer/pagewright/pagewright.hpp"
#include "analyzer/pagewright/parts.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/error.hpp"
#include "support/paths.hpp"
#include "support/pyjson.hpp"
#include "support/text.hpp"
#include "testkit/growth.hpp"
#include "testkit/recorded_call.hpp"
#include "testkit/scratch.hpp"

namespace velkin::pagewright {
namespace {

namespace fs = std::filesystem;

// Counts matches that do not overlap, because each search resumes just past the previous hit: "aa"
// occurs once in "aaa". The needle must not be empty, since the search would then resume where it
// stood and the loop would not end.
size_t count_of(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + needle.size())) ++n;
  return n;
}

// ---- raw exchange text -----------------------------------------------------------------

TEST(RawRequest, BuildsHttpMessageFromStoredFields) {
  // Each row stores just the keys its rule needs, so absent keys exercise the defaults along the
  // way. The expected text is a request line, the header lines, one empty line and then the body.
  // A call without headers or body therefore ends in two line ends, and a body gets no line end
  // added after it.
  struct Case {
    const char* name;
    Json call;
    std::string expected;
  };
  // The shape of the stored query decides how a list is written. In a mapping, ids holding [1,
  // "b"] is repeated as ids=1&ids=b, while in a list of pairs the value [1, 2] stays one
  // Python-style text, a=[1, 2]. Headers keep their stored order. Masking goes by field name and
  // leaves empty values empty, so a reader can still tell "sent without a value" from "sent and
  // hidden".
  const Case cases[] = {
      {"bare get ends with an empty head line", Json{{"method", "GET"}, {"path", "/"}}, "GET / HTTP/1.1\n\n"},
      {"missing method and path default", Json::object(), "GET / HTTP/1.1\n\n"},
      {"query mapping: list items, null value, nothing encoded",
       Json{{"method", "get"},
            {"path", "/api/u"},
            {"host", "h.local"},
            {"query_params", {{"ids", {1, "b"}}, {"q", nullptr}, {"s", "a&b c"}}}},
       "GET /api/u?ids=1&ids=b&q=&s=a&b c HTTP/1.1\nHost: h.local\n\n"},
      {"stored query text appended as is", Json{{"path", "/x"}, {"query_params", "a=1&&b"}},
       "GET /x?a=1&&b HTTP/1.1\n\n"},
      {"query pairs list, list value not expanded",
       Json{{"path", "/x"},
            {"query_params", Json::array({Json::array({"a", Json::array({1, 2})}), Json::array({"b", nullptr})})}},
       "GET /x?a=[1, 2]&b= HTTP/1.1\n\n"},
      {"content_type fills in for an empty request_content_type",
       Json{{"method", "POST"}, {"path", "/p"}, {"request_content_type", ""}, {"content_type", "application/json"}},
       "POST /p HTTP/1.1\nContent-Type: application/json\n\n"},
      {"stored content-type header suppresses the added line",
       Json{{"method", "POST"},
            {"path", "/p"},
            {"request_headers", {{"CONTENT-TYPE", "text/plain"}}},
            {"request_content_type", "application/json"}},
       "POST /p HTTP/1.1\nCONTENT-TYPE: text/plain\n\n"},
      {"credential headers masked, empty value kept, list value two lines, blank name dropped, null value",
       Json{{"path", "/"},
            {"request_headers",
             {{"Authorization", "Bearer abc.def"},
              {"Cookie", ""},
              {"X-Multi", {"a", "b"}},
              {"  ", "gone"},
              {"X-Null", nullptr},
              {" Token ", "t"}}}},
       "GET / HTTP/1.1\nAuthorization: ***\nCookie: \nX-Multi: a\nX-Multi: b\nX-Null: \nToken: ***\n\n"},
      {"every credential header name is masked, not only the well-known ones",
       Json{{"path", "/"},
            {"request_headers",
             {{"X-Access-Token", "at"},
              {"Proxy-Authorization", "Basic eDp5"},
              {"X-Session-Id", "s"},
              {"X-Api-Secret", "k"},
              {"X-Tenant", "7"}}}},
       "GET / HTTP/1.1\nX-Access-Token: ***\nProxy-Authorization: ***\nX-Session-Id: ***\nX-Api-Secret: ***\n"
       "X-Tenant: 7\n\n"},
      {"trimmed header name is printed but does not count as present",
       Json{{"path", "/"}, {"request_headers", {{" content-type ", "a/b"}}}, {"request_content_type", "c/d"}},
       "GET / HTTP/1.1\ncontent-type: a/b\nContent-Type: c/d\n\n"},
      {"header pairs list", Json{{"path", "/"}, {"request_headers", Json::array({Json::array({"Host", "x"})})}},
       "GET / HTTP/1.1\nHost: x\n\n"},
      {"form body text shown as recorded",
       Json{{"method", "POST"}, {"path", "/f"}, {"request_body_text", "a=1&b=2"}, {"request_body", "a=1&b=2"}},
       "POST /f HTTP/1.1\n\na=1&b=2"},
      {"credential members of a JSON body are masked",
       Json{{"method", "POST"},
            {"path", "/login"},
            {"request_body_text", R"({"username":"amy","password":"s3cret","nested":{"accessToken":"x"}})"}},
       "POST /login HTTP/1.1\n\n{\n  \"username\": \"amy\",\n  \"password\": \"***\",\n  \"nested\": {\n"
       "    \"accessToken\": \"***\"\n  }\n}"},
      {"credential query parameter masked", Json{{"path", "/x"}, {"query_params", {{"token", "abc"}, {"p", 1}}}},
       "GET /x?token=***&p=1 HTTP/1.1\n\n"},
      {"each value of a credential query list masked, empty kept",
       Json{{"path", "/x"}, {"query_params", {{"Token", {"a", ""}}}}}, "GET /x?Token=***&Token= HTTP/1.1\n\n"},
      {"form login body masked like a JSON one, empty value kept",
       Json{{"method", "POST"},
            {"path", "/login"},
            {"request_content_type", "application/x-www-form-urlencoded"},
            {"request_body_text", "username=amy&password=s3cret&j_pwd=&remember"}},
       "POST /login HTTP/1.1\nContent-Type: application/x-www-form-urlencoded\n\n"
       "username=amy&password=***&j_pwd=&remember"},
      {"decoded form text masked too", Json{{"path", "/l"}, {"request_body", "user=a&userPass=b"}},
       "GET /l HTTP/1.1\n\nuser=a&userPass=***"},
      {"a body with blanks is masked by field name all the same",
       Json{{"path", "/l"}, {"request_body_text", "token = abc&note=hello world"}},
       "GET /l HTTP/1.1\n\ntoken =***&note=hello world"},
      {"a percent-encoded credential name is judged as the store decodes it",
       Json{{"path", "/l"}, {"request_body_text", "user=a&pass%77ord=hunter2"}},
       "GET /l HTTP/1.1\n\nuser=a&pass%77ord=***"},
      {"credential pairs masked, a list value item by item",
       Json{{"path", "/x"},
            {"query_params", Json::array({Json::array({"token", Json::array({"a", ""})}), Json::array({"pwd", "p"}),
                                          Json::array({"q", "1"})})}},
       "GET /x?token=['***', '']&pwd=***&q=1 HTTP/1.1\n\n"},
      {"stored query text masked", Json{{"path", "/x"}, {"query_params", "a=1&access_token=xyz"}},
       "GET /x?a=1&access_token=*** HTTP/1.1\n\n"},
  };
  // Form bodies are masked piece by piece, and what is not a credential value stays as recorded.
  // The name in pass%77ord=hunter2 decodes to password for the check, yet it is printed still
  // encoded. In "token = abc" the blank before the equals sign does not hide the name, and a piece
  // without an equals sign, such as remember, passes through. The row name is streamed because the
  // rows share a single assertion line.
  for (const Case& c : cases) EXPECT_EQ(build_request_raw(c.call), c.expected) << c.name;
}

// The response side has its own head rules: the status is converted leniently, and the content
// type comes from content_type, with request_content_type ignored even when it is the one present.
TEST(RawResponse, StatusLineHeadersAndBody) {
  struct Case {
    const char* name;
    Json call;
    std::string expected;
  };
  // Status values arrive as stored JSON, so they may be null or text. " 201 " is read as 201 after
  // trimming, while null and "abc" become 0 instead of raising an error. For 418 no phrase is
  // found, and the line must then end right after the number, without the blank that would
  // separate a phrase.
  const Case cases[] = {
      {"known phrase", Json{{"status_code", 404}}, "HTTP/1.1 404 Not Found\n\n"},
      {"no phrase leaves no trailing blank", Json{{"status_code", 418}}, "HTTP/1.1 418\n\n"},
      {"null status shows 0", Json{{"status_code", nullptr}}, "HTTP/1.1 0\n\n"},
      {"non-numeric status shows 0", Json{{"status_code", "abc"}}, "HTTP/1.1 0\n\n"},
      {"digit text status", Json{{"status_code", " 201 "}}, "HTTP/1.1 201 Created\n\n"},
      {"set-cookie masked, content type added",
       Json{{"status_code", 200}, {"response_headers", {{"Set-Cookie", "sid=1"}}}, {"content_type", "text/html"}},
       "HTTP/1.1 200 OK\nSet-Cookie: ***\nContent-Type: text/html\n\n"},
      {"request content type never used for the response",
       Json{{"status_code", 200}, {"request_content_type", "application/json"}}, "HTTP/1.1 200 OK\n\n"},
      {"compact JSON re-indented, escapes shown as characters",
       Json{{"status_code", 200}, {"response_body_text", R"({"msg":"\u6210\u529f","data":[1,2.5]})"}},
       "HTTP/1.1 200 OK\n\n{\n  \"msg\": \"成功\",\n  \"data\": [\n    1,\n    2.5\n  ]\n}"},
      {"empty text falls back to the decoded mapping",
       Json{{"status_code", 200}, {"response_body_text", ""}, {"response_body", {{"a", Json::object()}}}},
       "HTTP/1.1 200 OK\n\n{\n  \"a\": {}\n}"},
      {"decoded number", Json{{"status_code", 200}, {"response_body", 12.0}}, "HTTP/1.1 200 OK\n\n12.0"},
      {"token in a response body masked", Json{{"status_code", 200}, {"response_body", {{"data", {{"token", "eyJ"}}}}}},
       "HTTP/1.1 200 OK\n\n{\n  \"data\": {\n    \"token\": \"***\"\n  }\n}"},
      {"members of an object under a credential name masked",
       Json{{"status_code", 200},
            {"response_body",
             Json{{"token", Json{{"value", "abc"}, {"expiresIn", 3600}, {"scopes", Json::array({"r", ""})}}}}}},
       "HTTP/1.1 200 OK\n\n{\n  \"token\": {\n    \"value\": \"***\",\n    \"expiresIn\": \"***\",\n"
       "    \"scopes\": [\n      \"***\",\n      \"\"\n    ]\n  }\n}"},
      {"integers beyond 64 bits shown exactly, as recorded",
       Json{{"status_code", 200},
            {"response_body_text", R"({"id":123456789012345678901234567890,"n":-18446744073709551617})"}},
       "HTTP/1.1 200 OK\n\n{\n  \"id\": 123456789012345678901234567890,\n  \"n\": -18446744073709551617\n}"},
      {"words holding \"pass\" are data, not credentials",
       Json{{"status_code", 200},
            {"response_body_text", R"({"passed":true,"passRate":0.9,"compass":"N","bypass":true,"pass":"p"})"}},
       "HTTP/1.1 200 OK\n\n{\n  \"passed\": true,\n  \"passRate\": 0.9,\n  \"compass\": \"N\",\n"
       "  \"bypass\": true,\n  \"pass\": \"***\"\n}"},
  };
  // The recorded body text wins over the decoded body, and an empty text counts as absent. Once a
  // member has a credential name, masking reaches down through its value: the object and list
  // shapes stay, the number 3600 turns into the string "***", and an empty string stays empty.
  // Name matching is by word, so pass is masked while passed, passRate, compass and bypass are
  // left readable.
  for (const Case& c : cases) EXPECT_EQ(build_response_raw(c.call), c.expected) << c.name;
}

// Masking a wide body stays linear: a quadratic rebuild took seconds here.
TEST(RawText, WideBodyIsMaskedInLinearTime) {
  // The credential goes in as the last member, after 80000 plain ones. It also closes the object,
  // which is needed because each generated member ends in a comma and JSON allows none before the
  // closing brace.
  std::string text = "{";
  for (int i = 0; i < 80000; ++i) text += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
  text += "\"token\": \"secret\"}";
  const Json body = loads(text);
  const std::string raw = build_response_raw(Json{{"status_code", 200}, {"response_body", body}});
  // Checks just the beginning of the text: k0 must still come first, so masking a member far
  // behind it has not reordered the object.
  EXPECT_TRUE(starts_with(raw, "HTTP/1.1 200 OK\n\n{\n  \"k0\": 0,\n"));
  // Builds the same kind of body for a requested number of keys. Parsing belongs here and not in
  // the rendering lambda below, so that lambda contains nothing but the call under test.
  auto wide_call = [](size_t keys) {
    std::string wide = "{";
    for (size_t i = 0; i < keys; ++i) wide += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
    return Json{{"status_code", 200}, {"response_body", loads(wide + "\"token\": \"secret\"}")}};
  };
  // Judges growth over input sizes instead of comparing one run with a fixed time limit, which
  // would depend on the speed of the machine.
  EXPECT_TRUE(testkit::grows_linearly(
      testkit::measure_growth(160000, wide_call, [](const Json& call) { build_response_raw(call); })));
  // The masked member sits between two plain ones, so an implementation that removes it and
  // appends the masked copy would print it after b and fail here.
  Json small = Json::object();
  small["a"] = 1;
  small["password"] = "p";
  small["b"] = 2;
  EXPECT_EQ(build_response_raw(Json{{"status_code", 200}, {"response_body", small}}),
            "HTTP/1.1 200 OK\n\n{\n  \"a\": 1,\n  \"password\": \"***\",\n  \"b\": 2\n}");
}

// Three ways to break a list of pairs: an entry with three items, a bare string where a pair
// belongs, and a number. In the last check the first pair already matches content-type, yet the
// error is still expected, so has_header must not return at the first match without looking at the
// remaining entries.
TEST(RawText, MalformedPairListIsADataError) {
  EXPECT_THROW(build_request_raw(Json{{"request_headers", Json::array({Json::array({"a", "b", "c"})})}}), Error);
  EXPECT_THROW(build_request_raw(Json{{"query_params", Json::array({"ab"})}}), Error);
  EXPECT_THROW(has_header(Json::array({Json::array({"content-type", "x"}), 5}), "content-type"), Error);
}

// The limit is 4096 characters, and the notice comes on top of it, so a cut text is longer than
// the limit. A text of exactly 4096 stays untouched, and one more character already brings the
// notice with a count of 1.
TEST(RawText, CutCountsHeadAndBodyInCharacters) {
  const std::string exact(4096, 'x');
  EXPECT_EQ(truncate_preview(exact), exact);
  EXPECT_EQ(truncate_preview(exact + "y"), exact + "\n... [truncated, 1 more chars]");
  std::string chinese;
  // Each of these characters takes three bytes in UTF-8, so the text has 4100 characters but 12300
  // bytes. A limit applied to bytes would cut much earlier, report another number, and could split
  // a character.
  for (int i = 0; i < 4100; ++i) chinese += "中";
  const std::string cut = truncate_preview(chinese);
  EXPECT_EQ(cp_len(cut), 4096 + cp_len("\n... [truncated, 4 more chars]"));
  EXPECT_TRUE(ends_with(cut, "中\n... [truncated, 4 more chars]"));

  // The head counts towards the limit too. "HTTP/1.1 200 OK" has 15 characters and the two line
  // ends make 17, so the whole text has 5017 characters and the notice must say 921 more.
  const Json big{{"status_code", 200}, {"response_body_text", std::string(5000, 'b')}};
  const std::string raw = build_response_raw(big);
  EXPECT_TRUE(ends_with(raw, "[truncated, " + std::to_string(5000 + 17 - 4096) + " more chars]"));
}

TEST(RawText, StatusClassAndReason) {
  // The edges are 199 and 600, both outside the known classes. Text of digits is converted, and
  // 404.9 still falls into the 4xx class. Null, empty text, other text and an object are unusable
  // as a status and give unk without an error, so one odd stored value cannot stop a page from
  // being rendered.
  const std::pair<Json, const char*> cases[] = {
      {199, "unk"},    {200, "s2xx"},           {299, "s2xx"}, {300, "s3xx"},
      {"404", "s4xx"}, {504, "s5xx"},           {600, "unk"},  {0, "unk"},
      {-1, "unk"},     {nullptr, "unk"},        {"x", "unk"},  {404.9, "s4xx"},
      {"", "unk"},     {Json::object(), "unk"},
  };
  for (const auto& [status, cls] : cases) EXPECT_EQ(status_class(status), cls) << status.dump();
  // A code without a phrase gives an empty string and not a placeholder, so callers can test for
  // emptiness before adding a separator.
  EXPECT_EQ(status_reason(503), "Service Unavailable");
  EXPECT_EQ(status_reason(203), "");
}

TEST(RawText, ShortText) {
  // With no second argument the limit is 200 characters. The 201-character text keeps its first
  // 200 and gains an ellipsis, so the result is 201 characters long again. Values that are not
  // text are first written the Python way: null as nothing, true as True, an object with a blank
  // after each colon and comma, and non-ASCII characters unescaped.
  const std::string t200(200, 'a');
  EXPECT_EQ(short_text(t200), t200);
  EXPECT_EQ(short_text(t200 + "b"), t200 + "\u2026");
  EXPECT_EQ(short_text(nullptr), "");
  EXPECT_EQ(short_text(Json{{"a", 1}, {"b", "中"}}), "{\"a\": 1, \"b\": \"中\"}");
  EXPECT_EQ(short_text(true), "True");
  EXPECT_EQ(short_text("中文字", 2), "中文\u2026");
}

// ---- report data -------------------------------------------------------------------------

class StoreFixture : public ::testing::Test {
 protected:
  // Gives each test a fresh store, since the fixture object and its scratch directory are created
  // anew for every test.
  void SetUp() override { conn_ = db::init_db(db_); }
  // Closes the connection while the scratch directory still exists, because TearDown runs before
  // the fixture's members are destroyed.
  void TearDown() override { conn_.close(); }
  // Writes one row for one phase of a test, so a test with several phases needs several calls with
  // the same id. The default of 1 ms makes summed durations easy to follow: three phases left at
  // the default add up to 3.
  void outcome(int64_t sid, const std::string& test, const std::string& result, const std::string& phase,
               std::optional<int64_t> ms = 1, std::optional<std::string> longrepr = std::nullopt) {
    db::TestOutcomeFields f;
    f.test_id = test;
    f.outcome = result;
    f.when_phase = phase;
    f.duration_ms = ms;
    f.longrepr = std::move(longrepr);
    db::insert_test_outcome(conn_, sid, f);
  }
  // The test id is taken as Json so that a caller can pass null as well as text. Null and the
  // empty string are different stored values, and the tests use both for a request that belongs to
  // no test.
  void call(int64_t sid, int64_t seq, Json test_id, const std::string& path = "/api/x", int status = 200) {
    db::insert_api_call(conn_, sid, seq,
                        testkit::RecordedCall("GET", path, "h.local").status(status).test_id(std::move(test_id)).row);
  }
  // The order of these members matters. Each initialiser uses the one before it, from scratch_ to
  // dir_ to db_, and destruction runs backwards, so the connection is gone before the directory
  // object is destroyed.
  testkit::ScratchDir scratch_{"pagewright"};
  std::string dir_ = scratch_.str(), db_ = dir_ + "/rec.db";
  db::Connection conn_;
};

// Returns a reference into the given data, which must therefore outlive the result; passing a
// temporary would leave it dangling. A missing id throws, and the exception names the id that was
// looked for.
const Json& entry(const Json& data, const std::string& test_id) {
  for (const Json& t : data["tests"])
    if (t["test_id"] == test_id) return t;
  throw std::runtime_error("no entry " + test_id);
}

TEST_F(StoreFixture, OutcomesFailureTextsAndOrder) {
  const int64_t sid = db::create_session(conn_, "run-1");
  // Setup and call pass, and only teardown fails. One bad phase is enough to decide the result,
  // and its text must be the one shown.
  outcome(sid, "t.py::teardown_fails", "passed", "setup");
  outcome(sid, "t.py::teardown_fails", "passed", "call");
  outcome(sid, "t.py::teardown_fails", "failed", "teardown", 1, "boom in teardown");
  // The failure row is written before the error row on purpose. Error outranks failed, and the
  // text has to come from the phase that decided the outcome, so "setup error" must win although
  // "call failure" was stored first.
  outcome(sid, "t.py::setup_errs", "failed", "call", 2, "call failure");
  outcome(sid, "t.py::setup_errs", "error", "setup", std::nullopt, "setup error");
  // A skip reason is stored here, yet the entry's longrepr is expected to be null further down,
  // because that field is filled for failures and errors but not for skips.
  outcome(sid, "t.py::skipped", "skipped", "setup", 0, "skip reason");
  outcome(sid, "t.py::odd", "xfailed", "call", 3, "expected");
  outcome(sid, "t.py::Upper", "passed", "call", 4);
  outcome(sid, "a.py::first", "passed", "call", 5);
  // Five requests cover the ways of binding. Three carry a test id, two of them for a test that
  // has no outcome row, and the ones with a null and an empty id are counted as orphans.
  call(sid, 1, "t.py::odd");
  call(sid, 2, "t.py::no_outcome_row");
  call(sid, 3, nullptr);
  call(sid, 4, "");
  call(sid, 5, "t.py::no_outcome_row");

  const Json data = load_report_data(conn_, sid);
  const Json& tf = entry(data, "t.py::teardown_fails");
  EXPECT_EQ(tf["outcome"], "failed");
  EXPECT_EQ(tf["longrepr"], "boom in teardown");
  EXPECT_EQ(tf["duration_ms"], 3);
  const Json& se = entry(data, "t.py::setup_errs");
  EXPECT_EQ(se["outcome"], "error");
  EXPECT_EQ(se["longrepr"], "setup error");
  EXPECT_EQ(se["duration_ms"], 2);  // a null phase duration counts 0
  EXPECT_EQ(entry(data, "t.py::skipped")["outcome"], "skipped");
  EXPECT_TRUE(entry(data, "t.py::skipped")["longrepr"].is_null());
  EXPECT_EQ(entry(data, "t.py::odd")["outcome"], "passed");
  EXPECT_EQ(entry(data, "t.py::odd")["calls"].size(), 1u);
  // A test known just from its requests still gets an entry, so the requests do not vanish from
  // the report. It has no phases, a duration of 0 and the outcome unknown.
  const Json& unk = entry(data, "t.py::no_outcome_row");
  EXPECT_EQ(unk["outcome"], "unknown");
  EXPECT_EQ(unk["calls"].size(), 2u);
  EXPECT_EQ(unk["phases"], Json::array());
  EXPECT_EQ(unk["duration_ms"], 0);

  // Entries are sorted by outcome first: error, failed, skipped, unknown, passed. Within one
  // outcome the id decides by byte value, so t.py::Upper comes before t.py::odd, as capital
  // letters precede small ones in ASCII. Insertion order plays no part: a.py::first was written
  // last and leads the passed group.
  std::vector<std::string> order;
  for (const Json& t : data["tests"]) order.push_back(t["test_id"].get<std::string>());
  const std::vector<std::string> expected{
      "t.py::setup_errs", "t.py::teardown_fails", "t.py::skipped", "t.py::no_outcome_row",
      "a.py::first",      "t.py::Upper",          "t.py::odd"};
  EXPECT_EQ(order, expected);
  // Anchors are numbered by place in the sorted list, so they can be assigned only once sorting is
  // done.
  EXPECT_EQ(data["tests"][0]["_anchor"], "test-0");
  EXPECT_EQ(data["tests"][6]["_anchor"], "test-6");

  // The three passed tests are a.py::first, t.py::Upper and t.py::odd, whose stored xfailed is
  // counted as passed. The five counts add up to the seven entries.
  EXPECT_EQ(data["counts"], (Json{{"passed", 3}, {"failed", 1}, {"error", 1}, {"skipped", 1}, {"unknown", 1}}));
  // Bound and orphaned requests add up to the total, 3 + 2 = 5, and tests with and without
  // requests do the same, 2 + 5 = 7. The two tests with requests are t.py::odd and the one without
  // an outcome row.
  EXPECT_EQ(data["stats"], (Json{{"total_calls", 5},
                                 {"bound_calls", 3},
                                 {"orphan_calls", 2},
                                 {"tests_total", 7},
                                 {"tests_with_calls", 2},
                                 {"tests_without_calls", 5}}));
  EXPECT_EQ(data["total_calls"], 5);
  EXPECT_EQ(data["total_tests"], 7);
  // The value depends on the clock, so just its length is checked: 19 characters fit a form like
  // 2025-05-01T12:00:00, with no fraction and no time zone.
  EXPECT_EQ(data["generated_at"].get<std::string>().size(), 19u);
}

// A session recorded without tests must still load. Its requests have no test id, so the test list
// is an empty array and not null, and the passed count is present with the value 0.
TEST_F(StoreFixture, BaselineSessionHasNoTestsAndOnlyOrphans) {
  const int64_t sid = db::create_session(conn_, "baseline");
  call(sid, 1, nullptr);
  call(sid, 2, nullptr);
  const Json data = load_report_data(conn_, sid);
  EXPECT_EQ(data["tests"], Json::array());
  EXPECT_EQ(data["stats"]["orphan_calls"], 2);
  EXPECT_EQ(data["stats"]["bound_calls"], 0);
  EXPECT_EQ(data["counts"]["passed"], 0);
}

TEST_F(StoreFixture, UnknownSessionIsADataError) {
  // Written out instead of using EXPECT_THROW because the message text is compared as well. The
  // store is new and no session was created in it, so id 12 cannot exist.
  try {
    load_report_data(conn_, 12);
    FAIL() << "no error";
  } catch (const SessionNotFound& e) {
    EXPECT_STREQ(e.what(), "session #12 not found in DB");
  }
}

TEST(PickOutcome, PhasePriorities) {
  // Every phase built here carries a text. A null from pick_longrepr is therefore a decision based
  // on the outcomes and not the effect of a missing text.
  auto phases = [](std::initializer_list<Json> outcomes) {
    Json out = Json::array();
    for (const Json& o : outcomes) out.push_back(Json{{"outcome", o}, {"longrepr", "text"}});
    return out;
  };
  // No phases at all counts as passed here, whereas load_report_data reports unknown for a test
  // without outcome rows. That case has to be decided before or apart from this function.
  EXPECT_EQ(pick_outcome(Json::array()), "passed");
  // Severity decides and not position: failed beats passed and skipped, and error beats failed
  // even when it comes later. Null, empty and the two expected-failure outcomes end up as passed.
  EXPECT_EQ(pick_outcome(phases({"passed", "skipped", "failed"})), "failed");
  EXPECT_EQ(pick_outcome(phases({"failed", "error"})), "error");
  EXPECT_EQ(pick_outcome(phases({"xfailed", "xpassed"})), "passed");
  EXPECT_EQ(pick_outcome(phases({nullptr, ""})), "passed");
  EXPECT_TRUE(pick_longrepr(phases({"skipped", "passed"})).is_null());
  EXPECT_EQ(module_of("tests/test_user.py::TestUser::test_create"), "tests/test_user.py");
  EXPECT_EQ(module_of("plain"), "plain");
  EXPECT_EQ(module_of(""), "(unknown)");
}

// ---- cards ---------------------------------------------------------------------------------

Json report_data(Json tests = Json::array(), Json counts = nullptr, Json stats = nullptr) {
  // Null arguments mean "use the default", which lets a test give only the part it is about. The
  // default counts list all five outcomes at 0.
  if (counts.is_null()) counts = Json{{"passed", 0}, {"failed", 0}, {"error", 0}, {"skipped", 0}, {"unknown", 0}};
  size_t total = 0;
  // Adds up the counts so that total_tests agrees with them. This has to happen before the return
  // statement, which moves counts into the result.
  for (auto& [k, v] : counts.items()) total += v.get<size_t>();
  if (stats.is_null()) stats = Json::object();
  return Json{{"session", {{"id", 7}, {"name", "run-1"}, {"base_url", ""}, {"role", nullptr}, {"created_at", "2025"}}},
              {"tests", std::move(tests)},
              {"counts", std::move(counts)},
              {"stats", std::move(stats)},
              {"total_calls", 0},
              {"total_tests", total},
              {"generated_at", "2025-05-01T12:00:00"}};
}

TEST(Summary, EmptySessionBarAndChips) {
  // With no tests there is nothing to divide by, so the bar is a single full-width unk segment
  // without a title. An empty base URL shows as a dash, and the chip for tests without an outcome
  // is left out at 0, unlike the passed chip, which stays.
  const std::string card = render_summary(report_data());
  EXPECT_TRUE(starts_with(card, "\n<div class=\"card summary\">\n"));
  EXPECT_TRUE(ends_with(card, "  </div>\n</div>\n"));
  EXPECT_NE(card.find("<div class=\"bar\"><span class=\"bar-seg unk\" style=\"width:100%\"></span></div>"),
            std::string::npos);
  EXPECT_NE(card.find("<span class=\"chip pass\">\u2713 0 通过</span>"), std::string::npos);
  EXPECT_NE(card.find("<span class=\"chip muted\">共 0 个用例</span>"), std::string::npos);
  EXPECT_NE(card.find(">0/0 用例有请求</span>"), std::string::npos);
  EXPECT_NE(card.find("base URL: \u2014</div>"), std::string::npos);
  EXPECT_EQ(card.find("无 outcome"), std::string::npos);
  EXPECT_EQ(count_of(card, "\n    \n"), 2u);  // the two empty chip lines
}

// The whole card, line by line and byte by byte.
TEST(Summary, WholeCardBytes) {
  // The counts are picked for easy shares of four tests: 2 of 4 is 50.00%, 1 of 4 is 25.00%. Error
  // and skipped are 0, which shows that a zero count keeps its chip but gets no bar segment.
  const Json data = {
      {"session", {{"id", 7}, {"name", "run-1"}, {"base_url", "http://h"}, {"created_at", "2025-01-01 10:00:00"}}},
      {"counts", {{"passed", 2}, {"failed", 1}, {"error", 0}, {"skipped", 0}, {"unknown", 1}}},
      {"total_tests", 4},
      {"total_calls", 6},
      {"stats", {{"orphan_calls", 2}, {"tests_with_calls", 3}}},
      {"generated_at", "2025-01-02T03:04:05"}};
  // Compares the whole text, so indentation and line ends count too. The raw string begins and
  // ends with a line end because the card does.
  EXPECT_EQ(render_summary(data), R"(
<div class="card summary">
  <div class="row top">
    <div>
      <div class="session-name">run-1</div>
      <div class="muted">session #7 · 创建于 2025-01-01 10:00:00</div>
      <div class="muted">base URL: http://h</div>
    </div>
    <div class="muted right">报告生成于 2025-01-02T03:04:05</div>
  </div>
  <div class="bar"><span class="bar-seg pass" style="width:50.00%" title="pass 2"></span><span class="bar-seg fail" style="width:25.00%" title="fail 1"></span><span class="bar-seg unk" style="width:25.00%" title="unk 1"></span></div>
  <div class="counts">
    <span class="chip pass">✓ 2 通过</span>
    <span class="chip fail">✗ 1 失败</span>
    <span class="chip err">⚠ 0 错误</span>
    <span class="chip skip">– 0 跳过</span>
    <span class="chip unk">? 1 无 outcome</span>
    <span class="chip muted">共 4 个用例</span>
    <span class="chip muted">6 条 HTTP 请求</span>
    <span class="chip muted" title="有 HTTP 请求关联的用例数 / 总用例数">3/4 用例有请求</span>
    <span class="chip warn" title="录到了但没绑到任何用例,通常是用例代码绕过了 api_session fixture">⚠ 2 条孤立请求</span>
  </div>
</div>
)");
}

TEST(Summary, BarSegmentsInFixedOrderWithTwoDecimals) {
  // Three tests in total, as report_data adds up the counts: 2 of 3 gives 66.67 and 1 of 3 gives
  // 33.33.
  const Json data =
      report_data(Json::array(), Json{{"passed", 2}, {"failed", 1}, {"error", 0}, {"skipped", 0}, {"unknown", 0}},
                  Json{{"orphan_calls", 4}, {"tests_with_calls", 1}});
  const std::string card = render_summary(data);
  EXPECT_NE(card.find("<div class=\"bar\"><span class=\"bar-seg pass\" style=\"width:66.67%\" title=\"pass 2\">"
                      "</span><span class=\"bar-seg fail\" style=\"width:33.33%\" title=\"fail 1\"></span></div>"),
            std::string::npos);
  EXPECT_NE(card.find("\u26a0 4 条孤立请求</span>"), std::string::npos);
  EXPECT_NE(card.find(">1/3 用例有请求<"), std::string::npos);

  // One passed test out of a varying total. For 8 the share is 12.50, and for 800 it is 0.125,
  // halfway between two printable values, where 0.12 and not 0.13 is expected. That pins the
  // rounding as well as the number of decimals.
  const std::pair<int, const char*> widths[] = {{8, "12.50"}, {800, "0.12"}, {1, "100.00"}};
  for (const auto& [total, width] : widths) {
    // The rest of the total goes to unknown. The other outcomes are left out altogether, so the
    // summary must read a missing count as 0.
    Json d = report_data(Json::array(), Json{{"passed", 1}, {"unknown", total - 1}});
    d["total_tests"] = total;
    EXPECT_NE(render_summary(d).find(std::string("width:") + width + "%"), std::string::npos) << total;
  }
}

TEST(Page, TitleEscapingTemplateAndDiffWarning) {
  Json data = report_data();
  // Holds the five characters that HTML escaping has to replace. The same name is checked in the
  // title and in the summary card, as the page writes it in both places.
  data["session"]["name"] = "a&b <\"'>";
  std::string page = render_html(data);
  EXPECT_NE(page.find("<title>velkin report \u2014 a&amp;b &lt;&quot;&#x27;&gt;</title>"), std::string::npos);
  EXPECT_NE(page.find("<div class=\"session-name\">a&amp;b &lt;&quot;&#x27;&gt;</div>"), std::string::npos);
  EXPECT_TRUE(ends_with(page, "</script>\n</body>\n</html>\n"));
  EXPECT_TRUE(starts_with(page, "<!doctype html>\n<html lang=\"en\">\n"));

  // The two places treat an empty name differently: the title falls back to the session id, 7,
  // while the card shows the name as it is, empty.
  data["session"]["name"] = "";
  page = render_html(data);
  EXPECT_NE(page.find("<title>velkin report \u2014 7</title>"), std::string::npos);
  EXPECT_NE(page.find("<div class=\"session-name\"></div>"), std::string::npos);
  // Braces from recorded data are never taken for placeholders.
  data["session"]["name"] = "{body}{js}";
  // The name spells two placeholders of the page template. Filling the template by repeated
  // replacement over the growing page would expand them inside the title, so inserted text must
  // not be scanned again.
  page = render_html(data);
  EXPECT_EQ(count_of(page, "<script>"), 1u);
  EXPECT_NE(page.find("<title>velkin report \u2014 {body}{js}</title>"), std::string::npos);

  // A failed comparison is passed along as text in the report data. The page then shows a warning
  // card with that text, escaped, in the place of a comparison card.
  data["diff_error"] = "baseline session #3 has no API calls <x>";
  page = render_html(data);
  EXPECT_NE(page.find("<div class=\"card warn\">diff embedding failed: baseline session #3 has no API calls "
                      "&lt;x&gt;</div>"),
            std::string::npos);
  EXPECT_EQ(page.find("card diff"), std::string::npos);

  // Without diff: summary card, one line end, the tests card.
  data.erase("diff_error");
  // The same data object is reused, so the error has to be removed first. The summary card already
  // ends in a line end, and one more is put between the cards, which gives the empty line expected
  // below.
  page = render_html(data);
  EXPECT_NE(page.find("</div>\n\n<div class=\"card tests\">"), std::string::npos);
}

TEST(DiffCard, ChipsRowsAndLeniency) {
  // Has the two session ids and no result lists, so missing lists must read as empty. The card
  // then says "no issues", stays folded, and keeps the blank-filled line where the tables would
  // go.
  const Json empty = {{"baseline_session_id", 1}, {"run_session_id", 2}};
  std::string card = render_diff(empty);
  EXPECT_NE(card.find("baseline #1 \u2194 run #2"), std::string::npos);
  EXPECT_NE(card.find("<span class=\"counts inline\"><span class=\"chip muted\">no issues</span></span>"),
            std::string::npos);
  EXPECT_NE(card.find("    </summary>\n    \n  </details>"), std::string::npos);
  EXPECT_EQ(card.find("<details open"), std::string::npos);

  // An endpoint seen only in the baseline is not an issue of a call, so the "no issues" chip stays
  // beside the missing_in_run chip. The row says 1 call because baseline_call_ids has one entry.
  // The session ids are left out and appear as None.
  const Json missing_only = {
      {"missing_in_run", {{{"method", "DELETE"}, {"path_template", "/a/{id}"}, {"baseline_call_ids", {9}}}}}};
  card = render_diff(missing_only);
  EXPECT_NE(card.find("<span class=\"chip muted\">no issues</span><span class=\"chip warn\">missing_in_run \u00b7 1"
                      "</span>"),
            std::string::npos);
  EXPECT_NE(card.find("<tr class=\"missing\"><td><code>DELETE</code></td><td><code>/a/{id}</code></td>"
                      "<td colspan=\"2\">baseline-only (1 call(s))</td></tr></tbody></table>"),
            std::string::npos);
  EXPECT_NE(card.find("baseline #None"), std::string::npos);

  // Three calls with different gaps: /u/1 has three issues, one without a kind and one with a null
  // detail, /u/2 has none, and /u/3 lacks a status code.
  const Json issues = {{"endpoints_with_issues",
                        {{{"method", "GET"},
                          {"calls",
                           {{{"method", "GET"},
                             {"path", "/u/1"},
                             {"status_code", 500},
                             {"issues",
                              {{{"kind", "status_mismatch"}, {"detail", "200 -> 500 <b>"}},
                               {{"detail", {{"x", 1}}}},
                               {{"kind", "actor_mismatch"}, {"detail", nullptr}}}}},
                            {{"method", "GET"}, {"path", "/u/2"}, {"status_code", 200}, {"issues", Json::array()}},
                            {{"method", "GET"}, {"path", "/u/3"}, {"issues", {{{"kind", "status_mismatch"}}}}}}}}}}};
  card = render_diff(issues);
  // Issues are tallied by kind over the listed calls: status_mismatch occurs at /u/1 and /u/3,
  // which makes 2. The chips are sorted by kind, and "?" precedes the letters in ASCII. An issue
  // without a kind is "?" in its chip but None in its table row.
  EXPECT_NE(card.find("<span class=\"chip warn\">? \u00b7 1</span><span class=\"chip warn\">actor_mismatch \u00b7 1"
                      "</span><span class=\"chip warn\">status_mismatch \u00b7 2</span>"),
            std::string::npos);
  EXPECT_NE(card.find("<tr><td><code>GET</code></td><td><code>/u/1</code></td><td>500</td><td><ul class=\"issues\">"
                      "<li><strong>status_mismatch</strong>: <code>200 -&gt; 500 &lt;b&gt;</code></li>"
                      "<li><strong>None</strong>: <code>{&quot;x&quot;: 1}</code></li>"
                      "<li><strong>actor_mismatch</strong>: <code></code></li></ul></td></tr>"),
            std::string::npos);
  // A call whose issue list is empty gets no row, so the table holds just the calls that need
  // attention.
  EXPECT_EQ(card.find("/u/2"), std::string::npos);
  EXPECT_NE(card.find("<td><code>/u/3</code></td><td>None</td>"), std::string::npos);
}

// Builds the smallest entry the cards are tested with. The anchor is the same for each entry, so a
// test that cares about it has to overwrite it.
Json test_entry(const std::string& id, const std::string& outcome, Json calls = Json::array()) {
  return Json{{"test_id", id},    {"outcome", outcome},  {"calls", std::move(calls)},
              {"duration_ms", 0}, {"longrepr", nullptr}, {"_anchor", "test-0"}};
}

TEST(TestsCard, ModuleOrder) {
  // The input is shuffled against the expected order. Modules with errors come first, then those
  // with failures by falling count, then unknown, then passed. m_fail2.py and b_fail2.py tie at
  // two failures, and there the name decides, although m_fail2.py comes first in the input.
  const Json tests = {test_entry("m_pass.py::a", "passed"),  test_entry("m_fail3.py::a", "failed"),
                      test_entry("m_fail3.py::b", "failed"), test_entry("m_fail3.py::c", "failed"),
                      test_entry("m_fail2.py::a", "failed"), test_entry("m_fail2.py::b", "failed"),
                      test_entry("m_err.py::a", "error"),    test_entry("m_unk.py::a", "unknown"),
                      test_entry("b_fail2.py::a", "failed"), test_entry("b_fail2.py::b", "failed")};
  const std::string card = render_tests(tests, Json::object(), Json::object());
  // Stores where each module heading starts in the card, listed in the expected order, so correct
  // sorting shows up as rising positions.
  std::vector<size_t> at;
  for (const char* m : {"m_err.py", "m_fail3.py", "b_fail2.py", "m_fail2.py", "m_unk.py", "m_pass.py"})
    at.push_back(card.find(std::string("<div class=\"module-name\">") + m + "</div>"));
  for (size_t i = 0; i + 1 < at.size(); ++i) {
    ASSERT_NE(at[i], std::string::npos);
    EXPECT_LT(at[i], at[i + 1]) << i;
  }
  EXPECT_TRUE(starts_with(card, "<div class=\"card tests\">\n<div class=\"row top\"><div class=\"section-title\">"));
  EXPECT_TRUE(ends_with(card, "</details>\n\n</div>\n</div>"));
}

TEST(TestsCard, EmptyCardAndToolbarNumbers) {
  // Without tests the card still has its toolbar, with missing counts shown as 0, and a sentence
  // takes the place of the module blocks.
  std::string card = render_tests(Json::array(), Json::object(), Json::object());
  EXPECT_NE(card.find("本次 session 没有任何用例记录。"), std::string::npos);
  EXPECT_NE(card.find("data-filter=\"fail\">失败 0</button>"), std::string::npos);
  EXPECT_EQ(card.find("class=\"module\""), std::string::npos);

  // The failure button covers errors as well, so it shows 2 + 1 = 3, while passed and skipped show
  // their own counts unchanged.
  const std::string toolbar = render_test_toolbar(Json{{"passed", 4}, {"failed", 2}, {"error", 1}, {"skipped", 5}});
  EXPECT_NE(toolbar.find("data-filter=\"fail\">失败 3</button>"), std::string::npos);
  EXPECT_NE(toolbar.find("data-filter=\"pass\">通过 4</button>"), std::string::npos);
  EXPECT_NE(toolbar.find("data-filter=\"skip\">跳过 5</button>"), std::string::npos);
  EXPECT_NE(toolbar.find("\n         placeholder=\"搜索用例名 / 接口路径 / 状态码\u2026\" autocomplete=\"off\" />\n"),
            std::string::npos);
}

TEST(TestsCard, TestBlockAttributesAndBody) {
  // The first call has all its fields, and the second lacks a status and a duration and has a
  // quote in its path. One entry thus tests both the full form and the fallbacks.
  Json failed = test_entry("tests/test_user.py::TestUser::test_create", "failed",
                           {{{"method", "POST"}, {"path", "/api/User"}, {"status_code", 500}, {"duration_ms", 12.5}},
                            {{"method", "GET"}, {"path", "/q\"x"}}});
  failed["longrepr"] = "assert a < b\nnext line";
  failed["duration_ms"] = 30;
  failed["_anchor"] = "test-3";
  const std::string block = render_test(failed, Json::object());
  // The search text is the id followed by method, path and status of each call, in lower case and
  // joined by blanks. The second call adds no status because it has none. The quote must be
  // escaped, or it would end the data-search attribute early.
  EXPECT_TRUE(starts_with(block,
                          "\n<details class=\"test fail\" id=\"test-3\"\n         data-outcome=\"failed\" "
                          "data-search=\"tests/test_user.py::testuser::test_create post /api/user 500 get "
                          "/q&quot;x\" open>\n  <summary>\n    <span class=\"icon fail\">\u2717</span>\n"));
  // The visible name drops the module, which the group heading already shows, and keeps the class
  // name.
  EXPECT_NE(block.find("<span class=\"test-name\">TestUser::test_create</span>"), std::string::npos);
  EXPECT_NE(block.find("<span class=\"meta\">2 条请求 \u00b7 30 ms</span>"), std::string::npos);
  EXPECT_NE(block.find("<pre class=\"longrepr\">assert a &lt; b\nnext line</pre>"), std::string::npos);
  EXPECT_NE(block.find("<span class=\"method m-post\">POST</span>"), std::string::npos);
  EXPECT_NE(block.find("<span class=\"meta\">12.5 ms</span>"), std::string::npos);
  // The missing fields of the second call show up differently: the status is printed as None with
  // the class unk, and the duration as 0 ms.
  EXPECT_NE(block.find("<span class=\"status unk\">None</span>\n    <span class=\"meta\">0 ms</span>"),
            std::string::npos);
  EXPECT_NE(block.find("<details class=\"call s5xx\">"), std::string::npos);
  EXPECT_NE(block.find("</details>\n</div>\n  </div>\n</details>\n"), std::string::npos);

  struct Case {
    const char* outcome;
    const char* head;
  };
  // The open attribute is the point of these rows: failed and error entries start unfolded, while
  // passed, skipped and unknown ones start folded. The data-outcome attribute keeps the full word,
  // although the class is shortened.
  const Case cases[] = {
      {"error", "<details class=\"test err\" id=\"test-0\"\n         data-outcome=\"error\" data-search=\"x\" open>"},
      {"passed", "<details class=\"test pass\" id=\"test-0\"\n         data-outcome=\"passed\" data-search=\"x\">"},
      {"skipped", "<details class=\"test skip\" id=\"test-0\"\n         data-outcome=\"skipped\" data-search=\"x\">"},
      {"unknown", "<details class=\"test unk\" id=\"test-0\"\n         data-outcome=\"unknown\" data-search=\"x\">"},
  };
  for (const Case& c : cases) {
    const std::string b = render_test(test_entry("x", c.outcome), Json::object());
    EXPECT_NE(b.find(c.head), std::string::npos) << c.outcome;
    EXPECT_NE(b.find("<span class=\"test-name\">x</span>"), std::string::npos);
    // The line with nothing but four blanks is where the failure text would go, and the hint for a
    // test without requests follows it directly.
    EXPECT_NE(b.find("    \n    <div class=\"calls\"><div class=\"empty-calls\">"), std::string::npos);
  }
  EXPECT_NE(render_test(test_entry("x", "unknown"), Json::object()).find("<span class=\"icon unk\">?</span>"),
            std::string::npos);
  // Calls the search text builder directly, so the text is seen before HTML escaping. The second
  // call has no status, and the result must not end in a blank or the word None.
  EXPECT_EQ(test_search_blob(Json{{"test_id", "tests/a.py::test_x"},
                                  {"calls",
                                   {{{"method", "GET"}, {"path", "/api/User"}, {"status_code", 200}},
                                    {{"method", "PUT"}, {"path", "/b"}}}}}),
            "tests/a.py::test_x get /api/user 200 put /b");
}

TEST(TestsCard, WholeCallBlockBytes) {
  // One call that passes through the whole chain: a query joined to the path, a masked header,
  // content types added from their own fields, and two compact JSON bodies.
  const Json call = {{"method", "POST"},
                     {"path", "/api/user"},
                     {"host", "h.local"},
                     {"query_params", {{"page", 1}}},
                     {"request_headers", {{"Authorization", "Bearer t"}}},
                     {"request_content_type", "application/json"},
                     {"request_body_text", R"({"name":"<a>"})"},
                     {"status_code", 201},
                     {"content_type", "application/json"},
                     {"response_body_text", R"({"code":0})"},
                     {"duration_ms", 8}};
  // Bodies are formatted first and escaped last. {"name":"<a>"} is parsed and indented, and then
  // its quotes and angle brackets are replaced; escaping it earlier would leave text that no
  // longer parses as JSON. The summary line shows the bare path, while the query appears only in
  // the raw request.
  EXPECT_EQ(render_call(call), R"(
<details class="call s2xx">
  <summary>
    <span class="method m-post">POST</span>
    <span class="path">/api/user</span>
    <span class="status s2xx">201</span>
    <span class="meta">8 ms</span>
  </summary>
  <div class="call-body raw-panes">
    <div class="pane req">
      <div class="pane-label">请求 Request</div>
      <pre class="raw">POST /api/user?page=1 HTTP/1.1
Host: h.local
Authorization: ***
Content-Type: application/json

{
  &quot;name&quot;: &quot;&lt;a&gt;&quot;
}</pre>
    </div>
    <div class="pane rsp">
      <div class="pane-label">响应 Response</div>
      <pre class="raw">HTTP/1.1 201 Created
Content-Type: application/json

{
  &quot;code&quot;: 0
}</pre>
    </div>
  </div>
</details>
)");
}

// Text in a number's place (a hand-edited store) is escaped, never markup.
TEST(TestsCard, TextWhereANumberBelongsIsEscaped) {
  // A status that is not a number gets the class unk but is still printed, so both the status and
  // the duration can carry markup from the store into the page.
  const Json call = {{"method", "GET"}, {"path", "/"}, {"status_code", "<b>"}, {"duration_ms", "1<2"}};
  const std::string block = render_call(call);
  EXPECT_NE(block.find("<span class=\"status unk\">&lt;b&gt;</span>"), std::string::npos);
  EXPECT_NE(block.find("<span class=\"meta\">1&lt;2 ms</span>"), std::string::npos);
  // The comparison card prints session ids and status codes by its own code, so it needs its own
  // check. The remaining keys are left out and must not stop the rendering.
  const Json diff = {{"baseline_session_id", "<i>"},
                     {"endpoints_with_issues",
                      {{{"calls", {{{"status_code", "<s>"}, {"issues", {{{"kind", "k"}, {"detail", "d"}}}}}}}}}}};
  const std::string card = render_diff(diff);
  EXPECT_NE(card.find("<td>&lt;s&gt;</td>"), std::string::npos);
  EXPECT_NE(card.find("baseline #&lt;i&gt; "), std::string::npos);
}

TEST(TestsCard, EmptyCallsHintRules) {
  struct Case {
    Json stats;
    const char* expected;
  };
  // The rows follow the order of the decisions. No requests at all is tested first and wins even
  // if tests_with_calls says 3. Next comes requests of which none is bound, then the case where
  // other tests have theirs, and last the general checklist for numbers that fit none of these,
  // such as 4 bound requests but 0 tests with calls. Missing numbers count as 0.
  const Case cases[] = {
      {Json::object(), "本次 run 整轮一条请求都没录到。最可能的原因(请按顺序排查):"},
      {Json{{"total_calls", 0}, {"tests_with_calls", 3}}, "整轮一条请求都没录到"},
      {Json{{"total_calls", 5}, {"bound_calls", 0}, {"orphan_calls", 5}},
       "本次 run 录到了 <b>5</b> 条请求,但都没绑到任何用例(<code>test_id</code> 全为空)。"},
      // The release that began writing test ids, whatever version is running.
      {Json{{"total_calls", 5}, {"bound_calls", 0}, {"orphan_calls", 5}},
       "<li><b>conftest 是老版本</b>: v0.1.0 以前 conftest 不会写 <code>test_id</code> 列。"},
      {Json{{"total_calls", 9}, {"bound_calls", 4}, {"orphan_calls", 5}, {"tests_with_calls", 2}},
       "本次 run 录到 <b>9</b> 条请求,其中 <b>2</b> 个用例正常关联到了请求,**唯独这一条没有**。"},
      {Json{{"total_calls", 9}, {"bound_calls", 4}, {"orphan_calls", 5}, {"tests_with_calls", 0}},
       "无法确切定位原因。可按这几条逐项排查:"},
  };
  for (const Case& c : cases) {
    const std::string hint = empty_calls_hint(c.stats);
    EXPECT_TRUE(starts_with(hint,
                            "<div class=\"empty-calls\"><div class=\"empty-title\">该用例下没有录到任何 HTTP "
                            "请求</div><div class=\"empty-hint\">"));
    EXPECT_NE(hint.find(c.expected), std::string::npos) << c.stats.dump();
    // The hint stays on a single line, whichever text was chosen.
    EXPECT_EQ(hint.find('\n'), std::string::npos);
  }
}

// ---- report file -----------------------------------------------------------------------------

TEST(ReportFile, DefaultNameIsSanitisedBesideTheStore) {
  const testkit::ScratchDir scratch("pagewright_path");
  const std::string dir = scratch.str();
  // The store's directory is reached through a symbolic link, to show that the report goes beside
  // the real store and not into the path as typed. The store file itself is never created here, so
  // the path must be worked out without it.
  fs::create_directories(dir + "/real");
  if (!testkit::make_symlink(dir + "/real", dir + "/link", true)) GTEST_SKIP() << "no symbolic links here";
  // Resolves the expected directory as well, because the scratch directory may itself lie below a
  // symbolic link, and a plain text comparison would then fail.
  const std::string real = fs::canonical(dir + "/real").string();
  // Slash, blank, colon and hash each become one underscore. Dots, underscores, hyphens, Chinese
  // letters and the superscript digit are kept, so the rule is wider than ASCII letters and
  // digits. An empty or null name falls back to the session id.
  const std::pair<Json, std::string> cases[] = {
      {Json{{"id", 3}, {"name", "run-2025/05 登录"}}, "report-run-2025_05_登录.html"},
      {Json{{"id", 7}, {"name", ""}}, "report-session-7.html"},
      {Json{{"id", 7}, {"name", nullptr}}, "report-session-7.html"},
      {Json{{"id", 1}, {"name", "a:b#c.d_e-f²"}}, "report-a_b_c.d_e-f².html"},
  };
  for (const auto& [session, name] : cases)
    EXPECT_EQ(default_output_path(dir + "/link/rec.db", Json{{"session", session}}), real + "/" + name);
}

// A session name too long for a file name still gives a report: the name is
// cut to fit, stays recognisable by its beginning and apart from names that
// share that beginning.
TEST(ReportFile, LongSessionNameIsCutToFitTheFileSystem) {
  std::string chinese;
  for (int i = 0; i < 90; ++i) chinese += "测";
  // Four ASCII bytes and 90 characters of three bytes each. With "report-" in front and ".html"
  // behind, the file name would have 286 bytes, more than the 255 that common file systems allow
  // for one name.
  const std::string name = "run-" + chinese;  // 274 bytes
  const testkit::ScratchDir scratch("pagewright_long");
  // The session id is the same for each name, so two different paths can differ only because of
  // the name itself.
  auto path_for = [&](const std::string& session_name) {
    return default_output_path(scratch.str() + "/rec.db", Json{{"session", {{"id", 1}, {"name", session_name}}}});
  };
  const std::string path = path_for(name);
  const std::string file = path.substr(path.rfind('/') + 1);
  // Measured in bytes, as size() counts them. One byte below 255 remains unused because the next
  // character needs three.
  EXPECT_EQ(file.size(), 254u);  // the cut falls on a character boundary
  EXPECT_TRUE(starts_with(file, "report-run-测测测"));
  EXPECT_TRUE(ends_with(file, ".html"));
  EXPECT_TRUE(is_valid_utf8(file));
  // These names differ in their last letter alone, far behind the cut. The shortened name must
  // therefore carry something derived from the whole name, or one report would overwrite the
  // other.
  EXPECT_NE(path_for(name + "a"), path_for(name + "b"));
  EXPECT_EQ(path_for("run-short"), scratch.str() + "/report-run-short.html");
  // Writes and reads a real file, which shows that the file system accepts the shortened name.
  testkit::write_file(path, "page");
  EXPECT_EQ(testkit::slurp(path), "page");
}

TEST_F(StoreFixture, GenerateReportWritesPageAndHandlesComparisons) {
  // The fixture's connection stays open during this test while generate_report gets the path of
  // the store, so rows written here have to be visible to it.
  const int64_t baseline = db::create_session(conn_, "baseline");
  const int64_t run = db::create_session(conn_, "run-0501-1200");
  outcome(run, "t.py::a", "passed", "call");
  call(run, 1, "t.py::a");

  // A baseline without calls: the comparison fails, the report stands.
  ReportOptions opts;
  // The baseline session exists but has no requests yet. The error of the comparison must end up
  // as a warning in the page and not leave generate_report.
  opts.baseline_session_id = baseline;
  opts.include_diff = true;
  std::string path = generate_report(db_, run, opts);
  // No output path was given, so the file goes beside the store, in the resolved directory, under
  // the session's name, which needs no replacement.
  EXPECT_EQ(path, native_path_text(fs::canonical(dir_).generic_string() + "/report-run-0501-1200.html"));
  std::string page = testkit::slurp(path);
  EXPECT_NE(page.find("<div class=\"card warn\">diff embedding failed: "), std::string::npos);

  // One request is enough to make the baseline comparable, and it needs no test id. The same
  // options now give a comparison card.
  call(baseline, 1, nullptr);
  // Neither directory of this path exists, so generate_report has to create both. A path given by
  // the caller is returned exactly as it was written.
  opts.output_path = dir_ + "/new/sub/r.html";
  path = generate_report(db_, run, opts);
  EXPECT_EQ(path, dir_ + "/new/sub/r.html");
  page = testkit::slurp(path);
  EXPECT_NE(page.find("<div class=\"card diff\">"), std::string::npos);
  EXPECT_NE(page.find("baseline #" + std::to_string(baseline) + " \u2194 run #" + std::to_string(run)),
            std::string::npos);

  // include_diff without a baseline, or a baseline without include_diff: no comparison.
  const ReportOptions no_baseline{dir_ + "/nb.html", std::nullopt, true};
  // The counterpart of the options above: a baseline is set, but no comparison is asked for. Each
  // of the two writes to its own file, so neither result can be mistaken for the other.
  const ReportOptions not_asked{dir_ + "/na.html", baseline, false};
  for (const ReportOptions& o : {no_baseline, not_asked}) {
    const std::string text = testkit::slurp(generate_report(db_, run, o));
    // Both cards are ruled out, since an attempted comparison that failed would leave a warning
    // card instead of a comparison card.
    EXPECT_EQ(text.find("card diff"), std::string::npos);
    EXPECT_EQ(text.find("card warn"), std::string::npos);
  }

  // The session must be looked up before anything is written. If the directory were created first,
  // the failed call would leave an empty folder behind, which the next check would find.
  EXPECT_THROW(generate_report(db_, 999, ReportOptions{dir_ + "/nope/x.html"}), SessionNotFound);
  EXPECT_FALSE(fs::exists(dir_ + "/nope"));
}

TEST(ReportFile, FileUriEncodesLikePathlib) {
  EXPECT_EQ(file_uri("/tmp/a b/report-登录.html"), "file:///tmp/a%20b/report-%E7%99%BB%E5%BD%95.html");
  // Tilde, underscore, dot and hyphen need no encoding in a URI. The hash and the question mark
  // do, because a browser would otherwise take what follows them for a fragment or a query and
  // open the wrong file.
  EXPECT_EQ(file_uri("/x/~a_b.c-d#?"), "file:///x/~a_b.c-d%23%3F");
}

}  // namespace
}  // namespace velkin::pagewright
