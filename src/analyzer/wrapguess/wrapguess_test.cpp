/*
 * Checks contract inference and field suggestion on small JSON bodies that call() wraps into call
 * records. Where the form of the contract matters, the whole dumped text is compared, so member
 * order and value types count as well as the values; other tests look at single members. Most
 * cases sit in tables whose first member names the case and is printed on failure. The bodies are
 * built so that just the rule under test decides the outcome, for example a count right at the
 * share limit.
 */
#include "analyzer/wrapguess/wrapguess.hpp"

#include <gtest/gtest.h>

#include "support/error.hpp"
#include "support/pyjson.hpp"
#include "testkit/recorded_call.hpp"

namespace velkin::wrapguess {
namespace {

// The method, status and body as given: some tests give shapes no recorder
// stores (a lower-case method, a status that is not a number).
Json call(Json status, const char* body, const char* method = "GET", const char* path = "/x") {
  // A body literal that is not valid JSON throws in Json::parse, so a typo fails the test instead
  // of quietly changing the case.
  return testkit::RecordedCall(method, path)
      .json(1, {{"method", method}, {"status_code", std::move(status)}, {"response_body", Json::parse(body)}});
}

std::vector<Json> repeat(int n, const char* body) { return std::vector<Json>(n, call(200, body)); }

// The calls of a stay ahead of those of b, which matters because ties are settled by first
// sighting.
std::vector<Json> concat(std::vector<Json> a, const std::vector<Json>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The result when no code key qualifies and no body has a token at its top level.
constexpr const char* HTTP_DEFAULT =
    R"({"success": {"type": "http_status", "success_value": 200}, "data_path": "", "token_path": "data.accessToken"})";

TEST(InferResponseContract, NoEvidenceGivesHttpStatusForm) {
  // Every case must leave no usable body: 500, 302, 199 and 300 lie outside the 2xx range, "{}" is
  // a mapping without members, and a null status counts as no success without throwing.
  const std::vector<std::pair<const char*, std::vector<Json>>> cases = {
      {"no calls", {}},
      {"non-2xx", {call(500, R"({"code": 0, "data": {}})"), call(302, R"({"code": 0})")}},
      {"bodies that are no mappings", {call(200, "{}"), call(200, "[1]"), call(200, R"("text")"), call(200, "null")}},
      {"status bounds", {call(199, R"({"code": 0})"), call(300, R"({"code": 0})")}},
      {"absent status", {call(nullptr, R"({"code": 0})")}},
  };
  for (const auto& [what, calls] : cases) EXPECT_EQ(dumps(infer_response_contract(calls)), HTTP_DEFAULT) << what;
  EXPECT_EQ(dumps(infer_response_contract(Json(nullptr))), HTTP_DEFAULT);
}

TEST(InferResponseContract, StatusBoundsAndTextStatus) {
  // These are both ends of the accepted range and a number given as text. A single body is enough
  // for the business form, since 1 of 1 is a share of 1.0.
  for (Json status : {Json(200), Json(299), Json("201")}) {
    Json contract = infer_response_contract(std::vector<Json>{call(status, R"({"code": 0, "data": {}})")});
    EXPECT_EQ(contract["success"]["type"], "business_code") << status.dump();
  }
  // An unreadable status and a call that is no mapping must throw, not be skipped like a failed
  // call.
  EXPECT_THROW(infer_response_contract(std::vector<Json>{call("OK", R"({"code": 0})")}), Error);
  EXPECT_THROW(infer_response_contract(std::vector<Json>{Json::array()}), Error);
}

TEST(InferResponseContract, ShareRule) {
  struct Case {
    const char* what;
    std::vector<Json> calls;
    const char* expected;
  };
  // Shares are counted over all bodies. In the first case 0 fills 7 of 10 and the three 500s count
  // against it, while the data key needs no share and is found although three bodies lack it. In
  // the last case "code" is 0 in 8 of 10 but "status" is "ok" in 10 of 10, so the later candidate
  // takes over.
  const std::vector<Case> cases = {
      {"7 of 10 passes", concat(repeat(7, R"({"code": 0, "data": {}})"), repeat(3, R"({"code": 500})")),
       R"({"success": {"type": "business_code", "code_path": "code", "success_value": 0}, "data_path": "data", "token_path": "data.accessToken"})"},
      {"6 of 10 fails", concat(repeat(6, R"({"code": 0, "data": {}})"), repeat(4, R"({"msg": "x"})")), HTTP_DEFAULT},
      {"text code keeps its type", concat(repeat(7, R"({"code": "0", "data": 1})"), repeat(3, R"({"code": 1})")),
       R"({"success": {"type": "business_code", "code_path": "code", "success_value": "0"}, "data_path": "data", "token_path": "data.accessToken"})"},
      {"0 and \"0\" split", concat(repeat(4, R"({"code": 0})"), repeat(4, R"({"code": "0"})")), HTTP_DEFAULT},
      {"booleans never qualify", repeat(5, R"({"success": true, "code": true})"), HTTP_DEFAULT},
      {"floats never qualify", repeat(5, R"({"code": 0.0})"), HTTP_DEFAULT},
      {"equal counts keep the earlier key", repeat(3, R"({"status": "ok", "code": 200})"),
       R"({"success": {"type": "business_code", "code_path": "code", "success_value": 200}, "data_path": "data", "token_path": "data.accessToken"})"},
      {"strictly greater count wins",
       concat(repeat(8, R"({"code": 0, "status": "ok"})"),
              concat(repeat(1, R"({"code": 1, "status": "ok"})"), repeat(1, R"({"status": "ok"})"))),
       R"({"success": {"type": "business_code", "code_path": "status", "success_value": "ok"}, "data_path": "data", "token_path": "data.accessToken"})"},
  };
  // For equal counts the candidate table decides, not the body: "status" is written first there,
  // yet "code" is expected.
  for (const Case& c : cases) EXPECT_EQ(dumps(infer_response_contract(c.calls)), c.expected) << c.what;
}

TEST(InferResponseContract, DataAndTokenPaths) {
  struct Case {
    const char* what;
    std::vector<const char*> bodies;
    const char* data_path;
    const char* token_path;
  };
  // Every body carries code 0 so that the business form is chosen; without it the data path would
  // be empty. In the first case the first body votes for data only, although it holds both keys,
  // so result wins by 2 to 1. In the tie each key has one vote, and result was counted first.
  const std::vector<Case> cases = {
      {"data counts before result",
       {R"({"code": 0, "data": 1, "result": 2})", R"({"code": 0, "result": 2})", R"({"code": 0, "result": 2})"},
       "result",
       "data.accessToken"},
      {"tie goes to the key counted first",
       {R"({"code": 0, "result": 1})", R"({"code": 0, "data": 1})"},
       "result",
       "data.accessToken"},
      {"none counted", {R"({"code": 0, "x": 1})"}, "data", "data.accessToken"},
      {"token inside data", {R"({"code": 0, "data": {"token": "t"}})"}, "data", "data.token"},
      {"earlier top-level token",
       {R"({"code": 0, "data": {}, "access_token": "a"})", R"({"code": 0, "data": {"token": "t"}})"},
       "data",
       "access_token"},
      {"table order inside one body",
       {R"({"code": 0, "data": {"jwt": "j", "accessToken": "a"}})"},
       "data",
       "data.accessToken"},
      {"data before top level in one body",
       {R"({"code": 0, "token": "x", "data": {"idToken": "i"}})"},
       "data",
       "data.idToken"},
      {"data not a mapping", {R"({"code": 0, "data": "s", "jwt": "x"})"}, "data", "jwt"},
  };
  for (const Case& c : cases) {
    std::vector<Json> calls;
    for (const char* b : c.bodies) calls.push_back(call(200, b));
    Json contract = infer_response_contract(calls);
    EXPECT_EQ(contract["data_path"], c.data_path) << c.what;
    EXPECT_EQ(contract["token_path"], c.token_path) << c.what;
  }
}

TEST(InferResponseContract, HttpStatusFormSearchesTopLevelOnly) {
  // The nested accessToken is not what gives this path: it is the default, returned because
  // nothing at the top level matches.
  Json inner = infer_response_contract(std::vector<Json>{call(200, R"({"data": {"accessToken": "a", "token": "t"}})")});
  EXPECT_EQ(inner["token_path"], "data.accessToken");
  EXPECT_EQ(inner["success"]["type"], "http_status");
  // A search inside data would have returned data.jwt, so "token" shows that only the top level
  // was looked at.
  Json top = infer_response_contract(std::vector<Json>{call(200, R"({"data": {"jwt": "a"}, "token": "t"})")});
  EXPECT_EQ(top["token_path"], "token");
}

TEST(SuggestAssertionFields, Groups) {
  // Together with b, each field shows one rule: flag is a boolean, note is empty here, extra is
  // missing from b, and score is 1.5 here and 2 there, as different kinds of number are accepted.
  const char* a = R"({"code": 0, "data": {"id": 1, "name": "n", "flag": true, "note": "", "extra": 1, "score": 1.5}})";
  const char* b = R"({"code": 0, "data": {"id": 2, "name": "m", "flag": false, "note": "x", "score": 2}})";
  EXPECT_EQ(suggest_assertion_fields(std::vector<Json>{call(200, a), call(200, b)}, "data"),
            (std::vector<std::string>{"data.id", "data.name", "data.score"}));

  // Top level of the body when no data path is given.
  EXPECT_EQ(suggest_assertion_fields(std::vector<Json>{call(200, a), call(200, b)}, ""),
            (std::vector<std::string>{"code"}));

  // One response per method and path, or a method in another case: nothing.
  EXPECT_TRUE(suggest_assertion_fields(std::vector<Json>{call(200, a), call(200, b, "GET", "/y")}, "data").empty());
  EXPECT_TRUE(suggest_assertion_fields(std::vector<Json>{call(200, a), call(200, b, "get")}, "data").empty());

  // Non-mapping data leaves the group; an empty data object stays and empties it.
  const char* list_data = R"({"code": 0, "data": [1]})";
  // The list sits between the two mappings; the group still reaches two objects without it, so the
  // result is the same as before.
  EXPECT_EQ(suggest_assertion_fields(std::vector<Json>{call(200, a), call(200, list_data), call(200, b)}, "data"),
            (std::vector<std::string>{"data.id", "data.name", "data.score"}));
  const char* empty_data = R"({"code": 0, "data": {}})";
  EXPECT_TRUE(
      suggest_assertion_fields(std::vector<Json>{call(200, a), call(200, b), call(200, empty_data)}, "data").empty());

  // Failed calls do not count; nested data paths are walked.
  EXPECT_TRUE(suggest_assertion_fields(std::vector<Json>{call(200, a), call(404, b)}, "data").empty());
  // These bodies need no code key, because field suggestion filters on the status and a non-empty
  // body alone. The second call has status 201, so any 2xx pair on one method and path forms a
  // group.
  const char* n1 = R"({"data": {"page": {"total": 3}}})";
  const char* n2 = R"({"data": {"page": {"total": 4}}})";
  EXPECT_EQ(suggest_assertion_fields(std::vector<Json>{call(200, n1), call(201, n2)}, "data.page"),
            (std::vector<std::string>{"data.page.total"}));

  // A field found in several groups is listed once.
  EXPECT_EQ(suggest_assertion_fields(
                std::vector<Json>{call(200, a), call(200, b), call(200, a, "POST"), call(200, b, "POST")}, "data"),
            (std::vector<std::string>{"data.id", "data.name", "data.score"}));
}

}  // namespace
}  // namespace velkin::wrapguess
