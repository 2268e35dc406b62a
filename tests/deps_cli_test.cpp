// `velkin analyze deps` end to end: a small recorded session in a fresh store,
// the command run through the dispatcher, its output and the stored links.
#include <gtest/gtest.h>

#include <filesystem>

#include "recorder/db.hpp"
#include "recorder/db_parts.hpp"
#include "support/pyjson.hpp"
#include "testkit/cli_run.hpp"
#include "testkit/recorded_call.hpp"
#include "testkit/scratch.hpp"

namespace {

namespace fs = std::filesystem;
using velkin::Json;
using velkin::loads;
namespace db = velkin::db;
namespace testkit = velkin::testkit;

using Result = velkin::testkit::CliResult;

// Runs the command that detects parameter links between recorded API calls and checks its console
// text, JSON, exit status and stored rows. The fixture records five calls in one session (a user
// created, two dictionary lookups, the user updated and deleted) and adds a second session with no
// calls. Tests hand their extra arguments to `run`, which goes through the dispatcher against this
// fixture's store, and read rows back with `stored` on a connection of its own. Expected texts
// spell out call ids, so the five calls must keep their insertion order.
class DepsCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    db::Connection conn = db::init_db(db_path());
    session_ = db::create_session(conn, "baseline");
    int64_t seq = 0;
    // `seq` still holds the previous number when the time is built and rises only at the insert,
    // so call 1 is at 09:30:00 and call 5 at 09:30:04. The digit is appended to a fixed 0, which
    // leaves room for ten calls.
    auto add = [&](const char* method, const char* path, const char* query, const char* body, const char* response) {
      testkit::RecordedCall c(method, path, "admin.example.com");
      c.query(query ? loads(query) : Json(nullptr))
          .request(body ? loads(body) : Json(nullptr))
          .response(response ? loads(response) : Json(nullptr))
          .at("2024-05-01T09:30:0" + std::to_string(seq));
      return db::insert_api_call(conn, session_, ++seq, c.row);
    };
    add("POST", "/admin-api/system/user/create", nullptr, R"({"username": "alice", "deptId": 105})",
        R"({"code": 0, "data": 7301})");
    // `data.dictType` returns as the query of call 3 and gives a full-confidence link. `status` 2
    // returns in the body of call 4, but so common a value is capped at 0.3, below the default
    // threshold.
    add("GET", "/admin-api/system/dict-type/get", R"({"id": "9"})", nullptr,
        R"({"code": 0, "data": {"id": 9, "dictType": "sys_common_status", "status": 2}})");
    add("GET", "/admin-api/system/dict-data/page",
        R"({"dictType": "sys_common_status", "pageNo": "1", "pageSize": "10"})", nullptr,
        R"({"code": 0, "data": {"total": 0, "list": []}})");
    // The id is a number here and in the create response, but text in the query of the delete
    // call; detection has to match across the two types.
    add("PUT", "/admin-api/system/user/update", nullptr, R"({"id": 7301, "status": 2, "nickname": "爱丽丝"})",
        R"({"code": 0, "data": true})");
    add("DELETE", "/admin-api/system/user/delete", R"({"id": "7301"})", nullptr, R"({"code": 0, "data": true})");
    other_ = db::create_session(conn, "other");
  }
  std::string db_path() const { return (scratch_ / "rec.db").string(); }

  // `input` holds the answers for the interactive review, one per line; the other modes need none.
  Result run(std::vector<std::string> extra, const std::string& input = "") {
    std::vector<std::string> argv = {"analyze", "deps", "--db", db_path()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return velkin::testkit::run_cli(argv, input);
  }

  Json stored(int64_t session) {
    db::Connection conn = db::get_connection(db_path());
    return db::get_param_links(conn, session);
  }
  std::string s() const { return std::to_string(session_); }

  velkin::testkit::ScratchDir scratch_{"deps_cli"};
  int64_t session_ = 0, other_ = 0;
};

// Links come in order of the target call. The value 7301 occurs in both call 1 and call 4, and the
// delete call is linked to the later of them, call 4.
const std::string TEXT_OUTPUT =
    "\nDetected 3 parameter links:\n\n"
    "  [1.00] call#2:data.dictType → call#3:dictType = sys_common_status\n"
    "  [1.00] call#1:data → call#4:id = 7301\n"
    "  [1.00] call#4:req.id → call#5:id = 7301\n";

TEST_F(DepsCommand, TextOutputAndStoredRows) {
  Result r = run({"-s", s()});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, TEXT_OUTPUT);
  EXPECT_EQ(r.err, "");

  Json rows = stored(session_);
  ASSERT_EQ(rows.size(), 3u);
  std::vector<std::string> got;
  for (const Json& row : rows)
    got.push_back(velkin::dumps(
        Json::array({row["target_call_id"], row["source_call_id"], row["target_location"], row["target_field"],
                     row["source_field"], row["matched_value"], row["confidence"], row["is_confirmed"]})));
  // The value is stored as text even where the request carried a number, as in call 4. Without a
  // review the last column, `is_confirmed`, stays 0.
  EXPECT_EQ(got, (std::vector<std::string>{
                     R"([3, 2, "query_param", "dictType", "data.dictType", "sys_common_status", 1.0, 0])",
                     R"([4, 1, "body_field", "id", "data", "7301", 1.0, 0])",
                     R"([5, 4, "query_param", "id", "req.id", "7301", 1.0, 0])"}));
}

TEST_F(DepsCommand, ExplainAndThreshold) {
  Result r = run({"-s", s(), "--explain", "-t", "0.3"});
  EXPECT_EQ(r.status, 0);
  // Each step works on the score so far. For `status`: base 0.6, an equal field name lifts it to
  // 1.0, max with 0.8 leaves 1.0, and min with 0.3 ends at 0.30. That equals the threshold given,
  // so the limit is inclusive.
  EXPECT_EQ(r.out,
            "\nDetected 4 parameter links:\n\n"
            "  [1.00] call#2:data.dictType → call#3:dictType = sys_common_status\n"
            "          base=0.6 | field_name_exact_match → 1.0 | value_count==1 → max(cur, 0.8) | "
            "string_fk 同名外键 ← 前驱响应值 → max(cur, 0.85)\n"
            "  [1.00] call#1:data → call#4:id = 7301\n"
            "          base=0.6 | field_name_related('id', 'data') → 0.9 | target_ends_id + source_is_data/id → 1.0 | "
            "source==data + target_ends_id → 1.0 | value_count==1 → max(cur, 0.8) | "
            "same_resource POST→DELETE/PUT/GET → max(cur, 1.0)\n"
            "  [0.30] call#2:data.status → call#4:status = 2\n"
            "          base=0.6 | field_name_exact_match → 1.0 | value_count==1 → max(cur, 0.8) | "
            "low_entropy_value(2) → min(cur, 0.3)\n"
            "  [1.00] call#4:req.id → call#5:id = 7301\n"
            "          base=0.6 | field_name_exact_match → 1.0 | target_ends_id + source_is_data/id → 1.0\n");
  // The threshold decides what is stored as well as what is printed: the fourth link is now a row
  // too.
  EXPECT_EQ(stored(session_).size(), 4u);
}

TEST_F(DepsCommand, JsonOutput) {
  Result r = run({"-s", s(), "--json", "--threshold", "0.9", "--high-freq-threshold", "0.5", "--time-window", "0"});
  EXPECT_EQ(r.status, 0);
  // Unlike the stored rows, JSON output keeps the type the target call sent: 7301 is a number in
  // the body of call 4 and a string in the query of call 5. Without `--explain` there is no
  // `_explain` key.
  EXPECT_EQ(r.out, R"([
  {
    "target_call_id": 3,
    "source_call_id": 2,
    "target_location": "query_param",
    "target_field": "dictType",
    "source_field": "data.dictType",
    "matched_value": "sys_common_status",
    "confidence": 1.0
  },
  {
    "target_call_id": 4,
    "source_call_id": 1,
    "target_location": "body_field",
    "target_field": "id",
    "source_field": "data",
    "matched_value": 7301,
    "confidence": 1.0
  },
  {
    "target_call_id": 5,
    "source_call_id": 4,
    "target_location": "query_param",
    "target_field": "id",
    "source_field": "req.id",
    "matched_value": "7301",
    "confidence": 1.0
  }
]
)");
  Result explained = run({"-s", s(), "--json", "--explain"});
  Json links = loads(explained.out);
  ASSERT_EQ(links.size(), 3u);
  EXPECT_EQ(links[0]["_explain"][0], "base=0.6");
  // Searches the raw text, because parsing would hide the indentation and whether the arrow is
  // written as itself or as an escape.
  EXPECT_NE(explained.out.find("\"_explain\": [\n      \"base=0.6\",\n      \"field_name_exact_match → 1.0\","),
            std::string::npos);
}

TEST_F(DepsCommand, SessionsWithoutCallsLeaveLinksAlone) {
  {
    // Plants a link by hand in the session without calls. The ids 4 and 1 belong to calls of the
    // other session; the row only has to be there for the last check. The scope closes the
    // connection before the command runs.
    db::Connection conn = db::get_connection(db_path());
    db::insert_param_link(conn, other_, 4, 1, {"body_field", "kept", "data", "7301", 0.9});
  }
  // A session that exists but is empty and one that does not exist are treated alike: a note on
  // standard error, and still status 0.
  for (const std::string& id : {std::to_string(other_), std::string("999")}) {
    Result r = run({"-s", id});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "No parameter links detected.\n");
    EXPECT_EQ(r.err, "Session #" + id + " has no API calls.\n");
  }
  EXPECT_EQ(run({"-s", "999", "--json"}).out, "[]\n");
  EXPECT_EQ(stored(other_).size(), 1u);
}

TEST_F(DepsCommand, NoLinkStillEndsWithZeroAndClears) {
  run({"-s", s()});
  // The run above stored three links. No link here scores over 1.0, so 1.5 rejects them all, and
  // the empty result must replace the old rows.
  Result r = run({"-s", s(), "-t", "1.5"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "No parameter links detected.\n");
  EXPECT_TRUE(stored(session_).empty());
}

TEST_F(DepsCommand, InteractiveReview) {
  // The four answers cover three links: `what` is refused and link 1 is asked again, `n` drops it,
  // `Y` keeps link 2, and `q` drops link 3 unseen.
  Result r = run({"-s", s(), "-i"}, "what\nn\nY\nq\n");
  EXPECT_EQ(r.status, 0);
  // Prompts end without a newline and the input is not echoed, so whatever is printed next
  // continues on the prompt's line.
  EXPECT_EQ(r.out,
            "\nDetected 3 parameter links. Confirm each:\n\n"
            "  [1/3]\n"
            "    Target: GET /admin-api/system/dict-data/page → dictType\n"
            "    Source: GET /admin-api/system/dict-type/get → data.dictType\n"
            "    Value:  sys_common_status  (confidence: 1.0)\n"
            "    Accept? [Y/n/q]     Please enter Y, n, or q.\n"
            "    Accept? [Y/n/q]   [2/3]\n"
            "    Target: PUT /admin-api/system/user/update → id\n"
            "    Source: POST /admin-api/system/user/create → data\n"
            "    Value:  7301  (confidence: 1.0)\n"
            "    Accept? [Y/n/q]   [3/3]\n"
            "    Target: DELETE /admin-api/system/user/delete → id\n"
            "    Source: PUT /admin-api/system/user/update → req.id\n"
            "    Value:  7301  (confidence: 1.0)\n"
            "    Accept? [Y/n/q]     Skipping remaining links.\n"
            "\nDetected 1 parameter links:\n\n"
            "  [1.00] call#1:data → call#4:id = 7301\n");
  Json rows = stored(session_);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["target_call_id"], 4);
  EXPECT_EQ(rows[0]["confidence"], 1.0);

  // Quitting at the first link accepts nothing, which also clears the row the previous review
  // stored. The prompts share standard output with the JSON, hence a search instead of a parse.
  Result quit = run({"-s", s(), "-i", "--json"}, "q\n");
  EXPECT_EQ(quit.status, 0);
  EXPECT_NE(quit.out.find("    Accept? [Y/n/q]     Skipping remaining links.\n[]\n"), std::string::npos);
  EXPECT_TRUE(stored(session_).empty());
  const std::string text = run({"-s", s(), "-i"}, "q\n").out;
  // The 7 skips `links.` and its newline, leaving just the final report after the last prompt.
  EXPECT_EQ(text.substr(text.rfind("links.\n") + 7), "No parameter links detected.\n");
}

TEST_F(DepsCommand, EndOfInputDuringReviewStoresNothing) {
  // A link detection would not store, so that a rewrite shows.
  {
    db::Connection conn = db::get_connection(db_path());
    db::insert_param_link(conn, session_, 4, 1, {"body_field", "kept", "data", "7301", 0.5});
  }
  // One answer for three links: input runs out at the second prompt. The link already accepted
  // must not be stored either.
  Result r = run({"-s", s(), "--interactive"}, "y\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: input ended during the review; the stored links were left unchanged\n");
  const Json rows = stored(session_);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["target_field"], "kept");
}

TEST_F(DepsCommand, CredentialsAreMaskedOnTheConsoleOnly) {
  {
    db::Connection conn = db::get_connection(db_path());
    int64_t seq = 0;
    // The same password in two request bodies makes one link. The fixture already holds five
    // calls, so these become ids 6 and 7, although `seq` starts again at 1 within their session.
    for (const char* body : {R"({"username": "bob", "password": "S3cret!pw"})", R"({"newPassword": "S3cret!pw"})"}) {
      const char* path = seq == 0 ? "/admin-api/system/user/create" : "/admin-api/system/user/reset-password";
      db::insert_api_call(conn, other_, ++seq,
                          testkit::RecordedCall("POST", path, "admin.example.com").request(loads(body)).row);
    }
  }
  const std::string id = std::to_string(other_);
  Result text = run({"-s", id});
  EXPECT_EQ(text.out, "\nDetected 1 parameter links:\n\n  [0.90] call#6:req.password → call#7:newPassword = ***\n");
  Result json = run({"-s", id, "--json"});
  EXPECT_NE(json.out.find("\"matched_value\": \"***\","), std::string::npos);
  // Accepting with `y` matters beyond this output: the review rewrites the stored links, and the
  // last check reads the row it keeps.
  Result review = run({"-s", id, "-i"}, "y\n");
  EXPECT_NE(review.out.find("    Value:  ***  (confidence: 0.9)\n"), std::string::npos);
  EXPECT_EQ(text.out.find("S3cret"), std::string::npos);
  EXPECT_EQ(json.out.find("S3cret"), std::string::npos);
  EXPECT_EQ(review.out.find("S3cret"), std::string::npos);
  // The store keeps the real value; masking applies to what is printed.
  EXPECT_EQ(stored(other_)[0]["matched_value"], "S3cret!pw");
}

TEST_F(DepsCommand, ArgumentErrorsComeBeforeTheStore) {
  // With the store gone, a command that opened it before checking its arguments could create it
  // again, which the check after the loop would notice.
  fs::remove(db_path());
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {}, {"-s", "abc"}, {"-s", "1", "-t", "high"}, {"-s", "1", "--bogus"}, {"-s"}}) {
    Result r = run(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("usage: "), std::string::npos);
  }
  EXPECT_FALSE(fs::exists(db_path()));

  // Help succeeds although the required session id is absent.
  Result help = run({"--help"});
  EXPECT_EQ(help.status, 0);
  for (const char* text :
       {"检测 API 调用间的参数依赖关系", "SQLite 数据库路径", "Session ID", "置信度阈值", "高频值过滤阈值（比例，0~1）",
        "依赖时间窗（秒），0 表示不限制", "交互式确认", "打印每条依赖的置信度计算细节", "以 JSON 格式输出结果"})
    EXPECT_NE(help.out.find(text), std::string::npos) << text;
}

}  // namespace
