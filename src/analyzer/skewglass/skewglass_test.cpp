// The diff engine over hand-made calls, the run-session resolution and the
// session diff over small stores, and the read-back of env.yaml defaults.
#include "analyzer/skewglass/parts.hpp"
#include "analyzer/skewglass/skewglass.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/pyjson.hpp"
#include "testkit/recorded_call.hpp"
#include "testkit/scratch.hpp"

namespace velkin::skewglass {
namespace {

namespace fs = std::filesystem;

Json J(const char* text) { return Json::parse(text); }

// Builds a decoded call from the few facts a case cares about. extra is the text of a JSON object
// whose members, such as response_body, request_headers or actor, are added to the call, so a case
// spells out just what it varies.
Json call(int id, const char* method, const char* path, int status, const char* extra = "{}") {
  // The method as given: some calls carry one in lower case, which no store holds.
  Json members = {{"method", method}};
  // A key named in extra replaces one already in members, so extra could override even the method.
  members.update(J(extra));
  return testkit::RecordedCall(method, path).status(status).json(id, members);
}

// Diffs against a peer that is present, since the address of a reference is not null; the
// null-peer path is covered by the report test. Only the issues list comes back, so the other
// fields of the call diff are not checked through this helper.
Json diff_one(const Json& run, const Json& peer, const Json& code_path = "code", const Json& success = 0) {
  return diff_call(run, &peer, code_path, success)["issues"];
}

// Every case compares the whole issues list, so an unexpected extra issue or a changed order fails
// as surely as a missing one. Run calls carry id 1 and peers id 9.
TEST(DiffEngine, IssueDetailsForOnePeer) {
  // code_path and success are part of the case because a null in either switches off a different
  // test: a null path drops the code comparison, while a null success value leaves only the
  // message test for HTTP 200 answers.
  struct Case {
    const char* name;
    Json run, peer, code_path, success, issues;
  };
  // A path is cut at its dots and walked through mappings only. "a..b" gives the pieces "a", ""
  // and "b" and reaches 3 in the run; the peer has no body and reads as None, so a code_mismatch
  // comes first and then a false_positive_200, because 3 is not 0. Text "0" does not equal the
  // number 0, yet 1, true and 1.0 are equal. The actor case needs the raw-string delimiter x
  // because its detail contains a closing bracket followed by a quote, which would end a plain raw
  // string early.
  const Case cases[] = {
      {"status only", call(1, "GET", "/a", 302), call(9, "GET", "/a", 200), "code", 0,
       J(R"([{"kind":"status_mismatch","detail":"run=302 baseline=200"}])")},
      {"missing status reads as 0", call(1, "GET", "/a", 0), call(9, "GET", "/a", 200), "code", 0,
       J(R"([{"kind":"status_mismatch","detail":"run=0 baseline=200"}])")},
      {"code on a nested path, null on the way", call(1, "GET", "/a", 500, R"({"response_body":{"data":null}})"),
       call(9, "GET", "/a", 500, R"({"response_body":{"data":{"code":0}}})"), "data.code", 0,
       J(R"([{"kind":"code_mismatch","detail":"data.code run=None baseline=0"}])")},
      {"text codes quoted; text 0 is no success", call(1, "GET", "/a", 200, R"({"response_body":{"code":"0"}})"),
       call(9, "GET", "/a", 200, R"({"response_body":{"code":"0"}})"), "code", 0,
       J(R"([{"kind":"false_positive_200","detail":"HTTP 200 but code='0' != 0"}])")},
      {"code beats the message", call(1, "GET", "/a", 200, R"({"response_body":{"code":500,"msg":"系统错误"}})"),
       call(9, "GET", "/a", 200, R"({"response_body":{"code":500}})"), "code", 0,
       J(R"([{"kind":"false_positive_200","detail":"HTTP 200 but code=500 != 0"}])")},
      {"message test even when the code is the success value",
       call(1, "GET", "/a", 200, R"({"response_body":{"code":0,"msg":"no error"}})"),
       call(9, "GET", "/a", 200, R"({"response_body":{"code":0}})"), "code", 0,
       J(R"([{"kind":"false_positive_200","detail":"HTTP 200 but body msg looks like an error: 'no error'"}])")},
      {"an empty msg stops the search", call(1, "GET", "/a", 200, R"({"response_body":{"msg":"","message":"failed"}})"),
       call(9, "GET", "/a", 200), "code", 0, J("[]")},
      {"msg that is no text is passed over",
       call(1, "GET", "/a", 200, R"({"response_body":{"msg":5,"error":"Denied"}})"), call(9, "GET", "/a", 200), "code",
       0, J(R"([{"kind":"false_positive_200","detail":"HTTP 200 but body msg looks like an error: 'Denied'"}])")},
      {"HTTP contract: no code comparison", call(1, "GET", "/a", 200, R"({"response_body":{"code":7}})"),
       call(9, "GET", "/a", 200, R"({"response_body":{"code":0}})"), nullptr, nullptr, J("[]")},
      {"success value null: only the message counts", call(1, "GET", "/a", 200, R"({"response_body":{"code":7}})"),
       call(9, "GET", "/a", 200, R"({"response_body":{"code":7}})"), "code", nullptr, J("[]")},
      {"1 equals true and 1.0", call(1, "GET", "/a", 200, R"({"response_body":{"code":true}})"),
       call(9, "GET", "/a", 200, R"({"response_body":{"code":1.0}})"), "code", 1, J("[]")},
      {"lists are never indexed", call(1, "GET", "/a", 200, R"({"response_body":{"data":[{"code":1}]}})"),
       call(9, "GET", "/a", 200, R"({"response_body":{"data":[{"code":2}]}})"), "data.code", 0, J("[]")},
      {"empty piece names the empty key", call(1, "GET", "/a", 200, R"({"response_body":{"a":{"":{"b":3}}}})"),
       call(9, "GET", "/a", 200), "a..b", 0, J(R"([{"kind":"code_mismatch","detail":"a..b run=3 baseline=None"},
             {"kind":"false_positive_200","detail":"HTTP 200 but a..b=3 != 0"}])")},
      {"fields of query and body", call(1, "POST", "/a", 200, R"({"request_body":{"name":"x","remark":"r"}})"),
       call(9, "POST", "/a", 200, R"({"query_params":{"page":"1"},"request_body":{"name":"x"}})"), "code", 0,
       J(R"([{"kind":"missing_request_fields","detail":["query.page"]},
             {"kind":"extra_request_fields","detail":["body.remark"]}])")},
      {"list and text bodies give no names", call(1, "POST", "/a", 200, R"({"request_body":[{"a":1}]})"),
       call(9, "POST", "/a", 200, R"({"request_body":"a=1"})"), "code", 0, J("[]")},
      {"headers: skip list, case, value text",
       call(1, "GET", "/a", 200,
            R"({"request_headers":{"x-tenant-id":"2","AUTHORIZATION":"b","X-Only-Run":"1","X-List":["a","b"]}})"),
       call(9, "GET", "/a", 200,
            R"({"request_headers":{"X-Tenant-Id":1,"Authorization":"a"," Cookie ":"c","X-Gone":null,"X-List":["a"],
                "X-Empty":[]}})"),
       "code", 0, J(R"([{"kind":"missing_request_headers","detail":[{"name":"x-empty","baseline_value":"[]"},
                                                         {"name":"x-gone","baseline_value":""}]},
             {"kind":"header_value_mismatch","detail":[{"name":"x-tenant-id","baseline_value":"1","run_value":"2"}]}])")},
      {"credential headers are compared but shown masked",
       call(1, "GET", "/a", 200, R"({"request_headers":{"X-Auth-Token":"run-tok","X-Api-Key":"","Token":"t1"}})"),
       call(9, "GET", "/a", 200,
            R"({"request_headers":{"X-Auth-Token":"base-tok","X-Api-Key":"k-123","Token":"t1","X-Session-Id":"s9"}})"),
       "code", 0, J(R"([{"kind":"missing_request_headers","detail":[{"name":"x-session-id","baseline_value":"***"}]},
             {"kind":"header_value_mismatch","detail":[{"name":"x-api-key","baseline_value":"***","run_value":""},
                                                        {"name":"x-auth-token","baseline_value":"***","run_value":"***"}]}])")},
      {"actor missing in the run", call(1, "GET", "/a", 200), call(9, "GET", "/a", 200, R"({"actor":"admin"})"), "code",
       0, J(R"x([{"kind":"actor_mismatch",
              "detail":"baseline actor='admin' but run actor=None — script likely missing api_session(role='admin')"}])x")},
      {"peer without actor: no actor issue", call(1, "GET", "/a", 200, R"({"actor":"viewer"})"),
       call(9, "GET", "/a", 200, R"({"actor":""})"), "code", 0, J("[]")},
  };
  // The header cases pin one-way reporting: names are matched without case, a header found only in
  // the run raises nothing, and a differing Authorization or absent Cookie is passed over. A
  // number is compared as text, so 1 against "2" is a mismatch. For credential headers a non-empty
  // value is shown as ***, while an empty one stays empty, which keeps "sent but blank" visible in
  // the report.
  for (const Case& c : cases) {
    EXPECT_EQ(diff_one(c.run, c.peer, c.code_path, c.success), c.issues) << c.name;
  }
}

// A container contributes its own name as well as the names inside it, and each list level adds []
// to the path. So deep, a list in a list holding {"x":1}, gives body.deep and body.deep[][].x but
// no body.deep[] in between. An empty mapping or a list of plain values gives just its own name.
TEST(DiffEngine, FieldNamesFlattenFirstListElementOnly) {
  const Json c = J(R"({"query_params":{"q":1},"request_body":{"name":"n","items":[{"sku":1,"tags":["a"]}],
                      "ids":[1,2],"meta":{},"deep":[[{"x":1}]]}})");
  // A set, so neither the order in which names are found nor a repeated name matters to the
  // comparison.
  const std::set<std::string> want = {"query.q",  "body.name", "body.items", "body.items[].sku", "body.items[].tags",
                                      "body.ids", "body.meta", "body.deep",  "body.deep[][].x"};
  EXPECT_EQ(request_field_names(c), want);
}

// Any 2xx counts, not 200 alone: among 500, 201, 200 the 201 is picked because it comes first.
// With 500 and 404 there is no 2xx and the last call, the 404, is taken. No candidates give a null
// peer, the value diff_call takes for an endpoint the baseline lacks.
TEST(DiffEngine, PeerIsFirst2xxElseLast) {
  // Named locals are needed because the checks compare addresses: the function hands back one of
  // the pointers it was given, not a copy of the call.
  const Json a = call(1, "GET", "/a", 500), b = call(2, "GET", "/a", 201), c = call(3, "GET", "/a", 200),
             d = call(4, "GET", "/a", 404);
  EXPECT_EQ(pick_baseline_peer({&a, &b, &c}), &b);
  EXPECT_EQ(pick_baseline_peer({&a, &d}), &d);
  EXPECT_EQ(pick_baseline_peer({}), nullptr);
}

// Three outcomes for an endpoint are covered together: reported with issues, silently dropped when
// its calls are clean (POST /api/user, run call 23), and listed as missing when only the baseline
// has it.
TEST(DiffEngine, ReportGroupsByEndpointAndKeepsCleanCallsOfAnIssueEndpoint) {
  // Ids 10 to 13 belong to the baseline and 20 to 24 to the run, so a mixed-up id in the report
  // shows at once. The two role deletions differ only in their number and must fall into one
  // missing entry with ids 12 and 13.
  const Json baseline = Json::array({
      call(10, "POST", "/api/user", 200),
      call(11, "GET", "/api/user/17", 200),
      call(12, "DELETE", "/api/role/3", 200),
      call(13, "DELETE", "/api/role/4", 200),
  });
  // The lower-case "get" of call 20 must group with the GET calls, while its call diff still
  // echoes the method as recorded. Call 21 alone has an issue, yet 20 and 22 are kept beside it
  // with empty issues, giving a run_peer_count of 3.
  const Json run = Json::array({
      call(20, "get", "/api/user/5", 200),
      call(21, "GET", "/api/user/6", 404),
      call(22, "GET", "/api/user/7", 200),
      call(23, "POST", "/api/user", 200),
      call(24, "GET", "/api/new", 200, R"({"response_body":{"code":3}})"),
  });
  const Json report = build_report(baseline, run);
  // Call 24 has no peer, so no status or code comparison is made, but the success test needs only
  // the run's own answer: code 3 is not 0, hence the second issue. Its endpoint stands ahead of
  // the user endpoint although the run reached it last, so the list does not follow run order.
  const Json want = J(R"({
    "baseline_total": 4, "run_total": 5,
    "endpoints_with_issues": [
      {"method": "GET", "path_template": "/api/new", "baseline_peer_count": 0, "run_peer_count": 1,
       "calls": [{"run_call_id": 24, "method": "GET", "path": "/api/new", "status_code": 200, "code": 3, "msg": "",
                  "baseline_call_id": null,
                  "issues": [{"kind": "not_in_baseline", "detail": "run exercised an endpoint absent from the baseline"},
                             {"kind": "false_positive_200", "detail": "HTTP 200 but code=3 != 0"}]}]},
      {"method": "GET", "path_template": "/api/user/{user_id}", "baseline_peer_count": 1, "run_peer_count": 3,
       "calls": [{"run_call_id": 20, "method": "get", "path": "/api/user/5", "status_code": 200, "code": null, "msg": "",
                  "baseline_call_id": 11, "issues": []},
                 {"run_call_id": 21, "method": "GET", "path": "/api/user/6", "status_code": 404, "code": null, "msg": "",
                  "baseline_call_id": 11, "issues": [{"kind": "status_mismatch", "detail": "run=404 baseline=200"}]},
                 {"run_call_id": 22, "method": "GET", "path": "/api/user/7", "status_code": 200, "code": null, "msg": "",
                  "baseline_call_id": 11, "issues": []}]}],
    "missing_in_run": [{"method": "DELETE", "path_template": "/api/role/{role_id}", "baseline_call_ids": [12, 13]}],
    "contract": {"code_path": "code", "success_value": 0}})");
  // Compared as text so that the key order of the records is checked along with their values.
  EXPECT_EQ(dumps(report), dumps(want));
}

// The same odd calls stand on both sides, so they must still group alike and leave nothing
// missing, even with no method, a numeric path or a text status.
TEST(DiffEngine, OddCallDataNeverFails) {
  const Json odd = J(R"([{}, {"method": null, "path": 5, "status_code": "x", "request_headers": ["a"],
                           "query_params": "q=1", "response_body": "text"}])");
  const Json report = build_report(odd, odd, "code", 0);
  EXPECT_EQ(report["baseline_total"], 2);
  EXPECT_TRUE(report["missing_in_run"].empty());
  // At this level empty sides give an empty report; the errors for sides without calls belong to
  // the session comparison and are tested further down.
  const Json empty = build_report(Json::array(), Json::array(), nullptr, nullptr);
  EXPECT_EQ(dumps(empty), R"({"baseline_total": 0, "run_total": 0, "endpoints_with_issues": [], )"
                          R"("missing_in_run": [], "contract": {"code_path": null, "success_value": null}})");
}

// The test looks for fragments anywhere in the text and ignores case, so "NOT FOUND" matches.
TEST(DiffEngine, FailureMessageFragments) {
  struct Case {
    const char* msg;
    bool failure;
  };
  // "no error" counts as a failure because it contains "error"; this reading is pinned here on
  // purpose of the table, and the issue test above relies on the same message. An empty message is
  // no failure.
  const Case cases[] = {{"", false},         {"ok", false},           {"操作成功", false}, {"操作失败", true},
                        {"NOT FOUND", true}, {"Unauthorized", true},  {"no error", true},  {"Failed to load", true},
                        {"success", false},  {"参数校验不通过", true}};
  for (const Case& c : cases) EXPECT_EQ(looks_like_failure_msg(c.msg), c.failure) << c.msg;
}

// The integer reading is the lenient one: it drops surrounding spaces, leading zeros and an
// underscore between digits, and takes digits of other scripts. The decimal reading is strict, so
// " 1.5", "+0.5" and "1e3" stay text, as does "True", since only the lower-case words are
// booleans.
TEST(SuccessValueCli, Readings) {
  struct Case {
    Json raw, want;
  };
  // The twenty nines exceed the largest 64-bit integer, 9223372036854775807, and must stay text
  // rather than wrap or turn into a rounded fraction.
  const Case cases[] = {
      {nullptr, nullptr},     {"0000", 0},
      {" 42 ", 42},           {"-1", -1},
      {"1_000", 1000},        {"١٢", 12},
      {"0.5", 0.5},           {"-2.25", -2.25},
      {"1.50", 1.5},          {" 1.5", " 1.5"},
      {"+0.5", "+0.5"},       {"1e3", "1e3"},
      {"true", true},         {"false", false},
      {"True", "True"},       {"", ""},
      {"SUCCESS", "SUCCESS"}, {"99999999999999999999", "99999999999999999999"},
  };
  for (const Case& c : cases) {
    const Json got = parse_success_value_cli(c.raw);
    // The type is checked apart from the value, so a result of the wrong numeric kind fails even
    // where the two would compare equal.
    EXPECT_EQ(got.type(), c.want.type()) << dumps(c.raw);
    EXPECT_EQ(got, c.want) << dumps(c.raw);
  }
}

// Base for the tests that need files; GoogleTest builds a new fixture object for every test, so
// each has its own scratch_ member.
class TempDir : public ::testing::Test {
 protected:
  // Returns the full path so that a case can pass it straight to the code under test.
  std::string write(const std::string& name, const std::string& text) {
    const std::string p = dir_ + "/" + name;
    testkit::write_file(p, text);
    return p;
  }
  // Must stay declared before dir_, whose initialiser reads it; members are initialised in order
  // of declaration.
  testkit::ScratchDir scratch_{"skewglass_test"};
  std::string dir_ = scratch_.str();
};

using ContractDefaults = TempDir;

// Separates two kinds of absence. A file that cannot be read or parsed falls back to ("code", 0),
// whereas a readable document without a usable contract, even an empty one, gives (null, null) and
// so turns the business-code checks off.
TEST_F(ContractDefaults, EnvYamlReadBack) {
  struct Case {
    const char* name;
    const char* yaml;  // nullptr: no file
    Json code_path, success;
  };
  // Within a business_code contract, a missing success_value means 0 but a key present without a
  // value means null. A quoted '0000' stays text here, unlike on the command line, where "0000"
  // becomes 0. A numeric code_path of 7 is turned into the text "7".
  const Case cases[] = {
      {"no file", nullptr, "code", 0},
      {"not YAML", "a: [1\n", "code", 0},
      {"not UTF-8", "a: \xff\n", "code", 0},
      {"empty file", "", nullptr, nullptr},
      {"no contract", "base_url: x\n", nullptr, nullptr},
      {"list document", "- 1\n", nullptr, nullptr},
      {"contract not a mapping", "response_contract: [1]\n", nullptr, nullptr},
      {"http_status wins over code_path", "response_contract:\n  success:\n    type: http_status\n    code_path: ret\n",
       nullptr, nullptr},
      {"quoted success value stays text",
       "response_contract:\n  success:\n    type: business_code\n    code_path: ret\n    success_value: '0000'\n",
       "ret", "0000"},
      {"present empty value is null", "response_contract:\n  success:\n    type: business_code\n    success_value:\n",
       "code", nullptr},
      {"false stays false", "response_contract:\n  success:\n    type: business_code\n    success_value: false\n",
       "code", false},
      {"missing value is 0", "response_contract:\n  success:\n    type: business_code\n    code_path: data.code\n",
       "data.code", 0},
      {"type as number", "response_contract:\n  success:\n    type: 1\n    code_path: 7\n", "7", 0},
  };
  for (const Case& c : cases) {
    // absent.yaml is never written, which makes it the missing file for the case without YAML
    // text.
    const std::string path = c.yaml ? write("env.yaml", c.yaml) : dir_ + "/absent.yaml";
    auto [code_path, success] = load_response_contract_defaults(path);
    EXPECT_EQ(code_path, c.code_path) << c.name;
    EXPECT_EQ(success, c.success) << c.name;
    // Keeps apart values that differ in kind, such as false, 0 and null, each of which is a
    // distinct setting.
    EXPECT_EQ(success.type(), c.success.type()) << c.name;
    // Leaves no file behind for the next case; when the case wrote none, remove just returns
    // false.
    fs::remove(dir_ + "/env.yaml");
  }
  // A directory at the path cannot be read: the fallback.
  fs::create_directory(dir_ + "/dir.yaml");
  EXPECT_EQ(load_response_contract_defaults(dir_ + "/dir.yaml").first, "code");
}

// Adds a store path in the scratch directory. Tests create the store themselves through init_db,
// because the first check of the resolution test needs one without sessions.
class SessionDiff : public TempDir {
 protected:
  void SetUp() override {
    TempDir::SetUp();
    db_ = dir_ + "/rec.db";
  }
  // The calls are identical GETs of one endpoint numbered from 1, so sessions differ only in how
  // many they hold; a count of 0 makes an empty session.
  int64_t session(db::Connection& conn, const std::string& name, int calls) {
    const int64_t sid = db::create_session(conn, name);
    for (int i = 0; i < calls; ++i)
      db::insert_api_call(conn, sid, i + 1, testkit::RecordedCall("GET", "/api/items").row);
    return sid;
  }
  // Fixes the creation time, so which session is newest depends on the test's dates and not on how
  // fast its sessions were created.
  void set_created(db::Connection& conn, int64_t sid, const std::string& when) {
    conn.execute("UPDATE sessions SET created_at = ? WHERE id = ?", {when, sid});
    conn.commit();
  }
  std::string db_;
};

// Follows the selector through its forms in turn; the later steps build on the sessions made by
// the earlier ones, and the renaming near the end must come last.
TEST_F(SessionDiff, RunSessionResolution) {
  db::Connection conn = db::init_db(db_);
  // EXPECT_THROW checks only the type, so the inner handler reads the message and rethrows for the
  // outer check to see.
  EXPECT_THROW(
      {
        try {
          resolve_run_session_id(conn, "latest");
        } catch (const Error& e) {
          EXPECT_STREQ(e.what(), "No sessions exist in the database.");
          throw;
        }
      },
      Error);
  // The store is still empty here, which shows that a numeric id, given as a number or as digits,
  // is returned without a lookup.
  EXPECT_EQ(resolve_run_session_id(conn, 42), 42);
  EXPECT_EQ(resolve_run_session_id(conn, "42"), 42);

  // Dated 2030, the baseline is the newest session of all; it must still lose to the run-*
  // sessions because of its name.
  const int64_t base = session(conn, "baseline", 1);
  const int64_t old_run = session(conn, "run-old", 1);
  // The twins get the same creation time, so the choice between them falls to the tie rule: the
  // one created later, twin_b, wins.
  const int64_t twin_a = session(conn, "run-a", 1);
  const int64_t twin_b = session(conn, "run-b", 1);
  set_created(conn, base, "2030-01-01T00:00:00");
  set_created(conn, old_run, "2024-01-01T00:00:00");
  set_created(conn, twin_a, "2024-02-01T00:00:00");
  set_created(conn, twin_b, "2024-02-01T00:00:00");

  for (const Json& latest : {Json("latest"), Json(""), Json(nullptr)})
    EXPECT_EQ(resolve_run_session_id(conn, latest), twin_b);
  EXPECT_EQ(resolve_run_session_id(conn, "run-old"), old_run);
  try {
    resolve_run_session_id(conn, "run-A");
    // Reached only when the lookup did not throw, which would otherwise let the test pass without
    // checking the message.
    ADD_FAILURE() << "names compare with case";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "Session named `run-A` not found.");
  }
  // Sessions still exist afterwards but none is named run-*, which must give a different message
  // from that of the empty store.
  conn.execute("UPDATE sessions SET name = 'x' WHERE name LIKE 'run-%'");
  conn.commit();
  try {
    resolve_run_session_id(conn, "latest");
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "No `run-*` session found; run pytest with `record.enabled: true` first.");
  }
}

TEST_F(SessionDiff, EmptySidesAndTheCompleteReport) {
  int64_t base = 0, run = 0, empty = 0;
  {
    // The scope closes this connection before the comparisons open the same store by path.
    db::Connection conn = db::init_db(db_);
    base = session(conn, "baseline", 2);
    empty = session(conn, "run-empty", 0);
    // Created after run-empty, so that "latest" resolves to the session that has a call.
    run = session(conn, "run-1", 1);
  }
  // The report as a tree and as text fail alike.
  for (bool as_text : {false, true}) {
    // Returns the error text, or an empty string when nothing was thrown, so a comparison that
    // wrongly succeeds fails the expectation.
    auto message = [&](int64_t baseline, const Json& selector) -> std::string {
      try {
        if (as_text)
          diff_sessions_text(db_, baseline, selector);
        else
          diff_sessions(db_, baseline, selector);
      } catch (const Error& e) {
        return e.what();
      }
      return "";
    };
    // Session 99 does not exist and is treated like one without calls. The next check names a run
    // session that is missing too and still expects the baseline message, so the baseline side is
    // judged first.
    EXPECT_EQ(message(99, Json(run)), "Baseline session #99 has no API calls.");
    EXPECT_EQ(message(99, Json("999")), "Baseline session #99 has no API calls.");
    // An existing empty session and an unknown numeric id end in the same message, because digits
    // are not looked up when the id is resolved.
    EXPECT_EQ(message(base, Json(empty)), "Run session has no API calls; did the proxy recording actually start?");
    EXPECT_EQ(message(base, Json("999")), "Run session has no API calls; did the proxy recording actually start?");
  }
  // Written as text, equal to the tree: with issues, and with none on
  // either side (empty lists).
  for (const Json& selector : {Json("latest"), Json(base)})
    for (const Json& success_value : {Json(1), Json(nullptr)})
      EXPECT_EQ(diff_sessions_text(db_, base, selector, nullptr, success_value),
                dumps_pretty(diff_sessions(db_, base, selector, nullptr, success_value)))
          << selector;

  const Json report = diff_sessions(db_, base, "latest", nullptr, 1);
  // Collects the keys in iteration order, so the check also covers that the two session ids are
  // appended after the contract.
  std::vector<std::string> keys;
  for (auto it = report.begin(); it != report.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"baseline_total", "run_total", "endpoints_with_issues", "missing_in_run",
                                            "contract", "baseline_session_id", "run_session_id"}));
  EXPECT_EQ(report["run_session_id"], run);
  EXPECT_EQ(report["baseline_session_id"], base);
  EXPECT_EQ(report["baseline_total"], 2);
  EXPECT_EQ(dumps(report["contract"]), R"({"code_path": null, "success_value": 1})");
}

// The session diff reads store rows in place; it must give what the
// comparison of the calls as the store decodes them gives, however odd the
// stored values: bytes that are no UTF-8 (read as U+FFFD), texts that are no
// JSON, numbers and blobs in JSON columns, repeated and nested members.
TEST_F(SessionDiff, StoreRowsCompareAsTheDecodedCalls) {
  int64_t base = 0, run = 0;
  {
    db::Connection conn = db::init_db(db_);
    base = db::create_session(conn, "baseline");
    run = db::create_session(conn, "run-odd");
    // Runs on across both sessions: the baseline's five calls get 1 to 5 and the run's seven get 6
    // to 12, so a session's numbering need not start at 1.
    int seq = 0;
    // (session, method, path, status, query_params, request_headers, request_body, response_body, actor), as SQL.
    const std::vector<std::vector<std::string>> rows = {
        {"GET", "'/api/a/1'", "200", "'{\"q\": 1}'", "'{\"X-T\": \"1\"}'", "NULL",
         "'{\"code\": 0, \"data\": {\"code\": 5}, \"msg\": \"ok\"}'", "'admin'"},
        {"GET", "'/api/a/2'", "200", "CAST(X'7B2271FF223A20317D' AS TEXT)", "CAST(X'7B22582D54223A2022FF227D' AS TEXT)",
         "NULL", "CAST(X'7B22636F6465223A20312C20226D7367223A2022FFE5A4B1E8B4A5227D' AS TEXT)", "'viewer'"},
        {"POST", "'/api/b'", "201", "7", "X'7B22582D54223A202232227D'", "'{\"a\": {\"b\": [{\"c\": 1}]}, \"a\": 2}'",
         "X'7B226D7367223A20226661696C6564227D'", "NULL"},
        {"POST", "'/api/b'", "'200'", "'not json'", "'[[\"X-T\", \"3\"]]'", "CAST(X'7B2262FF223A20317D' AS TEXT)",
         "'{\"code\": \"0\", \"msg\": \"a\", \"msg\": \"参数错误\"}'", "'admin'"},
        {"PUT", "CAST(X'2F6170692FFF' AS TEXT)", "404", "NULL", "NULL", "'{}'",
         "CAST(X'EFBBBF7B22636F6465223A20307D' AS TEXT)", "NULL"},
        {"DELETE", "'/api/c/9'", "500", "NULL", "NULL", "12.5", "'{\"data\": {\"code\": \"E1\"}, \"code\": 1.0}'",
         "''"},
    };
    // The first five rows go into both sessions; the DELETE row goes into the run alone and gives
    // an endpoint the baseline lacks.
    for (int64_t sid : {base, run}) {
      for (size_t i = 0; i < rows.size(); ++i) {
        // The baseline lacks the last row's endpoint; the run repeats the first.
        if (sid == base && i + 1 == rows.size()) continue;
        for (int twice = 0; twice < (sid == run && i == 0 ? 2 : 1); ++twice) {
          // The baseline takes the shared rows backwards: with six rows, i = 0 gives index 4 and i
          // = 4 gives index 0. The skip above is needed for the arithmetic too, as i = 5 would
          // take the unsigned index below zero. Reversed order keeps the sides from lining up row
          // by row.
          const auto& r = rows[(sid == base ? rows.size() - 2 - i : i)];
          // The row values are spliced in as SQL so that blobs, casts and bare numbers reach the
          // columns with those storage types; only the session id and the sequence number are
          // bound. The method gets its quotes here, the other values bring their own.
          conn.execute(
              "INSERT INTO api_calls (session_id, seq, timestamp, method, host, path, status_code, query_params, "
              "request_headers, request_body, response_body, actor) VALUES (?, ?, 't', '" +
                  r[0] + "', 'h', " + r[1] + ", " + r[2] + ", " + r[3] + ", " + r[4] + ", " + r[5] + ", " + r[6] +
                  ", " + r[7] + ")",
              {sid, ++seq});
        }
      }
    }
    // Without the commit the rows would be lost when this connection closes, and the readings
    // below open the store anew.
    conn.commit();
  }
  Json baseline_calls, run_calls;
  {
    db::Connection conn = db::init_db(db_);
    baseline_calls = db::get_api_calls(conn, base);
    run_calls = db::get_api_calls(conn, run);
  }
  // The same rows are compared under a top-level path, a nested one and none. In the first row
  // "code" finds 0 and "data.code" finds 5, so the path decides whether that call passes the
  // success test.
  for (const Json& code_path : {Json("code"), Json("data.code"), Json(nullptr)}) {
    Json expected = build_report(baseline_calls, run_calls, code_path, 0);
    // build_report knows nothing of sessions, so the ids are added by hand, baseline first,
    // because the text comparison depends on key order.
    expected["baseline_session_id"] = base;
    expected["run_session_id"] = run;
    EXPECT_EQ(dumps_pretty(diff_sessions(db_, base, Json(run), code_path, 0)), dumps_pretty(expected)) << code_path;
    EXPECT_EQ(diff_sessions_text(db_, base, Json(run), code_path, 0), dumps_pretty(expected)) << code_path;
  }
}

}  // namespace
}  // namespace velkin::skewglass
