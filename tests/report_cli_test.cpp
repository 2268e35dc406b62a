// `velkin analyze report` run in-process through the dispatcher on scratch
// projects: session choice, exit statuses, output paths and --open.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "analyzer/pagewright/pagewright.hpp"
#include "commands/analyze_report.hpp"
#include "recorder/db.hpp"
#include "support/os.hpp"
#include "support/paths.hpp"
#include "testkit/cli_run.hpp"
#include "testkit/recorded_call.hpp"
#include "testkit/scratch.hpp"

namespace velkin {
namespace {

namespace fs = std::filesystem;

using Result = testkit::CliResult;
using testkit::slurp;

// The test every recorded call here was made by.
constexpr const char* LIST_TEST = "tests/test_items.py::test_list";

// Lives at namespace scope so that the plain function handed over as browser opener can reach it.
// SetUp empties it, so a test sees only the URIs of its own runs.
std::vector<std::string> opened_uris;
void record_uri(const std::string& uri) { opened_uris.push_back(uri); }

// The command runs inside the test process, so the process's current directory decides where
// relative outputs and the default store path lead. The fixture moves into a new scratch project
// for each test and replaces the browser opener, so that --open starts no real browser.
class ReportCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    commands::set_browser_opener(record_uri);
    opened_uris.clear();
  }
  // The opener is state of the whole process; without this reset later tests in the same binary
  // would still call record_uri.
  void TearDown() override { commands::set_browser_opener(nullptr); }

  // Callers pass only the options: run({"--open"}) becomes "analyze report --open".
  Result run(std::vector<std::string> args) {
    args.insert(args.begin(), {"analyze", "report"});
    return testkit::run_cli(args);
  }

  // Writes the given number of identical calls with seq 1 up to that count, all under LIST_TEST.
  // With 0 the session exists but is empty, which the comparison tests use to provoke a warning.
  int64_t session(db::Connection& conn, const std::string& name, int calls) {
    const int64_t id = db::create_session(conn, name);
    for (int i = 1; i <= calls; ++i) {
      db::insert_api_call(conn, id, i, testkit::RecordedCall("GET", "/api/items").test_id(LIST_TEST).row);
    }
    return id;
  }

  std::string store_dir() const { return dir_ + "/.velkin"; }

  // Order matters: cwd_ and dir_ are built from scratch_, and as members are destroyed in reverse,
  // cwd_ ends before the directory it stands in.
  testkit::ScratchDir scratch_{"report_cli"};
  testkit::WorkingDirectory cwd_{scratch_.path()};
  const std::string dir_ = scratch_.str();
};

TEST_F(ReportCommand, DefaultsToTheNewestRunSession) {
  int64_t newest = 0;
  {
    // The inner block ends this connection before the command opens the same store.
    db::Connection conn = db::init_db(db::DEFAULT_DB_PATH);
    session(conn, "run-older", 1);
    newest = session(conn, "run-newer", 1);  // same second: the higher id wins
    // Created last, so it has the highest id; a choice that ignored the "run-" prefix would pick
    // it.
    session(conn, "baseline", 1);
  }
  const Result r = run({});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string path = store_dir() + "/report-run-newer.html";
  // Without -o the printed path is the full one in the platform's spelling; with -o it is echoed
  // as given, as the next test shows.
  EXPECT_EQ(r.out, "report: " + native_path_text(path) + "\n");
  const std::string page = slurp(path);
  // In this new store the ids are 1, 2 and 3, so the page has to say "session #2" followed by the
  // middle dot.
  EXPECT_NE(page.find("session #" + std::to_string(newest) + " \u00b7"), std::string::npos);
  EXPECT_TRUE(opened_uris.empty());
}

TEST_F(ReportCommand, ChosenSessionsComparisonsAndOutputPaths) {
  int64_t baseline = 0, empty_baseline = 0;
  {
    db::Connection conn = db::init_db(db::DEFAULT_DB_PATH);
    baseline = session(conn, "baseline", 1);
    empty_baseline = session(conn, "empty", 0);
    // The only session with the "run-" prefix, so runs below without --session-id report on this
    // one.
    session(conn, "run-1", 1);
  }
  const std::string id = std::to_string(baseline);

  // A session that is no run session is rendered when named.
  Result r = run({"--session-id", id});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "report: " + native_path_text(store_dir() + "/report-baseline.html") + "\n");

  // --include-diff alone makes no comparison and says nothing.
  r = run({"--include-diff", "-o", "plain.html"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(slurp("plain.html").find("card diff"), std::string::npos);
  EXPECT_EQ(slurp("plain.html").find("card warn"), std::string::npos);

  // A baseline without calls: warning card, still a report and exit 0.
  r = run({"--baseline-session-id", std::to_string(empty_baseline), "--include-diff", "-o", "warn.html"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "report: warn.html\n");
  // A failed comparison goes to standard error and into the page, yet the status stays 0 because
  // the report itself was written.
  EXPECT_EQ(r.err, "Warning: diff embedding failed: Baseline session #" + std::to_string(empty_baseline) +
                       " has no API calls.\n");
  EXPECT_NE(slurp("warn.html").find("<div class=\"card warn\">diff embedding failed: "), std::string::npos);

  // A run without calls: the same, once the whole run is read.
  r = run({"--session-id", std::to_string(empty_baseline), "--baseline-session-id", id, "--include-diff", "-o",
           "empty.html"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Here the run is the empty side and the baseline has a call, so the message is about the run.
  EXPECT_EQ(r.err,
            "Warning: diff embedding failed: Run session has no API calls; did the proxy recording actually "
            "start?\n");
  // An unknown session fails before any comparison is reported.
  r = run({"--session-id", "999", "--baseline-session-id", std::to_string(empty_baseline), "--include-diff"});
  EXPECT_EQ(r.status, 1);
  // Compared as a whole: the baseline is empty too, so a comparison made too early would add its
  // warning to this text.
  EXPECT_EQ(r.err, "Error: session #999 not found in DB\n");

  // The folder "out" does not exist yet, so the command has to create it.
  r = run({"--baseline-session-id", id, "--include-diff", "-o", "out/r.html"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "report: out/r.html\n");
  EXPECT_NE(slurp("out/r.html").find("<div class=\"card diff\">"), std::string::npos);
}

// A backend whose success code is 200: the embedded comparison takes the
// project's env.yaml as `analyze diff` does, so only the call whose code
// changed is flagged; "code" and 0 hold only without a project rule.
TEST_F(ReportCommand, DiffCardJudgesSuccessByTheProjectsContract) {
  int64_t baseline = 0;
  {
    db::Connection conn = db::init_db(db::DEFAULT_DB_PATH);
    // Writes three calls that differ only in path. The role call carries changed_code and the
    // other two stay at 200, so the baseline has codes 200, 200, 200 and the run 200, 200, 500.
    auto add = [&](const std::string& name, int changed_code) {
      const int64_t id = db::create_session(conn, name);
      int seq = 0;
      for (const char* path : {"/system/dept", "/system/user", "/system/role"}) {
        const int code = std::string(path) == "/system/role" ? changed_code : 200;
        db::insert_api_call(conn, id, ++seq,
                            testkit::RecordedCall("GET", path)
                                .test_id(LIST_TEST)
                                .response(Json{{"code", code}, {"msg", "ok"}, {"rows", Json::array()}})
                                .row);
      }
      return id;
    };
    baseline = add("baseline", 200);
    add("run-1", 500);
  }
  const std::vector<std::string> args{"--baseline-session-id", std::to_string(baseline), "--include-diff", "-o",
                                      "r.html"};
  // Returns the text from the opening of the diff card up to the first closing details tag, or an
  // empty string when there is no card. Without a closing tag the length is huge and substr stops
  // at the end of the page.
  auto card_of = [](const std::string& page) {
    const size_t from = page.find("<div class=\"card diff\">");
    return from == std::string::npos ? std::string() : page.substr(from, page.find("</details>", from) - from);
  };

  Result r = run(args);
  ASSERT_EQ(r.status, 0) << r.err;
  // Without a project file success means code 0, so all three calls of the run are flagged, though
  // two of them match the baseline.
  EXPECT_NE(card_of(slurp("r.html")).find("false_positive_200 \u00b7 3"), std::string::npos)
      << card_of(slurp("r.html"));

  // Written relative to the current directory, which is the project root here; the second run
  // differs from the first only by this file.
  testkit::write_file("api_tests/env.yaml",
                      "response_contract:\n  success:\n    type: business_code\n    code_path: code\n"
                      "    success_value: 200\n  data_path: data\n");
  r = run(args);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string card = card_of(slurp("r.html"));
  // The "<" after the 1 closes the number, so a count such as 12 would not match.
  EXPECT_NE(card.find("false_positive_200 \u00b7 1<"), std::string::npos) << card;
  EXPECT_NE(card.find("code=500 != 200"), std::string::npos) << card;
  EXPECT_EQ(card.find("/system/dept"), std::string::npos) << card;
}

// The page is passed around: neither the raw panes nor the diff card show a
// credential header's value, whatever the header is called.
TEST_F(ReportCommand, PageShowsNoCredentialHeaderValues) {
  int64_t baseline = 0;
  {
    db::Connection conn = db::init_db(db::DEFAULT_DB_PATH);
    // Puts one token under three header names. The baseline and the run get different tokens, so
    // the comparison has a mismatch to report and two values it could leak.
    auto add = [&](const std::string& name, const char* token) {
      const int64_t id = db::create_session(conn, name);
      testkit::RecordedCall c("GET", "/api/items");
      c.test_id(LIST_TEST).headers(
          Json{{"X-Auth-Token", token}, {"X-Access-Token", token}, {"Proxy-Authorization", token}});
      db::insert_api_call(conn, id, 1, c.row);
      return id;
    };
    baseline = add("baseline", "BASETOKEN1");
    add("run-1", "RUNTOKEN22");
  }
  const Result r = run({"--baseline-session-id", std::to_string(baseline), "--include-diff", "-o", "r.html"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string page = slurp("r.html");
  // Without the diff card the check for absent tokens would cover the raw panes alone.
  EXPECT_NE(page.find("card diff"), std::string::npos);
  EXPECT_NE(page.find("x-auth-token"), std::string::npos);  // the mismatch is still reported
  for (const char* secret : {"BASETOKEN1", "RUNTOKEN22"}) EXPECT_EQ(page.find(secret), std::string::npos) << secret;
}

TEST_F(ReportCommand, FailuresAndTheirStatuses) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;  // expected standard error, or a part of it
  };
  // A store without a run session ends with status 2, like a bad argument, while an unknown
  // session id ends with 1.
  const Case no_run{{}, 2, "no run-* session found; set 'record.enabled: true' in env.yaml and run pytest first.\n"};
  const Case missing{{"--session-id", "999"}, 1, "Error: session #999 not found in DB\n"};
  const Case bad_int{{"--session-id", "abc"}, 2, "argument --session-id: invalid int value: 'abc'"};
  const Case unknown{{"--bogus"}, 2, "unrecognized arguments: --bogus"};
  { db::Connection conn = db::init_db(store_dir() + "/recordings.db"); }
  for (const Case& c : {no_run, missing, bad_int, unknown}) {
    const Result r = run(c.args);
    EXPECT_EQ(r.status, c.status) << c.err;
    // A substring is enough because argument errors may come with usage text around them.
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
  // No report file is written beside the empty store.
  for (const auto& e : fs::directory_iterator(store_dir())) EXPECT_NE(e.path().extension(), ".html") << e.path();
}

TEST_F(ReportCommand, DefaultStoreIsFoundAtTheProjectRoot) {
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the command looks for it.
  std::ofstream(dir_ + "/velkin.yaml") << "project: x\n";
  {
    db::Connection conn = db::init_db(store_dir() + "/recordings.db");
    session(conn, "run-root", 1);
  }
  fs::create_directories(dir_ + "/api_tests/deep");
  // Two levels below the root: the default store path does not exist from here, so the command has
  // to find the project above. The report must then land beside the store, not in this folder.
  fs::current_path(dir_ + "/api_tests/deep");
  const Result r = run({});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "report: " + native_path_text(store_dir() + "/report-run-root.html") + "\n");
}

TEST_F(ReportCommand, OpenHandsTheBrowserAFileUri) {
  {
    db::Connection conn = db::init_db(db::DEFAULT_DB_PATH);
    session(conn, "run-1", 1);
  }
  const Result r = run({"--open", "-o", "my report.html"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Stops the test here when nothing was opened, as the next check reads the first element.
  ASSERT_EQ(opened_uris.size(), 1u);
  // A drive path is a URI path of its own: file:///C:/...
  EXPECT_EQ(opened_uris[0], std::string(os::WINDOWS ? "file:///" : "file://") + dir_ + "/my%20report.html");
}

}  // namespace
}  // namespace velkin
