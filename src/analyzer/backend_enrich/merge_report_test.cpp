/*
 * Checks the naming of enriched copies and the exact JSON of a report, without running a pass.
 * Reports are filled by hand and compared as dumped text, so a change in key order, null handling
 * or spacing fails as well as a wrong value.
 */
#include "analyzer/backend_enrich/merge_report.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/paths.hpp"
#include "support/pyjson.hpp"

namespace velkin::merge {
namespace {

TEST(EnrichedPath, StemPlusEnrichedSuffixInTheSameFolder) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"user_list.json", "user_list.enriched.json"},
      {"a.b.json", "a.b.enriched.json"},
      {"/v/.velkin/user_list.json", "/v/.velkin/user_list.enriched.json"},
      {"/v/.velkin/a.b.json", "/v/.velkin/a.b.enriched.json"},
      {"/v/.velkin/x.JSON", "/v/.velkin/x.enriched.json"},
  };
  // "x.JSON" shows that the extension is dropped whatever its case and that the new suffix is
  // lower case.
  for (const auto& [in, expected] : cases) EXPECT_EQ(enriched_path(in), expected) << in;

  // A long document name fits, and keeps the suffix whole: it is what tells a
  // copy from a document the next run would enrich again.
  const std::string stem(245, 'd');
  // 245 bytes of stem plus the 14 of ".enriched.json" make 259, four over the 255 expected below,
  // so the stem has to be cut.
  const std::string cut = enriched_path("/v/.velkin/" + stem + ".json");
  EXPECT_EQ(path_name(cut).size(), 255u);
  EXPECT_TRUE(cut.starts_with("/v/.velkin/" + stem.substr(0, 200))) << cut;
  EXPECT_TRUE(cut.ends_with(".enriched.json")) << cut;
  // These stems differ only in their last character, which a plain cut would drop. Equal names
  // would make one document's copy overwrite the other's.
  EXPECT_NE(enriched_path(stem + "a.json"), enriched_path(stem + "b.json"));
}

TEST(ReportToDict, EmptyReportHasEmptyEndpointsAndZeroSummary) {
  EnrichReport report;
  report.backend_repo = "/r";
  report.velkin_dir = "/v";
  report.generated_at = "2026-01-02T03:04:05";
  // The paths as the platform writes them (a backslash on Windows).
  const std::string repo = dumps(native_path_text("/r")), dir = dumps(native_path_text("/v"));
  EXPECT_EQ(dumps(report_to_dict(report)),
            "{\"schema\": \"enrich_report/1\", \"backend_repo\": " + repo + ", \"backend_commit\": null, " +
                "\"velkin_dir\": " + dir +
                ", \"generated_at\": \"2026-01-02T03:04:05\", \"error_code_dict_path\": null, "
                "\"path_index_path\": null, \"wrapper_cache_path\": null, \"audit_fields_path\": null, "
                "\"endpoints\": [], \"module_overrides\": 0, "
                "\"summary\": {\"total\": 0, \"matched\": 0, \"unmatched\": 0, \"module_overrides\": 0}}");
}

// An unusable file has the method "?" and no enriched file, yet it counts in the total: one match,
// one miss and one bad file give 3, 1 and 2.
TEST(ReportToDict, UnusableFilesCountAsUnmatchedAndTotalsAgree) {
  EnrichReport report;
  report.backend_commit = "abc1234";
  report.module_overrides = 2;
  report.endpoints.push_back({"GET", "/a", "a.json", true, "routemap", "a.enriched.json", {}});
  report.endpoints.push_back({"POST", "/b", "a.json", false, std::nullopt, "a.enriched.json", {"no match"}});
  report.endpoints.push_back({"?", "bad.json", "bad.json", false, std::nullopt, std::nullopt, {"unreadable JSON: x"}});

  ASSERT_EQ(report.matched().size(), 1u);
  EXPECT_EQ(report.matched()[0]->path, "/a");
  ASSERT_EQ(report.unmatched().size(), 2u);
  EXPECT_EQ(report.unmatched()[1]->path, "bad.json");

  // Not const, because the checks below read it through the non-const operator[].
  Json d = report_to_dict(report);
  EXPECT_EQ(d["backend_commit"], "abc1234");
  EXPECT_EQ(dumps(d["summary"]), "{\"total\": 3, \"matched\": 1, \"unmatched\": 2, \"module_overrides\": 2}");
  EXPECT_EQ(d["module_overrides"], 2);
  EXPECT_EQ(dumps(d["endpoints"][2]),
            "{\"method\": \"?\", \"path\": \"bad.json\", \"json_file\": \"bad.json\", \"matched\": false, "
            "\"matched_via\": null, \"enriched_file\": null, \"warnings\": [\"unreadable JSON: x\"]}");
  EXPECT_EQ(d["endpoints"][0]["matched_via"], "routemap");
}

}  // namespace
}  // namespace velkin::merge
