/*
 * Checks the normalisation functions mostly by tables: a row holds the inputs beside the expected
 * result, a loop compares them, and the streamed text names the input that failed. Most expected
 * values are written out by hand. The loops of the two StoredJson tests compute theirs instead, by
 * building the mapping, filtering or flattening it and writing it with dumps, so that the direct
 * writers are held to the same bytes. The tests share no state and can run in any order.
 */
#include "recorder/normalize.hpp"

#include <gtest/gtest.h>

#include "support/pyjson.hpp"

#include <optional>
#include <string>
#include <vector>

namespace velkin::normalize {
namespace {

using Strings = std::vector<std::string>;

TEST(HostWithPort, DropsDefaultPortsAndBracketsIpv6) {
  struct Case {
    std::string host;
    std::optional<int64_t> port;
    std::string expected;
  };
  // "h:80" without a port must become "[h:80]", since the bare text would read as host "h" on a
  // default port and lose its tail on the next normalisation. "h:abc" with 443 gets no suffix and
  // so needs no brackets, while 8080 gives "[h:abc]:8080". Brackets already present, as in
  // "[::1]", are not doubled.
  const std::vector<Case> cases = {
      {"app.example.com", std::nullopt, "app.example.com"},
      {"app.example.com", 80, "app.example.com"},
      {"app.example.com", 443, "app.example.com"},
      {"app.example.com", 8080, "app.example.com:8080"},
      {"API.Example.COM", 8443, "api.example.com:8443"},
      {"127.0.0.1", 0, "127.0.0.1:0"},
      {"::1", 9000, "[::1]:9000"},
      {"::1", std::nullopt, "[::1]"},
      {"", std::nullopt, ""},
      // One colon stays as it came unless a port would follow it or its tail
      // reads as a port: then only brackets keep host and port apart.
      {"h:abc", std::nullopt, "h:abc"},
      {"h:abc", 443, "h:abc"},
      {"h:abc", 8080, "[h:abc]:8080"},
      {"h:80", std::nullopt, "[h:80]"},
      {"[::1]", 9000, "[::1]:9000"},
  };
  // EXPECT_EQ goes on after a failure, so one run reports all bad rows. Several rows share a host;
  // the expected value in the message tells them apart.
  for (const Case& c : cases) EXPECT_EQ(host_with_port(c.host, c.port), c.expected) << c.host;
}

TEST(NormalizeHostName, BaseUrlAndRecordedHostAgreeAndRepeatIsStable) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"https://API.example.com:443/admin-api", "api.example.com"},
      {"http://api.example.com:8080/x?y=1#z", "api.example.com:8080"},
      {"api.example.com:8080", "api.example.com:8080"},
      {"http://user:pw@h.com:81", "h.com:81"},
      {"http://[::1]:9000/", "[::1]:9000"},
      {"[::1]:9000", "[::1]:9000"},
      {"  HTTP://h.com./  ", "h.com"},
      {"h.com:443", "h.com"},
      {"h.com:abc", "h.com:abc"},
      {"", ""},
      // Malformed hosts still reach the fixed point in one pass.
      {"example.com:80.", "example.com"},
      {"example.com:8080.", "example.com:8080"},
      {"a:b:c]x", "[a:b:c]"},
      {"a:b]:c.]x", "a:b"},
      {"[a:80]", "[a:80]"},
      {"[h:abc]:8080", "[h:abc]:8080"},
      {"[[a:b:c]:8080", "[[a:b:c]:8080"},
      {"[a:b:c", "[[a:b:c]"},
      {"[ h.com. ]:81", "h.com:81"},
      {"h.com /x", "h.com"},
      {"u@ h.com", "h.com"},
      {"h. .", "h"},
      {"[]:8080", ":8080"},
      {"a:", "a:"},
  };
  for (const Case& c : cases) {
    // The result is fed back in below: a rule whose output reads differently the second time fails
    // there even when its table row is right.
    const std::string once = normalize_host_name(c.text);
    EXPECT_EQ(once, c.expected) << c.text;
    EXPECT_EQ(normalize_host_name(once), once) << c.text;
  }
  // What a recorder stores for an exchange with that base URL.
  EXPECT_EQ(normalize_host_name("https://Shop.Example.com:8443"), host_with_port("shop.example.com", 8443));
  // With no port in the URL and none recorded, both sides end as "shop.example.com"; the pair
  // above keeps 8443 on both.
  EXPECT_EQ(normalize_host_name("http://shop.example.com"), host_with_port("shop.example.com", std::nullopt));
}

TEST(NormalizeAllowedHosts, AcceptsTextOrListAndDropsRepeats) {
  // Repeats are found after trimming, so " a.com" and "a.com " count as one entry, which stays at
  // its first place.
  EXPECT_EQ(normalize_allowed_hosts(" a.com, B.com:8080,,a.com "), (Strings{"a.com", "b.com:8080"}));
  // A list entry may be a whole base URL, cut down to its host. The number 7 is skipped like the
  // empty text instead of failing the call.
  EXPECT_EQ(normalize_allowed_hosts(Json::array({"https://x.com/api", "*.y.com", 7, ""})),
            (Strings{"x.com", "*.y.com"}));
  // Null and an empty list both give an empty result, which should_record takes as no restriction
  // on hosts.
  EXPECT_TRUE(normalize_allowed_hosts(nullptr).empty());
  EXPECT_TRUE(normalize_allowed_hosts(Json::array()).empty());
}

TEST(ShouldRecord, FiltersHostsPrefixesAndBrowserNoise) {
  // The fields stand in the parameter order of should_record and the rows fill them by position:
  // the first braces are filter_prefixes, the second allowed, the last exclude. All three have the
  // same type, so swapping two of them would still compile.
  struct Case {
    std::string host;
    std::string path;
    Strings filter_prefixes;
    bool include_noise;
    Strings allowed;
    std::optional<std::string> method;
    Strings exclude;
    bool expected;
  };
  // The rows also mark where a rule must stop. "/api/report.json" and "/api/v1.2/users" contain a
  // dot and are still recorded. "evilapp.com" ends with "app.com" but not with ".app.com", so
  // "*.app.com" must not match it. "/api/health" passes the filter "/api" and is dropped all the
  // same, because exclusion wins. An excluded "" would match every path if it were not ignored.
  const std::vector<Case> cases = {
      {"app.com", "/api/users", {}, false, {}, "GET", {}, true},
      {"app.com", "/api/users", {}, false, {}, std::nullopt, {}, true},
      // browser noise
      {"app.com", "/static/js/app.3f2a.js", {}, false, {}, "GET", {}, false},
      {"app.com", "/static/js/app.3f2a.js", {}, true, {}, "GET", {}, true},
      {"app.com", "/assets/main.CSS", {}, false, {}, "GET", {}, false},
      {"app.com", "/favicon.ico", {}, false, {}, "GET", {}, false},
      {"app.com", "/favicon-32x32.png", {}, false, {}, "GET", {}, false},
      {"app.com", "/js/app.js.map", {}, false, {}, "GET", {}, false},
      {"app.com", "/fonts/x.woff2", {}, false, {}, "GET", {}, false},
      {"app.com", "/index.html", {}, false, {}, "GET", {}, false},
      {"app.com", "/sockjs-node/info", {}, false, {}, "GET", {}, false},
      {"app.com", "/api/users", {}, false, {}, "options", {}, false},
      {"app.com", "/api/users", {}, true, {}, "OPTIONS", {}, true},
      {"app.com", "/api/report.json", {}, false, {}, "GET", {}, true},
      {"app.com", "/api/v1.2/users", {}, false, {}, "GET", {}, true},
      // allowed hosts
      {"app.com:8080", "/api/x", {}, false, {"app.com"}, "GET", {}, true},
      {"app.com:8080", "/api/x", {}, false, {"app.com:9090"}, "GET", {}, false},
      {"other.com", "/api/x", {}, false, {"app.com"}, "GET", {}, false},
      {"api.app.com", "/api/x", {}, false, {"*.app.com"}, "GET", {}, true},
      {"app.com", "/api/x", {}, false, {"*.app.com"}, "GET", {}, true},
      {"evilapp.com", "/api/x", {}, false, {"*.app.com"}, "GET", {}, false},
      // path prefixes
      {"app.com", "/api/x", {"/api"}, false, {}, "GET", {}, true},
      {"app.com", "/auth/login", {"/api", "/auth"}, false, {}, "GET", {}, true},
      {"app.com", "/other", {"/api"}, false, {}, "GET", {}, false},
      {"app.com", "/other", {""}, false, {}, "GET", {}, true},
      {"app.com", "/api/health", {"/api"}, false, {}, "GET", {"/api/health"}, false},
      {"app.com", "/api/x", {}, false, {}, "GET", {""}, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(should_record(c.host, c.path, c.filter_prefixes, c.include_noise, c.allowed, c.method, c.exclude),
              c.expected)
        << c.host << c.path << " method=" << c.method.value_or("null");
  }
}

TEST(FlattenQueryParams, KeepsRepeatsAsListsAndDecodes) {
  struct Case {
    std::string query;
    Json expected;
  };
  // In the expected values, braces holding only pairs that start with a text make an object, and
  // {"1", "2", "4"} makes an array. A name seen once keeps a plain text, not a list of one.
  // "a=b=c" splits at the first "=", and the incomplete escapes in "%zz%4" stay as typed.
  const std::vector<Case> cases = {
      {"", Json::object()},
      {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
      {"id=1&x=3&id=2&id=4", {{"id", {"1", "2", "4"}}, {"x", "3"}}},
      {"q=a+b%20c&name=%E4%B8%AD", {{"q", "a b c"}, {"name", "中"}}},
      {"flag&empty=", {{"flag", ""}, {"empty", ""}}},
      {"&&a=1&", {{"a", "1"}}},
      {"a=b=c", {{"a", "b=c"}}},
      {"bad=%zz%4", {{"bad", "%zz%4"}}},
      {"x=%FF", {{"x", "\xEF\xBF\xBD"}}},
      {"b=2&a=1", {{"b", "2"}, {"a", "1"}}},
  };
  for (const Case& c : cases) {
    Json got = flatten_query_params(c.query);
    EXPECT_EQ(got, c.expected) << c.query;
  }
}

TEST(HeaderFilters, DropOnlyHopByHopHeaders) {
  // X-Trace is an ordinary header that goes only because Connection lists it, and the lower-case
  // "transfer-encoding" shows that letter case does not matter.
  const Json headers = Json::parse(R"({
      "Authorization": "Bearer t", "Cookie": "s=1", "Connection": "keep-alive, X-Trace",
      "Keep-Alive": "timeout=5", "X-Trace": "1", "Content-Type": "application/json",
      "transfer-encoding": "chunked", ":authority": "h", "Proxy-Authorization": "Basic z",
      "Upgrade": "h2c", "TE": "trailers", "X-Tenant-Id": "7", "Content-Length": "12"})");
  const Json kept = Json::parse(R"({"Authorization": "Bearer t", "Cookie": "s=1",
      "Content-Type": "application/json", "X-Tenant-Id": "7", "Content-Length": "12"})");
  EXPECT_EQ(filter_request_headers(headers), kept);
  EXPECT_EQ(extract_response_headers(headers), kept);
  // The recorder hands its own copy over, filtered in place.
  EXPECT_EQ(filter_request_headers(Json(headers)), kept);
  // Json(headers) is a temporary and so selects the && overload; passing headers itself would run
  // the const& one again.
  EXPECT_EQ(extract_response_headers(Json(headers)), kept);
  EXPECT_EQ(filter_request_headers(Json::array()), Json::object());
  EXPECT_EQ(extract_response_headers(nullptr), Json::object());
}

// The texts the recorder writes without building the mappings must be the
// bytes of writing the mappings, whatever the items hold.
TEST(StoredJson, HeaderItemsGiveTheFilteredMappingsText) {
  using Items = std::vector<HeaderItem>;
  // The first two rows leave no header, so they reach the "" result. The literal before "b" is
  // split because a hex escape takes in every hex digit that follows, and "\xB8b" would be read as
  // one escape. The items are views, which literals outlive.
  const std::vector<Items> cases = {
      {},
      {{"Connection", "keep-alive"}, {"Keep-Alive", "5"}, {":path", "/"}},
      {{"User-Agent", "python-requests/2.28.1"},
       {"Accept", "*/*"},
       {"Connection", "keep-alive"},
       {"Authorization", "Bearer t"},
       {"tenant-id", "1"}},
      // Names the Connection headers list, in any case and spacing.
      {{"connection", " X-Trace ,, x-other\t"},
       {"CONNECTION", "X-Third"},
       {"x-trace", "1"},
       {"X-Other", "2"},
       {"x-third", "3"},
       {"X-Kept", "4"}},
      {{"Connection", "X-A\u00a0"}, {"X-A", "1"}},
      // A name seen again replaces its value at its first place; other
      // spellings of a name stay apart.
      {{"Accept", "a"}, {"X-Id", "1"}, {"Accept", "b"}, {"accept", "c"}},
      {{"X-Id", "1"}, {"Connection", "X-Id"}, {"Connection", "close"}},
      // Texts that the writer escapes or replaces.
      {{"X-Quote", "a\"b\\c\n\x01\x7f"}, {"X-Name", "用户 é"}, {"X-Bad", "a\xff\xE4\xB8" "b"}, {"", ""}},
  };
  for (const Items& items : cases) {
    Json mapping = Json::object();
    // Assignment by name gives the rule for repeats. For X-Id, Connection "X-Id", Connection
    // "close", the mapping ends with Connection "close", so X-Id is kept; the direct writer has to
    // go by the last value too. "connection" and "CONNECTION" are separate members, and the names
    // listed by both are dropped.
    for (const auto& [name, value] : items) mapping[std::string(name)] = std::string(value);
    const Json kept = filter_request_headers(mapping);
    EXPECT_EQ(stored_headers_json(items), kept.empty() ? "" : dumps(kept)) << mapping.size();
  }
  // Written-out bytes, so that the check does not rest on dumps alone: the later "b" takes the
  // first place, and "accept" stays a separate member.
  EXPECT_EQ(stored_headers_json({{"Accept", "a"}, {"Connection", "close"}, {"accept", "c"}, {"Accept", "b"}}),
            R"({"Accept": "b", "accept": "c"})");
}

TEST(StoredJson, QueryGivesTheFlattenedMappingsText) {
  // Names are compared after decoding: in "a=1&%61=2" both are "a", which gives one list. In
  // "+=%2B&%20=x" both names are a single blank, while %2B is a real plus sign.
  const std::vector<std::string> queries = {
      "",
      "a=1&b=2",
      "id=1&x=3&id=2&id=4",
      "q=a+b%20c&name=%E4%B8%AD",
      "flag&empty=",
      "&&a=1&",
      "a=b=c",
      "bad=%zz%4",
      "x=%FF&%FF=y",
      "b=2&a=1",
      "k=%22%5C%0A%01%7F",
      "a=1&%61=2",
      "+=%2B&%20=x",
  };
  for (const std::string& query : queries) {
    const Json fields = flatten_query_params(query);
    EXPECT_EQ(stored_query_params_json(query), fields.empty() ? "" : dumps(fields)) << query;
  }
  // The second pageNo comes after deptId, yet its value belongs in the first member, so the writer
  // must know of the repeat before it can finish that member.
  EXPECT_EQ(stored_query_params_json("pageNo=1&deptId=7&pageNo=2"), R"({"pageNo": ["1", "2"], "deptId": "7"})");
}

TEST(BodyParsing, DecodesByContentType) {
  struct Case {
    bool response;
    // Absent and empty are separate inputs: for a response, nullopt gives a null body text and ""
    // gives "".
    std::optional<std::string> text;
    std::string content_type;
    Json body;
    Json body_text;
  };
  const std::string form = "a=1&a=2&b=%E4%B8%AD";
  // The response "null" decodes to a null body, and only its body text "null" sets it apart from a
  // missing one. The form type is decoded for a request but dropped for a response, where it does
  // not count as textual.
  const std::vector<Case> cases = {
      {false, std::nullopt, "application/json", nullptr, nullptr},
      {false, "", "application/json", nullptr, nullptr},
      {false, R"({"a": 1})", "application/json;charset=UTF-8", {{"a", 1}}, R"({"a": 1})"},
      {false, "[1,2]", "application/vnd.api+json", {1, 2}, "[1,2]"},
      {false, "not json", "application/json", "not json", "not json"},
      {false, form, "application/x-www-form-urlencoded; charset=UTF-8", {{"a", {"1", "2"}}, {"b", "中"}}, form},
      {false, "", "application/x-www-form-urlencoded", nullptr, nullptr},
      {false, R"({"a":1})", "text/plain", R"({"a":1})", R"({"a":1})"},
      {false, R"({"a":1})", "", R"({"a":1})", R"({"a":1})"},
      {false, "--x\r\n", "multipart/form-data; boundary=x", "--x\r\n", "--x\r\n"},
      {true, std::nullopt, "application/json", nullptr, nullptr},
      {true, "", "application/json", nullptr, ""},
      {true,
       R"({"code": 0, "data": null})",
       "Application/JSON",
       {{"code", 0}, {"data", nullptr}},
       R"({"code": 0, "data": null})"},
      {true, "null", "application/json", nullptr, "null"},
      {true, "<html></html>", "text/html; charset=utf-8", "<html></html>", "<html></html>"},
      {true, "<a/>", "application/xml", "<a/>", "<a/>"},
      {true, "\x89PNG", "image/png", nullptr, nullptr},
      {true, "a=1", "application/x-www-form-urlencoded", nullptr, nullptr},
      {true, R"({"a":1})", "", R"({"a":1})", R"({"a":1})"},
  };
  for (const Case& c : cases) {
    auto [body, text] =
        c.response ? parse_response_body(c.text, c.content_type) : parse_request_body(c.text, c.content_type);
    // The "<null>" in the message separates an absent text from an empty one.
    EXPECT_EQ(body, c.body) << c.text.value_or("<null>") << " / " << c.content_type;
    EXPECT_EQ(text, c.body_text) << c.text.value_or("<null>") << " / " << c.content_type;
  }
}

TEST(BodyParsing, TextualContentTypes) {
  // "application/xhtml+xml" qualifies by containing "xml", though it does not start with "text/".
  for (const char* ct : {"", "application/json", "TEXT/plain", "text/csv", "application/xhtml+xml", "text/html"}) {
    EXPECT_TRUE(is_textual_content_type(ct)) << ct;
  }
  for (const char* ct : {"image/png", "application/octet-stream", "application/pdf", "font/woff2"}) {
    EXPECT_FALSE(is_textual_content_type(ct)) << ct;
  }
}

}  // namespace
}  // namespace velkin::normalize
