/*
 * Checks the host and path tests, status reading, the score of single calls and the final host
 * choice. Most tests are tables of input and expected result, run in a loop that names the failing
 * row. The choice table runs twice: over whole lists, and one call at a time through HostTallies,
 * with a refused call tried before each good one.
 */
#include "common/domainsort.hpp"
#include "common/domainsort_parts.hpp"

#include <gtest/gtest.h>

#include "support/error.hpp"
#include "testkit/recorded_call.hpp"

namespace velkin::domainsort {
namespace {

// The status as given: some tests give one that is not a number.
Json call(const char* host, const char* path, const char* method = "GET", Json status = 200,
          const char* scheme = "https") {
  return testkit::RecordedCall(method, path, host).scheme(scheme).json(1, {{"status_code", std::move(status)}});
}

TEST(HostTests, ThirdPartyAuthPathAuthHost) {
  const std::vector<std::pair<const char*, bool>> third_party = {
      {"", false},
      {"api.example.com", false},
      {"www.GOOGLE-analytics.com", true},
      {"knowledge.example.com", true},  // "edge." inside a longer label
      {"https://example.com/baidu/x", true},
      {"hm.baidu.com:443", true},
  };
  for (const auto& [host, expected] : third_party) EXPECT_EQ(is_probable_third_party_host(host), expected) << host;

  // The pairs around "session" show the closing slash at work: "/session/" is a marker, while
  // "/session-list" matches none.
  const std::vector<std::pair<const char*, bool>> auth_paths = {
      {"", false},
      {"/api/user/sessions", true},
      {"/api/session/abc", true},
      {"/api/session-list", false},
      {"/oauth2/token", true},
      {"/tokens/refresh", true},
      {"/API/LOGIN", true},
      {"/api/users", false},
  };
  for (const auto& [path, expected] : auth_paths) EXPECT_EQ(is_auth_only_path(path), expected) << path;

  // Only the first label counts, so a URL fails because its first colon leaves "https", and
  // ":8080" fails because nothing is left.
  const std::vector<std::pair<const char*, bool>> auth_hosts = {
      {"", false},
      {"sso.example.com:8443", true},
      {"SSO", true},
      {"cas-server.example.com", true},
      {"casual.example.com", false},
      {"auth-", true},
      {"https://sso.example.com", false},
      {":8080", false},
      {"api.example.com", false},
  };
  for (const auto& [host, expected] : auth_hosts) EXPECT_EQ(looks_like_auth_host(host), expected) << host;
}

TEST(ReadStatusCode, Forms) {
  // Fractions are cut toward zero, so 299.9 gives 299 and -3.7 gives -3. The text "200.0" is
  // refused below, since only integral texts convert.
  const std::vector<std::pair<Json, int64_t>> ok = {
      {nullptr, 0}, {0, 0},       {"", 0},        {false, 0},   {Json::array(), 0}, {Json::object(), 0},
      {200, 200},   {"201", 201}, {" 204 ", 204}, {299.9, 299}, {-3.7, -3},         {true, 1},
  };
  for (const auto& [v, expected] : ok) EXPECT_EQ(read_status_code(v), expected) << v.dump();
  for (const Json& bad : {Json("abc"), Json("200.0"), Json::array({1}), Json::parse(R"({"a": 1})")})
    EXPECT_THROW(read_status_code(bad), Error) << bad.dump();
}

TEST(ScoreBusinessCall, Rows) {
  Json full = call("api.example.com", "/api/user/list", "POST");
  full["content_type"] = "application/json;charset=UTF-8";
  full["request_content_type"] = "application/json";
  full["request_headers"] = Json::parse(R"({"X-Requested-With": "XMLHttpRequest"})");
  // 2 host, 4 POST, 1 path, 1 slashes, 2 keywords, 3 response JSON, 2 request JSON, 1 status, 2
  // X-Requested-With.
  EXPECT_EQ(score_business_call(full), 18);

  Json google = full;
  google["host"] = "www.google.com";
  // The third-party host swaps +2 for -8, which is 10 less.
  EXPECT_EQ(score_business_call(google), 8);

  Json favicon = call("example.com", "/favicon.ico");
  // 2 host, 1 GET and 1 status; the favicon path earns no path point.
  EXPECT_EQ(score_business_call(favicon), 4);

  struct Case {
    const char* what;
    Json change;
    int64_t delta;
  };
  const Json base = call("example.com", "/x", "GET", 0);  // 2 + 1 + 1 = 4
  ASSERT_EQ(score_business_call(base), 4);
  // Each delta is the difference from the base score of 4. Changing GET to "post" trades 1 for 4,
  // hence 3; OPTIONS just loses the 1. "/userorder" holds two keywords but gains 2 once, and
  // "/login" keeps its path point while losing 3.
  const std::vector<Case> cases = {
      {"status 399", {{"status_code", 399}}, 1},
      {"status 400", {{"status_code", 400}}, 0},
      {"lower-case post", {{"method", "post"}}, 3},
      {"other method", {{"method", "OPTIONS"}}, -1},
      {"auth path", {{"path", "/login"}}, -3},
      {"two slashes", {{"path", "/a/b"}}, 1},
      {"keywords once", {{"path", "/userorder"}}, 2},
      {"html", {{"content_type", "text/html"}}, 1},
      {"json in capitals", {{"content_type", "APPLICATION/JSON"}}, 0},
      {"form body", {{"request_content_type", "application/x-www-form-urlencoded"}}, 3},
      {"csrf once", {{"request_headers", {{"X-CSRF-Token", "a"}, {"x-xsrf", "b"}}}}, 3},
      {"headers as text", {{"request_headers", "X-Requested-With: x"}}, 0},
      {"empty host", {{"host", ""}}, 0},
  };
  for (const Case& c : cases) {
    // A fresh copy for each row, so that changes do not pile up.
    Json changed = base;
    changed.update(c.change);
    EXPECT_EQ(score_business_call(changed), 4 + c.delta) << c.what;
  }
  EXPECT_THROW(score_business_call(call("a", "/", "GET", "ok")), Error);
  EXPECT_THROW(score_business_call(Json::array()), Error);
}

TEST(InferPrimaryBaseUrl, Choice) {
  struct Case {
    const char* what;
    std::vector<Json> calls;
    const char* expected;
  };
  Json no_host = Json::object();
  Json no_host_https = Json::parse(R"({"scheme": "https", "host": null})");
  // Ten successful auth-only POSTs against one failed plain call: the business call must win
  // although volume and score favour the login host.
  std::vector<Json> login_host(10, call("login.example.com", "/login", "POST"));
  login_host.push_back(call("api.example.com", "/x", "GET", 500));

  // In "all third-party" both hosts have one business call, so the scores -5 and 1 decide. In
  // "call count breaks equal scores" b.com has 2 + 4 + 1 = 7 from one call, and a.com has 5 + 2 =
  // 7 from two, with one business call each. In "auth-looking host demoted" no host has a business
  // call; by score the sso host would win with 5 against 2, so only the label filter lets
  // pages.x.com through.
  const std::vector<Case> cases = {
      {"empty", {}, ""},
      {"no host, no scheme", {no_host, call("", "/a")}, "http://localhost"},
      {"no host, scheme of first", {no_host_https}, "https://localhost"},
      {"host kept as recorded", {call("API.Example.com:8443", "/x")}, "https://API.Example.com:8443"},
      {"scheme of first sighting",
       {call("a.com", "/x", "GET", 200, "http"), call("a.com", "/y", "GET", 200, "https")},
       "http://a.com"},
      {"case splits hosts", {call("A.com", "/x"), call("a.com", "/x"), call("a.com", "/y")}, "https://a.com"},
      {"business call beats auth-only volume", login_host, "https://api.example.com"},
      {"all third-party",
       {call("www.google.com", "/a"), call("hm.baidu.com", "/api/user", "POST")},
       "https://hm.baidu.com"},
      {"auth-looking host demoted",
       {call("sso.x.com", "/login", "POST"), call("auth-1.x.com", "/login", "POST"), call("pages.x.com", "/token")},
       "https://pages.x.com"},
      {"all auth-looking compete by key",
       {call("sso.x.com", "/login"), call("auth-1.x.com", "/login", "POST")},
       "https://auth-1.x.com"},
      {"score breaks equal business counts", {call("a.com", "/x"), call("b.com", "/x", "POST")}, "https://b.com"},
      {"call count breaks equal scores",
       {call("b.com", "/x", "POST", 0), call("a.com", "/x"), call("a.com", "/login")},
       "https://a.com"},
      {"shorter host breaks equal counts", {call("long.com", "/x"), call("s.com", "/x")}, "https://s.com"},
      {"first wins a full tie", {call("a.com", "/x"), call("b.com", "/x")}, "https://a.com"},
  };
  for (const Case& c : cases) EXPECT_EQ(infer_primary_base_url(c.calls), c.expected) << c.what;

  EXPECT_EQ(infer_primary_base_url(Json(nullptr)), "");
  EXPECT_EQ(infer_primary_base_url(Json::array({call("a.com", "/x")})), "https://a.com");
  // The list form has no partial result: one unreadable status ends the whole choice.
  EXPECT_THROW(infer_primary_base_url(std::vector<Json>{call("a.com", "/x", "GET", "bad")}), Error);

  // Learnt a call at a time, the choice after each call is the one over all
  // calls so far; a call refused on the way leaves the tallies as they were.
  for (const Case& c : cases) {
    HostTallies tallies;
    std::vector<Json> seen;
    EXPECT_EQ(tallies.best(), "") << c.what;
    for (const Json& one : c.calls) {
      // Tried before each good call, the first included, so that a leftover scheme, index entry or
      // tally from the refused call would show in the comparison below. Its host and path would
      // score well if they were counted.
      EXPECT_THROW(tallies.add(call("zzz.com", "/api/user", "POST", "bad")), Error);
      tallies.add(one);
      seen.push_back(one);
      // Compares the running choice with a fresh pass over the same calls, after each step and not
      // just at the end.
      EXPECT_EQ(tallies.best(), infer_primary_base_url(seen)) << c.what << " after " << seen.size();
    }
  }
}

}  // namespace
}  // namespace velkin::domainsort
