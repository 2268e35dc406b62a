// The review commands (analyze diff, analyze links, analyze archive, sessions,
// baseline check) run in-process through the dispatcher on scratch projects.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "recorder/db.hpp"
#include "support/paths.hpp"
#include "support/pyjson.hpp"
#include "testkit/cli_run.hpp"
#include "testkit/recorded_call.hpp"
#include "testkit/scratch.hpp"

namespace velkin {
namespace {

namespace fs = std::filesystem;

using Result = testkit::CliResult;
using testkit::slurp;

// Runs review commands inside the test process and checks exit status, standard output and
// standard error separately. Each test starts in a fresh scratch directory, fills a store there
// through the db functions or writes plain files, then passes command-line arguments to run().
// Relative names such as rec.db therefore resolve against the scratch directory, which is also
// where tests look for files a command wrote or must not have written. cwd_ and dir_ are built
// from scratch_, so they have to stay declared after it. diff_store() sets baseline_ and run_, so
// a test calls it before it uses either id.
class ReviewCommands : public ::testing::Test {
 protected:
  Result run(std::vector<std::string> args) { return testkit::run_cli(args); }
  void write(const std::string& rel, const std::string& text) { scratch_.write(rel, text); }

  static db::ApiCallFields call(const char* method, const char* path, int status, const char* body = "{}") {
    return testkit::RecordedCall(method, path).status(status).response(Json::parse(body)).row;
  }

  // A baseline and a run of one endpoint whose business code differs.
  void diff_store(const std::string& db_path) {
    db::Connection conn = db::init_db(db_path);
    baseline_ = db::create_session(conn, "baseline");
    // Both sessions store the same call and body, so a diff finds one call on each side and no
    // issues. The body has ret as the text "0000" and code as the number 0, which gives either
    // contract a field to read.
    db::insert_api_call(conn, baseline_, 1, call("GET", "/api/items", 200, R"({"ret": "0000", "code": 0})"));
    run_ = db::create_session(conn, "run-1");
    db::insert_api_call(conn, run_, 1, call("GET", "/api/items", 200, R"({"ret": "0000", "code": 0})"));
  }
  Json contract_of(const Result& r) {
    // A non-fatal check is needed here because the fatal ASSERT macros cannot be used in a
    // function that returns a value. After a failed command the parse below still runs, on
    // whatever was printed.
    EXPECT_EQ(r.status, 0) << r.err;
    return loads(r.out)["contract"];
  }

  testkit::ScratchDir scratch_{"review_cli"};
  testkit::WorkingDirectory cwd_{scratch_.path()};
  const std::string dir_ = scratch_.str();
  int64_t baseline_ = 0, run_ = 0;
};

// ---- analyze diff ---------------------------------------------------------------

TEST_F(ReviewCommands, DiffContractFromEnvYamlAndOptions) {
  diff_store("rec.db");
  // The quotes around 0000 make it text in YAML. The cases keep pointers into this string through
  // c_str(), so it must stay alive and unchanged until the loop ends.
  const std::string business =
      "response_contract:\n  success:\n    type: business_code\n    code_path: ret\n    success_value: '0000'\n";
  struct Case {
    const char* name;
    const char* env;  // nullptr: no env.yaml
    std::vector<std::string> options;
    // Compared as text with the dumped contract, so key order, spacing and type all count: "0000"
    // and 0 are different results.
    const char* contract;
  };
  // Each option replaces just its own half of the contract. With ret and "0000" in env.yaml,
  // --success-value 0000 gives ret and the integer 0, while --code-path data.code keeps the text
  // "0000". Having no env.yaml and having one without a contract also differ: the first yields
  // code and 0, the second null and null.
  const Case cases[] = {
      {"no env.yaml", nullptr, {}, R"({"code_path": "code", "success_value": 0})"},
      {"env.yaml without a contract", "base_url: x\n", {}, R"({"code_path": null, "success_value": null})"},
      {"quoted success value stays text", business.c_str(), {}, R"({"code_path": "ret", "success_value": "0000"})"},
      {"typed value 0000 is the integer 0",
       business.c_str(),
       {"--success-value", "0000"},
       R"({"code_path": "ret", "success_value": 0})"},
      {"empty code path switches off",
       business.c_str(),
       {"--code-path", ""},
       R"({"code_path": null, "success_value": "0000"})"},
      {"given code path wins",
       business.c_str(),
       {"--code-path", "data.code"},
       R"({"code_path": "data.code", "success_value": "0000"})"},
      {"value alone keeps the HTTP contract",
       "base_url: x\n",
       {"--success-value", "1"},
       R"({"code_path": null, "success_value": 1})"},
  };
  for (const Case& c : cases) {
    // Clears the env.yaml of the previous case; otherwise a case with a null env would read a
    // leftover file. Removing a folder that does not exist is not an error.
    fs::remove_all("api_tests");
    if (c.env) write("api_tests/env.yaml", c.env);
    std::vector<std::string> args = {
        "analyze", "diff", "--db", "rec.db", "--baseline-session", std::to_string(baseline_)};
    args.insert(args.end(), c.options.begin(), c.options.end());
    EXPECT_EQ(dumps(contract_of(run(args))), c.contract) << c.name;
  }
}

TEST_F(ReviewCommands, DiffWritesTheReportFileOrFails) {
  diff_store("rec.db");
  const std::string base = std::to_string(baseline_);
  // No step of this test creates .velkin, so the command has to make the parent folder of the
  // report itself.
  Result r = run({"analyze", "diff", "--db", "rec.db", "--baseline-session", base, "-o", ".velkin/repair_report.json"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Report written to: .velkin/repair_report.json\n");
  const std::string file = slurp(".velkin/repair_report.json");
  // Fatal, because back() on an empty string is undefined behaviour.
  ASSERT_FALSE(file.empty());
  // The file ends at the closing brace, whereas the same report on standard output, checked below,
  // ends with a newline.
  EXPECT_NE(file.back(), '\n');
  const Json report = loads(file);
  // No --run-session was given, so the command chose the run itself and took the session recorded
  // after the baseline.
  EXPECT_EQ(report["run_session_id"], run_);
  EXPECT_EQ(report["endpoints_with_issues"], Json::array());

  // An empty --output counts as no file, and the report goes to standard output.
  r = run({"analyze", "diff", "--db", "rec.db", "--baseline-session", base, "--output", ""});
  EXPECT_EQ(r.status, 0);
  // Comparing the whole text pins the key order, the two-space indent and the final newline. The
  // session ids are spliced in as bare numbers.
  EXPECT_EQ(r.out,
            "{\n"
            "  \"baseline_total\": 1,\n"
            "  \"run_total\": 1,\n"
            "  \"endpoints_with_issues\": [],\n"
            "  \"missing_in_run\": [],\n"
            "  \"contract\": {\n"
            "    \"code_path\": \"code\",\n"
            "    \"success_value\": 0\n"
            "  },\n"
            "  \"baseline_session_id\": " +
                base + ",\n  \"run_session_id\": " + std::to_string(run_) + "\n}\n");
  EXPECT_EQ(r.err, "");

  // The store has no session 99. The command must fail before it prepares the output, so even the
  // parent folder out must not appear.
  r = run({"analyze", "diff", "--db", "rec.db", "--baseline-session", "99", "-o", "out/x.json"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: Baseline session #99 has no API calls.\n");
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(fs::exists("out"));

  // Session names match by exact case: the stored name is run-1, so RUN-1 is not found.
  r = run({"analyze", "diff", "--db", "rec.db", "--baseline-session", base, "--run-session", "RUN-1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: Session named `RUN-1` not found.\n");

  // Unlike --run-session, the baseline takes a number and not a name, so a word is a usage error
  // with status 2. Status 1 is for well-formed commands that fail on the data.
  r = run({"analyze", "diff", "--db", "rec.db", "--baseline-session", "one"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("usage: "), std::string::npos);
  EXPECT_EQ(run({"analyze", "diff", "--db", "rec.db"}).status, 2);
}

TEST_F(ReviewCommands, DiffFromASubdirectoryFindsTheDefaultStoreAtTheRoot) {
  write("velkin.yaml", "");
  diff_store(".velkin/recordings.db");
  // An env.yaml at the root is not the one read from the subdirectory.
  write("api_tests/env.yaml", "base_url: x\n");
  fs::create_directories("sub");
  fs::current_path("sub");
  // Without --db, the command has to find .velkin/recordings.db in the parent of the current
  // directory.
  const Result r = run({"analyze", "diff", "--baseline-session", std::to_string(baseline_)});
  // The result shows which file was read: the root env.yaml has no contract and would have given
  // null and null, while code and 0 is the result for no env.yaml at all.
  EXPECT_EQ(dumps(contract_of(r)), R"({"code_path": "code", "success_value": 0})");
}

// ---- analyze links ---------------------------------------------------------------

TEST_F(ReviewCommands, LinksViewForms) {
  int64_t target = 0;
  {
    // The block ends this connection's lifetime before the command opens the same file.
    db::Connection conn = db::init_db("rec.db");
    const int64_t sid = db::create_session(conn, "baseline");
    target = db::insert_api_call(conn, sid, 1, call("GET", "/system/user/list", 200));
  }
  Result r = run({"analyze", "links", "--db", "rec.db", "--call-id", std::to_string(target)});
  EXPECT_EQ(r.status, 0);
  // The literal session #1 holds because this is the first session of a new store. The call was
  // recorded without an actor, which the view prints as a dash.
  EXPECT_EQ(r.out, "Call #" + std::to_string(target) +
                       "  GET /system/user/list  → 200  (session #1, actor=-)\n\nDetected param_links: 0\n"
                       "  (none — analyzer didn't find any incoming param_link)\n\n"
                       "Stateful prior_call inference: (none)\n");
  r = run({"analyze", "links", "--db", "rec.db", "--call-id", std::to_string(target), "--json"});
  const Json j = loads(r.out);
  EXPECT_EQ(j["param_links"], Json::array());
  EXPECT_TRUE(j["prior_call"].is_null());
  // Parsing the output and dumping it again must give the same bytes, which pins the pretty format
  // without spelling out every field.
  EXPECT_EQ(r.out, dumps_pretty(j) + "\n");

  // With --json an unknown call is still reported as plain text on standard error, and standard
  // output stays empty, so a script gets no half-formed JSON.
  for (bool json : {false, true}) {
    std::vector<std::string> args = {"analyze", "links", "--db", "rec.db", "--call-id", "999"};
    if (json) args.push_back("--json");
    r = run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Call #999 not found.\n");
  }
  EXPECT_EQ(run({"analyze", "links", "--db", "rec.db"}).status, 2);
}

// The links view is read by people: credentials of the target call and values
// that a link carries into or out of a credential field are masked there,
// while the store keeps them.
TEST_F(ReviewCommands, LinksViewMasksCredentials) {
  int64_t target = 0;
  {
    db::Connection conn = db::init_db("rec.db");
    const int64_t sid = db::create_session(conn, "baseline");
    db::ApiCallFields login = call("POST", "/login", 200, R"({"data": {"token": "TOKVALUE"}})");
    const int64_t source = db::insert_api_call(conn, sid, 1, login);
    db::ApiCallFields f = call("POST", "/system/user", 200, R"({"code": 0})");
    // X-Tenant-Id is the counterexample among the credential headers: its value 7 has to survive
    // the masking.
    f.request_headers = Json::parse(
        R"({"Authorization": "Bearer TOKVALUE", "Cookie": "JSESSIONID=COOKIEVAL", "X-CSRF-Token": "CSRFVAL",
            "X-Tenant-Id": "7"})");
    f.response_headers = Json::parse(R"({"Set-Cookie": "sid=SETCOOKIEVAL"})");
    f.query_params = Json::parse(R"({"access_token": "QTOKVAL", "page": "1"})");
    // The password is stored both in the parsed body and in the raw text, so the search below
    // catches a view that masks one form and prints the other.
    f.request_body = Json::parse(R"({"name": "amy", "password": "PWVALUE"})");
    f.request_body_text = R"({"name": "amy", "password": "PWVALUE"})";
    target = db::insert_api_call(conn, sid, 2, f);
    // The first link feeds a credential field and must be masked; the second carries an ordinary
    // name and must stay readable. Their order matters, since the checks below read the first link
    // by index 0.
    db::insert_param_link(conn, sid, target, source, {"query_param", "access_token", "data.token", "TOKVALUE", 0.9});
    db::insert_param_link(conn, sid, target, source, {"body_field", "name", "data.name", "amy", 0.8});
  }
  // SETCOOKIEVAL contains COOKIEVAL, so a leaked Set-Cookie value fails two checks, while a leaked
  // Cookie value fails one.
  const std::vector<std::string> secrets = {"TOKVALUE", "COOKIEVAL", "CSRFVAL", "SETCOOKIEVAL", "QTOKVAL", "PWVALUE"};
  for (bool json : {false, true}) {
    std::vector<std::string> args = {"analyze", "links", "--db", "rec.db", "--call-id", std::to_string(target)};
    if (json) args.push_back("--json");
    const Result r = run(args);
    // Fatal, because a failed command with empty output would pass every search for an absent
    // secret.
    ASSERT_EQ(r.status, 0) << r.err;
    for (const std::string& secret : secrets)
      EXPECT_EQ(r.out.find(secret), std::string::npos) << secret << "\n" << r.out;
    // Guards against masking too much: an output with all values blanked would pass the secret
    // checks but fail here.
    EXPECT_NE(r.out.find("amy"), std::string::npos);
    if (json) {
      const Json j = loads(r.out);
      EXPECT_EQ(j["target"]["request_headers"]["X-Tenant-Id"], "7");
      EXPECT_EQ(j["target"]["request_headers"]["Authorization"], "***");
      EXPECT_EQ(j["param_links"][0]["matched_value"], "***");
    } else {
      EXPECT_NE(r.out.find("query_param.access_token='***'"), std::string::npos) << r.out;
    }
  }
  db::Connection conn = db::init_db("rec.db");
  // Reads the row whose value both views showed as ***, to prove that masking happens on output
  // and does not alter the stored link.
  EXPECT_EQ(db::get_links_for_call(conn, target)[0]["matched_value"], "TOKVALUE");
}

// ---- sessions ----------------------------------------------------------------------

TEST_F(ReviewCommands, SessionListTableAndJson) {
  { db::Connection conn = db::init_db("rec.db"); }
  Result r = run({"sessions", "--db", "rec.db"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "No recording sessions found.\n");
  EXPECT_EQ(run({"sessions", "--db", "rec.db", "--json"}).out, "[]\n");

  {
    db::Connection conn = db::init_db("rec.db");
    // Plain SQL is used to fix the ids and creation times. The ids run 7, 8, 12345 but the dates
    // do not follow them, so the expected order 8, 7, 12345 can only come from sorting by newest
    // date.
    conn.execute(
        "INSERT INTO sessions (id, name, base_url, role, created_at) VALUES "
        "(7, 'run-x', NULL, NULL, '2024-05-01 08:30:00'), "
        "(8, '基线录制', 'http://a', 'admin', '2024-05-02 08:30:00'), "
        "(12345, 'a-session-name-longer-than-thirty-chars', NULL, NULL, '2024-04-01 00:00:00')");
    // The command reads through its own connection, which would not see uncommitted rows.
    conn.commit();
    for (int i = 1; i <= 42; ++i) db::insert_api_call(conn, 7, i, call("GET", "/x", 200));
  }
  r = run({"sessions", "--db", "rec.db"});
  // Names are padded to 30 characters, not bytes: the four-character Chinese name gets 26 spaces
  // although it takes 12 bytes in UTF-8. Overlong values are not cut. The 39-character name and
  // the five-digit id just push the rest of their row to the right.
  EXPECT_EQ(r.out, "  ID  Name                            Calls  Created At\n" + std::string(70, '-') + "\n" +
                       "   8  基线录制                                0  2024-05-02 08:30:00\n"
                       "   7  run-x                              42  2024-05-01 08:30:00\n"
                       "12345  a-session-name-longer-than-thirty-chars      0  2024-04-01 00:00:00\n");
  r = run({"sessions", "--db", "rec.db", "--json"});
  const Json list = loads(r.out);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(dumps(list[0]), R"({"id": 8, "name": "基线录制", "base_url": "http://a", "role": "admin", )"
                            R"("created_at": "2024-05-02 08:30:00", "call_count": 0})");
  EXPECT_NE(r.out.find("基线录制"), std::string::npos);
  EXPECT_EQ(run({"sessions", "--bogus"}).status, 2);
}

// ---- analyze archive --------------------------------------------------------------

TEST_F(ReviewCommands, ArchiveMessages) {
  Result r = run({"analyze", "archive"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "No top-level .json files under .velkin — nothing to archive.\n");
  // Finding nothing to archive is a success and must not create the folder as a side effect.
  EXPECT_FALSE(fs::exists(".velkin"));

  // Written in the order b, A but listed as A, b, so the listing does not follow creation order.
  write(".velkin/b.json", "{}");
  write(".velkin/A.json", "{}");
  r = run({"analyze", "archive", "--dry-run", "--timestamp", "batch-1"});
  // Paths as the platform writes them: a backslash between names on Windows.
  const auto shown = [](const char* path) { return native_path_text(path); };
  EXPECT_EQ(r.out, "Would archive 2 file(s) -> " + shown(".velkin/archive/batch-1") + "\n  " + shown(".velkin/A.json") +
                       "\n  " + shown(".velkin/b.json") + "\n");
  // The hint goes to standard error, which leaves only the plan on standard output.
  EXPECT_EQ(r.err, "\n(dry-run; re-run without --dry-run to apply)\n");
  EXPECT_FALSE(fs::exists(".velkin/archive"));

  // The real run lists where the files ended up, while the dry run listed where they were.
  r = run({"analyze", "archive", "--timestamp", "batch-1"});
  EXPECT_EQ(r.out, "Archived 2 file(s) -> " + shown(".velkin/archive/batch-1") + "\n  " +
                       shown(".velkin/archive/batch-1/A.json") + "\n  " + shown(".velkin/archive/batch-1/b.json") +
                       "\n");
  EXPECT_EQ(r.err, "");
  // The two files now lie in archive/batch-1, below the top level, so a second run finds nothing.
  // The message repeats the folder as typed, including its trailing slash.
  r = run({"analyze", "archive", "--dir", ".velkin/"});
  EXPECT_EQ(r.out, "No top-level .json files under .velkin/ — nothing to archive.\n");

  write("plain-file", "x");
  r = run({"analyze", "archive", "--dir", "plain-file"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
}

// The command refuses such a stamp as a usage error, before anything moves.
TEST_F(ReviewCommands, ArchiveRefusesAStampOutsideTheArchiveFolder) {
  write(".velkin/a.json", "{}");
  // The explicit length 3 keeps the NUL byte inside the string. Built from the bare literal, it
  // would stop at a, which is a valid folder name. The backslash form must be refused on every
  // platform.
  const std::string bad[] = {"../../x", "..", ".", "a/b", "/tmp/x", "a\\b", std::string("a\0b", 3), "batch/"};
  for (const std::string& stamp : bad) {
    SCOPED_TRACE(stamp);
    const Result r = run({"analyze", "archive", "--timestamp", stamp});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("error: argument --timestamp: not a single folder name: "), std::string::npos) << r.err;
    EXPECT_TRUE(fs::exists(".velkin/a.json"));
    EXPECT_FALSE(fs::exists(".velkin/archive"));
    // From .velkin/archive, the stamp ../../x would lead to x in the scratch directory, which is
    // why this name is checked.
    EXPECT_FALSE(fs::exists("x"));
  }
}

// Store errors name the file: the default store is found by walking up, so
// the user could not otherwise tell which one is broken.
TEST_F(ReviewCommands, StoreErrorsNameTheStore) {
  // Long enough to cover SQLite's 100-byte file header, but with none of its contents, so opening
  // the file as a store fails.
  write("broken.db", std::string(120, 'x'));
  // The store's own name for its file: the platform's form of the path.
  const std::string store = (fs::canonical(dir_) / "broken.db").string();
  Result r = run({"sessions", "--db", "broken.db"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: recording store '" + store + "': file is not a database\n");
  r = run({"analyze", "links", "--db", "broken.db", "--call-id", "1"});
  EXPECT_EQ(r.err, "Error: recording store '" + store + "': file is not a database\n");
}

// ---- baseline check ---------------------------------------------------------------

TEST_F(ReviewCommands, BaselineCheckExitStatus) {
  int64_t sid = 0;
  {
    db::Connection conn = db::init_db("rec.db");
    sid = db::create_session(conn, "baseline");
    db::insert_api_call(conn, sid, 1, call("GET", "/api/ping", 200));
  }
  // Left without its closing brace so that each manifest can add its own expected block. For
  // session 1 the first becomes {"name": "ping", "db_path": "rec.db", "session_id": 1, "expected":
  // {"call_count": 1}}.
  const std::string sample = R"({"name": "ping", "db_path": "rec.db", "session_id": )" + std::to_string(sid);
  write("validation/golden_manifest.json", R"({"samples": [)" + sample + R"(, "expected": {"call_count": 1}}]})");
  // Uses the default manifest under validation. Its db_path rec.db lies one level higher, so the
  // path is not taken relative to the manifest's own folder.
  Result r = run({"baseline", "check"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "Golden baseline validation: PASS");
  r = run({"baseline", "check", "--json"});
  EXPECT_EQ(r.status, 0);
  // The manifest is named as the platform writes paths.
  const auto in_dir = [&](const char* name) { return native_path_text(fs::canonical(dir_).generic_string() + name); };
  EXPECT_EQ(loads(r.out)["manifest"], in_dir("/validation/golden_manifest.json"));

  // One call is recorded and two are expected. A mismatch is a result, not an error, so the report
  // still goes to standard output along with status 1.
  write("bad.json", R"({"samples": [)" + sample + R"(, "expected": {"call_count": 2}}]})");
  for (bool json : {false, true}) {
    std::vector<std::string> args = {"baseline", "check", "--manifest", "bad.json"};
    if (json) args.push_back("--json");
    r = run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(r.out.empty());
  }

  // No sample: the check passes, but says on standard error that it checked nothing.
  for (const char* doc : {"{}", R"({"samples": []})"}) {
    write("empty.json", doc);
    r = run({"baseline", "check", "--manifest", "empty.json"});
    EXPECT_EQ(r.status, 0) << doc;
    EXPECT_EQ(r.out, "Golden baseline validation: PASS\n") << doc;
    EXPECT_EQ(r.err, "Warning: golden manifest " + in_dir("/empty.json") + " lists no samples; nothing was checked.\n")
        << doc;
  }
  // Broken JSON names the manifest.
  write("broken.json", R"({"samples": [)");
  r = run({"baseline", "check", "--manifest", "broken.json"});
  EXPECT_EQ(r.status, 1);
  // Searching backwards from position 0 tests for a prefix, which leaves the parser's own wording
  // after the colon free.
  EXPECT_EQ(r.err.rfind("Error: golden manifest '" + in_dir("/broken.json") + "' is not valid JSON: ", 0), 0u) << r.err;

  // A session without calls cannot be compared at all, so unlike a wrong count it prints no
  // report.
  write("missing-session.json", R"({"samples": [{"name": "x", "db_path": "rec.db", "session_id": 99}]})");
  r = run({"baseline", "check", "--manifest", "missing-session.json"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("Session #99 has no recorded API calls"), std::string::npos);
}

}  // namespace
}  // namespace velkin
