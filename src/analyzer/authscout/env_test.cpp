/*
 * Checks, with GoogleTest, the exact YAML text built from a JSON login chain and what happens when
 * that text is written to or merged into an env.yaml on disk. Small builders make one login step,
 * wrap it in a detected chain or give an empty unknown one; tests alter a copy and pass it to the
 * renderers or to write_env_yaml. Render tests compare whole strings where layout matters and
 * parse the text back where only its meaning does. File tests put an old file in a scratch
 * directory, write, then read the result. Steps inside one file test share that file, so their
 * order matters.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "analyzer/authscout/authscout.hpp"
#include "analyzer/authscout/parts.hpp"
#include "support/error.hpp"
#include "support/paths.hpp"
#include "support/yaml.hpp"
#include "testkit/scratch.hpp"

namespace velkin::authscout {
namespace {

namespace fs = std::filesystem;

// Joins the strings with newlines and adds none at the end, as the rendered blocks also end
// without one. The separator depends on whether out is still empty, so a leading empty string
// leaves no blank line: {"", "a"} gives "a", while {"a", "", "b"} keeps its gap.
std::string lines(std::initializer_list<std::string> ls) {
  std::string out;
  for (const std::string& l : ls) out += (out.empty() ? "" : "\n") + l;
  return out;
}

// Both comment lines belong to the common_headers block, so they are expected even when there are
// no headers. There is no final newline; each use adds its own "\n" before the key.
const std::string HEADERS_COMMENTS =
    "# 所有业务请求都会带的公共请求头（由 /velkin-detect-login 从 baseline 自动统计填充）\n"
    "# 单接口特定头存在 .velkin/<api>.json 的 headers 字段里，由 gen-script 按调用注入";

// Shared by the renderer test and the file tests, so a change to the fixed request block is made
// here once. Strings are quoted while the port and the booleans stay bare, which keeps their YAML
// types.
const std::string REQUEST_BLOCK = lines({"request:", "  verify_ssl: false", "  proxy:", "    enabled: false",
                                         "    scheme: \"http\"", "    host: \"127.0.0.1\"", "    port: 8080"});

// Expected auth block when no login was recognised. Its placeholder path makes is_auth_complete
// return false, so a later merge may replace this block with a real login instead of keeping it.
const std::string SKELETON_AUTH = lines(
    {"auth:", "  type: multi_step", "  token_ttl_seconds: 1800",
     "  # TODO: 录制里未识别到合格登录调用，请参考 detect-login 输出的 diagnostics 修正",
     "  steps:", "    - name: login", "      method: POST", "      path: \"__TODO_LOGIN_PATH__\"", "      body: {}"});

// Builds a valid step in which just the path and the body vary. The null base_url, extract and
// inject_as and the "json" body type produce no YAML lines, and neither do call_id and _explain,
// so a default step renders as name, method, path and body. The body argument must be valid JSON,
// because it is parsed here.
Json login_step(const std::string& path = "/api/login",
                const std::string& body = R"({"username": "a", "password": "p"})") {
  Json s = Json::parse(R"({"name": "login", "method": "POST", "base_url": null, "path": "", "body": {},
                           "body_type": "json", "extract": null, "inject_as": null, "call_id": 1, "_explain": ["x"]})");
  s["path"] = path;
  s["body"] = Json::parse(body);
  return s;
}

// A chain with one usable step, so its auth block counts as complete once written. The base URL is
// a parameter so that a test can tell which run supplied the address in the file.
Json detected_chain(const std::string& base_url = "http://app.local") {
  Json chain = Json::object();
  chain["mode"] = "multi_step";
  chain["steps"] = Json::array({login_step()});
  chain["global_base_url"] = base_url;
  chain["username"] = "a";
  chain["password"] = "p";
  chain["notes"] = Json::array();
  chain["common_headers"] = Json::parse(R"({"X-Tenant": "7"})");
  return chain;
}

// Has the same members as a detected chain but nothing in them. The mode selects the skeleton auth
// block, and the empty global_base_url means that no address was found.
Json unknown_chain() {
  return Json::parse(R"({"mode": "unknown", "steps": [], "global_base_url": "", "username": "", "password": "",
                         "notes": [], "common_headers": {}})");
}

// ---- renderers ---------------------------------------------------------------------

TEST(AuthscoutRender, StepLines) {
  // One body covers each kind of value: deviceId is dropped, captcha gets a placeholder because a
  // recorded code cannot be replayed, and the number 5 stays bare while the string "5" keeps its
  // quotes. Lists and maps are written inline. The expected lines follow the order of the recorded
  // body, so Json has to keep insertion order.
  Json step = login_step("/auth/login", R"({"user": "a", "deviceId": "d", "captcha": "1234", "n": 5, "ok": true,
                                            "none": null, "s": "5", "list": [1, "x"], "map": {"k": "v"}})");
  // A non-null base_url and a body type other than "json" are what make these two optional lines
  // appear.
  step["base_url"] = "https://sso.local";
  step["body_type"] = "form";
  step["extract"] = Json::parse(R"({"from": "header", "name": "X-CSRF-Token"})");
  step["inject_as"] = Json::parse(R"({"header": "X-CSRF-Token", "template": "Bearer {token}"})");
  EXPECT_EQ(format_step_yaml(step), (std::vector<std::string>{"    - name: login",
                                                              "      method: POST",
                                                              "      base_url: \"https://sso.local\"",
                                                              "      path: \"/auth/login\"",
                                                              "      body_type: \"form\"",
                                                              "      body:",
                                                              "        user: \"a\"",
                                                              "        captcha: \"__TODO_DYNAMIC__\"",
                                                              "        n: 5",
                                                              "        ok: true",
                                                              "        none: null",
                                                              "        s: \"5\"",
                                                              "        list: [1, \"x\"]",
                                                              "        map: {\"k\": \"v\"}",
                                                              "      extract:",
                                                              "        from: header",
                                                              "        name: \"X-CSRF-Token\"",
                                                              "      inject_as:",
                                                              "        header: \"X-CSRF-Token\"",
                                                              "        template: \"Bearer {token}\""}));

  // JSON body type, no body lines for null/list bodies, empty template.
  struct Case {
    const char* body;
    // Lines expected after name, method and path. An empty object gives no body line at all, but a
    // body whose single key is filtered out still leaves a bare "body:", because the header line
    // does not depend on what the filter keeps.
    std::vector<std::string> tail;
  } cases[] = {
      {"null", {}},
      {"{}", {}},
      {"[1]", {}},
      {R"({"deviceId": "x"})", {"      body:"}},
  };
  for (const Case& c : cases) {
    Json s = login_step("/p", c.body);
    std::vector<std::string> expected = {"    - name: login", "      method: POST", "      path: \"/p\""};
    expected.insert(expected.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(format_step_yaml(s), expected) << c.body;
  }
  // An empty template is left out rather than written as an empty string, so the header line
  // becomes the last one.
  Json s = login_step("/p", "{}");
  s["inject_as"] = Json::parse(R"({"header": "H", "template": ""})");
  EXPECT_EQ(format_step_yaml(s).back(), "        header: \"H\"");

  // Missing required members stop the rendering.
  for (const char* key : {"name", "method", "path"}) {
    // Starts from a fresh valid step each time, so the erased member is the sole possible cause of
    // the error.
    Json bad = login_step();
    bad.erase(key);
    EXPECT_THROW(format_step_yaml(bad), Error) << key;
  }
  Json bad = login_step();
  // A null extract is skipped, but one that is present without a name is refused.
  bad["extract"] = Json::parse(R"({"from": "body"})");
  EXPECT_THROW(format_step_yaml(bad), Error);
}

TEST(AuthscoutRender, AuthBlockAndAccounts) {
  Json accounts = Json::parse(R"([{"role": "admin", "username": "a", "password": "p"},
                                  {"role": "user", "username": "b", "password": "q"}])");
  // default_role repeats the role of the first account, here "admin", so the order of the accounts
  // matters.
  const std::string accounts_lines =
      lines({"  accounts:", "    - role: \"admin\"", "      username: \"a\"", "      password: \"p\"",
             "    - role: \"user\"", "      username: \"b\"", "      password: \"q\"", "  default_role: \"admin\""});

  Json chain = detected_chain();
  EXPECT_EQ(render_auth_block(chain), lines({"auth:", "  type: multi_step", "  token_ttl_seconds: 1800", "  steps:",
                                             "    - name: login", "      method: POST", "      path: \"/api/login\"",
                                             "      body:", "        username: \"a\"", "        password: \"p\""}));
  chain["accounts"] = accounts;
  // Taking everything from "  accounts:" to the end also proves that the accounts close the block,
  // after the steps. If they were missing, find would return npos and substr would throw, which
  // fails the test.
  EXPECT_EQ(render_auth_block(chain).substr(render_auth_block(chain).find("  accounts:")), accounts_lines);

  // Accounts are added below the skeleton as well, so they survive when no login was found. An
  // empty array must add nothing, not even the "accounts:" line.
  Json unknown = unknown_chain();
  EXPECT_EQ(render_auth_block(unknown), SKELETON_AUTH);
  unknown["accounts"] = accounts;
  EXPECT_EQ(render_auth_block(unknown), SKELETON_AUTH + "\n" + accounts_lines);
  unknown["accounts"] = Json::array();
  EXPECT_EQ(render_auth_block(unknown), SKELETON_AUTH);
  EXPECT_EQ(render_auth_block(Json::object()), SKELETON_AUTH);  // no mode

  // Missing and falsy account values become empty JSON strings; numbers stay numbers.
  EXPECT_EQ(render_accounts_block(Json::parse(R"([{"username": 42, "password": null}, {"role": "r"}])")),
            (std::vector<std::string>{"  accounts:", "    - role: \"\"", "      username: 42", "      password: \"\"",
                                      "    - role: \"r\"", "      username: \"\"", "      password: \"\"",
                                      "  default_role: \"\""}));

  chain = detected_chain();
  // Absent and null steps differ: null is a wrong type and throws, while a missing member counts
  // as an empty list and leaves a bare "steps:".
  chain["steps"] = nullptr;
  EXPECT_THROW(render_auth_block(chain), Error);
  chain.erase("steps");
  EXPECT_EQ(render_auth_block(chain), lines({"auth:", "  type: multi_step", "  token_ttl_seconds: 1800", "  steps:"}));
}

TEST(AuthscoutRender, CommonHeadersBlock) {
  // An empty or null set is written as an inline {}, because a bare key would read back as null
  // instead of a mapping.
  EXPECT_EQ(render_common_headers_block(Json::object()), HEADERS_COMMENTS + "\ncommon_headers: {}");
  EXPECT_EQ(render_common_headers_block(nullptr), HEADERS_COMMENTS + "\ncommon_headers: {}");
  // Header values are always quoted, so "7" stays a string, and non-ASCII text is written as it is
  // rather than escaped.
  EXPECT_EQ(render_common_headers_block(Json::parse(R"({"X-Tenant": "7", "User-Agent": "租户/1.0"})")),
            HEADERS_COMMENTS + "\ncommon_headers:\n  X-Tenant: \"7\"\n  User-Agent: \"租户/1.0\"");
}

TEST(AuthscoutRender, ResponseContractBlock) {
  struct Case {
    // A null or empty contract gives an empty string, so no block is written. Otherwise gaps are
    // filled: the type defaults to http_status, its value to 200, and code_path to "code", which
    // appears for business_code alone. success_value keeps its JSON type, so 0 stays bare while
    // "0000" is quoted and does not turn into a number.
    const char* contract;
    const char* expected;
  } cases[] = {
      {"null", ""},
      {"{}", ""},
      {R"({"data_path": "data"})",
       "response_contract:\n  success:\n    type: http_status\n    success_value: 200\n"
       "  data_path: \"data\"\n  token_path: \"\""},
      {R"({"success": {"type": "business_code", "code_path": "code", "success_value": 0},
           "data_path": "data", "token_path": "data.accessToken"})",
       "response_contract:\n  success:\n    type: business_code\n    code_path: \"code\"\n    success_value: 0\n"
       "  data_path: \"data\"\n  token_path: \"data.accessToken\""},
      {R"({"success": {"type": "business_code", "success_value": "0000"}})",
       "response_contract:\n  success:\n    type: business_code\n    code_path: \"code\"\n"
       "    success_value: \"0000\"\n  data_path: \"\"\n  token_path: \"\""},
      {R"({"success": {"type": "http_status", "success_value": true}})",
       "response_contract:\n  success:\n    type: http_status\n    success_value: true\n"
       "  data_path: \"\"\n  token_path: \"\""},
      {R"({"success": {"success_value": 1.5}})",
       "response_contract:\n  success:\n    type: http_status\n    success_value: 1.5\n"
       "  data_path: \"\"\n  token_path: \"\""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(render_response_contract_block(Json::parse(c.contract)), c.expected) << c.contract;
}

TEST(AuthscoutRender, FixedBlocks) {
  EXPECT_EQ(render_request_block(), REQUEST_BLOCK);
  std::vector<std::string> strategy;
  std::istringstream in(render_test_strategy_block());
  for (std::string l; std::getline(in, l);) strategy.push_back(l);
  // Must be an ASSERT, since the checks below index up to strategy[12] and would run past the end
  // of a shorter vector.
  ASSERT_EQ(strategy.size(), 13u);
  EXPECT_EQ(strategy[0], "test_strategy:");
  // The trailing comments line up: "#" is the 32nd character of lines 4-9 and
  // the 40th of lines 11-13 (counted in characters, all ASCII before it).
  for (size_t i : {3u, 4u, 6u, 7u, 8u}) EXPECT_EQ(strategy[i].find('#'), 31u) << strategy[i];
  for (size_t i : {10u, 11u, 12u}) EXPECT_EQ(strategy[i].find('#'), 39u) << strategy[i];
  EXPECT_NE(render_test_strategy_block().back(), '\n');
}

// ---- quoting of recorded text ---------------------------------------------------------

TEST(AuthscoutRender, RecordedTextCannotBreakTheFile) {
  // Written without escaping, this address would close its quotes and add a second top-level
  // base_url.
  Json chain = detected_chain("http://app.local\"\nbase_url: \"http://evil");
  // Several of these keys would change type if written bare, such as "on" to a boolean or "0x10"
  // to 16. Others would change the structure: "a: b" nests, "#k" starts a comment and "<<" is the
  // merge key.
  chain["steps"][0]["body"] = Json::parse(R"({"username": "a\"b\\c\nd", "on": "x", "a: b": "y", "#k": 1, "-x": 2,
                                                      "0x10": 3, "1_000": 4, "1:30": 5, "1.50": 6, ".inf": 7, "<<": 8})");
  chain["common_headers"] = Json::parse(
      R"({"X-A": "v\"\n  injected: 1", "null": "n", "yes": "y", "X-B": "a\u2028b\u007fc\u0085d", "k\u0086": "\t"})");
  chain["accounts"] = Json::parse(R"([{"role": "a\u2029", "username": "\u009f", "password": "p\"w"}])");
  std::string text = render_auth_block(chain) + "\n" + render_common_headers_block(chain["common_headers"]) +
                     "\nbase_url: " + yaml_quoted(chain["global_base_url"].get<std::string>());
  // Parsing the text back and comparing it with the input checks meaning rather than one way of
  // quoting.
  Json doc = yaml_safe_load(text);
  EXPECT_EQ(doc["base_url"], chain["global_base_url"]);
  EXPECT_EQ(doc["auth"]["steps"][0]["body"], chain["steps"][0]["body"]);
  EXPECT_EQ(doc["common_headers"], chain["common_headers"]);
  EXPECT_EQ(doc["auth"]["accounts"], chain["accounts"]);
  // Exactly auth, common_headers and base_url: an injected key at top level would raise the count
  // even if the comparisons above still held.
  EXPECT_EQ(doc.size(), 3u);

  // A recorded method is whatever the client sent, YAML's indicators included.
  for (const char* method : {"ET-COOKIE:", "*X", "&a", "!t", "|", "'q", "%d", "`b", "@c", "YES", "1", "A #B", "A: B"}) {
    Json step = login_step();
    step["method"] = method;
    Json one = detected_chain();
    one["steps"] = Json::array({step});
    // Comparing with a C string demands a JSON string, so "YES" read as a boolean or "1" read as a
    // number fails. An ordinary POST stays unquoted, so quoting depends on the content of the
    // method.
    EXPECT_EQ(yaml_safe_load(render_auth_block(one))["auth"]["steps"][0]["method"], method) << method;
  }

  // Ordinary values and keys are written exactly as before.
  EXPECT_EQ(yaml_quoted("/api/login"), "\"/api/login\"");
  EXPECT_EQ(yaml_key("X-Tenant-Id"), "X-Tenant-Id");
  EXPECT_EQ(yaml_key("login.username"), "login.username");
  EXPECT_EQ(yaml_key("n"), "n");
  // Written bare, each of these would load as a boolean, null, number or timestamp, or would lose
  // or change its text through a comment, an anchor, a space or a colon. The first character alone
  // shows that quotes were chosen.
  for (const char* k : {"on", "No", "~", "null", "a: b", "#x", "&a", "", " x", "x:", "2024-01-15", "2024-1-5 8:00:00 Z",
                        "1", "-2", "1.5", "0x10", ".inf", "true"})
    EXPECT_EQ(yaml_key(k).front(), '"') << k;
}

// A recorded key past YAML's 1,024-character limit for implicit keys (counted
// as written, quotes and escapes included) must still read back.
TEST(AuthscoutRender, LongKeysTakeTheExplicitForm) {
  struct Case {
    const char* name;
    std::string key;
    bool explicit_form;
  };
  // The two quotes count towards the limit: "#" plus 1021 letters is 1022 characters, or 1024 when
  // quoted, and one more letter makes 1025. The 200 NUL characters pass the limit only through
  // their escapes: six characters each give 1202 with the quotes, while four each would give 802.
  const std::vector<Case> cases = {
      {"plain, at the limit", std::string(1024, 'k'), false},
      {"plain, one past", std::string(1025, 'k'), true},
      {"quoted, at the limit", "#" + std::string(1021, 'k'), false},
      {"quoted, one past", "#" + std::string(1022, 'k'), true},
      {"escapes make it long", std::string(200, '\0'), true},
      {"short", "X-Tenant", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // rfind with position 0 is a prefix test; "? " after the indent marks YAML's explicit key
    // form.
    EXPECT_EQ(yaml_entry("  ", c.key, "1").rfind("  ? ", 0) == 0, c.explicit_form);
    Json chain = detected_chain("http://app.local");
    // A second entry follows the long key in both mappings, to show that the explicit form ends
    // properly and the next key still lands in the same mapping.
    chain["steps"][0]["body"] = Json::object({{c.key, "v"}, {"tenant", "t"}});
    chain["common_headers"] = Json::object({{c.key, "h"}, {"X-After", "a"}});
    const Json doc =
        yaml_safe_load(render_auth_block(chain) + "\n" + render_common_headers_block(chain["common_headers"]));
    EXPECT_EQ(doc["auth"]["steps"][0]["body"], chain["steps"][0]["body"]);
    EXPECT_EQ(doc["common_headers"], chain["common_headers"]);
  }
}

// ---- auth completeness and block replacement --------------------------------------------

TEST(AuthscoutMerge, AuthCompleteness) {
  struct Case {
    // The type is trimmed and compared without regard to case, and steps must be a non-empty array
    // holding an object with a real path. The demo login is rejected only when its path, trimmed
    // username and password all match; another password makes it a real login. A placeholder in a
    // later step does not spoil a usable first one.
    const char* auth;
    bool complete;
  } cases[] = {
      {R"({"type": " Multi_Step ", "steps": [{"path": "/api/login"}]})", true},
      {R"({"type": "none", "steps": [{"path": "/api/login"}]})", false},
      {R"({"type": "unknown", "steps": [{"path": "/api/login"}]})", false},
      {R"({"steps": [{"path": "/api/login"}]})", false},
      {R"({"type": "multi_step", "steps": []})", false},
      {R"({"type": "multi_step", "steps": {"path": "/x"}})", false},
      {R"({"type": "multi_step", "steps": ["login"]})", false},
      {R"({"type": "multi_step", "steps": [{"path": "__TODO_LOGIN_PATH__"}]})", false},
      {R"({"type": "multi_step", "steps": [{"path": " TODO "}]})", false},
      {R"({"type": "multi_step", "steps": [{"path": "unknown"}]})", false},
      {R"({"type": "multi_step", "steps": [{"path": ""}]})", false},
      {R"({"type": "multi_step", "steps": [{"path": "/admin-api/system/auth/login",
           "body": {"username": " admin ", "password": "tovel597"}}]})",
       false},
      {R"({"type": "multi_step", "steps": [{"path": "/admin-api/system/auth/login",
           "body": {"username": "admin", "password": "other"}}]})",
       true},
      {R"({"type": "multi_step", "steps": [{"path": "/api/login", "body": null}, {"path": "TODO"}]})", true},
      {R"("multi_step")", false},
      {"null", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_auth_complete(Json::parse(c.auth)), c.complete) << c.auth;
}

TEST(AuthscoutMerge, ReplaceTopLevelBlock) {
  struct Case {
    // A block starts at a key in column 0, so an indented auth, "authority" or a commented key is
    // no match, and the new block goes at the end after a blank line. It runs to the next
    // top-level key and takes blank lines, tab-indented lines and column-0 comments with it, which
    // is why "# note" vanishes while "# above" stays. Only the first of two auth blocks is
    // replaced.
    const char* content;
    // Line ends become LF and the result ends in one newline, even if the input had none. A blank
    // line separates the new block from what follows, but none is added when it comes last.
    const char* expected;
  } cases[] = {
      {"x: 1\nauth:\n  a: 1\ny: 2\n", "x: 1\nauth: {}\n\ny: 2\n"},
      {"x: 1\nauth: # mine\n  a: 1\ny: 2\n", "x: 1\nauth: {}\n\ny: 2\n"},
      {"x: 1\nauth :\n  a: 1\ny: 2\n", "x: 1\nauth: {}\n\ny: 2\n"},
      {"x: 1\n  auth:\ny: 2\n", "x: 1\n  auth:\ny: 2\n\nauth: {}\n"},
      {"authority:\n  a: 1\n", "authority:\n  a: 1\n\nauth: {}\n"},
      {"# auth:\n", "# auth:\n\nauth: {}\n"},
      {"a: 1\nauth:\n  x: 1\n", "a: 1\nauth: {}\n"},
      {"", "\n\nauth: {}\n"},
      {"auth:\n  a: 1\n\n\tb: 2\n# note\nnext: 1\n", "auth: {}\n\nnext: 1\n"},
      {"# above\nauth:\n  a: 1\nauth:\n  b: 2\n", "# above\nauth: {}\n\nauth:\n  b: 2\n"},
      {"a: 1\r\nauth:\r\n  x: 1\r\nb: 2", "a: 1\nauth: {}\n\nb: 2\n"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(replace_top_level_block(c.content, "auth", "auth: {}"), c.expected) << c.content;
}

// ---- writing env.yaml ----------------------------------------------------------------------

class EnvFile : public ::testing::Test {
 protected:
  std::string read() const { return testkit::slurp_text(path_); }
  void put(const std::string& text) const { testkit::write_file(path_, text); }
  // Members are initialised in the order declared, and dir_ and path_ are built from the ones
  // before them, so this order must stay. GoogleTest makes a new fixture for each test, so no file
  // carries over from one test to another.
  testkit::ScratchDir scratch_{"authscout_env"};
  std::string dir_ = scratch_.str();
  std::string path_ = dir_ + "/api_tests/env.yaml";
};

// Taken from the renderer, so the file tests check where the block stands and not its wording. The
// call runs during static initialisation, before main, so the renderer must not need objects that
// another source file sets up at run time.
const std::string STRATEGY = render_test_strategy_block();

TEST_F(EnvFile, FreshFileForTheUnknownChain) {
  EnvWriteResult r = write_env_yaml(unknown_chain(), path_);
  EXPECT_EQ(r.status, "written");
  EXPECT_EQ(r.path, native_path_text(path_));
  EXPECT_EQ(read(), "base_url: \"http://127.0.0.1:8080\"  # TODO\n\n" + HEADERS_COMMENTS + "\ncommon_headers: {}\n\n" +
                        REQUEST_BLOCK + "\n\n" + SKELETON_AUTH + "\n\n" + STRATEGY +
                        "\n\ntest_data:\n  tenant_id: 1\n");

  // The same inputs merged again leave the file byte for byte.
  std::string before = read();
  // The skeleton is not a complete login, so this merge replaces it, but with identical text. Any
  // drift in blank lines between the fresh and the merged layout would show up here.
  write_env_yaml(unknown_chain(), path_);
  EXPECT_EQ(read(), before);
}

TEST_F(EnvFile, FreshFileWithContractAndHeaders) {
  Json contract =
      Json::parse(R"({"success": {"type": "http_status", "success_value": 200}, "data_path": "", "token_path": ""})");
  // The path is spelled with "/./" and "//" on purpose; reading through path_ must still find the
  // same file.
  write_env_yaml(detected_chain(), dir_ + "/./api_tests//env.yaml", false, contract);
  std::string text = read();
  EXPECT_EQ(text.substr(0, 30), "base_url: \"http://app.local\"\n\n");
  size_t auth = text.find("\nauth:\n"), rc = text.find("\nresponse_contract:\n"), ts = text.find("\ntest_strategy:\n");
  ASSERT_NE(rc, std::string::npos);
  EXPECT_LT(auth, rc);
  EXPECT_LT(rc, ts);
  EXPECT_NE(text.find("common_headers:\n  X-Tenant: \"7\"\n\nrequest:"), std::string::npos);

  std::string before = text;
  EnvWriteResult r = write_env_yaml(detected_chain(), path_, true, contract);
  // The status speaks of the auth block alone: it was already complete and was kept, while the
  // other blocks went through the merge with equal text.
  EXPECT_EQ(r.status, "auth_skipped");
  EXPECT_EQ(read(), before);
}

// An old file with the three things a merge treats differently: a base_url marked as open, a
// record block that the renderers do not know, and the demo login that does not count as complete.
const std::string SCAFFOLD =
    "base_url: \"http://127.0.0.1:8080\"  # TODO\n"
    "\n"
    "record:\n"
    "  enabled: true\n"
    "\n"
    "auth:\n"
    "  type: multi_step\n"
    "  steps:\n"
    "    - name: login\n"
    "      method: POST\n"
    "      path: \"/admin-api/system/auth/login\"\n"
    "      body:\n"
    "        username: \"admin\"\n"
    "        password: \"tovel597\"\n";

TEST_F(EnvFile, MergeReplacesTheDemoLoginAndKeepsOtherBlocks) {
  put(SCAFFOLD);
  EnvWriteResult r = write_env_yaml(detected_chain(), path_);
  EXPECT_EQ(r.status, "written");
  const std::string merged = read();
  // Existing blocks are replaced where they stand, and missing ones are appended as request,
  // common_headers and test_strategy. This differs from the order in a fresh file, so the two
  // layouts cannot share one expected string.
  EXPECT_EQ(merged, "base_url: \"http://app.local\"\n\nrecord:\n  enabled: true\n\n" +
                        render_auth_block(detected_chain()) + "\n\n" + REQUEST_BLOCK + "\n\n" + HEADERS_COMMENTS +
                        "\ncommon_headers:\n  X-Tenant: \"7\"\n\n" + STRATEGY + "\n");

  // Now the auth block is a real login: kept, everything else refreshed the same way.
  Json other = detected_chain("http://other.local");
  other["steps"][0]["path"] = "/v2/login";
  r = write_env_yaml(other, path_);
  EXPECT_EQ(r.status, "auth_skipped");
  EXPECT_EQ(read(), merged);  // base_url holds a real address; auth kept

  // The last argument switches off the protection of a complete auth block. It does not reach
  // base_url, which keeps its real address, as the final check shows.
  r = write_env_yaml(other, path_, true, nullptr, false);
  EXPECT_EQ(r.status, "written");
  EXPECT_NE(read().find("path: \"/v2/login\""), std::string::npos);
  EXPECT_EQ(read().find("other.local"), std::string::npos);
}

TEST_F(EnvFile, MergeRules) {
  const std::string user_strategy = "test_strategy:\n  auth:\n    invalid_token: false\n";
  // The old file holds one block of each kind: request and common_headers are overwritten, while
  // test_strategy, the contract and the real base_url are kept. It has no auth, so that block is
  // added.
  put("request:\n  verify_ssl: true\n  timeout: 5\ncommon_headers:\n  Old: \"1\"\nresponse_contract:\n  success:\n    "
      "type: mine\n" +
      user_strategy + "base_url: \"https://real.example\"\n");
  write_env_yaml(detected_chain(), path_);
  std::string text = read();
  EXPECT_NE(text.find(user_strategy), std::string::npos);
  EXPECT_NE(text.find("    type: mine\n"), std::string::npos);  // no contract given: kept
  EXPECT_NE(text.find("base_url: \"https://real.example\""), std::string::npos);
  EXPECT_EQ(text.find("app.local"), std::string::npos);
  EXPECT_EQ(text.find("Old"), std::string::npos);
  EXPECT_EQ(text.rfind(REQUEST_BLOCK + "\n\n", 0), 0u);  // request edits never survive
  EXPECT_EQ(text.find("timeout"), std::string::npos);
  EXPECT_EQ(text.find("test_data"), std::string::npos);  // never added by a merge

  Json contract = Json::parse(R"({"success": {"type": "business_code", "code_path": "code", "success_value": 0}})");
  // Passing a contract is what permits replacing the response_contract already in the file.
  write_env_yaml(detected_chain(), path_, true, contract);
  EXPECT_NE(read().find("    type: business_code\n"), std::string::npos);
  EXPECT_EQ(read().find("type: mine"), std::string::npos);

  // A "# TODO" line is filled in; a missing line is put in front.
  put("base_url: \"\"  # TODO\nother: 1\n");
  write_env_yaml(detected_chain(), path_);
  // The open line is rewritten in place, so "other" follows directly; a newly inserted base_url
  // gets a blank line after it, as the next case expects.
  EXPECT_EQ(read().rfind("base_url: \"http://app.local\"\nother: 1\n\n", 0), 0u);
  put("other: 1\n");
  write_env_yaml(detected_chain(), path_);
  EXPECT_EQ(read().rfind("base_url: \"http://app.local\"\n\nother: 1\n\n", 0), 0u);
  put("base_url: \"http://127.0.0.1:8080\"  # TODO\n");
  write_env_yaml(unknown_chain(), path_);  // no base URL detected: unchanged
  EXPECT_EQ(read().rfind("base_url: \"http://127.0.0.1:8080\"  # TODO\n\nauth:", 0), 0u);

  // merge false replaces the whole file, a complete auth included.
  put(SCAFFOLD + "extra: 1\n");
  EnvWriteResult r = write_env_yaml(unknown_chain(), path_, false);
  EXPECT_EQ(r.status, "written");
  EXPECT_EQ(read().find("extra"), std::string::npos);
}

TEST_F(EnvFile, ExistingFileOddities) {
  // A byte-order mark and CRLF line ends: the auth block is still judged.
  std::string crlf;
  for (char c : "base_url: \"https://real.example\"\nauth:\n  type: multi_step\n  steps:\n    - path: /api/login\n") {
    // A range-for over a string literal also visits its terminating NUL, which must not end up in
    // the file.
    if (c == '\0') break;
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  put("\xEF\xBB\xBF" + crlf);
  // auth_skipped proves that the old login was parsed and found complete despite the mark and the
  // CR characters. The file is still rewritten, without either of them.
  EXPECT_EQ(write_env_yaml(detected_chain(), path_).status, "auth_skipped");
  std::string text = read();
  EXPECT_EQ(text.find('\r'), std::string::npos);
  EXPECT_EQ(text.rfind("\xEF\xBB\xBF", 0), std::string::npos);
  EXPECT_EQ(yaml_safe_load(text)["auth"]["steps"][0]["path"], "/api/login");

  // Unparsable YAML, or a top level that is no mapping: auth is not complete.
  for (const char* doc : {"auth: [unclosed\n", "- a\n- b\n"}) {
    put(doc);
    EXPECT_EQ(write_env_yaml(detected_chain(), path_).status, "written") << doc;
    EXPECT_NE(read().find("path: \"/api/login\""), std::string::npos) << doc;
  }

  // Invalid UTF-8 is an error and leaves the file alone.
  put("auth: \xff\n");
  // The byte 0xFF cannot occur in UTF-8. The error has to come before anything is written, which
  // the byte comparison below confirms.
  EXPECT_THROW(write_env_yaml(detected_chain(), path_), Error);
  EXPECT_EQ(testkit::slurp(path_), "auth: \xff\n");
}

// The line merge cannot follow these readable forms; the file is refused and
// kept as it was instead of being left unreadable.
TEST_F(EnvFile, MergeRefusesWhatItWouldBreak) {
  // In the first form all keys sit inside one line of braces, so no line starts with "auth:" and
  // added blocks would follow a closed mapping. In the second, "..." ends the document, so blocks
  // added at the end would fall outside it.
  for (const char* doc : {
           "{base_url: \"http://keep.me\", auth: {type: none}, record: {enabled: true}}\n",
           "---\nbase_url: \"http://keep.me\"\nauth:\n  type: none\nrecord:\n  enabled: true\n...\n",
       }) {
    put(doc);
    EXPECT_THROW(write_env_yaml(detected_chain(), path_), Error) << doc;
    EXPECT_EQ(testkit::slurp(path_), doc);  // the very bytes
    // Replacing the file instead of merging still works.
    EXPECT_EQ(write_env_yaml(detected_chain(), path_, false).status, "written") << doc;
    // Checks that the new content parses to a mapping, since the status alone would not show an
    // unreadable file.
    EXPECT_TRUE(yaml_safe_load(read()).is_object()) << doc;
  }
}

}  // namespace
}  // namespace velkin::authscout
