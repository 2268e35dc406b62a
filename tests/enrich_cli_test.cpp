// `velkin analyze enrich` run in-process through the dispatcher over a tiny
// Java backend in a scratch directory.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "support/files.hpp"
#include "support/paths.hpp"
#include "support/pyjson.hpp"
#include "testkit/cli_run.hpp"
#include "testkit/scratch.hpp"

namespace velkin {
namespace {

using Result = testkit::CliResult;

// Matches recorded API descriptions against the controllers of a Java backend and checks the
// summary, the report and the enriched files. `SetUp` writes one controller and one recording with
// two APIs, of which only `/system/user/list` has a handler. The tests run inside the scratch
// directory, so `backend` and the default `.velkin` resolve there. `scratch_` must be declared
// before `cwd_` and `dir_`, which read it while being built, and it is therefore destroyed last.
class EnrichCli : public ::testing::Test {
 protected:
  void SetUp() override {
    write("backend/src/com/acme/app/system/controller/UserController.java",
          "package com.acme.app.system.controller;\n"
          "@RestController\n@RequestMapping(\"/system/user\")\npublic class UserController {\n"
          "  @GetMapping(\"/list\")\n  public String list() { return null; }\n}\n");
    write(".velkin/system_user_list.json",
          R"({"_meta": {"schema_version": "2.1", "source": "proxy_recording"},
              "apis": [{"name": "x", "module": "user", "method": "GET", "path": "/system/user/list"},
                       {"name": "y", "module": "user", "method": "GET", "path": "/other"}]})");
  }

  Result run(std::vector<std::string> args) {
    args.insert(args.begin(), {"analyze", "enrich"});
    return testkit::run_cli(args);
  }
  void write(const std::string& rel, const std::string& text) { scratch_.write(rel, text); }

  testkit::ScratchDir scratch_{"enrich_cli"};
  testkit::WorkingDirectory cwd_{scratch_.path()};
  const std::string dir_ = scratch_.str();
};

TEST_F(EnrichCli, DefaultDirectoryPrintsSummaryAndWritesReport) {
  // One controller package gives no shared prefix, so its first segment renames the module.
  Result r = run({"--backend-repo", "backend"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The recording says module `user` while the controller sits under `system`, so the matched API
  // counts as an override too.
  EXPECT_NE(r.out.find("Enriched 2 api(s): 1 matched, 1 unmatched, 1 module override(s)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  unmatched: GET /other (system_user_list.json)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Report: " + native_path_text(dir_ + "/.velkin/enrich_report.json")), std::string::npos)
      << r.out;
  // Without `--in-place` the result goes to a separate file beside the recording.
  EXPECT_TRUE(file_exists(dir_ + "/.velkin/system_user_list.enriched.json"));
}

TEST_F(EnrichCli, JsonFilterAndInPlace) {
  // The method is given in lower case and must still select the GET entry. The filter leaves one
  // API, so the total below is 1, not 2.
  Result r = run({"--backend-repo", "backend", "--velkin-dir", ".velkin", "--api", "get /system/user/list",
                  "--in-place", "--no-cache", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  Json report = loads(r.out);
  EXPECT_EQ(dumps(report["summary"]), "{\"total\": 1, \"matched\": 1, \"unmatched\": 0, \"module_overrides\": 1}");
  EXPECT_EQ(report["endpoints"][0]["enriched_file"], "system_user_list.json");
  EXPECT_FALSE(file_exists(dir_ + "/.velkin/system_user_list.enriched.json"));
  Json doc = loads(read_file_bytes(dir_ + "/.velkin/system_user_list.json"));
  EXPECT_EQ(doc["apis"][0]["controller_method"], "list");
  // The API left out by the filter stays in the rewritten file, without enrichment data.
  EXPECT_FALSE(doc["apis"][1].contains("_enrich"));
}

TEST_F(EnrichCli, ControllerDeletedAfterCachingIsAWarningNotAnError) {
  // This first run fills the cache while the controller still exists; the second must not match
  // against what was remembered of the deleted file.
  ASSERT_EQ(run({"--backend-repo", "backend"}).status, 0);
  std::filesystem::remove(dir_ + "/backend/src/com/acme/app/system/controller/UserController.java");
  Result r = run({"--backend-repo", "backend"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Enriched 2 api(s): 0 matched, 2 unmatched"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  unmatched: GET /system/user/list (system_user_list.json) - no controller match"),
            std::string::npos)
      << r.out;
  Json report = loads(read_file_bytes(dir_ + "/.velkin/enrich_report.json"));
  // The first run left its enriched copy and report in the same directory. A total of 2 shows that
  // neither was read as another recording.
  EXPECT_EQ(report["summary"]["total"], 2);
}

TEST_F(EnrichCli, ArgumentAndDirectoryErrorsExitTwo) {
  // In order: a required option left out, a directory that does not exist, and a filter with a
  // method but no path.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{}, "the following arguments are required: --backend-repo"},
      {{"--backend-repo", "nowhere"}, "Error: backend repository not found: nowhere"},
      {{"--backend-repo", "backend", "--api", "GET"}, "--api expects \"METHOD PATH\""},
  };
  for (const auto& [args, message] : cases) {
    Result r = run(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
  }
  // None of the failed runs may get as far as writing a report.
  EXPECT_FALSE(file_exists(dir_ + "/.velkin/enrich_report.json"));
}

}  // namespace
}  // namespace velkin
