/*
 * Pins down login detection by running small recorded sessions through both the public functions
 * and the internal helpers of parts.hpp, comparing results mostly as exact JSON text, so key order
 * counts as much as content. Sessions are lists of JSON calls built in memory by a few builders;
 * no store is opened. The tests climb from key matching and field lookup, through the recognisers
 * for login and CSRF calls, to header voting, accounts, diagnostics and whole chains. A change in
 * a low-level rule therefore tends to show first in the early tests and again in the chain tests.
 */
#include "analyzer/authscout/authscout.hpp"
#include "analyzer/authscout/parts.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/error.hpp"
#include "testkit/growth.hpp"
#include "testkit/recorded_call.hpp"

namespace velkin::authscout {
namespace {

using Strings = std::vector<std::string>;

// A recorded call with store-like defaults; `overrides` (JSON text) replaces
// or adds members.
Json call(int seq, const std::string& overrides = "{}") {
  // The record id is 100 + seq, so an expected "call_id":103 further down means the call built
  // with seq 3. Overrides must be valid JSON, or the parse throws and the test fails before its
  // first check.
  return testkit::RecordedCall("GET", "/api/items").json(100 + seq, Json::parse(overrides), 1, seq);
}

// The body is pasted in as JSON text, not escaped: an object gives stored fields, while a quoted
// JSON string gives a raw text body. The path is pasted the same way, so it must hold no quote or
// backslash.
Json json_login(int seq, const std::string& body = R"({"username": "alice", "password": "pw"})",
                const std::string& path = "/api/auth/login") {
  return call(seq, R"({"method": "POST", "path": ")" + path +
                       R"(", "request_content_type": "application/json", "request_body": )" + body + "}");
}

// No request body is set here, so such a call can only be recognised by its path, its status or an
// earlier login page. Tests that need credentials add the body afterwards.
Json form_post(int seq, const std::string& path, int status) {
  return call(seq, R"({"method": "POST", "path": ")" + path + R"(", "status_code": )" + std::to_string(status) +
                       R"(, "request_content_type": "application/x-www-form-urlencoded"})");
}

// A status or sequence number past 64 bits still orders as the big number it
// is: an unsigned 2^64-1 or a float 1e300 must not turn negative.
TEST(AuthscoutFields, IntegersPast64BitsKeepTheirOrder) {
  // Out-of-range numbers are held at the nearest 64-bit limit, a fraction is cut toward zero
  // (404.9 gives 404), and digits stored as text are read as a number.
  const std::vector<std::pair<const char*, int64_t>> cases = {
      {R"({"status_code": 18446744073709551615})", std::numeric_limits<int64_t>::max()},
      {R"({"status_code": 1e300})", std::numeric_limits<int64_t>::max()},
      {R"({"status_code": -1e300})", std::numeric_limits<int64_t>::min()},
      {R"({"status_code": 404.9})", 404},
      {R"({"status_code": "404"})", 404},
  };
  for (const auto& [overrides, want] : cases)
    EXPECT_EQ(field_int(call(1, overrides), "status_code"), want) << overrides;
}

// ---- key matching -----------------------------------------------------------------

struct KeyCase {
  const char* key;
  // Points at one of the shared key tables instead of copying it; those tables outlive the test,
  // so the pointer stays valid.
  const std::vector<std::string>* table;
  bool expected;
};

// A key is split at dashes and dots but not at underscores or camel case. "captcha-code" matches
// through a word part, while "captcha_code" is one unbroken word that the table does not hold. An
// entry such as "authenticity_token" has to match as a whole.
TEST(AuthscoutKeys, WholeWordMatching) {
  const KeyCase cases[] = {
      {"userName", &USERNAME_KEYS, true},  // whole key lower-cased
      {"USERNAME", &USERNAME_KEYS, true},
      {" username ", &USERNAME_KEYS, true},
      {"user-name", &USERNAME_KEYS, true},   // word part "user"
      {"user_name", &USERNAME_KEYS, false},  // underscore joins the word part
      {"login.username", &USERNAME_KEYS, true},
      {"loginPassword", &USERNAME_KEYS, false},  // camel case is not split
      {"loginPassword", &PASSWORD_KEYS, false},
      {"j_password", &PASSWORD_KEYS, false},
      {"j-password", &PASSWORD_KEYS, true},
      {"user2", &USERNAME_KEYS, false},
      {"email_or_mobile_number", &USERNAME_KEYS, true},
      {"", &USERNAME_KEYS, false},
      {"   ", &USERNAME_KEYS, false},
      {"X-CSRF-Token", &DYNAMIC_FORM_KEYWORDS, true},
      {"csrf_token", &DYNAMIC_FORM_KEYWORDS, false},
      {"_csrf", &DYNAMIC_FORM_KEYWORDS, false},
      {"access_token", &DYNAMIC_FORM_KEYWORDS, false},
      {"authenticity_token", &DYNAMIC_FORM_KEYWORDS, true},
      {"captcha-code", &DYNAMIC_FORM_KEYWORDS, true},
      {"captchaCode", &DYNAMIC_FORM_KEYWORDS, false},
      {"captcha_code", &DYNAMIC_FORM_KEYWORDS, false},
      {"deviceId", &IGNORED_LOGIN_BODY_KEYS, true},
      {"device-id", &IGNORED_LOGIN_BODY_KEYS, true},
      {"DEVICE_ID", &IGNORED_LOGIN_BODY_KEYS, true},
      {"browserFingerprint", &IGNORED_LOGIN_BODY_KEYS, false},
      {"fingerprint.hash", &IGNORED_LOGIN_BODY_KEYS, true},
  };
  for (const KeyCase& c : cases) EXPECT_EQ(key_matches(Json(c.key), *c.table), c.expected) << c.key;
  // An empty table matches nothing, even for a key that the real user-name table accepts.
  EXPECT_FALSE(key_matches(Json("username"), {}));
}

TEST(AuthscoutKeys, SanitizeReplacesOnlyTopLevelDynamicValues) {
  // Replacement goes by key alone, so a null captcha and the number 5 under "gt" both turn into
  // the placeholder text. The "token" inside "n" stays, because nested mappings are copied without
  // a look inside.
  Json body = Json::parse(R"({"username": "a", "captcha": null, "password": "p", "n": {"token": "t"}, "gt": 5})");
  Json yaml = sanitize_form_mapping(body, true);
  EXPECT_EQ(
      yaml.dump(),
      R"({"username":"a","captcha":"__TODO_DYNAMIC__","password":"p","n":{"token":"t"},"gt":"__TODO_DYNAMIC__"})");
  // The display mode uses the mask in place of the YAML placeholder; which keys are replaced does
  // not depend on the mode.
  Json shown = sanitize_form_mapping(body, false);
  EXPECT_EQ(shown["captcha"], "***");
  EXPECT_EQ(shown["gt"], "***");
}

TEST(AuthscoutKeys, DropIgnoredKeysKeepsNestedAndNonMappings) {
  // Only the top level is filtered: "deviceId" goes, while "fingerprint" inside "extra" stays.
  Json body = Json::parse(R"({"username": "a", "deviceId": "d", "extra": {"fingerprint": "f"}})");
  EXPECT_EQ(drop_ignored_login_keys(body).dump(), R"({"username":"a","extra":{"fingerprint":"f"}})");
  // A body that is not a mapping comes back unchanged, even when its elements hold a key that
  // would be dropped from a mapping.
  Json list = Json::parse(R"([{"deviceId": 1}])");
  EXPECT_EQ(drop_ignored_login_keys(list), list);
}

TEST(AuthscoutKeys, BodyFieldIsTopLevelFirstMatch) {
  // Credentials nested under another key, here "data", are not found; the lookup does not descend.
  EXPECT_FALSE(find_body_field(Json::parse(R"({"data": {"username": "a"}})"), USERNAME_KEYS));
  // The order of the body decides, not that of the key table. "Account" stands first and wins over
  // "username", and it is returned with its recorded spelling and its value still a number.
  auto f = find_body_field(Json::parse(R"({"Account": 7, "username": "a"})"), USERNAME_KEYS);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->first, "Account");
  EXPECT_EQ(f->second, 7);
  // A body recorded as text is not parsed as a form, so it yields no field.
  EXPECT_FALSE(find_body_field(Json("username=a"), USERNAME_KEYS));
  // A key with a null value still counts as found. Callers must tell an empty optional, meaning no
  // such key, from a present pair whose value is null.
  auto null_value = find_body_field(Json::parse(R"({"password": null})"), PASSWORD_KEYS);
  ASSERT_TRUE(null_value);
  EXPECT_TRUE(null_value->second.is_null());
}

TEST(AuthscoutKeys, BodyPathSearch) {
  // The search checks the keys of a level before going deeper, then takes the children in recorded
  // order. So "token" beside "a" wins over "a.token", and with no match at the top "a.token" wins
  // over "b.token".
  const Strings token = {"token"};
  struct Case {
    const char* body;
    // A list is entered through its first element only and adds no index to the path: [{"token":
    // 1}, {}] under "data" gives "data.token", but a token in the second element is not found. An
    // empty list is passed over and the search goes on to the next key.
    const char* expected;  // nullptr: nothing
  } cases[] = {
      {R"({"token": 1})", "token"},
      {R"({"data": {"token": 1}})", "data.token"},
      {R"({"data": [{"token": 1}, {}]})", "data.token"},
      {R"([{"token": 1}])", "token"},
      {R"({"a": {"token": 1}, "token": 2})", "token"},
      {R"({"a": {"token": 1}, "b": {"token": 2}})", "a.token"},
      {R"({"a": [], "b": {"token": 2}})", "b.token"},
      {R"({"a": [{}, {"token": 1}]})", nullptr},
      {R"("token")", nullptr},
      {R"([])", nullptr},
  };
  for (const Case& c : cases) {
    auto got = find_body_path(Json::parse(c.body), token);
    if (c.expected)
      EXPECT_EQ(got.value_or("<none>"), c.expected) << c.body;
    else
      EXPECT_FALSE(got) << c.body;
  }
  // Keys are compared without regard to case, but the path keeps the recorded spelling, since it
  // is later used to read the token from a real response.
  EXPECT_EQ(find_body_path(Json::parse(R"({"csrfToken": "x"})"), {"csrftoken"}).value_or(""), "csrfToken");
}

TEST(AuthscoutKeys, CallBaseUrlAndContentType) {
  struct Case {
    const char* overrides;
    const char* base_url;
    const char* content_type;
  } cases[] = {
      {R"({"scheme": "https", "host": "api.example.com:8443"})", "https://api.example.com:8443", ""},
      {R"({"scheme": "", "host": "h/"})", "http://h", ""},
      {R"({"scheme": "https", "host": ""})", "https:", ""},
      {R"({"scheme": null, "host": null})", "http:", ""},
      {R"({"request_content_type": "Application/JSON; Charset=UTF-8",
           "request_headers": {"Content-Type": "text/plain"}})",
       "http://app.local", "Application/JSON; Charset=UTF-8"},
      {R"({"request_content_type": null, "request_headers": {"content-TYPE": "application/json"}})", "http://app.local",
       "application/json"},
      {R"({"request_content_type": "", "request_headers": {"content-type ": "application/json"}})", "http://app.local",
       ""},
      {R"({"request_content_type": "", "request_headers": "not json"})", "http://app.local", ""},
  };
  for (const Case& c : cases) {
    Json rec = call(1, c.overrides);
    EXPECT_EQ(call_base_url(rec), c.base_url) << c.overrides;
    EXPECT_EQ(request_content_type(rec), c.content_type) << c.overrides;
  }
}

// ---- recognisers -------------------------------------------------------------------------

TEST(AuthscoutRecognisers, RandomToken) {
  // A value counts as a random token from 16 characters on, if it has both a letter and a digit
  // and no blank, plus sign or slash. Dashes, colons, equals signs, underscores and dots are
  // allowed, so "tenant-0001:v=2_x.y" is caught too.
  struct Case {
    const char* value;
    bool expected;
  } cases[] = {
      {"abcdefgh1234567", false},   // 15 characters
      {"abcdefgh12345678", true},   // 16
      {"abcdefghijklmnop", false},  // no digit
      {"1234567890123456", false},  // no letter
      {"eyJhbGci.eyJzdWIi.c2lnbmF0dX1", true},
      {"abcdefgh 12345678", false},
      {"abcdefgh+12345678", false},
      {"abcdefgh/12345678", false},
      {"tenant-0001:v=2_x.y", true},
      {"租户编号一二三四五六七八九十甲乙丙1", true},  // Unicode letters count
  };
  for (const Case& c : cases) EXPECT_EQ(looks_like_random_token(c.value), c.expected) << c.value;
}

TEST(AuthscoutRecognisers, JsonLogin) {
  // A POST with a JSON content type qualifies by its body fields or by its path. When both hold,
  // only the body reason is given, since it is the stronger sign. The response status plays no
  // part here: the 401 login still matches, and failed attempts are dealt with in the diagnostics.
  struct Case {
    Json call;
    bool matched;
    Strings reasons;
  } cases[] = {
      {call(1, R"({"method": "POST", "path": "/api/v1/session/create",
                   "request_content_type": "application/json; charset=utf-8",
                   "request_body": {"loginName": "a", "pwd": "b"}})"),
       true,
       {"request body contains `loginName` and `pwd`"}},
      {json_login(1, R"({"username": "a"})"), true, {"login-like path with JSON request body"}},
      {json_login(1), true, {"request body contains `username` and `password`"}},
      {call(1, R"({"method": "post", "path": "/x/login", "status_code": 401,
                   "request_content_type": "application/json"})"),
       true,
       {"login-like path with JSON request body"}},
      {json_login(1, R"({"username": "a"})", "/api/profile"), false, {}},
      {call(1, R"({"method": "GET", "path": "/login", "request_content_type": "application/json"})"), false, {}},
      {call(1, R"({"method": "POST", "path": "/login", "request_content_type": "text/plain"})"), false, {}},
  };
  for (const Case& c : cases) {
    // The reasons are compared for the negative cases as well, so a call that does not match must
    // leave the list empty.
    LoginTest t = is_json_login_call(c.call);
    EXPECT_EQ(t.matched, c.matched) << c.call.dump();
    EXPECT_EQ(t.reasons, c.reasons) << c.call.dump();
  }
}

TEST(AuthscoutRecognisers, FormLoginAndLoginPages) {
  // A urlencoded POST answered with a redirect is a login whatever its path.
  Calls calls = {form_post(1, "/anything", 302)};
  // The whole list is passed along with the call, because one of the signals is a login page
  // requested earlier in the same recording.
  LoginTest t = is_form_login_call(calls[0], calls);
  EXPECT_TRUE(t.matched);
  EXPECT_EQ(t.reasons, Strings{"response status 302 indicates redirect after login"});

  // With status 400, a neutral path and no earlier page, none of the three signals is left.
  calls = {form_post(1, "/anything", 400)};
  EXPECT_FALSE(is_form_login_call(calls[0], calls).matched);

  // Path and status would each be enough here, so the refusal comes from the content type alone:
  // only urlencoded bodies count as form logins.
  Json multipart = form_post(1, "/login", 302);
  multipart["request_content_type"] = "multipart/form-data; boundary=x";
  EXPECT_FALSE(is_form_login_call(multipart, {multipart}).matched);

  // The latest earlier login page on the same host is named.
  calls = {call(1, R"({"path": "/users/sign_in"})"), call(2, R"({"path": "/users/sign_in?again"})"),
           call(3, R"({"path": "/sign_in", "host": "other.local"})"), form_post(4, "/session", 200),
           call(5, R"({"path": "/sign_in"})")};
  // The POST has seq 4. Pages 1 and 2 are on its host and earlier, page 3 is on another host and
  // page 5 comes later, so page 2 is named, with its query text kept. Status 200 and the path
  // "/session" add no reason of their own.
  t = is_form_login_call(calls[3], calls);
  EXPECT_EQ(t.reasons, Strings{"preceded by login page `/users/sign_in?again`"});

  // All three signals, in their order; the path is shown as recorded.
  calls = {call(1, R"({"path": "/Login"})"), form_post(2, "/Auth/LOGIN", 303)};
  t = is_form_login_call(calls[1], calls);
  EXPECT_EQ(t.reasons,
            (Strings{"form-urlencoded POST to login-like path `/Auth/LOGIN`",
                     "response status 303 indicates redirect after login", "preceded by login page `/Login`"}));

  // A lower-case "get" makes no login page; neither does a page on another host.
  calls = {call(1, R"({"method": "get", "path": "/sign_in"})"), form_post(2, "/session", 200)};
  EXPECT_FALSE(is_form_login_call(calls[1], calls).matched);
  // The lookup gives a null pointer when no page qualifies, so callers must check it before
  // reading the path.
  EXPECT_EQ(find_previous_login_page(calls, calls[1]), nullptr);
}

TEST(AuthscoutRecognisers, LoginPageLookBackOverPooledSessions) {
  // Two sessions pooled: `seq` restarts. The page named is the last one in
  // list order whose `seq` is below the POST's, wherever it stands.
  Calls calls = {
      call(1, R"({"path": "/login?s1a"})"),  call(3, R"({"path": "/login?s1b"})"), form_post(4, "/session", 200),
      call(2, R"({"path": "/login?s2a"})"),  form_post(3, "/session", 200),        form_post(1, "/session", 200),
      call(9, R"({"path": "/login?late"})"), form_post(5, "/session", 200),        form_post(2, "/session", 200)};
  struct Case {
    // An index into the list, not a sequence number; the two differ here because numbering starts
    // again in the second session.
    size_t post;
    const char* page;  // nullptr: no earlier page
  } cases[] = {{2, "/login?s2a"}, {4, "/login?s2a"}, {5, nullptr}, {7, "/login?s2a"}, {8, "/login?s1a"}};
  for (const Case& c : cases) {
    // The POST at index 2 has seq 4, and the pages below that are seq 1, 3 and 2. The last of
    // these in the list is "/login?s2a", although it stands after the POST. The POST at index 8
    // has seq 2, which leaves only "/login?s1a", and for seq 1 at index 5 there is no page at all.
    const Json* ref = find_previous_login_page(calls, calls[c.post]);
    LoginTest t = is_form_login_call(calls[c.post], calls);
    if (!c.page) {
      EXPECT_EQ(ref, nullptr) << c.post;
      EXPECT_FALSE(t.matched) << c.post;
      continue;
    }
    // ASSERT ends the test on a null pointer, which the next check would otherwise read through.
    ASSERT_NE(ref, nullptr) << c.post;
    EXPECT_EQ((*ref)["path"], c.page) << c.post;
    EXPECT_EQ(t.reasons, Strings{"preceded by login page `" + std::string(c.page) + "`"}) << c.post;
  }
}

// Response headers are searched before the HTML, and a meta tag wins over a hidden input even if
// the input comes first. The HTML patterns depend on attribute order: content before name, or name
// before type, finds nothing. A 403 response rules out a CSRF call despite its path, while a null
// status does not.
TEST(AuthscoutRecognisers, CsrfCallsAndTokenHints) {
  struct Case {
    Json call;
    Strings reasons;
    // Name and value are separate because a header stored as a list still gives its name but has
    // no single value to report.
    std::optional<std::string> hint_name, hint_value;
  } cases[] = {
      {call(1, R"({"path": "/csrf", "status_code": 403})"), {}, std::nullopt, std::nullopt},
      {call(1, R"({"path": "/api/XSRF", "status_code": null})"),
       {"path contains csrf keyword `/api/XSRF`"},
       std::nullopt,
       std::nullopt},
      {call(1, R"({"response_headers": {"Server": "x", "X-CSRF-Token": "abc"},
                   "response_body_text": "<meta name=\"csrf-token\" content=\"zzz\">"})"),
       {"response contains csrf token hint `X-CSRF-Token`"},
       "X-CSRF-Token",
       "abc"},
      {call(1, R"({"response_headers": {"x-xsrf-token": ["a", "b"]}})"),
       {"response contains csrf token hint `x-xsrf-token`"},
       "x-xsrf-token",
       std::nullopt},
      {call(
           1,
           R"({"response_body_text": "<input type='hidden' name='_csrf' value='h1'><META name='CSRF-Token' content='m1'>"})"),
       {"response contains csrf token hint `CSRF-Token`"},
       "CSRF-Token",
       "m1"},
      {call(
           1,
           R"({"response_body_text": "<meta content=\"v\" name=\"csrf-token\"><input name=\"authenticity_token\" type=\"hidden\" value=\"v\">"})"),
       {},
       std::nullopt,
       std::nullopt},
      {call(1, R"({"response_body_text": "<input type=\"hidden\" name=\"authenticity_token\" value=\"tok\" />"})"),
       {"response contains csrf token hint `authenticity_token`"},
       "authenticity_token",
       "tok"},
      {call(1, R"({"response_headers": "raw text"})"), {}, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    // There is no separate match flag: an empty list of reasons means the call is not a CSRF call.
    EXPECT_EQ(is_csrf_call(c.call), c.reasons) << c.call.dump();
    TokenHint h = find_csrf_token_hints(c.call);
    EXPECT_EQ(h.name, c.hint_name) << c.call.dump();
    EXPECT_EQ(h.value, c.hint_value) << c.call.dump();
  }
}

TEST(AuthscoutRecognisers, CsrfHeaderOfLaterBusinessCalls) {
  Calls calls = {
      call(1, R"({"request_headers": {"X-CSRF-Token": "early"}})"),
      call(2, R"({"request_headers": {"X-XSRF-TOKEN": "at-login"}})"),
      call(3, R"({"request_headers": "not a mapping"})"),
      call(4, R"({"host": "elsewhere", "request_headers": {"Accept": "*/*", "x-csrftoken": "a", "X-Csrf": "b"}})"),
      call(5, R"({"request_headers": {"X-CSRF-Token": "later"}})")};
  // Only calls after seq 2 are searched, so the header sent with the login itself is left out.
  // Headers stored as text are skipped, another host is no obstacle, and within call 4 the first
  // matching header wins over "X-Csrf".
  EXPECT_EQ(find_csrf_header_in_business_requests(calls, 2).value_or(""), "x-csrftoken");
  EXPECT_FALSE(find_csrf_header_in_business_requests(calls, 5));
}

TEST(AuthscoutRecognisers, GlobalBaseUrl) {
  Calls calls = {call(1, R"({"scheme": "https", "host": "api.shop.local", "path": "/api/orders"})")};
  // The session's own base URL comes before anything seen in the calls, and all its trailing
  // slashes are cut.
  EXPECT_EQ(guess_global_base_url(Json::parse(R"({"base_url": "https://app.local//"})"), calls), "https://app.local");
  EXPECT_EQ(guess_global_base_url(nullptr, calls), "https://api.shop.local");
  // A session that starts on a public search site says nothing about the application, so the host
  // of a recorded call is preferred.
  EXPECT_EQ(guess_global_base_url(Json::parse(R"({"base_url": "https://www.google.com"})"), calls),
            "https://api.shop.local");
  // With no calls to choose from, the same unhelpful URL is still better than none and is returned
  // without its slash.
  EXPECT_EQ(guess_global_base_url(Json::parse(R"({"base_url": "https://www.google.com/"})"), {}),
            "https://www.google.com");
}

// ---- common headers ---------------------------------------------------------------------

Calls with_headers(const std::vector<std::string>& header_maps, int first_seq = 1) {
  // Each text becomes the header member as it stands, so "null" gives a call whose headers are
  // null and "{}" one with an empty mapping. The calls are numbered upwards in list order, which
  // matters because ties in the vote go to the value counted first.
  Calls calls;
  int seq = first_seq;
  for (const std::string& h : header_maps) calls.push_back(call(seq++, R"({"request_headers": )" + h + "}"));
  return calls;
}

TEST(AuthscoutCommonHeaders, Vote) {
  // A header is common when one value of it reaches half of the counted calls: 2 of 4 is enough,
  // while 2 of 5 is 0.4 and fails. Calls without headers still count in the total, so 1 of 3 fails
  // too. Credentials, cookies and headers tied to a single request are left out by name before the
  // vote. The result is ordered by votes, as in A with 3 before B and C with 2 each.
  struct Case {
    const char* name;
    std::vector<std::string> maps;
    const char* expected;
  } cases[] = {
      {"none", {}, "{}"},
      {"one call reports every accepted header",
       {R"({"X-Tenant": "7", "Authorization": "Bearer x", "Cookie": "a=b", "Content-Type": "json",
            "Referer": "r", "Origin": "o", "X-XSRF-Token": "t", "User-Agent": "ua", "Accept": "*/*"})"},
       R"({"X-Tenant":"7","User-Agent":"ua","Accept":"*/*"})"},
      {"alternating values: the first counted wins at half",
       {R"({"X": "a"})", R"({"X": "b"})", R"({"X": "a"})", R"({"X": "b"})"},
       R"({"X":"a"})"},
      {"2 of 5 is below the share",
       {R"({"X": "a"})", R"({"X": "a"})", R"({"X": "b"})", R"({"X": "b"})", R"({"X": "c"})"},
       "{}"},
      {"null and empty header maps count in the denominator", {R"({"X": "a"})", "null", "{}"}, "{}"},
      {"higher counts first, ties keep first-counted order",
       {R"({"B": "1", "A": "1"})", R"({"C": "1", "A": "1"})", R"({"C": "1", "B": "1", "A": "1"})"},
       R"({"A":"1","B":"1","C":"1"})"},
      {"case variants are one header, named as first counted",
       {R"({"x-tenant": "7"})", R"({"X-Tenant": "7"})"},
       R"({"x-tenant":"7"})"},
      {"only the first spelling in one call counts, even when rejected",
       {R"({"X-Id": "", "x-id": "5"})", R"({"X-Id": "", "x-id": "5"})"},
       "{}"},
      {"token-shaped values never count", {R"({"X-Trace": "abcdefgh12345678"})"}, "{}"},
      {"a list stands for its first element", {R"({"X": ["v", "w"]})", R"({"X": "v"})"}, R"({"X":"v"})"},
      {"names are trimmed", {R"({" X-App ": "1"})"}, R"({"X-App":"1"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(compute_common_headers(with_headers(c.maps)).dump(), c.expected) << c.name;
}

TEST(AuthscoutCommonHeaders, ValueLengthLimit) {
  // The limit is 256 characters. Both values consist of letters only, so the random-token rule,
  // which needs a digit, cannot be what rejects the longer one.
  std::string v256(256, 'a'), v257(257, 'a');
  Calls calls = with_headers({R"({"A": ")" + v256 + R"(", "B": ")" + v257 + "\"}"});
  Json got = compute_common_headers(calls);
  EXPECT_TRUE(got.contains("A"));
  EXPECT_FALSE(got.contains("B"));
}

TEST(AuthscoutCommonHeaders, WhichCallsAreBusinessCalls) {
  // The numbers are chosen so that a stray call shows. Without a primary host "v" and the "w" of
  // the cdn call have 1 of 2 each. One more "w" would win with 2 of 3, and one more call without
  // that value would push "v" down to 1 of 3, below the share.
  Calls calls = {
      call(1, R"({"request_headers": {"X": "login"}})"),  // at login_seq
      call(2, R"({"request_headers": {"X": "v"}})"),
      call(3, R"({"status_code": 302, "request_headers": {"X": "w"}})"),  // redirect
      call(4, R"({"status_code": 500, "request_headers": {"X": "w"}})"),
      call(5, R"({"host": "www.google-analytics.com", "request_headers": {"X": "w"}})"),
      call(6, R"({"host": "cdn.app.local", "request_headers": {"X": "w"}})"),
      call(7, R"({"request_headers": ["X", "w"]})"),  // not a mapping: dropped
      call(0, R"({"request_headers": {"X": "w"}})"),  // seq 0 never counts
  };
  // Primary host: only app.local counts, so "v" is 1 of 1.
  EXPECT_EQ(compute_common_headers(calls, 1, 0.5, std::string("APP.local")).dump(), R"({"X":"v"})");
  // No primary host: cdn.app.local counts too (1 of 2 each; "v" counted first).
  EXPECT_EQ(compute_common_headers(calls, 1).dump(), R"({"X":"v"})");
  // With its only voter emptied, the primary host has nothing to report. The host is now given as
  // a URL, and the "w" from cdn.app.local must still stay out.
  calls[1]["request_headers"] = Json::object();
  EXPECT_EQ(compute_common_headers(calls, 1, 0.5, std::string("http://app.local")).dump(), "{}");
}

// ---- accounts ------------------------------------------------------------------------------

Json with_actor(Json c, const char* actor) {
  // The call is taken by value, so the tag goes on a copy and one builder result can serve several
  // actors. An empty actor text means that no role was recorded.
  c["actor"] = actor;
  return c;
}

TEST(AuthscoutAccounts, OnePerActorInFirstLoginOrder) {
  Calls calls = {
      with_actor(json_login(1, R"({"username": "u0", "password": "p0"})"), ""),  // no actor
      with_actor(json_login(2, R"({"username": "b1"})"), "user"),                // no password: skipped
      with_actor(json_login(3, R"({"username": 42, "password": "pa"})"), "admin"),
      with_actor(json_login(4, R"({"email": "b2", "passwd": "pb"})"), "user"),
      with_actor(json_login(5, R"({"username": "a9", "password": "p9"})"), "admin"),  // second login ignored
  };
  // The first login of "user" has no password, so it is passed over and call 4 is used instead. By
  // then "admin" has qualified at call 3, which puts it first. The numeric user name 42 is not
  // turned into text.
  EXPECT_EQ(collect_actor_accounts(calls).dump(),
            R"([{"role":"admin","username":42,"password":"pa"},{"role":"user","username":"b2","password":"pb"}])");
  // Removing calls 5 and 4 leaves "admin" as the only role with full credentials, and a list of
  // one role is not worth reporting.
  calls.pop_back();
  calls.pop_back();
  EXPECT_EQ(collect_actor_accounts(calls).dump(), "[]");  // one qualifying actor

  // A form login counts when its body was stored as fields.
  Json form = form_post(6, "/login", 302);
  // The builder sets no body, so the fields are added here; without them the form login would have
  // no credentials to collect.
  form["request_body"] = Json::parse(R"({"user": "f", "pwd": "q"})");
  calls = {with_actor(json_login(1), "admin"), with_actor(form, "auditor")};
  EXPECT_EQ(collect_actor_accounts(calls).size(), 2u);
}

// ---- diagnostics ----------------------------------------------------------------------------

TEST(AuthscoutDiagnostics, CandidatesAndSignals) {
  // An empty recording must give a complete result with one explanation, not an error.
  Json d = build_login_diagnostics({});
  EXPECT_EQ(d["candidate_login_calls"].size(), 0u);
  ASSERT_EQ(d["missing_signals"].size(), 1u);
  // A result of 0 from rfind with start position 0 means the text begins with these words. The
  // rest of the sentence can change without breaking the test.
  EXPECT_TRUE(d["missing_signals"][0].get<std::string>().rfind("录制里没有任何路径匹配 login", 0) == 0);
  EXPECT_EQ(d["checked_password_keys"].dump(), R"(["password","passwd","pwd","secret"])");

  Calls calls = {
      call(1, R"({"path": "/login"})"),
      call(
          2,
          R"({"method": "POST", "path": "/x/login", "status_code": 401, "request_body": {"user": "a", "password": "b"}})"),
      call(3, R"({"method": "POST", "path": "/login", "request_body": "raw"})"),
      call(4, R"({"method": "POST", "path": "/profile", "request_body": {"password": "b"}})"),
      call(5, R"({"method": "GET", "path": "/login", "status_code": 400})"),
      call(6, R"({"method": "POST", "path": "/login", "request_body": {"user": "a"}})"),
      call(7, R"({"method": "POST", "path": "/p", "request_body": {"user": "a", "secret": "s"}})"),
      call(8, R"({"host": "accounts.google.com", "path": "/signin"})"),
      call(9, R"({"path": "/items"})"),
  };
  d = build_login_diagnostics(calls);
  const Json& cands = d["candidate_login_calls"];
  // Seven of the nine calls are candidates. The sign-in on the outside account host and the plain
  // "/items" request are dropped, so index n in the list is call n + 1.
  ASSERT_EQ(cands.size(), 7u);
  EXPECT_EQ(
      cands[0].dump(),
      R"({"call_id":101,"method":"GET","path":"/login","status":200,"matched":["path contains login keyword"],"skip_reason":"method is GET, not POST"})");
  EXPECT_EQ(
      cands[1]["matched"].dump(),
      R"(["path contains login keyword","request body contains password-like field","request body contains username-like field"])");
  // A skipped candidate gets one reason, the first that applies. Call 2 has both credentials, so
  // the failed status is all that speaks against it.
  EXPECT_EQ(cands[1]["skip_reason"], "response status 401 (≥400) — login appears to have failed");
  // A raw text body has no fields at all, so both credentials are missing; the user name is
  // checked first and gives the reason.
  EXPECT_EQ(cands[2]["skip_reason"], "no recognized username field in request body");
  // The path "/profile" has no login word; a password-like field alone is enough to make a call a
  // candidate.
  EXPECT_EQ(cands[3]["matched"].dump(), R"(["request body contains password-like field"])");
  EXPECT_EQ(cands[3]["skip_reason"], "no recognized username field in request body");
  // This call is also a GET, but the failed status is checked before the method.
  EXPECT_EQ(cands[4]["skip_reason"], "response status 400 (≥400) — login appears to have failed");
  EXPECT_EQ(cands[5]["skip_reason"], "no recognized password field in request body");
  // Call 7 is a POST with status 200 and both credential fields, so none of the specific reasons
  // fits and the general one is used.
  EXPECT_EQ(cands[6]["skip_reason"], "did not satisfy all login criteria");
  EXPECT_EQ(d["missing_signals"].size(), 0u);  // a password field was seen, not all failed

  // Every candidate failed and no password field anywhere: both texts.
  d = build_login_diagnostics({call(1, R"({"method": "POST", "path": "/login", "status_code": 401})"),
                               call(2, R"({"method": "POST", "path": "/signin", "status_code": 500})")});
  // The two explanations are independent of each other and keep a fixed order: first that the
  // attempts failed, then that no password field was seen.
  ASSERT_EQ(d["missing_signals"].size(), 2u);
  EXPECT_TRUE(d["missing_signals"][0].get<std::string>().rfind("所有 login-shaped 请求都返回 ≥400", 0) == 0);
  EXPECT_TRUE(d["missing_signals"][1].get<std::string>().rfind("看到 login 关键字路径", 0) == 0);

  // 399 is not a failure.
  d = build_login_diagnostics({call(1, R"({"method": "POST", "path": "/login", "status_code": 399})")});
  // The same request with status 401 would give two texts. At 399 it no longer counts as failed,
  // which leaves one.
  EXPECT_EQ(d["missing_signals"].size(), 1u);
}

// ---- chains --------------------------------------------------------------------------------

TEST(AuthscoutChain, JsonLoginWithCsrfStep) {
  Json session = Json::parse(R"({"base_url": "http://app.local"})");
  Calls calls = {
      call(1, R"({"path": "/csrf-early"})"),  // before the login: never the CSRF step
      json_login(2, R"({"username": "alice", "password": "pw", "captcha": "1234", "deviceId": "d"})"),
      call(3, R"({"scheme": "https", "host": "auth.app.local", "path": "/api/csrf",
                   "response_body": {"data": {"csrfToken": "t"}}})"),
      call(4, R"({"request_headers": {"X-Tenant": "7", "X-XSRF-TOKEN": "t"}})"),
  };
  Json chain = detect_login_chain_in(session, calls, "auto");
  // Forcing "multi_step" makes a difference only when no login is found; here both modes must give
  // the same chain.
  EXPECT_EQ(detect_login_chain_in(session, calls, "multi_step"), chain);
  // The login host equals the global base URL, so its step has a null base_url, while the CSRF
  // call on another host needs its own. "captcha" stays in the body and "deviceId" is dropped. The
  // token is read from call 3 at data.csrfToken and sent under X-XSRF-TOKEN, the name seen in call
  // 4; that header is therefore missing from common_headers.
  const char* expected =
      R"({"mode":"multi_step","steps":[)"
      R"({"name":"login","method":"POST","base_url":null,"path":"/api/auth/login",)"
      R"("body":{"username":"alice","password":"pw","captcha":"1234"},"body_type":"json","extract":null,)"
      R"("inject_as":null,"call_id":102,"_explain":["request body contains `username` and `password`"]},)"
      R"({"name":"csrf","method":"GET","base_url":"https://auth.app.local","path":"/api/csrf","body":null,)"
      R"("body_type":"json","extract":{"from":"body","name":"data.csrfToken"},"inject_as":{"header":"X-XSRF-TOKEN"},)"
      R"("call_id":103,"_explain":["path contains csrf keyword `/api/csrf`",)"
      R"("csrf token found in response body path `data.csrfToken`"]}],)"
      R"("global_base_url":"http://app.local","username":"alice","password":"pw","notes":[],)"
      R"("common_headers":{"X-Tenant":"7"}})";
  EXPECT_EQ(chain.dump(), expected);
}

TEST(AuthscoutChain, CsrfHeaderFallbacks) {
  // No token in the body, no hint, no header on later calls.
  Calls calls = {json_login(1), call(2, R"({"path": "/csrf"})")};
  // The login is step 0 and the CSRF step follows it. A null session is accepted, in which case
  // the base URL has to come from the calls.
  Json step = detect_login_chain_in(nullptr, calls, "auto")["steps"][1];
  EXPECT_EQ(step["extract"].dump(), R"({"from":"header","name":"X-CSRF-Token"})");
  EXPECT_EQ(step["inject_as"].dump(), R"({"header":"X-CSRF-Token"})");
  EXPECT_EQ(step["_explain"].back(), "csrf token not found in JSON body, fallback to response header extraction");

  // A header seen later overrides the hint for injection only.
  calls = {json_login(1), call(2, R"({"path": "/csrf", "response_headers": {"X-Csrf-Hint": "v"}})"),
           call(3, R"({"request_headers": {"X-XSRF-TOKEN": "v"}})")};
  step = detect_login_chain_in(nullptr, calls, "auto")["steps"][1];
  // The two names serve different directions: extraction needs the header the server answers with,
  // injection the one the client was seen to send. Using one name for both would break one side of
  // the exchange.
  EXPECT_EQ(step["extract"].dump(), R"({"from":"header","name":"X-Csrf-Hint"})");
  EXPECT_EQ(step["inject_as"].dump(), R"({"header":"X-XSRF-TOKEN"})");
}

TEST(AuthscoutChain, CredentialsAsRecorded) {
  // A null user name gives empty text and drops the "username" key.
  Json chain = detect_login_chain_in(nullptr, {json_login(1, R"({"username": null, "password": 1234})")}, "auto");
  // The top-level credentials are always text, so null becomes empty and the number 1234 becomes
  // "1234". The step body keeps the recorded type, since the server may expect a number.
  EXPECT_EQ(chain["username"], "");
  EXPECT_EQ(chain["password"], "1234");
  EXPECT_EQ(chain["steps"][0]["body"].dump(), R"({"password":1234})");
  EXPECT_EQ(chain["notes"].dump(), R"(["login detected but no explicit csrf step found; cookies will be reused"])");

  // No user-name-like key: the body stays as recorded.
  chain = detect_login_chain_in(nullptr, {json_login(1, R"({"name": "x", "username_x": "y"})")}, "auto");
  // Neither "name" nor "username_x" is a recognised key, so there is no user name to report and no
  // reason to remove anything from the body.
  EXPECT_EQ(chain["username"], "");
  EXPECT_EQ(chain["steps"][0]["body"].dump(), R"({"name":"x","username_x":"y"})");

  // A raw text body.
  chain = detect_login_chain_in(nullptr, {json_login(1, R"("user=a&password=b")")}, "auto");
  // The text is not split into fields. The step gets an empty mapping, and the password below is
  // empty as well.
  EXPECT_EQ(chain["steps"][0]["body"].dump(), "{}");
  EXPECT_EQ(chain["password"], "");
}

TEST(AuthscoutChain, FirstQualifyingCallWins) {
  Calls calls = {call(1, R"({"path": "/login"})"), form_post(2, "/login", 302), json_login(3)};
  Json chain = detect_login_chain_in(nullptr, calls, "auto");
  // The GET to "/login" is passed over. The form POST then wins over the JSON login because it
  // comes first in the recording, not because forms are preferred.
  EXPECT_EQ(chain["steps"][0]["call_id"], 102);
  EXPECT_EQ(chain["steps"][0]["body_type"], "form");
  EXPECT_EQ(
      chain["notes"].dump(),
      R"(["form-urlencoded login detected; modelled as multi_step (cookie auth).","login detected but no explicit csrf step found; cookies will be reused"])");
  // JSON-looking form content type never applies; a JSON login carries no form note.
  chain = detect_login_chain_in(nullptr, {json_login(1)}, "auto");
  EXPECT_EQ(chain["notes"].size(), 1u);
}

TEST(AuthscoutChain, NoLogin) {
  Calls calls = {call(1, R"({"request_headers": {"X-App": "1"}})")};
  Json chain = detect_login_chain_in(Json::parse(R"({"base_url": "http://app.local"})"), calls, "auto");
  EXPECT_EQ(chain["mode"], "unknown");
  EXPECT_EQ(chain["steps"].dump(), "[]");
  EXPECT_EQ(chain["notes"].dump(), R"(["no login request was confidently detected from the current recording"])");
  // With no login to count from, the vote runs over the whole recording, so the headers are still
  // worked out.
  EXPECT_EQ(chain["common_headers"].dump(), R"({"X-App":"1"})");
  EXPECT_TRUE(chain.contains("diagnostics"));
  // Json keeps the order in which members were added, so this collects the keys as they would be
  // written. The credential keys are present even though nothing was found.
  Strings keys;
  for (auto it = chain.begin(); it != chain.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (Strings{"mode", "steps", "global_base_url", "username", "password", "notes", "common_headers",
                           "diagnostics"}));

  chain = detect_login_chain_in(nullptr, calls, "multi_step");
  // The forced mode is reported even though detection failed; the single placeholder step gives
  // the user something to fill in, and the diagnostics explain why it is needed.
  EXPECT_EQ(chain["mode"], "multi_step");
  EXPECT_EQ(
      chain["steps"][0].dump(),
      R"({"name":"login","method":"POST","base_url":null,"path":"__TODO_LOGIN_PATH__","body":{},"body_type":"json","extract":null,"inject_as":null,"call_id":null,"_explain":["auth_mode=multi_step forced but no login request was detected from the recording"]})");
  EXPECT_EQ(chain["notes"][1], "multi_step forced; fill placeholders before running tests");
  EXPECT_TRUE(chain.contains("diagnostics"));
}

TEST(AuthscoutChain, AuthModeIsCheckedExactly) {
  // Neither case nor an empty text is forgiven. The recording holds a perfectly good login, so the
  // error can only come from the mode.
  for (const char* bad : {"bearer", "AUTO", "Multi_Step", ""}) {
    try {
      detect_login_chain_in(nullptr, {json_login(1)}, bad);
      // Reached only when the call returns without throwing; without this line a missing error
      // would pass unnoticed.
      ADD_FAILURE() << bad;
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()),
                std::string("auth_mode must be one of ('auto', 'multi_step'), got '") + bad + "'");
    }
  }
}

TEST(AuthscoutChain, LargeSessionStaysLinear) {
  // Many urlencoded POSTs without a login among them must not rescan the session per POST.
  Calls calls;
  // None of these POSTs is a login and there is no page to find, so the form check has to run for
  // each of the 20000 calls before giving up.
  for (int i = 1; i <= 20000; ++i) calls.push_back(form_post(i, "/api/save", 200));
  Json chain = detect_login_chain_in(nullptr, calls, "auto");
  EXPECT_EQ(chain["mode"], "unknown");

  // Login-status pages polled after all the POSTs: each look-back must not
  // walk every later page.
  auto with_status_pages = [](size_t posts) {
    Calls session;
    const int n = static_cast<int>(posts);
    for (int i = 1; i <= n; ++i) session.push_back(form_post(i, "/api/save", 200));
    // Every page matches a login word but has a higher number than any POST, so each look-back
    // finds nothing. A backward walk over the pages would cost n steps for each of n POSTs, or 400
    // million at 20000.
    for (int i = n + 1; i <= 2 * n; ++i) session.push_back(call(i, R"({"path": "/login-status"})"));
    // Calls without an actor are ignored when accounts are collected, so the tag is needed to make
    // that path do its work as well.
    for (Json& c : session) c["actor"] = "clerk";
    return session;
  };
  calls = with_status_pages(20000);
  // Pages requested after the POSTs are no evidence of a login, so the result is the same as
  // without them.
  EXPECT_EQ(detect_login_chain_in(nullptr, calls, "auto")["mode"], "unknown");
  EXPECT_EQ(collect_actor_accounts(calls).size(), 0u);
  // The session builder is passed in so that sessions of different sizes can be measured. The
  // verdict rests on how the time grows, not on a fixed limit that would depend on the machine.
  EXPECT_TRUE(testkit::grows_linearly(testkit::measure_growth(20000, with_status_pages, [](const Calls& session) {
    detect_login_chain_in(nullptr, session, "auto");
    collect_actor_accounts(session);
  })));
}

// Common headers shown by --json and --explain follow the shared credential
// rule: session and cookie headers are masked like token headers.
TEST(AuthscoutDisplay, CommonHeadersMaskEveryCredentialHeader) {
  // The chain holds only common_headers, so masking has to cope with missing steps and
  // credentials. An empty credential value stays empty, which shows the reader that there was
  // nothing to hide, and "X-Tenant" is not a credential and stays readable.
  const Json chain = Json::parse(
      R"({"common_headers": {"X-Session-Id": "s1", "Cookie": "a=1", "X-Access-Token": "t", "X-Tenant": "7", "X-Empty-Token": ""}})");
  EXPECT_EQ(safe_chain_for_json(chain)["common_headers"].dump(),
            R"({"X-Session-Id":"***","Cookie":"***","X-Access-Token":"***","X-Tenant":"7","X-Empty-Token":""})");
}

}  // namespace
}  // namespace velkin::authscout
