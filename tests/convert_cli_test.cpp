// `velkin analyze convert` run in-process on small stores built here.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "analyzer/blueprinter/blueprinter.hpp"
#include "recorder/db.hpp"
#include "support/files.hpp"
#include "support/paths.hpp"
#include "support/paths_parts.hpp"
#include "support/pyjson.hpp"
#include "support/yaml.hpp"
#include "testkit/cli_run.hpp"
#include "testkit/recorded_call.hpp"
#include "testkit/scratch.hpp"

namespace velkin {
namespace {

namespace fs = std::filesystem;

using Outcome = testkit::CliResult;
using testkit::slurp;

class ConvertCli : public ::testing::Test {
 protected:
  // Takes the arguments by value, so the insertion at the front leaves the caller's vector alone.
  // The tests must not pass the subcommand or --db themselves.
  Outcome run(std::vector<std::string> args) {
    args.insert(args.begin(), {"analyze", "convert", "--db", db_});
    return testkit::run_cli(args);
  }

  static db::ApiCallFields fields(const std::string& method, const std::string& path,
                                  const Json& extra = Json::object()) {
    testkit::RecordedCall c(method, path, "shop.example:8080");
    if (extra.contains("request_body")) c.request(extra["request_body"]);
    if (extra.contains("response_body")) c.response(extra["response_body"]);
    if (extra.contains("request_headers")) c.headers(extra["request_headers"]);
    if (extra.contains("actor")) c.actor(extra["actor"]);
    if (extra.contains("status_code")) c.status(extra["status_code"].get<int64_t>());
    return c.row;
  }

  // Session `a`: create post, page users, update the created post; session
  // `b`: another page call under another role.
  void record_basic() {
    db::Connection conn = db::get_connection(db_);
    a_ = db::create_session(conn, "baseline", "");
    b_ = db::create_session(conn, "baseline-user", "");
    create_ =
        db::insert_api_call(conn, a_, 1,
                            fields("POST", "/admin-api/system/post/create",
                                   {{"request_body", Json{{"name", "研发"}, {"sort", 1}}},
                                    {"request_headers", Json{{"tenant-id", "1"}, {"Authorization", "Bearer abc"}}},
                                    {"response_body", Json{{"code", 0}, {"data", 123456}, {"msg", ""}}},
                                    {"actor", "admin"}}));
    // The same endpoint is recorded again in session b under the role user. TargetAcrossSessions
    // depends on the two roles being different.
    page_a_ = db::insert_api_call(
        conn, a_, 2,
        fields("GET", "/admin-api/system/user/page",
               {{"response_body", Json{{"code", 0}, {"data", Json::array()}}}, {"actor", "admin"}}));
    // No actor is given here, which is why the golden document has a null actor for the endpoint
    // but admin for its dependency.
    update_ = db::insert_api_call(conn, a_, 3,
                                  fields("PUT", "/admin-api/system/post/123456",
                                         {{"request_body", Json{{"id", 123456}, {"name", "x"}}},
                                          {"response_body", Json{{"code", 0}, {"data", true}}}}));
    page_b_ =
        db::insert_api_call(conn, b_, 1,
                            fields("GET", "/admin-api/system/user/page",
                                   {{"response_body", Json{{"code", 0}, {"data", Json::array()}}}, {"actor", "user"}}));
    // Ties the id in the update's path to the id the create call returned. Segments count from
    // zero: admin-api is 0, system 1, post 2, and 123456 is path[3]. The source field data is the
    // top-level member of the create response that holds the same number.
    db::ParamLinkFields l;
    l.target_location = "path_segment";
    l.target_field = "path[3]";
    l.source_field = "data";
    l.matched_value = "123456";
    l.confidence = 0.95;
    // The call that uses the value comes before the call that produced it; swapping the two ids
    // would turn the dependency round.
    db::insert_param_link(conn, a_, update_, create_, l);
  }

  // The paths below are built from one another in declaration order, so scratch_ has to come first
  // and dir_ second.
  testkit::ScratchDir scratch_{"convert_cli"};
  const std::string dir_ = scratch_.str();
  const std::string db_ = dir_ + "/store/rec.db";
  const std::string out_dir_ = dir_ + "/analysis/deep";
  const std::string env_ = dir_ + "/api_tests/env.yaml";
  // Zero until record_basic() fills them in.
  int64_t a_ = 0, b_ = 0, create_ = 0, page_a_ = 0, update_ = 0, page_b_ = 0;
};

TEST_F(ConvertCli, WritesDocumentWithoutFinalLineBreakAndSidecars) {
  record_basic();
  // The target is the create call, and the document is named system_create_post.json after its
  // path without the /admin-api prefix.
  Outcome r = run({"-s", std::to_string(a_), "--call-id", std::to_string(create_), "-o", out_dir_, "--env-yaml", env_});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string file = out_dir_ + "/system_create_post.json";
  EXPECT_EQ(r.out, "Written to: " + native_path_text(file) + "\n");
  EXPECT_EQ(r.err, "");
  const std::string text = testkit::slurp_text(file);
  ASSERT_FALSE(text.empty());
  // The file stops at the closing brace. The --stdout check below relies on this when it adds
  // exactly one line break to the text.
  EXPECT_EQ(text.back(), '}');
  EXPECT_NE(text.find("\"example\": \"研发\""), std::string::npos);  // non-ASCII kept
  EXPECT_TRUE(file_exists(out_dir_ + "/plans/requirement_matrix.json"));
  EXPECT_TRUE(file_exists(out_dir_ + "/plans/test_strategy.json"));
  EXPECT_TRUE(file_exists(out_dir_ + "/plans/quality_review.json"));

  // --stdout prints the same document with one line break and writes nothing.
  const std::string elsewhere = dir_ + "/not-created";
  // Passing -o together with --stdout shows that --stdout wins: the folder named here must not
  // even be created.
  Outcome s = run({"-s", std::to_string(a_), "--call-id", std::to_string(create_), "--stdout", "-o", elsewhere,
                   "--env-yaml", env_});
  ASSERT_EQ(s.status, 0) << s.err;
  EXPECT_EQ(s.out, text + "\n");
  EXPECT_FALSE(fs::exists(elsewhere));
}

TEST_F(ConvertCli, DocumentGolden) {
  record_basic();
  // The target is looked up by its recorded path, id included, and the method is given in lower
  // case although it was recorded as PUT. In the document the id becomes {post_id}.
  Outcome r = run({"-s", std::to_string(a_), "--path", "/admin-api/system/post/123456", "--method", "put", "--stdout",
                   "--env-yaml", env_});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(r.out.ends_with("}\n"));
  // Case blueprints have their own tests; this one pins the endpoint.
  Json doc = loads(r.out);
  // Checked before the erase, since erasing a missing key would succeed quietly and hide a
  // document without cases.
  ASSERT_TRUE(doc["test_cases"].is_array());
  doc.erase("test_cases");
  const std::string id = std::to_string(create_);
  // Session and call ids come from the store, so they are spliced in between raw strings. The
  // second piece needs the j delimiter because its description contains a closing parenthesis
  // followed by a quote, which would end a plain raw string early.
  const std::string expected = R"({
  "_meta": {
    "schema_version": "2.1",
    "backend_repo": "proxy_recording",
    "base_url": "http://shop.example:8080",
    "admin_api_prefix": "/admin-api",
    "source": "proxy_recording",
    "session_id": )" + std::to_string(a_) +
                               R"j(
  },
  "apis": [
    {
      "name": "put post",
      "module": "system",
      "method": "PUT",
      "path": "/admin-api/system/post/{post_id}",
      "controller_file": null,
      "controller_method": "updatePost",
      "permission": null,
      "actor": null,
      "params": {
        "query": [],
        "path": [
          {
            "name": "post_id",
            "type": "Long",
            "required": true
          }
        ],
        "body": "PostReqVO",
        "header": []
      },
      "headers": {},
      "body_schema": {
        "id": {
          "type": "int",
          "example": 123456,
          "required": true,
          "source": "recording"
        },
        "name": {
          "type": "string",
          "example": "x",
          "max": 10,
          "max_source": "heuristic",
          "required": true,
          "source": "recording"
        }
      },
      "response": {
        "wrapper": "CommonResult",
        "data_type": "Boolean"
      },
      "dependencies": [
        {
          "name": "create post",
          "method": "POST",
          "path": "/admin-api/system/post/create",
          "controller_method": "createPost",
          "resource_name": "post",
          "ref_field": "id",
          "source_call_id": )j" +
                               id + R"j(,
          "source": "param_link",
          "source_label": "matched from param_link",
          "description": "proxy recording: path[3] matched data (value=123456, confidence=0.95)",
          "actor": "admin",
          "target_location": "path_segment",
          "target_field": "path[3]",
          "binding_supported": true,
          "binding_strategy": "scalar",
          "binding_field": "post_id",
          "body_schema": {
            "name": {
              "type": "string",
              "example": "研发",
              "max": 10,
              "max_source": "heuristic",
              "required": true
            },
            "sort": {
              "type": "int",
              "example": 1,
              "required": true
            }
          },
          "response_data_type": "Long"
        }
      ]
    }
  ]
})j";
  // Compares text and not parsed values, so key order, indentation and unescaped non-ASCII
  // characters are pinned too.
  EXPECT_EQ(dumps_pretty(doc), expected);
}

TEST_F(ConvertCli, TargetAcrossSessions) {
  record_basic();
  struct Case {
    std::vector<std::string> sessions;
    int64_t expected_session;
    // Holds JSON text, to be compared with the dumped value: null is the bare word, while a role
    // keeps its quotes.
    const char* actor;
  };
  const std::string a = std::to_string(a_), b = std::to_string(b_);
  const std::vector<Case> cases = {
      {{"--sessions", b + "," + a}, b_, "null"},           // first session of the list wins
      {{"--sessions", " " + a + " ,, " + b}, a_, "null"},  // blanks and empty pieces dropped
      {{"-s", b}, b_, "\"user\""},                         // one session: one role
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.sessions;
    // The option --env-yaml has to be last in this list, because its value env_ is pushed right
    // after the loop.
    for (const char* extra : {"--path", "/admin-api/system/user/page", "--stdout", "--env-yaml"}) args.push_back(extra);
    args.push_back(env_);
    Outcome r = run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    Json doc = loads(r.out);
    EXPECT_EQ(doc["_meta"]["session_id"], c.expected_session);
    // Two roles recorded for the same endpoint: no actor.
    EXPECT_EQ(dumps(doc["apis"][0]["actor"]), c.actor);
  }
}

TEST_F(ConvertCli, ErrorsAndExitStatuses) {
  record_basic();
  const std::string a = std::to_string(a_);
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* err;  // exact, or nullptr for "usage + parser error"
  };
  // Status 2 marks arguments that cannot be accepted, status 1 a well-formed request that finds
  // nothing. Sessions 98, 97 and call 999999 are not in the store. The repeated 98 stays doubled
  // in the message. page_b_ exists but belongs to session b, so a search limited to session a must
  // miss it, and the trailing slash shows that paths are not normalised before the lookup.
  const std::vector<Case> cases = {
      {{"--sessions", "5,x", "--call-id", "1"}, 2, "Error: --sessions expects comma-separated integers, e.g. 5,6,7\n"},
      {{"--sessions", "", "--call-id", "1"}, 1, "Error: Must provide session_id or session_ids.\n"},
      {{"--sessions", "98,98", "--call-id", "1"}, 1, "Error: Sessions [98, 98] have no API calls.\n"},
      {{"-s", "97", "--sessions", "98,97", "--call-id", "1"}, 2, nullptr},
      {{"-s", a, "--call-id", "999999"}, 1, "Error: Target API call not found.\n"},
      {{"-s", a, "--call-id", std::to_string(page_b_)}, 1, "Error: Target API call not found.\n"},
      {{"-s", a, "--path", "/admin-api/system/user/page/"}, 1, "Error: Target API call not found.\n"},
      {{"-s", a}, 2, nullptr},
      {{"-s", a, "--gen-env"}, 2, nullptr},
      {{"-s", a, "--call-id", "1", "--path", "/x"}, 2, nullptr},
      {{"-s", a, "--call-id", "x"}, 2, nullptr},
      {{"-s", a, "--call-id", "1", "--auth-mode", "magic"}, 2, nullptr},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    // Appended after the case's own arguments, so the row ending in --gen-env is followed directly
    // by -o and gives that option no value.
    for (const std::string& extra : {std::string("-o"), out_dir_, std::string("--env-yaml"), env_})
      args.push_back(extra);
    Outcome r = run(args);
    // Several rows expect the same status, so the printed error is what tells which row failed.
    SCOPED_TRACE(r.err);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");
    if (c.err) {
      EXPECT_EQ(r.err, c.err);
    } else {
      // Searching backwards from position 0 can match only at the very start, which makes this a
      // prefix test.
      EXPECT_EQ(r.err.rfind("usage: velkin analyze convert", 0), 0u);
    }
  }
  EXPECT_FALSE(fs::exists(out_dir_));  // no failed run wrote anything
}

TEST_F(ConvertCli, SameDocumentNameForAnotherEndpointWarns) {
  db::Connection conn = db::get_connection(db_);
  const int64_t s = db::create_session(conn, "baseline", "");
  // Both calls become /admin-api/system/user/{user_id}, and the document name leaves out the
  // method, so GET and PUT compete for system_user.json.
  const int64_t get = db::insert_api_call(conn, s, 1, fields("GET", "/admin-api/system/user/123456"));
  const int64_t put = db::insert_api_call(conn, s, 2, fields("PUT", "/admin-api/system/user/123456"));
  auto convert = [&](int64_t id) {
    return run({"-s", std::to_string(s), "--call-id", std::to_string(id), "-o", out_dir_, "--env-yaml", env_});
  };
  const std::string file = out_dir_ + "/system_user.json";
  Outcome first = convert(get);
  EXPECT_EQ(first.err, "");
  // Converting the same endpoint again replaces its own document, which is no reason to warn.
  Outcome again = convert(get);
  EXPECT_EQ(again.err, "");
  Outcome other = convert(put);
  EXPECT_EQ(other.status, 0);
  EXPECT_EQ(other.out, "Written to: " + native_path_text(file) + "\n");
  // The warning does not stop the run: the status stays 0, the document is replaced, and the
  // message names both the endpoint that was lost and the new one.
  EXPECT_EQ(other.err,
            "Warning: " + native_path_text(file) +
                " described GET /admin-api/system/user/{user_id}; replaced by PUT /admin-api/system/user/{user_id}\n");
  EXPECT_EQ(loads(slurp(file))["apis"][0]["method"], "PUT");
}

// A name made from a long path segment fits the file system: cut, with a
// digest of the whole name, so that names alike up to the cut stay apart.
TEST_F(ConvertCli, LongPathSegmentsGiveNamesThatFit) {
  db::Connection conn = db::get_connection(db_);
  const int64_t s = db::create_session(conn, "baseline", "");
  // With one more letter each path segment is 250 bytes, and the two differ only in that last
  // byte, well beyond the point where the name is cut.
  const std::string segment(249, 'q');
  const int64_t a = db::insert_api_call(conn, s, 1, fields("GET", "/orders/" + segment + "a"));
  const int64_t b = db::insert_api_call(conn, s, 2, fields("GET", "/orders/" + segment + "b"));
  // The longest segment that still fits: 7 bytes for orders_, 243 for the segment and 5 for .json
  // make 255.
  const int64_t shorter = db::insert_api_call(conn, s, 3, fields("GET", "/orders/" + std::string(243, 'q')));
  std::vector<std::string> written;
  for (int64_t id : {a, b, shorter}) {
    Outcome r = run({"-s", std::to_string(s), "--call-id", std::to_string(id), "-o", out_dir_, "--env-yaml", env_});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(r.out.starts_with("Written to: ")) << r.out;
    // Removes the 12 characters of "Written to: " and the final line break, 13 in all, then keeps
    // the file name only.
    written.push_back(path_name(r.out.substr(12, r.out.size() - 13)));
  }
  // "orders_" + 250 + ".json" is 262 bytes.
  EXPECT_EQ(written[0].size(), 255u);
  // Only the first 200 letters are pinned, which leaves the exact cut and the form of the digest
  // open.
  EXPECT_TRUE(written[0].starts_with("orders_" + segment.substr(0, 200))) << written[0];
  EXPECT_TRUE(written[0].ends_with(".json"));
  EXPECT_NE(written[0], written[1]);
  EXPECT_EQ(written[2], "orders_" + std::string(243, 'q') + ".json");  // 255 bytes: unchanged
  // Reading each file back under the printed name proves that the shortened name is the one used
  // on disk.
  for (const std::string& name : written) {
    EXPECT_EQ(loads(slurp(out_dir_ + "/" + name))["apis"][0]["method"], "GET") << name;
  }
  // Three conversions gave three matrix items, so the two cut names did not overwrite each other's
  // endpoint.
  EXPECT_EQ(loads(slurp(out_dir_ + "/plans/requirement_matrix.json"))["items"].size(), 3u);
}

TEST_F(ConvertCli, GenEnvSkeletonBackupAndEmptyValue) {
  db::Connection conn = db::get_connection(db_);
  const int64_t s = db::create_session(conn, "baseline", "");
  // The quote inside the tenant value forces escaping: t"1 must appear as "t\"1" in the YAML. The
  // response code 0 agrees with the success_value in the expected text.
  db::insert_api_call(conn, s, 1,
                      fields("GET", "/admin-api/system/user/page",
                             {{"request_headers", Json{{"Tenant-Id", "t\"1"}}},
                              {"response_body", Json{{"code", 0}, {"data", Json::array()}}}}));
  // Carries the tenant header in two spellings with other values. The expected file still has the
  // value from the first call, so neither 9 nor 8 may replace it.
  db::insert_api_call(conn, s, 2,
                      fields("POST", "/admin-api/system/post/create",
                             {{"request_headers", Json{{"tenant-id", "9"}, {"Tenant-Id", "8"}}},
                              {"response_body", Json{{"code", 0}, {"data", 1}}}}));
  conn.close();
  const std::string sid = std::to_string(s);
  // No login was recorded, so the auth part is a skeleton with placeholders, while base_url and
  // tenant_id come from the recording.
  const std::string expected =
      "base_url: \"http://shop.example:8080\"\n"
      "\n"
      "common_headers: {}\n"
      "\n"
      "request:\n"
      "  verify_ssl: false\n"
      "  proxy:\n"
      "    enabled: false\n"
      "    scheme: \"http\"\n"
      "    host: \"127.0.0.1\"\n"
      "    port: 8080\n"
      "\n"
      "auth:\n"
      "  type: multi_step\n"
      "  token_ttl_seconds: 1800\n"
      "  # TODO: detect-login 未识别到登录链，请按下面骨架填写真实路径 / 字段\n"
      "  steps:\n"
      "    - name: login\n"
      "      method: POST\n"
      "      path: \"__TODO_LOGIN_PATH__\"\n"
      "      body:\n"
      "        username: \"\"\n"
      "        password: \"\"\n"
      "\n"
      "response_contract:\n"
      "  success:\n"
      "    type: business_code\n"
      "    code_path: \"code\"\n"
      "    success_value: 0\n"
      "  data_path: \"data\"\n"
      "  token_path: \"data.accessToken\"\n"
      "\n"
      "test_data:\n"
      "  tenant_id: \"t\\\"1\"\n";

  // The target options are required but not used: call 999 does not exist.
  Outcome r = run({"-s", sid, "--call-id", "999", "--gen-env", env_});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "env.yaml written to: " + native_path_text(env_) + "\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(testkit::slurp_text(env_), expected);

  // Replacing an existing file keeps it beside the new one.
  std::ofstream(env_, std::ios::binary) << "base_url: \"http://hand.written\"\n";
  Outcome again = run({"-s", sid, "--call-id", "999", "--gen-env", env_});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(testkit::slurp_text(env_), expected);
  std::vector<fs::path> backups;
  for (const auto& e : fs::directory_iterator(fs::path(env_).parent_path())) {
    // The backup's suffix differs from run to run, so it is found by its fixed beginning.
    if (e.path().filename().string().rfind("env.yaml.bak.", 0) == 0) backups.push_back(e.path());
  }
  // Exactly one backup: the first run found no env.yaml and so had nothing to keep.
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(slurp(backups[0].string()), "base_url: \"http://hand.written\"\n");
  // The backup's path is announced on standard error, so the user can find the replaced text.
  EXPECT_NE(again.err.find(native_path_text(backups[0].generic_string())), std::string::npos) << again.err;
  // The same in a folder whose name is not ASCII.
  const std::string env_elsewhere = path_join(path_parent(env_), "环境/env.yaml");
  write_file_atomic(env_elsewhere, "base_url: \"http://hand.written\"\n");
  ASSERT_EQ(run({"-s", sid, "--call-id", "999", "--gen-env", env_elsewhere}).status, 0);
  EXPECT_EQ(glob_files(path_parent(env_elsewhere), "env.yaml.bak.*").size(), 1u);

  // An empty --gen-env value counts as absent: the conversion runs.
  Outcome empty = run({"-s", sid, "--call-id", "999", "--gen-env=", "--env-yaml", env_, "-o", out_dir_});
  EXPECT_EQ(empty.status, 1);
  EXPECT_EQ(empty.err, "Error: Target API call not found.\n");

  // Writing env.yaml does not need the target call, but it does need a session with calls. The
  // message names the session, unlike the one the conversion gives for an empty list of sessions.
  Outcome missing = run({"--sessions", "98765", "--call-id", "1", "--gen-env", env_});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "Error: Session #98765 not found or empty.\n");
}

TEST_F(ConvertCli, GenEnvWithLoginMergesThroughTheEnvWriter) {
  db::Connection conn = db::get_connection(db_);
  const int64_t s = db::create_session(conn, "baseline", "http://shop.example:8080");
  // The login answers with tok-123 under data.accessToken, and the next call sends it as a bearer
  // token. With a login in the recording, the path is filled in and the placeholder must be gone.
  db::insert_api_call(conn, s, 1,
                      fields("POST", "/admin-api/system/auth/login",
                             {{"request_body", Json{{"username", "admin"}, {"password", "secret"}}},
                              {"response_body", Json{{"code", 0}, {"data", Json{{"accessToken", "tok-123"}}}}}}));
  db::insert_api_call(conn, s, 2,
                      fields("GET", "/admin-api/system/user/page",
                             {{"request_headers", Json{{"Authorization", "Bearer tok-123"}}},
                              {"response_body", Json{{"code", 0}, {"data", Json::array()}}}}));
  conn.close();
  Outcome r = run({"-s", std::to_string(s), "--call-id", "1", "--gen-env", env_});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string text = testkit::slurp_text(env_);
  EXPECT_EQ(text.find("__TODO_LOGIN_PATH__"), std::string::npos) << text;
  EXPECT_NE(text.find("/admin-api/system/auth/login"), std::string::npos) << text;
  // The response contract has to be present in this variant too, not just in the skeleton.
  EXPECT_NE(text.find("response_contract:"), std::string::npos) << text;
}

// A backend whose success code is 200, recorded with logins that failed
// first: a wrong password answered with HTTP 200 and code 500, or refused
// with HTTP 401. Each role's account, and the login step's body, come from
// the role's first login that succeeded; a role with no login that succeeded
// keeps its first.
TEST_F(ConvertCli, GenEnvTakesAccountsFromLoginsThatSucceeded) {
  db::Connection conn = db::get_connection(db_);
  const int64_t s = db::create_session(conn, "baseline", "http://shop.example:8080");
  int seq = 0;
  const Json refused{{"code", 500}, {"msg", "用户不存在/密码错误"}};
  // The HTTP status and the code inside the answer are passed separately, because a refused login
  // may still be HTTP 200. The sequence number is raised before use, so calls count from 1 in the
  // order recorded.
  auto login = [&](const char* actor, const char* user, const char* password, int status, const Json& answer) {
    Json extra{{"request_body", Json{{"username", user}, {"password", password}, {"code", "4"}, {"uuid", "u"}}},
               {"request_headers", Json{{"Content-Type", "application/json;charset=UTF-8"}}},
               {"response_body", answer},
               {"actor", actor},
               {"status_code", status}};
    db::insert_api_call(conn, s, ++seq, fields("POST", "/login", extra));
  };
  // The token sits at the top level of the answer here and not under data.
  const Json ok{{"code", 200}, {"msg", "操作成功"}, {"token", "eyJhbGciOiJIUzUxMiJ9.e30.sig"}};
  login("admin", "admin", "wrong-admin", 200, refused);
  login("admin", "admin", "admin123", 200, ok);
  login("common", "ry", "wrong-ry", 401, Json{{"code", 401}, {"msg", "认证失败"}});
  login("common", "ry", "ry123456", 200, ok);
  // A second success for the same role must change nothing: ry123456 came first and stays.
  login("common", "ry", "later-ry", 200, ok);
  login("guest", "guest", "only-guest", 200, refused);
  // With these six calls, nine answers carry code 200, against two with 500 and one with 401.
  for (int i = 0; i < 6; ++i)
    db::insert_api_call(conn, s, ++seq,
                        fields("GET", "/system/user/list",
                               {{"response_body", Json{{"code", 200}, {"msg", "查询成功"}, {"rows", Json::array()}}},
                                {"actor", "admin"}}));
  conn.close();

  Outcome r = run({"-s", std::to_string(s), "--call-id", "1", "--gen-env", env_});
  ASSERT_EQ(r.status, 0) << r.err;
  const Json env = yaml_safe_load(testkit::slurp_text(env_));
  // Dumping to text pins the order as well: roles appear as first recorded, each with role,
  // username and password in that order.
  EXPECT_EQ(env["auth"]["accounts"].dump(), R"([{"role":"admin","username":"admin","password":"admin123"},)"
                                            R"({"role":"common","username":"ry","password":"ry123456"},)"
                                            R"({"role":"guest","username":"guest","password":"only-guest"}])")
      << testkit::slurp_text(env_);
  // The login step takes the admin account, the first role in the list, and its accepted password
  // instead of the earlier wrong one.
  EXPECT_EQ(env["auth"]["steps"][0]["body"]["password"], Json("admin123")) << testkit::slurp_text(env_);
}

}  // namespace
}  // namespace velkin
