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

class SpecialOutputs : public ::testing::Test {
 protected:
  void SetUp() override {
    testkit::SeededStore store(root_ + "/.velkin/recordings.db");
    for (const char* name : {"baseline", "run-1"}) {
      store.session(name, "http://shop.example");
      store.add(testkit::RecordedCall("POST", "/admin-api/system/auth/login", "shop.example")
                    .request(Json{{"username", "admin"}, {"password", "pw"}})
                    .response(Json{{"code", 0}, {"data", {{"accessToken", "tok-123"}}}}));
      const int64_t id = store.add(testkit::RecordedCall("GET", "/admin-api/system/user/page", "shop.example")
                                       .headers(Json{{"Authorization", "Bearer tok-123"}})
                                       .response(Json{{"code", 0}, {"data", {{"list", Json::array()}}}}));
      if (std::string_view(name) == "baseline") baseline_page_ = std::to_string(id);
    }
    scratch_.write("backend/src/com/acme/system/controller/UserController.java",
                   "package com.acme.system.controller;\n"
                   "@RestController @RequestMapping(\"/admin-api/system/user\")\n"
                   "public class UserController { @GetMapping(\"/page\") public Object page() { return null; } }\n");
  }

  ProcessResult velkin(std::vector<std::string> args) {
    // A hang only; a run takes well under a second.
    return testkit::run_velkin(std::move(args), {.cwd = root_, .home = root_, .timeout_seconds = 60});
  }

  testkit::ScratchDir scratch_{"velkin-outputs"};
  const std::string root_ = scratch_.str();
  std::string baseline_page_;
};

TEST_F(SpecialOutputs, EndWithAnErrorNamingThePath) {
  const std::vector<std::string> convert = {"analyze", "convert", "-s", "1", "--call-id", baseline_page_};
  // The analysis document enrich reads, and the sidecars next to it.
  ASSERT_EQ(velkin(convert).exit_code, 0);
  ASSERT_TRUE(scratch_.exists(".velkin/system_page_user.json"));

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
    fs::remove(p);
    fs::create_directories(p.parent_path());
    if (c.use_fifo)
      ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
    else
      fs::create_symlink("/dev/null", p);
    const ProcessResult r = velkin(c.args);
    const std::string what = c.args[0] + " " + c.args[1] + " -> " + c.file + (c.use_fifo ? " (fifo)" : " (null)");
    EXPECT_FALSE(r.timed_out) << what;
    EXPECT_EQ(r.exit_code, 1) << what << "\n" << r.out << r.err;
    const std::string named = c.use_fifo ? c.file : "/dev/null";
    EXPECT_NE(r.err.find(named + "': not a regular file"), std::string::npos) << what << "\n" << r.out << r.err;
    // The node is left as it was, not replaced by a file.
    EXPECT_EQ(fs::symlink_status(p).type(), c.use_fifo ? fs::file_type::fifo : fs::file_type::symlink) << what;
    fs::remove(p);
  }
}

}  // namespace
}  // namespace velkin

#endif  // !_WIN32
