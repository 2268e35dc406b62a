// Parsing of pasted browser requests, the auth filter, the overlay file and
// the display masking.
#include "analyzer/keyclip/keyclip.hpp"
#include "analyzer/keyclip/parts.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/error.hpp"
#include "support/files.hpp"
#include "support/os.hpp"
#include "support/paths.hpp"
#include "support/yaml.hpp"
#include "testkit/scratch.hpp"

namespace velkin::keyclip {
namespace {

using Tokens = std::vector<std::string>;

// Runs the callable at once and turns a thrown Error into its text, so a test can compare messages
// with EXPECT_EQ. A run without a throw gives "<no error>", which RequestLinePattern uses as its
// success mark. Any other exception type passes through and fails the test.
std::string error_of(auto&& fn) {
  try {
    fn();
  } catch (const Error& e) {
    return e.what();
  }
  return "<no error>";
}

// ---- tokenizer ---------------------------------------------------------------------------

TEST(Tokenizer, ShellAndPromptForms) {
  struct Case {
    const char* name;
    std::string text;
    Tokens tokens;
  };
  // These are C++ literals: "\\\n" is one backslash and a line feed, which joins two lines. In the
  // first case it sits between arguments and yields no token, while in "continuation inside a
  // word" the break and the blanks after it vanish, so ab and cd become one token.
  const std::vector<Case> cases = {
      {"posix continuation",
       "curl 'https://a.test/x?y=1' \\\n  -H 'Accept: */*' \\\n  -b 'a=1; b=2'",
       {"curl", "https://a.test/x?y=1", "-H", "Accept: */*", "-b", "a=1; b=2"}},
      {"posix crlf",
       "curl 'https://a.test/x' \\\r\n  -H 'Accept: */*'",
       {"curl", "https://a.test/x", "-H", "Accept: */*"}},
      {"prompt caret quotes",
       "curl ^\"https://a.test/x^\" ^\n  -H ^\"Accept: */*^\" ^\n  --compressed",
       {"curl", "https://a.test/x", "-H", "Accept: */*", "--compressed"}},
      {"prompt crlf", "curl ^\"https://a.test/x^\" ^\r\n  -b ^\"a=1^\"", {"curl", "https://a.test/x", "-b", "a=1"}},
      // Followed on its line by another option, ^" is a literal quote and the span goes on.
      {"caret quote mid line", "-H ^\"X: a^\" -b c", {"-H", "X: a\" -b c"}},
      {"escaped quote inside double quotes", "\"a\\\"b\"", {"a\"b"}},
      {"backslash inside apostrophes escapes", "'a\\b'", {"ab"}},
      {"empty quoted argument gives no token", "-H '' 'X: 1'", {"-H", "X: 1"}},
      {"unclosed quote runs to the end", "a 'b c\nd", {"a", "b c\nd"}},
      {"continuation inside a word", "ab\\\n   cd", {"abcd"}},
      {"trailing escape stays", "ab\\", {"ab\\"}},
      {"quotes never end a token", "abc\"d e\"f", {"abcd ef"}},
      {"escaped blank", "a\\ b", {"a b"}},
      {"unicode whitespace separates", "a\u00a0b\u3000c", {"a", "b", "c"}},
      {"nothing", " \t\n", {}},
  };
  // The whole vector is compared, so a surplus empty token fails as surely as a wrong one. The
  // case name is streamed because the texts are hard to tell apart in a failure report.
  for (const Case& c : cases) EXPECT_EQ(tokenize_curl_command(c.text), c.tokens) << c.name;
}

TEST(Tokenizer, EscapedQuoteBoundary) {
  struct Case {
    std::u32string text;
    // Position of the escape character, not of the quote that follows it.
    size_t index;
    // The quote kind that opened the current span, or 0 outside a span. With 0, ^" counts as a
    // boundary whatever comes next. Inside a span the answer depends on the quote kind and on the
    // text after it.
    char32_t quote;
    bool expected;
  };
  const std::vector<Case> cases = {
      {U"^x", 0, 0, false},      // not a quote after the escape
      {U"^", 0, 0, false},       // nothing after it
      {U"^\"a", 0, 0, true},     // opens a span outside one
      {U"^'a", 0, U'"', false},  // the other quote kind
      {U"^\"", 0, U'"', true},   // end of text
      {U"^\" \t\n", 0, U'"', true}, {U"^\"  \r\n", 0, U'"', true}, {U"^\" ^", 0, U'"', true},  // continuation follows
      {U"^\" \\\"", 0, U'"', true}, {U"^\" -H", 0, U'"', false},
  };
  // The expected answers show the closing rule: end of text, a line end or another continuation
  // after ^" closes the span, but ^" -H does not. The message narrows each char32_t to a char,
  // which keeps these ASCII texts readable.
  for (const Case& c : cases)
    EXPECT_EQ(looks_like_escaped_quote_boundary(c.text, c.index, c.quote), c.expected)
        << std::string(c.text.begin(), c.text.end());
}

// ---- curl option walk ------------------------------------------------------------------------

TEST(CurlText, OptionWalk) {
  struct Case {
    const char* name;
    const char* text;
    // An absent URL is expected as an empty string and an absent method as GET, so neither case
    // needs an optional.
    std::string url, method;
    HeaderPairs headers;
    // Holds the arguments of -b and --cookie as given, not yet split into names and values. A
    // Cookie header given with -H is expected in headers instead.
    std::vector<std::string> cookies;
  };
  const std::vector<Case> cases = {
      {"lower-case method", "curl -X post https://a.test", "https://a.test", "POST", {}, {}},
      {"glued method is skipped", "curl -XPOST https://a.test", "https://a.test", "GET", {}, {}},
      {"body option keeps GET", "curl https://a.test --data-raw '{}'", "https://a.test", "GET", {}, {}},
      {"first bare url wins", "curl https://a.test http://b.test", "https://a.test", "GET", {}, {}},
      {"--url wins after", "curl https://a.test --url c", "c", "GET", {}, {}},
      {"--url wins before", "curl --url c https://a.test", "c", "GET", {}, {}},
      {"CURL.EXE dropped", "CURL.EXE https://a.test", "https://a.test", "GET", {}, {}},
      {"no program word", "-H 'A: 1' https://a.test", "https://a.test", "GET", {{"A", "1"}}, {}},
      {"upper-case scheme is no url", "curl HTTPS://a.test", "", "GET", {}, {}},
      {"argument of an unknown option", "curl --proxy http://p.test https://a.test", "http://p.test", "GET", {}, {}},
      {"cookie header stays a header", "curl -H 'Cookie: a=1' --cookie 'b=2'", "", "GET", {{"Cookie", "a=1"}}, {"b=2"}},
      {"later method replaces", "curl -X put --request delete", "", "DELETE", {}, {}},
  };
  for (const Case& c : cases) {
    // Puts the case name on every failure in this iteration, so the five checks below need no
    // message of their own.
    SCOPED_TRACE(c.name);
    ParsedRequest r = parse_curl_text(c.text);
    EXPECT_EQ(r.url, c.url);
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.headers, c.headers);
    EXPECT_EQ(r.cookies, c.cookies);
    // parse_curl_text leaves the format unset. It is filled in when the text comes through
    // parse_request_text, which the Detection test covers.
    EXPECT_FALSE(r.input_format);
  }
}

// An option that needs a value fails when the text ends right after it. The message repeats the
// spelling that was typed, so -H and --header give different texts and both are listed.
TEST(CurlText, Failures) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  \n ", "curl input is empty."},
      {"curl https://a.test -H", "Missing header value after -H."},
      {"curl --header", "Missing header value after --header."},
      {"curl --cookie", "Missing cookie value after --cookie."},
      {"curl -b", "Missing cookie value after -b."},
      {"curl -X", "Missing HTTP method after -X."},
      {"curl --request", "Missing HTTP method after --request."},
      {"curl --url", "Missing URL after --url."},
      {"curl -H 'no separator'", "Invalid header: 'no separator'"},
  };
  // Capturing c by reference is fine here because error_of calls the lambda before the loop moves
  // on.
  for (const auto& c : cases) EXPECT_EQ(error_of([&c] { parse_curl_text(c.first); }), c.second) << c.first;
}

// The split is at the first colon that is not the leading one. ":authority: a.test:8443" therefore
// gives the name ":authority" and keeps the port in the value, and "Bearer a:b" stays whole.
// Blanks around name and value are removed, and an empty value is allowed.
TEST(HeaderLine, Split) {
  const std::vector<std::pair<std::string, HeaderPair>> cases = {
      {"  Accept :  */*  ", {"Accept", "*/*"}},
      {":authority: a.test:8443", {":authority", "a.test:8443"}},
      {"  :path: /x", {":path", "/x"}},
      {"Authorization: Bearer a:b", {"Authorization", "Bearer a:b"}},
      {"X-Empty:", {"X-Empty", ""}},
      {" X : ", {"X", ""}},
  };
  for (const auto& [raw, pair] : cases) EXPECT_EQ(parse_header(raw), pair) << raw;
  EXPECT_EQ(error_of([] { parse_header("nocolon"); }), "Invalid header: 'nocolon'");
  // A leading colon belongs to a pseudo-header name, so this has no separator.
  EXPECT_EQ(error_of([] { parse_header(": v"); }), "Invalid header: ': v'");
  // The raw line is quoted in Python repr style: an apostrophe in the text switches the outer
  // quotes to double ones.
  EXPECT_EQ(error_of([] { parse_header("it's"); }), "Invalid header: \"it's\"");
  // Control characters and backslashes come out escaped, so the tab is shown as \t and the single
  // backslash as two. The message stays on one line whatever was pasted.
  EXPECT_EQ(error_of([] { parse_header("a\tb\\"); }), "Invalid header: 'a\\tb\\\\'");
}

TEST(CookieString, Split) {
  // One string covers the odd pieces: "b " has no equals sign and is dropped, "=c" gets an empty
  // name, ";;" adds nothing, and "eHk=" keeps its final sign because the split is at the first
  // one. Quotes stay part of the value.
  OrderedStrMap m = parse_cookie_string("a=1; b ;=c; a=2;; t=eHk=;q=\"x\"");
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"a", "2"}, {"", "c"}, {"t", "eHk="}, {"q", "\"x\""}};
  // The order matters here: the second a replaces the value "1" with "2" but keeps the first
  // position.
  EXPECT_EQ(m.items(), expected);
  EXPECT_TRUE(parse_cookie_string("").empty());
}

// ---- raw HTTP request -----------------------------------------------------------------------

TEST(HttpRequest, UrlFromHeaders) {
  struct Case {
    const char* name;
    std::string text;
    // Default scheme handed to the parser. It counts only when neither the target nor a usable
    // Origin or Referer supplies one.
    std::string scheme;
    std::string url;
  };
  // A request line usually carries just a path, so the rest of the URL comes from the headers.
  // Host and Referer compete by position and the earlier usable one wins. Origin can change the
  // scheme after Host, but "null" has none and leaves the default. With no source at all the path
  // stays bare, as "/x".
  const std::vector<Case> cases = {
      {"host and default scheme", "GET /api/x?y=1 HTTP/1.1\nHost: a.test:8443\n", "https",
       "https://a.test:8443/api/x?y=1"},
      {"http default scheme", "GET /api/x HTTP/1.1\nHost: a.test\n", "http", "http://a.test/api/x"},
      {"origin after host sets scheme", "GET /x HTTP/1.1\nHost: a.test\nOrigin: http://a.test\n", "https",
       "http://a.test/x"},
      {"origin without scheme", "GET /x HTTP/1.1\nHost: a.test\nOrigin: null\n", "https", "https://a.test/x"},
      {"referer gives scheme and host", "GET /x HTTP/1.1\nReferer: http://r.test:81/page/y\n", "https",
       "http://r.test:81/x"},
      {"referer before host wins", "GET /x HTTP/1.1\nReferer: http://r.test/\nHost: h.test\n", "https",
       "http://r.test/x"},
      {"host before referer wins", "GET /x HTTP/1.1\nHost: h.test\nReferer: http://r.test/\n", "https",
       "https://h.test/x"},
      {"first non-empty host", "GET /x HTTP/1.1\nHost:\nHost: b.test\nHost: c.test\n", "https", "https://b.test/x"},
      {"authority pseudo-header", "GET /x HTTP/2\n:authority: p.test\n:scheme: http\n", "https", "https://p.test/x"},
      {"absolute target", "GET http://t.test/x HTTP/1.1\nHost: h.test\n", "https", "http://t.test/x"},
      {"asterisk target", "OPTIONS * HTTP/1.1\nHost: h.test\n", "https", "https://h.test/*"},
      {"bare target", "GET /x HTTP/1.1\nAccept: */*\n", "https", "/x"},
      {"unbalanced referer is ignored", "GET /x HTTP/1.1\nReferer: http://[::1/\nHost: h.test\n", "https",
       "https://h.test/x"},
      {"crlf line ends", "GET /x HTTP/1.1\r\nHost: h.test\r\n\r\n", "https", "https://h.test/x"},
      {"cr line ends", "GET /x HTTP/1.1\rHost: h.test\r", "https", "https://h.test/x"},
      {"leading blank lines", "\n  \nGET /x\nHost: h.test", "https", "https://h.test/x"},
  };
  // The same call runs for LF, CRLF and lone CR input, so line splitting is tested through the
  // resulting URL.
  for (const Case& c : cases) EXPECT_EQ(parse_http_request_text(c.text, c.scheme).url, c.url) << c.name;
}

TEST(HttpRequest, HeadersCookiesAndBody) {
  // The blank line ends the headers. The "nocolon" line after it belongs to the body and must not
  // be parsed, while the same line before any blank line is an error, as the last check shows.
  ParsedRequest r = parse_http_request_text(
      "POST /login HTTP/1.1\nHost: h.test\nCookie: a=1\ncookie: b=2\nX-A: 1\n\nbody: not a header\nnocolon\n");
  EXPECT_EQ(r.method, "POST");
  // Names keep their pasted case and repeated headers stay as separate pairs, so Cookie and cookie
  // both appear here as well as in r.cookies.
  const HeaderPairs headers = {{"Host", "h.test"}, {"Cookie", "a=1"}, {"cookie", "b=2"}, {"X-A", "1"}};
  EXPECT_EQ(r.headers, headers);
  EXPECT_EQ(r.cookies, (std::vector<std::string>{"a=1", "b=2"}));
  EXPECT_EQ(error_of([] { parse_http_request_text("GET /x HTTP/1.1\nHost: h\nnocolon\n"); }),
            "Invalid header: 'nocolon'");
}

TEST(HttpRequest, RequestLinePattern) {
  // Accepted lines have an upper-case method, a target that starts with a slash, is an asterisk or
  // has a lower-case http scheme, and an optional version. The version is one digit, optionally
  // with a dot and one more, so HTTP/2 passes while HTTP/11 and HTTP/1.10 do not.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"GET /x HTTP/1.1", true}, {"GET /x HTTP/2", true},     {"GET /x", true},
      {"GET / HTTP/1.1", true},  {"GET * HTTP/1.1", true},    {"GET https://a.test/x", true},
      {"GET /x HTTP/11", false}, {"GET /x HTTP/1.10", false}, {"get /x HTTP/1.1", false},
      {"GET x HTTP/1.1", false}, {"GET HTTPS://a/x", false},  {"GET /x HTTP/1.1 extra", false},
  };
  for (const auto& [line, ok] : cases) {
    // A lambda may not capture a structured binding before clang 16.
    const std::string& request_line = line;
    std::string err = error_of([&request_line] { parse_http_request_text(request_line); });
    // Only acceptance is compared. The error text is printed so that a wrongly rejected line
    // explains itself.
    EXPECT_EQ(err == "<no error>", ok) << line << ": " << err;
  }
  EXPECT_EQ(error_of([] { parse_http_request_text("get /x"); }), "Unsupported HTTP request line: 'get /x'");
  EXPECT_EQ(error_of([] { parse_http_request_text(" \r\n\t"); }), "HTTP request input is empty.");
}

TEST(RequestText, Detection) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected;  // input format, or the error message
  };
  // Every leading byte order mark goes, not just the first. The vertical tab case gets the request
  // parser's message rather than "Unsupported input", so detection accepted the part before the
  // tab and the parser then refused the longer line.
  const std::vector<Case> cases = {
      {"bom and curl", "\xEF\xBB\xBF\xEF\xBB\xBF  curl https://a.test", "curl"},
      {"upper-case curl word", "CURL https://a.test", "curl"},
      {"curl.exe", "curl.exe https://a.test", "curl"},
      {"raw request", "GET /x HTTP/1.1\nHost: a.test", "http_request"},
      {"curl alone on its line", "curl\n'https://a.test'",
       "Unsupported input. Provide a curl command or a raw HTTP request."},
      {"lower-case request line", "get /x HTTP/1.1",
       "Unsupported input. Provide a curl command or a raw HTTP request."},
      {"line ends at a vertical tab", "GET /x\vjunk", "Unsupported HTTP request line: 'GET /x\\x0bjunk'"},
      {"empty", "\xEF\xBB\xBF \n", "request input is empty."},
  };
  for (const Case& c : cases) {
    std::string got;
    try {
      // On success the format name is the result, and on failure the message is. One expected
      // string can thus cover both outcomes.
      got = parse_request_text(c.text).input_format.value_or("<none>");
    } catch (const Error& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.expected) << c.name;
  }
  // The optional second argument reaches the request parser as its default scheme, so the Host
  // header combines with http here.
  EXPECT_EQ(parse_request_text("GET /x HTTP/1.1\nHost: a.test", "http").url, "http://a.test/x");
}

// ---- filter -------------------------------------------------------------------------------------

using Items = std::vector<std::pair<std::string, std::string>>;

// Shared by both filter modes. It mixes protocol headers, ordinary ones, token headers and two
// spellings of Authorization with different values, which must survive as two entries because the
// result is keyed by the exact name.
const HeaderPairs BROWSER_HEADERS = {
    {"Host", "a.test"},
    {"Connection", "keep-alive"},
    {"Content-Length", "2"},
    {":authority", "a.test"},
    {"Cookie", "s=2"},
    {"Accept", "*/*"},
    {"User-Agent", "ua"},
    {"AUTHORIZATION", "Bearer t"},
    {"authorization", "Bearer u"},
    {"Content-Type", "json"},
    {"Origin", "o"},
    {"Referer", "r"},
    {"X-Requested-With", "xhr"},
    {"X-CSRF-Token", "c"},
    {"X-XSRF-TOKEN", "x"},
    {"X-Auth-Token", "a"},
};

TEST(AuthFilter, DefaultModeKeepsOrdinaryHeaders) {
  // With the trailing arguments left out, ordinary headers are kept: Accept, User-Agent and
  // X-Auth-Token all pass although none counts as an auth header.
  FilterResult r = filter_auth_material(BROWSER_HEADERS, {"s=1; k=v"});
  const Items headers = {{"Accept", "*/*"},
                         {"User-Agent", "ua"},
                         {"AUTHORIZATION", "Bearer t"},
                         {"authorization", "Bearer u"},
                         {"Content-Type", "json"},
                         {"Origin", "o"},
                         {"Referer", "r"},
                         {"X-Requested-With", "xhr"},
                         {"X-CSRF-Token", "c"},
                         {"X-XSRF-TOKEN", "x"},
                         {"X-Auth-Token", "a"}};
  EXPECT_EQ(r.headers.items(), headers);
  // The Cookie header is merged last, so it wins over the cookie string.
  EXPECT_EQ(r.cookies.items(), (Items{{"s", "2"}, {"k", "v"}}));
  // Dropped names are reported in request order and original case. Cookie is absent from the list
  // because its content moved into the cookie map.
  EXPECT_EQ(r.dropped_headers, (std::vector<std::string>{"Host", "Connection", "Content-Length", ":authority"}));
}

TEST(AuthFilter, AuthOnlyMode) {
  // The first false turns off keeping ordinary headers and the second leaves Accept out.
  // X-Auth-Token is then dropped, since its name is not on the keep list and contains neither csrf
  // nor xsrf.
  FilterResult r = filter_auth_material(BROWSER_HEADERS, {}, false, false);
  const Items headers = {{"AUTHORIZATION", "Bearer t"},
                         {"authorization", "Bearer u"},
                         {"Content-Type", "json"},
                         {"Origin", "o"},
                         {"Referer", "r"},
                         {"X-Requested-With", "xhr"},
                         {"X-CSRF-Token", "c"},
                         {"X-XSRF-TOKEN", "x"}};
  EXPECT_EQ(r.headers.items(), headers);
  EXPECT_EQ(r.dropped_headers, (std::vector<std::string>{"Host", "Connection", "Content-Length", ":authority", "Accept",
                                                         "User-Agent", "X-Auth-Token"}));
  // Accept has its own switch: the same call with keep_accept set brings it back.
  FilterResult with_accept = filter_auth_material(BROWSER_HEADERS, {}, false, true);
  EXPECT_EQ(*with_accept.headers.find("Accept"), "*/*");
}

TEST(AuthFilter, SameNameReplacesInPlace) {
  // The second A overwrites the value in the slot of the first, so the result is A=3, B=2 and not
  // B=2, A=3.
  FilterResult r = filter_auth_material({{"A", "1"}, {"B", "2"}, {"A", "3"}}, {});
  EXPECT_EQ(r.headers.items(), (Items{{"A", "3"}, {"B", "2"}}));
}

// ---- env.yaml and overlay ------------------------------------------------------------------------

class OverlayFiles : public ::testing::Test {
 protected:
  // Returns the full path so that the call can be nested directly in the function under test.
  std::string write(const std::string& name, const std::string& text) {
    std::string path = dir_ + "/" + name;
    testkit::write_file(path, text);
    return path;
  }
  // Must be declared before dir_, whose initializer calls scratch_.str(): members are initialized
  // in declaration order.
  testkit::ScratchDir scratch_{"keyclip"};
  std::string dir_ = scratch_.str();
};

TEST_F(OverlayFiles, BaseUrlOfEnvYaml) {
  // An absent key, a null, an empty string and an empty file all give "". A bare 8080 is a YAML
  // number and has to come back as text. All trailing slashes are removed, not just one.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"base_url: https://a.test//\n", "https://a.test"},
      {"base_url: http://127.0.0.1:8080  # TODO\n", "http://127.0.0.1:8080"},
      {"base_url:\n", ""},
      {"base_url: ''\n", ""},
      {"other: 1\n", ""},
      {"", ""},
      {"base_url: 8080\n", "8080"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(extract_base_url(write("env.yaml", text)), expected) << text;
  // A file that does not exist counts as having no base URL. A file that exists but is malformed,
  // or holds a list at its top level, is an error that must name the file.
  EXPECT_EQ(extract_base_url(dir_ + "/missing.yaml"), "");
  EXPECT_NE(error_of([&] { extract_base_url(write("list.yaml", "- a\n")); }).find("list.yaml"), std::string::npos);
  EXPECT_NE(error_of([&] { extract_base_url(write("bad.yaml", "a: [\n")); }).find("bad.yaml"), std::string::npos);
}

// Folder names outside ASCII (a Chinese user name, say) are UTF-8 text here
// on every platform, never the Windows code page's.
TEST_F(OverlayFiles, EnvYamlInANonAsciiFolderIsRead) {
  const std::string env = dir_ + "/项目 é/env.yaml";
  // The folder has to exist before the file is written into it.
  make_dirs(path_parent(env));
  write_file_atomic(env, "base_url: https://b.test/\n");
  EXPECT_EQ(extract_base_url(env), "https://b.test");
}

TEST(OverlayPayloadTest, BaseUrlAndWarning) {
  struct Case {
    const char* name;
    std::string current, url;
    // At most one of the two is set: base_url when the environment has none yet, warning when it
    // has a different one.
    std::optional<std::string> base_url, warning;
  };
  auto warn = [](const std::string& base, const std::string& cur) {
    return "curl host `" + base + "` does not match current base_url `" + cur +
           "`; env.local.yaml will not override base_url.";
  };
  const std::vector<Case> cases = {
      {"no env base", "", "https://a.test:8443/p?q=1", "https://a.test:8443", std::nullopt},
      {"same base", "https://a.test", "https://a.test/p", std::nullopt, std::nullopt},
      {"scheme lower-cased", "https://a.test", "HTTPS://a.test/p", std::nullopt, std::nullopt},
      {"other port", "https://a.test", "https://a.test:1/p", std::nullopt, warn("https://a.test:1", "https://a.test")},
      {"host case differs", "https://a.test", "https://A.test/p", std::nullopt,
       warn("https://A.test", "https://a.test")},
      {"env base with path", "https://a.test/api", "https://a.test/p", std::nullopt,
       warn("https://a.test", "https://a.test/api")},
      {"bare path", "", "/p", std::nullopt, std::nullopt},
      {"no url", "https://a.test", "", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [payload, warning] = build_overlay_payload({}, {}, 60, c.current, c.url);
    EXPECT_EQ(payload.base_url, c.base_url);
    EXPECT_EQ(warning, c.warning);
  }
  // An unclosed IPv6 bracket is a hard error here, unlike in a Referer header, where the parser
  // ignores it.
  EXPECT_THROW(build_overlay_payload({}, {}, 60, "", "http://[::1/x"), Error);
}

TEST_F(OverlayFiles, YamlReadsBackAsPayload) {
  OrderedStrMap headers, cookies;
  // Values that a plain YAML scalar would turn into other types or break.
  for (const char* v : {"true", "null", "0x10", "1:30", "2024-01-15", "~", "", "- x", "a: b", "#c", "中文值", "x\ny",
                        "\"q\" 'a' \\", "\u2028", "\x7f"})
    headers.set(std::string("H-") + std::to_string(headers.size()), v);
  headers.set("Authorization", "Bearer abc");
  // An empty cookie name can really occur, since parse_cookie_string yields one for "=c". The next
  // name, "yes", is a boolean in YAML 1.1 when left unquoted.
  cookies.set("", "empty-name");
  cookies.set("yes", "1");
  cookies.set("SESSION", "eHk=");
  auto [payload, warning] = build_overlay_payload(headers, cookies, 1800, "", "https://a.test/x");
  const std::string path = dir_ + "/nested/dir/env.local.yaml";
  // Neither nested nor dir exists yet, so this also checks that write_overlay creates the parent
  // folders.
  EXPECT_EQ(write_overlay(path, payload), path);
  const std::string text = read_text_file(path);
  EXPECT_NE(text.find("中文值"), std::string::npos);  // written as itself
  const Json back = yaml_safe_load(text);
  // Checks the hand-written YAML text against the JSON form of the same payload, which keeps
  // render_overlay_yaml and overlay_to_json in step.
  EXPECT_EQ(back, overlay_to_json(payload));
  EXPECT_EQ(back.dump(), overlay_to_json(payload).dump());  // key order too
  // The lifetime is the one field that must not be quoted like the recorded texts.
  EXPECT_TRUE(back["auth"]["token_ttl_seconds"].is_number_integer());
  EXPECT_EQ(back["auth"]["header_mode"], "replace");
  EXPECT_EQ(back["base_url"], "https://a.test");

  if (os::WINDOWS) return;  // owner-only is an access list there, not mode bits
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits, leaving just the permissions to compare.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Names too long for an implicit YAML key, by length or by their escapes,
// still give a file that reads back as written.
TEST_F(OverlayFiles, LongAndOddNamesReadBack) {
  OrderedStrMap headers, cookies;
  // YAML limits an implicit key to 1024 characters. The third name is exactly 1024 long as text,
  // but in double quotes with its own quote escaped it takes 1023 + 2 + 2 = 1027. The names of
  // control characters grow in the same way through escapes.
  for (const std::string& name : {std::string(1025, 'h'), std::string(300, '\0'), std::string(1023, 'x') + "\"",
                                  std::string("X-") + std::string(600, '\x7f')})
    headers.set(name, "v");
  // A short name after the long ones shows that the entries following an unusual key are still
  // read as part of the same mapping.
  headers.set("X-After", "a");
  cookies.set(std::string(5000, 'c'), "1");
  cookies.set("sid", "2");
  auto [payload, warning] = build_overlay_payload(headers, cookies, 1800, "", "https://a.test/x");
  const std::string path = write_overlay(dir_ + "/env.local.yaml", payload);
  const Json back = yaml_safe_load(read_text_file(path));
  EXPECT_EQ(back.dump(), overlay_to_json(payload).dump());
}

TEST_F(OverlayFiles, NumberLikeNamesStayText) {
  // A plain 1: would come back as an integer key, not the cookie name "1".
  OrderedStrMap cookies;
  // sid is the counter-example: an ordinary name stays unquoted, as the expected lines below
  // require.
  for (const char* name : {"1", "0x10", "1.5", "1_000", "-2", ".inf", "sid"}) cookies.set(name, "v");
  auto [payload, warning] = build_overlay_payload({}, cookies, 1800, "", "");
  const std::string path = write_overlay(dir_ + "/env.local.yaml", payload);
  // write_overlay uses the platform's line ends, while the lines searched for end in a plain \n.
  const std::string text = testkit::from_text_mode(read_text_file(path));
  for (const char* line :
       {"    \"1\": \"v\"\n", "    \"0x10\": \"v\"\n", "    \"1.5\": \"v\"\n", "    \"1_000\": \"v\"\n",
        "    \"-2\": \"v\"\n", "    \".inf\": \"v\"\n", "    sid: \"v\"\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line << text;
}

TEST_F(OverlayFiles, RewriteDropsEarlierContent) {
  OrderedStrMap cookies;
  cookies.set("s", "1");
  const std::string path = write("env.local.yaml", "auth:\n  headers:\n    Old: x\nextra: 1\n");
  // The URL is empty, so the current base "x" is compared with nothing and the payload has no
  // base_url. Taking .first discards the warning, which is unset in this case.
  write_overlay(path, build_overlay_payload({}, cookies, 5, "x", "").first);
  const Json back = yaml_safe_load(read_text_file(path));
  // Both the old header and the unrelated key "extra" are gone. With no headers in the payload,
  // header_mode is left out too.
  EXPECT_EQ(back.dump(), R"({"auth":{"type":"manual_session","token_ttl_seconds":5,"cookies":{"s":"1"}}})");
}

// ---- masking -----------------------------------------------------------------------------------------

TEST(Masking, Thresholds) {
  // The cases sit on both sides of each limit: 14 and 15 characters for Authorization, 10 and 11
  // for other names. The trailing blank in "authorization " must not switch to the other limit.
  // The Chinese value has 11 characters but 33 bytes, so counting or cutting by bytes would fail.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"Authorization", "", ""},
      {"Authorization", "Bearer abcd", "***"},
      {"authorization ", "12345678901234", "***"},
      {"Authorization", "123456789012345", "1234567890...2345"},
      {"X-Token", "1234567890", "***"},
      {"X-Token", "12345678901", "1234...8901"},
      {"SESSION", "中文中文中文中文中文中", "中文中文...文中文中"},
  };
  // The printed values are made up for the test, so showing them in a failure message reveals
  // nothing.
  for (const auto& [name, value, shown] : cases) EXPECT_EQ(mask_value(name, value), shown) << name << "=" << value;
}

}  // namespace
}  // namespace velkin::keyclip
