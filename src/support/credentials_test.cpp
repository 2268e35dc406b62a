/*
 * Pins the masking rules with tables of inputs and exact expected results. The first two tests
 * settle which names count as credentials; the later ones run headers, JSON bodies, form text and
 * URLs through the functions that hide or strip them. JSON goes in through loads and is mostly
 * compared as dumps text, so key order counts as well as values. The tests share no state and can
 * run in any order.
 */
#include "support/credentials.hpp"

#include <gtest/gtest.h>

#include "support/pyjson.hpp"

namespace velkin {
namespace {

struct NameCase {
  const char* name;
  bool credential;
};

TEST(CredentialHeader, Names) {
  // Near misses matter here: "Authorization-Hint" and "Cookies-Accepted" stay visible because
  // those names must match whole, while "csrftoken" and "JSESSIONID" match on a part.
  const NameCase cases[] = {
      {"Authorization", true},
      {"authorization", true},
      {" AUTHORIZATION ", true},
      {"Proxy-Authorization", true},
      {"Cookie", true},
      {"Set-Cookie", true},
      {"X-Auth-Token", true},
      {"X-Access-Token", true},
      {"Token", true},
      {"X-CSRF-Token", true},
      {"X-XSRF-TOKEN", true},
      {"csrftoken", true},
      {"X-Api-Key", true},
      {"X-ApiKey", true},
      {"X-Api-Secret", true},
      {"X-Session-Id", true},
      {"JSESSIONID", true},
      {"X-Password", true},
      {"X-Pwd", true},
      {"Content-Type", false},
      {"Accept", false},
      {"X-Tenant-Id", false},
      {"User-Agent", false},
      {"X-Trace", false},
      {"Authorization-Hint", false},
      {"Cookies-Accepted", false},
      {"", false},
  };
  // EXPECT_EQ carries on after a mismatch, so one run reports each wrong row, labelled with its
  // name.
  for (const NameCase& c : cases) EXPECT_EQ(is_credential_header(c.name), c.credential) << c.name;
}

TEST(CredentialMember, Names) {
  // "sessionId" is no credential here although "X-Session-Id" is one as a header: the two rules
  // differ.
  const NameCase cases[] = {
      {"password", true}, {"newPassword", true}, {"pwd", true},        {"client_secret", true},
      {"token", true},    {"accessToken", true}, {"pass", true},       {"userPass", true},
      {"db_pass", true},  {"x-pass", true},      {"passed", false},    {"passRate", false},
      {"compass", false}, {"username", false},   {"sessionId", false}, {"id", false},
  };
  for (const NameCase& c : cases) EXPECT_EQ(is_credential_member(c.name), c.credential) << c.name;
}

TEST(CredentialMasking, HeadersKeepOrderAndEmptyValues) {
  const Json headers = loads(
      R"({"Content-Type": "application/json", "X-Access-Token": "abc", "Cookie": "", "Set-Cookie": ["a=1", "b=2"], "X-Trace": "t"})");
  EXPECT_EQ(
      dumps(masked_headers(headers)),
      R"({"Content-Type": "application/json", "X-Access-Token": "***", "Cookie": "", "Set-Cookie": ["***", "***"], "X-Trace": "t"})");
  const Json pairs = loads(R"([["Proxy-Authorization", "Basic eDp5"], ["Accept", "*/*"]])");
  EXPECT_EQ(dumps(masked_headers(pairs)), R"([["Proxy-Authorization", "***"], ["Accept", "*/*"]])");
  // A value that is neither a mapping nor a list of pairs passes through without an error.
  EXPECT_EQ(masked_headers(Json("text")), Json("text"));
}

TEST(CredentialMasking, MembersBelowACredentialName) {
  // "token" holds an object, so the hiding carries down to "ttl", and its number 30 becomes the
  // string "***".
  const Json body = loads(
      R"({"username": "admin", "password": "s3cret", "auth": {"token": {"value": "t", "ttl": 30}}, "items": [{"pwd": 1}, {"pwd": ""}], "passRate": 0.5})");
  EXPECT_EQ(
      dumps(masked_members(body)),
      R"({"username": "admin", "password": "***", "auth": {"token": {"value": "***", "ttl": "***"}}, "items": [{"pwd": "***"}, {"pwd": ""}], "passRate": 0.5})");
}

// A field is judged by the name the store decodes, whatever else the body
// holds; the rest of the body stays as recorded.
TEST(CredentialMasking, FormText) {
  // Only names are decoded for the decision: "pass%77ord" reads as "password" and is masked, while
  // "x=%70wd" keeps its value. A broken escape such as "%zz" stays literal, so "pass%zzword" does
  // not match. A value runs to the next "&", so "a=b" is hidden whole.
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"username=admin&password=s3cret", "username=admin&password=***"},
      {"username=a&note=hello world&password=Zq9x", "username=a&note=hello world&password=***"},
      {"a=1\r\n&\tpwd=x y\x7f&b=\x01", "a=1\r\n&\tpwd=***&b=\x01"},
      {"pass%77ord=hunter2&x=%70wd", "pass%77ord=***&x=%70wd"},
      {"new+password=p&PASS%57ORD=q&%74oken=t", "new+password=***&PASS%57ORD=***&%74oken=***"},
      {"pass%zzword=x&pass%2=y", "pass%zzword=x&pass%2=y"},
      {"password=a=b&&token", "password=***&&token"},
      {"token=&a=1", "token=&a=1"},
      {"passed=1&compass=2&passRate=3", "passed=1&compass=2&passRate=3"},
      {"plain text with password=x", "plain text with password=***"},
      {"no pairs", "no pairs"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(masked_form_text(c.in), c.out) << c.in;
}

TEST(CredentialMasking, UrlUserinfo) {
  // User information ends at the last "@" of the authority, so "user:pa@ss@" goes entirely; an "@"
  // in the path or query is left alone.
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"https://user:pa@ss@orvale.example:8443/api?q=a@b", "https://orvale.example:8443/api?q=a@b"},
      {"http://token@host", "http://host"},
      {"http://host/path@x", "http://host/path@x"},
      {"host:80/x", "host:80/x"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(without_userinfo(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace velkin
