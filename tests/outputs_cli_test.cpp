// Special files where a command writes its output, through the built binary
// under a time limit: opening a FIFO for writing waits for a reader that
// never comes, so every writer must refuse it, and a device, before opening
// anything, with an error naming the path.
#include <gtest/gtest.h>
// FIFOs and device files in the file tree are POSIX's; Windows has none.
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "recorder/db.hpp"
#include "support/process.hpp"
#include "testkit/cli_run.hpp"
#include "testkit/recorded_call.hpp"
#include "testkit/scratch.hpp"

namespace velkin {
namespace {

namespace fs = std::filesystem;

// Runs the built binary as a child process in a scratch project where an output path has been
// turned into a FIFO, a link to a device, a link leading elsewhere, or the store itself. The
// fixture seeds a store with two like sessions and a small Java controller, which gives
// conversion, comparison and enrichment their input. The tests walk tables of argument lists and
// paths, run the command, then check exit status, error text and what is left on disk. Cases of a
// test share one project, so the loops that plant a node clear it away before the next case.
class SpecialOutputs : public ::testing::Test {
 protected:
  // Session ids follow creation order in the new store: "baseline" becomes 1 and "run-1" becomes
  // 2, and the tests pass those numbers as literals. The store object is local, so it is gone
  // before a child process opens the database.
  void SetUp() override {
    testkit::SeededStore store(root_ + "/.velkin/recordings.db");
    for (const char* name : {"baseline", "run-1"}) {
      store.session(name, "http://shop.example");
      // The token in this response returns as the bearer value of the next call, which ties the
      // login to a use of it.
      store.add(testkit::RecordedCall("POST", "/admin-api/system/auth/login", "shop.example")
                    .request(Json{{"username", "admin"}, {"password", "pw"}})
                    .response(Json{{"code", 0}, {"data", {{"accessToken", "tok-123"}}}}));
      const int64_t id = store.add(testkit::RecordedCall("GET", "/admin-api/system/user/page", "shop.example")
                                       .headers(Json{{"Authorization", "Bearer tok-123"}})
                                       .response(Json{{"code", 0}, {"data", {{"list", Json::array()}}}}));
      // Only the baseline's page call is kept, because the convert commands name session 1 and
      // need a call from that session.
      if (std::string_view(name) == "baseline") baseline_page_ = std::to_string(id);
    }
    // Class and method mappings join to /admin-api/system/user/page, the path of the recorded GET,
    // so enrichment has a controller for the converted call.
    scratch_.write("backend/src/com/acme/system/controller/UserController.java",
                   "package com.acme.system.controller;\n"
                   "@RestController @RequestMapping(\"/admin-api/system/user\")\n"
                   "public class UserController { @GetMapping(\"/page\") public Object page() { return null; } }\n");
  }

  // Relative paths in the arguments resolve against the project, and the home directory points
  // there too, so the user's own home plays no part in a run.
  ProcessResult velkin(std::vector<std::string> args) {
    // A hang only; a run takes well under a second.
    return testkit::run_velkin(std::move(args), {.cwd = root_, .home = root_, .timeout_seconds = 60});
  }

  // Must stay the first member: root_ is initialized from it, and members are built in order of
  // declaration.
  testkit::ScratchDir scratch_{"velkin-outputs"};
  const std::string root_ = scratch_.str();
  std::string baseline_page_;
};

TEST_F(SpecialOutputs, EndWithAnErrorNamingThePath) {
  const std::vector<std::string> convert = {"analyze", "convert", "-s", "1", "--call-id", baseline_page_};
  // The analysis document enrich reads, and the sidecars next to it.
  ASSERT_EQ(velkin(convert).exit_code, 0);
  ASSERT_TRUE(scratch_.exists(".velkin/system_page_user.json"));

  // Each file has to be the path its arguments lead to, whether given by an option or chosen by
  // default. Session 2 is named "run-1", for example, so a report without -o goes to
  // .velkin/report-run-1.html.
  const struct {
    std::vector<std::string> args;
    std::string file;
    bool use_fifo;  // else a link to /dev/null
  } cases[] = {
      {{"detect-login", "-s", "1", "--write-env"}, "api_tests/env.yaml", true},
      {{"detect-login", "-s", "1", "--write-env", "out/env.yaml"}, "out/env.yaml", false},
      {convert, ".velkin/system_page_user.json", true},
      {convert, ".velkin/system_page_user.json", false},
      {convert, ".velkin/plans/requirement_matrix.json", true},
      {convert, ".velkin/plans/quality_review.json", false},
      {{"analyze", "convert", "-s", "1", "--call-id", baseline_page_, "--gen-env"}, "api_tests/env.yaml", true},
      {{"analyze", "report", "--session-id", "2"}, ".velkin/report-run-1.html", true},
      {{"analyze", "report", "--session-id", "2", "-o", "out/r.html"}, "out/r.html", false},
      {{"analyze", "diff", "--baseline-session", "1", "--run-session", "2", "-o", "diff.json"}, "diff.json", true},
      {{"auth", "import", "--curl", "curl http://shop.example/x -H 'Authorization: Bearer t'", "--output",
        "api_tests/env.local.yaml"},
       "api_tests/env.local.yaml",
       true},
      {{"auth", "import", "--curl", "curl http://shop.example/x -H 'Cookie: a=1'", "--output", "env.local.yaml"},
       "env.local.yaml",
       false},
      {{"cases", "export", "--format", "csv", "--output", "cases.csv"}, "cases.csv", true},
      {{"analyze", "enrich", "--backend-repo", "backend"}, ".velkin/system_page_user.enriched.json", true},
      {{"analyze", "enrich", "--backend-repo", "backend"}, ".velkin/enrich_report.json", false},
  };
  for (const auto& c : cases) {
    const fs::path p = scratch_ / c.file;
    // The convert run above may have left a real file here, and neither mkfifo nor create_symlink
    // accepts a name that exists. Removing a missing path is no error.
    fs::remove(p);
    fs::create_directories(p.parent_path());
    if (c.use_fifo)
      ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
    else
      fs::create_symlink("/dev/null", p);
    const ProcessResult r = velkin(c.args);
    const std::string what = c.args[0] + " " + c.args[1] + " -> " + c.file + (c.use_fifo ? " (fifo)" : " (null)");
    // A writer that opened the FIFO would block until the limit, so this check tells a hang from a
    // plain wrong exit status.
    EXPECT_FALSE(r.timed_out) << what;
    EXPECT_EQ(r.exit_code, 1) << what << "\n" << r.out << r.err;
    // For a link the error names what it resolves to, not the link itself.
    const std::string named = c.use_fifo ? c.file : "/dev/null";
    // The search starts at the relative name, so an absolute path in front of it in the message is
    // accepted as well.
    EXPECT_NE(r.err.find(named + "': not a regular file"), std::string::npos) << what << "\n" << r.out << r.err;
    // The node is left as it was, not replaced by a file.
    EXPECT_EQ(fs::symlink_status(p).type(), c.use_fifo ? fs::file_type::fifo : fs::file_type::symlink) << what;
    // Removes the FIFO or the link itself; a link is not followed, so the device stays.
    fs::remove(p);
  }
}

// A link planted in the project (say by a clone from elsewhere) never carries
// a write out of it: the command stops with an error naming the link and
// where it points, and the file outside keeps its bytes. A link that stays
// inside keeps working.
TEST_F(SpecialOutputs, LinksOutOfTheProjectAreRefused) {
  const std::vector<std::string> convert = {"analyze", "convert", "-s", "1", "--call-id", baseline_page_};
  ASSERT_EQ(velkin(convert).exit_code, 0);
  // The project files must exist before the loop: "upgrade" and "init --force" work on them, and
  // the end of the test renames api_tests/env.yaml.
  ASSERT_EQ(velkin({"init"}).exit_code, 0);
  const testkit::ScratchDir outside("velkin-outside");
  const std::string bashrc = outside.str() + "/.bashrc";

  // Several commands appear twice, once with the output file as the link and once with a folder
  // above it, since a linked parent leads out of the project just as well.
  const struct {
    std::vector<std::string> args;
    std::string link;  // the planted link, relative to the project
    bool folder;       // a linked folder instead of a linked file
  } cases[] = {
      {{"detect-login", "-s", "1", "--write-env"}, "api_tests/env.yaml", false},
      {{"detect-login", "-s", "1", "--write-env"}, "api_tests", true},
      {convert, ".velkin/system_page_user.json", false},
      {convert, ".velkin/plans/quality_review.json", false},
      {convert, ".velkin/plans", true},
      {{"analyze", "convert", "-s", "1", "--call-id", baseline_page_, "--gen-env"}, "api_tests/env.yaml", false},
      {{"analyze", "report", "--session-id", "2"}, ".velkin/report-run-1.html", false},
      {{"analyze", "report", "--session-id", "2", "-o", "out/r.html"}, "out/r.html", false},
      {{"analyze", "report", "--session-id", "2", "-o", "out/r.html"}, "out", true},
      {{"analyze", "diff", "--baseline-session", "1", "--run-session", "2", "-o", "diff.json"}, "diff.json", false},
      {{"auth", "import", "--curl", "curl http://shop.example/x -H 'Authorization: Bearer t'"},
       "api_tests/env.local.yaml",
       false},
      {{"auth", "import", "--curl", "curl http://shop.example/x -H 'Authorization: Bearer t'"}, "api_tests", true},
      {{"cases", "export", "--format", "csv", "--output", "cases.csv"}, "cases.csv", false},
      {{"cases", "export", "--format", "csv", "--output", "out/cases.csv"}, "out", true},
      {{"analyze", "enrich", "--backend-repo", "backend"}, ".velkin/system_page_user.enriched.json", false},
      {{"analyze", "enrich", "--backend-repo", "backend"}, ".velkin/enrich_report.json", false},
      {{"init", "--force"}, "api_tests/conftest.py", false},
      {{"init", "--force"}, "api_tests", true},
      {{"upgrade"}, "api_tests/conftest.py", false},
      {{"upgrade"}, "api_tests", true},
      {{"analyze", "archive"}, ".velkin/archive", true},
  };
  for (const auto& c : cases) {
    const fs::path p = scratch_ / c.link;
    const fs::path aside = scratch_ / (c.link + ".aside");
    // symlink_status looks at the name itself, so a link with a missing target would count as
    // existing too.
    const bool existed = fs::exists(fs::symlink_status(p));
    // Moved aside rather than deleted, because later cases need the same files; the name must also
    // be free for the link.
    if (existed) fs::rename(p, aside);
    fs::create_directories(p.parent_path());
    std::string target = bashrc;
    if (c.folder) {
      target = outside.str() + "/dir";
      fs::create_directories(target);
      // The outside folder gets the same content as the real one, so the command finds its usual
      // files through the link and does not fail merely because they are absent.
      if (existed && fs::is_directory(aside)) fs::copy(aside, target, fs::copy_options::recursive);
    }
    testkit::write_file(bashrc, "export PATH=/usr/bin\n");
    // Taken after the target is prepared and before the run, so a difference afterwards comes from
    // the command.
    const auto before = testkit::tree_of(outside.path());
    fs::create_symlink(target, p);

    const ProcessResult r = velkin(c.args);
    const std::string what = c.args[0] + " -> " + c.link;
    EXPECT_EQ(r.exit_code, 1) << what << "\n" << r.out << r.err;
    // With the link "api_tests" this expects '<root>/api_tests' is a link to '<outside>/dir',
    // outside the project '<root>'. In the folder cases the error therefore names the folder, not
    // the file below it.
    EXPECT_NE(
        r.err.find("'" + root_ + "/" + c.link + "' is a link to '" + target + "', outside the project '" + root_ + "'"),
        std::string::npos)
        << what << "\n"
        << r.err;
    EXPECT_EQ(outside.read(".bashrc"), "export PATH=/usr/bin\n") << what;
    EXPECT_EQ(testkit::tree_of(outside.path()), before) << what;
    EXPECT_EQ(fs::symlink_status(p).type(), fs::file_type::symlink) << what;

    // The link goes first, since a folder cannot be renamed onto a link.
    fs::remove(p);
    if (existed) fs::rename(aside, p);
    // A leftover copy would make the next folder case fail, as fs::copy without an overwrite
    // option reports an error on files that exist.
    fs::remove_all(outside / "dir");
  }

  // Links that stay inside the project are written through as before.
  fs::create_directories(scratch_ / "shared");
  fs::rename(scratch_ / "api_tests/env.yaml", scratch_ / "shared/env.yaml");
  // A relative target is resolved from the folder holding the link, here api_tests, hence the
  // leading "..".
  fs::create_symlink("../shared/env.yaml", scratch_ / "api_tests/env.yaml");
  // The loop created "out" as a real folder, which would block the link of that name.
  fs::remove_all(scratch_ / "out");
  fs::create_directory_symlink("shared", scratch_ / "out");
  const ProcessResult write_env = velkin({"detect-login", "-s", "1", "--write-env"});
  EXPECT_EQ(write_env.exit_code, 0) << write_env.err;
  EXPECT_NE(scratch_.read("shared/env.yaml").find("base_url"), std::string::npos);
  // Writing a new file and renaming it over the link would leave a regular file here.
  EXPECT_EQ(fs::symlink_status(scratch_ / "api_tests/env.yaml").type(), fs::file_type::symlink);
  const ProcessResult report = velkin({"analyze", "report", "--session-id", "2", "-o", "out/r.html"});
  EXPECT_EQ(report.exit_code, 0) << report.err;
  // "out" leads to "shared", so out/r.html has to turn up there.
  EXPECT_TRUE(scratch_.exists("shared/r.html"));
}

// An output that is the store the command reads, however it is named, is
// refused before anything is written, naming both: the recordings stay.
TEST_F(SpecialOutputs, TheStoreIsNoOutput) {
  const std::string store = root_ + "/.velkin/recordings.db";
  fs::create_symlink(".velkin/recordings.db", scratch_ / "store-link.db");
  fs::create_hard_link(store, scratch_ / "store-hard.db");
  // The whole file is kept for comparison after each run, so even a partial overwrite shows.
  const std::string bytes = scratch_.read(".velkin/recordings.db");
  const std::vector<std::string> report = {"analyze", "report", "--session-id", "2", "-o"};
  const std::vector<std::string> diff = {"analyze", "diff", "--baseline-session", "1", "--run-session", "2", "-o"};
  // The error quotes the output as typed but names the store file by its full path, so the two
  // differ for relative names and links. The -wal and -shm names are the files SQLite keeps beside
  // a database in WAL mode.
  const struct {
    std::string output, named;  // named: the store file the error names besides the output
  } outputs[] = {
      {".velkin/recordings.db", store},
      {"./.velkin/../.velkin/recordings.db", store},
      {store, store},
      {"store-link.db", store},
      {"store-hard.db", store},
      {".velkin/recordings.db-wal", store + "-wal"},
      {".velkin/recordings.db-shm", store + "-shm"},
  };
  for (const auto& o : outputs) {
    // Both argument lists end in "-o" and are copied for each round, so the appended output does
    // not pile up: seven outputs by two commands make 14 runs.
    for (std::vector<std::string> args : {report, diff}) {
      args.push_back(o.output);
      const ProcessResult r = velkin(args);
      const std::string what = args[1] + " -o " + o.output;
      EXPECT_EQ(r.exit_code, 1) << what << "\n" << r.out << r.err;
      EXPECT_NE(r.err.find("Error: cannot write '" + o.output + "': it is "), std::string::npos) << what << r.err;
      EXPECT_NE(r.err.find("'" + o.named + "'"), std::string::npos) << what << r.err;
      EXPECT_NE(r.err.find("recording store '" + store + "'"), std::string::npos) << what << r.err;
      EXPECT_EQ(scratch_.read(".velkin/recordings.db"), bytes) << what;
    }
  }
  // Beyond equal bytes, the store must still open and list its sessions.
  const ProcessResult sessions = velkin({"sessions"});
  EXPECT_EQ(sessions.exit_code, 0) << sessions.err;
  EXPECT_NE(sessions.out.find("run-1"), std::string::npos);
}

}  // namespace
}  // namespace velkin

#endif  // !_WIN32
