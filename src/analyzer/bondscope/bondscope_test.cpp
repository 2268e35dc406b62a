// The links view: collection from a small store and the text view.
#include "analyzer/bondscope/bondscope.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "recorder/db.hpp"
#include "support/pyjson.hpp"
#include "testkit/recorded_call.hpp"
#include "testkit/scratch.hpp"

namespace velkin::bondscope {
namespace {

namespace fs = std::filesystem;

// Malformed text makes parse throw, so a broken fixture fails its test instead of passing as null.
Json J(const char* text) { return Json::parse(text); }

// A store with one main session of three calls and a second session with one. The target is the
// last call of the main session, and three links point at it.
class LinksStore : public ::testing::Test {
 protected:
  void SetUp() override {
    db::Connection conn = db::init_db(db_);
    sid_ = db::create_session(conn, "baseline");
    // This call shares its path with the target and comes before it, which makes it the prior
    // write call that the inference is expected to find.
    create_ = add(conn, 1, "POST", "/api/order/77/item", 200, "admin");
    list_ = add(conn, 2, "GET", "/api/dept/list", 200, nullptr);
    target_ = add(conn, 3, "GET", "/api/order/77/item", 200, nullptr);
    // A link from a call of another session: its source is not in the target's session.
    const int64_t other = db::create_session(conn, "other");
    foreign_ = add(conn, 1, "GET", "/x", 200, nullptr, other);
    // The confidences go in as 0.5, 0.95, 0.7, neither rising nor falling, so a result in
    // insertion order would fail the sorting check.
    link(conn, list_, "query_param", "deptId", "data.id", "101", 0.5);
    link(conn, list_, "query_param", "name", "data.name", "it's", 0.95);
    link(conn, foreign_, "body_field", "x", "data.x", nullptr, 0.7);
  }

  // A `sid` of 0 means the fixture's own session, so `sid_` has to be set before the first call
  // that relies on the default.
  int64_t add(db::Connection& conn, int seq, const char* method, const char* path, int status, const char* actor,
              int64_t sid = 0) {
    testkit::RecordedCall c(method, path);
    if (actor) c.actor(actor);
    return db::insert_api_call(conn, sid ? sid : sid_, seq, c.status(status).row);
  }
  // Every link is stored under the main session and points at `target_`, even when its source
  // belongs to the other session.
  void link(db::Connection& conn, int64_t source, const char* location, const char* field, const char* source_field,
            const char* value, double confidence) {
    db::ParamLinkFields l;
    l.target_location = location;
    l.target_field = field;
    l.source_field = source_field;
    // A null pointer must become a JSON null here, as building a string from it would be
    // undefined.
    l.matched_value = value ? Json(value) : Json(nullptr);
    l.confidence = confidence;
    db::insert_param_link(conn, sid_, target_, source, l);
  }

  // Members are initialised in declaration order, so the scratch directory has to stand before the
  // paths derived from it.
  testkit::ScratchDir scratch_{"bondscope_test"};
  std::string dir_ = scratch_.str(), db_ = dir_ + "/rec.db";
  int64_t sid_ = 0, create_ = 0, list_ = 0, target_ = 0, foreign_ = 0;
};

TEST_F(LinksStore, CollectsLinksWithSourcesAndThePriorCall) {
  const Json r = collect_links(db_, target_);
  // The keys are gathered by iteration because their order is part of the result's contract, which
  // looking them up by name would not check.
  std::vector<std::string> keys;
  for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"target", "param_links", "prior_call"}));
  EXPECT_EQ(r["target"]["id"], target_);

  const Json& links = r["param_links"];
  // ASSERT stops the test here, so the indexing below cannot run past a shorter list.
  ASSERT_EQ(links.size(), 3u);
  EXPECT_EQ(links[0]["confidence"], 0.95);  // highest confidence first
  std::vector<std::string> link_keys;
  for (auto it = links[0].begin(); it != links[0].end(); ++it) link_keys.push_back(it.key());
  // The ten keys of the stored record come first and keep their order; the three source keys are
  // appended.
  EXPECT_EQ(link_keys,
            (std::vector<std::string>{"id", "session_id", "target_call_id", "source_call_id", "target_location",
                                      "target_field", "source_field", "matched_value", "confidence", "is_confirmed",
                                      "source_method", "source_path", "source_actor"}));
  EXPECT_EQ(links[0]["source_method"], "GET");
  EXPECT_EQ(links[0]["source_path"], "/api/dept/list");
  EXPECT_TRUE(links[0]["source_actor"].is_null());
  // Confidence 0.7 puts the foreign link second. The link is still listed with its source id, but
  // the method and path are null because that call is outside the target's session.
  EXPECT_EQ(links[1]["source_call_id"], foreign_);
  EXPECT_TRUE(links[1]["source_method"].is_null());
  EXPECT_TRUE(links[1]["source_path"].is_null());

  ASSERT_TRUE(r["prior_call"].is_object()) << dumps(r["prior_call"]);
  // The earlier POST on the same path is chosen, although the GET of the list stands closer to the
  // target.
  EXPECT_EQ(r["prior_call"]["source_call_id"], create_);
  EXPECT_EQ(r["prior_call"]["source"], "prior_call");
}

TEST_F(LinksStore, MissingCallReadsNothingElse) {
  // The fixture stores only four calls, so 999 matches none. Comparing the dumped text checks key
  // order and the empty list at once.
  EXPECT_EQ(dumps(collect_links(db_, 999)), R"({"target": null, "param_links": [], "prior_call": null})");
  // A call without links or earlier write calls.
  const Json r = collect_links(db_, create_);
  // `create_` is the first call of its session and no link points at it, so both the links and the
  // prior call are empty.
  EXPECT_TRUE(r["param_links"].empty());
  EXPECT_TRUE(r["prior_call"].is_null());
  EXPECT_EQ(format_human(r), "Call #" + std::to_string(create_) + "  POST /api/order/77/item  → 200  (session #" +
                                 std::to_string(sid_) +
                                 ", actor=admin)\n\nDetected param_links: 0\n"
                                 "  (none — analyzer didn't find any incoming param_link)\n\n"
                                 "Stateful prior_call inference: (none)");
}

// Each name is tried on the target side and on the source side while the other side keeps a
// harmless name, which proves that one credential end is enough to hide the value.
TEST(LinksShown, MatchedValuesOfCredentialFieldsHidden) {
  const std::vector<std::pair<const char*, bool>> cases = {
      {"deptId", false},
      {"password", true},
      {"data.token", true},
      {"data.token.value", true},  // below a credential member, as bodies hide it
      {"user[password]", true},    // a form name, whole
      {"\"lis:[{\"token", true},   // a form name whose head before "[" is no credential
      {"data.items[0].passRate", false},
  };
  for (const auto& [field, hidden] : cases) {
    for (const char* side : {"target_field", "source_field"}) {
      Json link = J(R"({"target_field": "q", "source_field": "data.id", "matched_value": "s3cr3t"})");
      link[side] = field;
      // The braces build an object because each element is a pair starting with a text;
      // Json::array keeps the single link a list.
      const Json shown = masked_for_display(Json{{"target", nullptr}, {"param_links", Json::array({link})}});
      // The side and the field are printed on failure, since the loops share this one check.
      EXPECT_EQ(shown["param_links"][0]["matched_value"], hidden ? "***" : "s3cr3t") << side << " " << field;
    }
  }
}

// Covers a credential field, a credential nested in an ordinary field's example, and a field
// without examples.
TEST(LinksShown, PriorCallExamplesOfCredentialFieldsHidden) {
  const Json result = J(R"({"target": null, "param_links": [], "prior_call": {"method": "POST", "body_schema": {
      "username": {"type": "string", "example": "bob"},
      "password": {"type": "string", "example": "s3cr3t", "max": 10},
      "profile": {"type": "object", "example": {"token": "t0k", "age": 3}},
      "dbPwd": {"type": "int", "example": 7, "enum_values": [7, 8]},
      "note": {"type": "string"}}}})");
  // For "dbPwd" the number 7 becomes the text "***" and the enum list keeps its length of two;
  // "max" is untouched because only example and enum_values are masked.
  EXPECT_EQ(masked_for_display(result)["prior_call"]["body_schema"], J(R"({
      "username": {"type": "string", "example": "bob"},
      "password": {"type": "string", "example": "***", "max": 10},
      "profile": {"type": "object", "example": {"token": "***", "age": 3}},
      "dbPwd": {"type": "int", "example": "***", "enum_values": ["***", "***"]},
      "note": {"type": "string"}})"));
  // A null prior call must stay null and not turn into an object while being masked.
  EXPECT_TRUE(
      masked_for_display(J(R"({"target": null, "param_links": [], "prior_call": null})"))["prior_call"].is_null());
}

TEST(LinksText, Lines) {
  // The actor is null, so each expected header ends in "actor=-".
  const Json target = J(R"({"id": 42, "method": "GET", "path": "/system/user/list", "status_code": 200,
                            "session_id": 3, "actor": null})");
  struct Case {
    const char* name;
    Json links, prior;
    std::string body;  // the lines after the header and the empty line
  };
  // The odd row walks through the fallbacks: null and "high" confidences give a dash, true gives
  // 1.00, and 0.125 gives 0.12 because it is an exact tie that rounds to the even digit. An empty
  // mapping as prior call reads as none.
  const Case cases[] = {
      {"plain link", J(R"([{"source_call_id": 12, "target_location": "query_param", "target_field": "deptId",
              "source_field": "data.id", "matched_value": "101", "confidence": 0.9, "is_confirmed": 0,
              "source_method": "GET", "source_path": "/system/dept/list", "source_actor": null}])"),
       nullptr,
       "Detected param_links: 1\n  [0.90]  query_param.deptId='101'  ←  #12 GET /system/dept/list  .data.id\n\n"
       "Stateful prior_call inference: (none)"},
      {"odd values", J(R"([{"source_call_id": null, "target_location": null, "target_field": "", "source_field": null,
              "matched_value": null, "confidence": null, "is_confirmed": 1},
             {"source_call_id": 5, "target_location": "body_field", "target_field": "q", "source_field": "s",
              "matched_value": "it's", "confidence": "high", "is_confirmed": 0, "source_method": "POST",
              "source_path": "/p"},
             {"source_call_id": 5, "target_location": "body_field", "target_field": "q", "source_field": "s",
              "matched_value": "a'b\"c", "confidence": true, "is_confirmed": 0, "source_method": "POST",
              "source_path": "/p"},
             {"source_call_id": 5, "target_location": "body_field", "target_field": "q", "source_field": "s",
              "matched_value": "部门", "confidence": 0.125, "is_confirmed": 0, "source_method": "POST",
              "source_path": "/p"}])"),
       J("{}"),
       "Detected param_links: 4\n"
       "  [—]* .=None  ←  #None ? ?  .?\n"
       "  [—]  body_field.q=\"it's\"  ←  #5 POST /p  .s\n"
       "  [1.00]  body_field.q='a\\'b\"c'  ←  #5 POST /p  .s\n"
       "  [0.12]  body_field.q='部门'  ←  #5 POST /p  .s\n\n"
       "Stateful prior_call inference: (none)"},
      {"prior call with and without description", J("[]"),
       J(R"({"source_call_id": 7, "method": "POST", "path": "/api/user", "resource_name": null,
             "description": "requires prior state from POST /api/user"})"),
       "Detected param_links: 0\n  (none — analyzer didn't find any incoming param_link)\n\n"
       "Stateful prior_call inference:\n  → #7 POST /api/user  (resource=None, ref_field=None)\n"
       "    requires prior state from POST /api/user"},
      {"prior call without description", J("[]"),
       J(R"({"source_call_id": 7, "method": "POST", "path": "/api/user", "resource_name": "user",
             "ref_field": "id", "description": ""})"),
       "Detected param_links: 0\n  (none — analyzer didn't find any incoming param_link)\n\n"
       "Stateful prior_call inference:\n  → #7 POST /api/user  (resource=user, ref_field=id)"},
  };
  // All rows share one target, so the header is written once here and each row lists only the
  // lines that follow it.
  for (const Case& c : cases) {
    Json r = Json::object();
    r["target"] = target;
    r["param_links"] = c.links;
    r["prior_call"] = c.prior;
    EXPECT_EQ(format_human(r), "Call #42  GET /system/user/list  → 200  (session #3, actor=-)\n\n" + c.body) << c.name;
  }
  // The other two keys are left out on purpose: a null target ends the view before they are
  // needed.
  EXPECT_EQ(format_human(J(R"({"target": null})")), "Call not found.");
}

}  // namespace
}  // namespace velkin::bondscope
