// Loading of analysis documents and the three sidecar files, byte for byte.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "analyzer/planning/planning.hpp"
#include "support/error.hpp"
#include "support/os.hpp"
#include "support/paths.hpp"
#include "support/pyjson.hpp"
#include "testkit/scratch.hpp"

namespace velkin {
namespace {

namespace fs = std::filesystem;

// A POST with path, query and body fields and a dependency; a GET without
// inputs or cases; a module-less endpoint with one weak case.
const char* const kCreateDoc = R"json({
  "_meta": {"schema_version": "2.1", "session_id": 7},
  "apis": [
    {
      "name": "createUser",
      "module": "system",
      "method": "post",
      "path": "/system/user/{deptId}",
      "params": {
        "query": [{"name": "pageNo", "type": "Integer", "required": false}],
        "path": [{"name": "deptId", "type": "Long", "required": true}],
        "body": [],
        "header": [{"name": "X-Tenant", "type": "String"}]
      },
      "body_schema": {
        "email": {"type": "string", "example": "ops@example.org", "required": true},
        "nickName": {"type": "string", "example": "小王"}
      },
      "dependencies": [
        {"name": "createDept", "method": "POST", "path": "/system/dept", "controller_method": "createDept",
         "source": "param_link", "source_label": "参数链接", "ref_field": "id", "target_location": "path",
         "target_field": "deptId", "binding_supported": true, "binding_strategy": "response_field",
         "binding_field": "data.id", "actor": null}
      ]
    }
  ],
  "test_cases": [
    {"id": 1, "testpoint": "创建用户成功", "precondition": "已登录", "expectation": "HTTP 200 且 code == 0",
     "test_type": "positive", "case_category": "happy", "design_method": "scenario",
     "test_data": {"params": {}, "body": {"email": "a@b.cn"}}},
    {"id": 2, "testpoint": "缺少必填字段 email", "expectation": "操作失败",
     "case_category": "negative", "design_method": "decision_table",
     "test_data": {"params": {}, "body": {}}},
    {"id": 3, "testpoint": "未登录访问", "precondition": "token 无效", "expectation": "返回401",
     "case_category": "security", "design_method": "error_guessing", "test_data": {}}
  ]
}
)json";

// An endpoint with no inputs, no test cases and no session id. It drives the "No generated
// analysis test cases" clarification, the three missing-category entries in the review, and a null
// source_session_id despite having a _meta block.
const char* const kListDoc =
    R"json({"_meta": {"schema_version": "2.1"}, "apis": [{"name": "listUsers", "module": "system", "method": "GET", "path": "/system/user/list"}]}
)json";

// Has neither _meta nor a module, so the strategy and the review group it under "default" while
// the matrix shows null. Its blank test_type and design_method and the bare "OK" trigger the
// weakest review result, a score of 0.
const char* const kPingDoc =
    R"json({"apis": [{"name": "ping", "method": "GET", "path": "/ping", "params": {"query": [{"name": "verbose", "type": "Boolean"}]}}],
 "test_cases": [{"id": "c1", "testpoint": "ping", "expectation": "OK", "test_type": "", "design_method": ""}]}
)json";

// Compared as whole text, so member order, two-space indentation and the final newline all matter.
// Items do not follow load order: the list endpoint precedes the create endpoint although its file
// name sorts later. The "post" of the input appears as "POST", the X-Tenant header field has no
// catalog entry, and the example values from body_schema lead their "valid" lists.
const char* const kGoldenMatrix = R"json({
  "version": 1,
  "strategy_source": "analysis_sidecar",
  "items": [
    {
      "endpoint_id": "GET /ping",
      "api_name": "ping",
      "module": null,
      "feature": "ping",
      "priority": "P2",
      "risk_level": "low",
      "required_test_types": [
        "functional",
        "negative",
        "security",
        "boundary",
        "auth_depth"
      ],
      "design_methods": [
        "scenario",
        "error_guessing",
        "equivalence_partitioning"
      ],
      "field_data_catalog": {
        "verbose": {
          "source": "query",
          "type": "Boolean",
          "valid": [
            true,
            false
          ],
          "boundary": [],
          "invalid": [
            "true",
            1,
            null
          ],
          "attack": []
        }
      },
      "scope": {
        "in": [
          "HTTP contract for GET /ping",
          "Positive functional flow",
          "Input validation and negative responses",
          "Authentication and authorization guardrails"
        ],
        "out": [
          "Manual UI verification",
          "Cross-browser compatibility",
          "Performance and load testing"
        ]
      },
      "clarifications": [],
      "dependencies": [],
      "dependency_details": [],
      "source_session_id": null
    },
    {
      "endpoint_id": "GET /system/user/list",
      "api_name": "listUsers",
      "module": "system",
      "feature": "listUsers",
      "priority": "P2",
      "risk_level": "low",
      "required_test_types": [
        "functional",
        "negative",
        "security",
        "auth_depth"
      ],
      "design_methods": [
        "scenario",
        "error_guessing"
      ],
      "field_data_catalog": {},
      "scope": {
        "in": [
          "HTTP contract for GET /system/user/list",
          "Positive functional flow",
          "Input validation and negative responses",
          "Authentication and authorization guardrails"
        ],
        "out": [
          "Manual UI verification",
          "Cross-browser compatibility",
          "Performance and load testing"
        ]
      },
      "clarifications": [
        "No generated analysis test cases found for this endpoint."
      ],
      "dependencies": [],
      "dependency_details": [],
      "source_session_id": null
    },
    {
      "endpoint_id": "POST /system/user/{deptId}",
      "api_name": "createUser",
      "module": "system",
      "feature": "createUser",
      "priority": "P0",
      "risk_level": "high",
      "required_test_types": [
        "functional",
        "negative",
        "security",
        "boundary",
        "stateful",
        "auth_depth",
        "lifecycle"
      ],
      "design_methods": [
        "scenario",
        "error_guessing",
        "equivalence_partitioning",
        "boundary_value",
        "decision_table",
        "state_transition"
      ],
      "field_data_catalog": {
        "deptId": {
          "source": "path",
          "type": "Long",
          "valid": [
            1,
            42
          ],
          "boundary": [
            0,
            1,
            2147483647
          ],
          "invalid": [
            -1,
            "abc",
            null
          ],
          "attack": [
            "1 OR 1=1"
          ]
        },
        "pageNo": {
          "source": "query",
          "type": "Integer",
          "valid": [
            1,
            42
          ],
          "boundary": [
            0,
            1,
            2147483647
          ],
          "invalid": [
            -1,
            "abc",
            null
          ],
          "attack": [
            "1 OR 1=1"
          ]
        },
        "email": {
          "source": "body",
          "type": "string",
          "valid": [
            "ops@example.org",
            "qa.user@example.com",
            "13800138000"
          ],
          "boundary": [
            "a@b.cn",
            "10000000000",
            "19999999999"
          ],
          "invalid": [
            "not-an-email",
            "+8613800138000",
            null
          ],
          "attack": [
            "\"><script>alert(1)</script>@x.io",
            "' OR '1'='1"
          ]
        },
        "nickName": {
          "source": "body",
          "type": "string",
          "valid": [
            "小王",
            "sample-text",
            "edge-case"
          ],
          "boundary": [
            "a",
            "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"
          ],
          "invalid": [
            "",
            null,
            123
          ],
          "attack": [
            "<script>alert(1)</script>",
            "' OR '1'='1"
          ]
        }
      },
      "scope": {
        "in": [
          "HTTP contract for POST /system/user/{deptId}",
          "Positive functional flow",
          "Input validation and negative responses",
          "Authentication and authorization guardrails",
          "Dependency setup and cleanup sequencing"
        ],
        "out": [
          "Manual UI verification",
          "Cross-browser compatibility",
          "Performance and load testing"
        ]
      },
      "clarifications": [],
      "dependencies": [
        "POST /system/dept"
      ],
      "dependency_details": [
        {
          "method": "POST",
          "path": "/system/dept",
          "source": "param_link",
          "source_label": "参数链接",
          "ref_field": "id",
          "target_location": "path",
          "target_field": "deptId",
          "binding_supported": true,
          "binding_strategy": "response_field",
          "binding_field": "data.id",
          "binding_error": null
        }
      ],
      "source_session_id": 7
    }
  ]
}
)json";

// The system module combines a P0 endpoint with a P2 one and is expected to take the higher
// priority and risk. Its smoke suite holds just the P0 endpoint. The strategy name appears at the
// top level and again in each module, which the strategy-name test relies on.
const char* const kGoldenStrategy = R"json({
  "version": 1,
  "strategy_name": "balanced",
  "modules": [
    {
      "module": "default",
      "strategy_name": "balanced",
      "priority": "P2",
      "risk_level": "low",
      "test_depth": "smoke",
      "case_density": "happy + negative + security + boundary",
      "endpoint_ids": [
        "GET /ping"
      ],
      "smoke_suite": [],
      "regression_policy": "Run in scheduled regression or when risk increases.",
      "environment_preconditions": [
        "Authenticated session configured in api_tests/env.yaml",
        "Pytest runtime and fixtures generated successfully"
      ],
      "data_preconditions": [
        "Concrete path/query/body samples are available from the data catalog."
      ]
    },
    {
      "module": "system",
      "strategy_name": "balanced",
      "priority": "P0",
      "risk_level": "high",
      "test_depth": "deep",
      "case_density": "happy + negative + security + boundary + stateful",
      "endpoint_ids": [
        "GET /system/user/list",
        "POST /system/user/{deptId}"
      ],
      "smoke_suite": [
        "POST /system/user/{deptId}"
      ],
      "regression_policy": "Run on every release and every impacted change.",
      "environment_preconditions": [
        "Authenticated session configured in api_tests/env.yaml",
        "Pytest runtime and fixtures generated successfully"
      ],
      "data_preconditions": [
        "Concrete path/query/body samples are available from the data catalog.",
        "Dependency fixtures can create prerequisite state before execution."
      ]
    }
  ]
}
)json";

// The totals are sums over modules: 4 + 3 = 7 blocking and 2 + 2 = 4 warnings. The system score is
// 100 - 3 * 25 - 2 * 10 = 5. Endpoint reviews stay in load order, so create comes before list,
// unlike in the matrix. The create endpoint gets no combination suggestion because case 2 uses
// decision_table, and no auth-depth suggestion because case 3 has an invalid token.
const char* const kGoldenReview = R"json({
  "version": 1,
  "summary": {
    "module_count": 2,
    "blocking_count": 7,
    "warning_count": 4
  },
  "modules": [
    {
      "module": "default",
      "score": 0,
      "must_fix": [
        "GET /ping: missing happy-path case.",
        "GET /ping: missing negative case.",
        "GET /ping: missing security/unauthenticated case.",
        "GET /ping: at least one case is missing design_method."
      ],
      "should_fix": [
        "GET /ping case#c1: expectation is the generic word `OK`",
        "GET /ping: add concrete request data instead of placeholders."
      ],
      "suggested_cases": [
        "GET /ping: add an invalid-or-expired-token case (auth depth)."
      ],
      "endpoint_reviews": [
        {
          "endpoint_id": "GET /ping",
          "api_name": "ping",
          "module": null,
          "must_fix": [
            "GET /ping: missing happy-path case.",
            "GET /ping: missing negative case.",
            "GET /ping: missing security/unauthenticated case.",
            "GET /ping: at least one case is missing design_method."
          ],
          "should_fix": [
            "GET /ping case#c1: expectation is the generic word `OK`",
            "GET /ping: add concrete request data instead of placeholders."
          ],
          "suggested_cases": [
            "GET /ping: add an invalid-or-expired-token case (auth depth)."
          ],
          "source_session_id": null
        }
      ]
    },
    {
      "module": "system",
      "score": 5,
      "must_fix": [
        "GET /system/user/list: missing happy-path case.",
        "GET /system/user/list: missing negative case.",
        "GET /system/user/list: missing security/unauthenticated case."
      ],
      "should_fix": [
        "POST /system/user/{deptId} case#2: expectation uses vague words ('失败') without any concrete anchor (HTTP code / field name / assertion verb)",
        "POST /system/user/{deptId}: add concrete request data instead of placeholders."
      ],
      "suggested_cases": [
        "POST /system/user/{deptId}: add a numeric boundary-value case.",
        "POST /system/user/{deptId}: add a dependency sequencing case.",
        "POST /system/user/{deptId}: add a pagination boundary case (page/size).",
        "GET /system/user/list: add an invalid-or-expired-token case (auth depth)."
      ],
      "endpoint_reviews": [
        {
          "endpoint_id": "POST /system/user/{deptId}",
          "api_name": "createUser",
          "module": "system",
          "must_fix": [],
          "should_fix": [
            "POST /system/user/{deptId} case#2: expectation uses vague words ('失败') without any concrete anchor (HTTP code / field name / assertion verb)",
            "POST /system/user/{deptId}: add concrete request data instead of placeholders."
          ],
          "suggested_cases": [
            "POST /system/user/{deptId}: add a numeric boundary-value case.",
            "POST /system/user/{deptId}: add a dependency sequencing case.",
            "POST /system/user/{deptId}: add a pagination boundary case (page/size)."
          ],
          "source_session_id": 7
        },
        {
          "endpoint_id": "GET /system/user/list",
          "api_name": "listUsers",
          "module": "system",
          "must_fix": [
            "GET /system/user/list: missing happy-path case.",
            "GET /system/user/list: missing negative case.",
            "GET /system/user/list: missing security/unauthenticated case."
          ],
          "should_fix": [],
          "suggested_cases": [
            "GET /system/user/list: add an invalid-or-expired-token case (auth depth)."
          ],
          "source_session_id": null
        }
      ]
    }
  ]
}
)json";

// GoogleTest builds a new fixture object for each test, so every test starts with its own scratch
// directory and may leave files in it without affecting the others.
class PlanningFilesTest : public ::testing::Test {
 protected:
  // The name is relative to the scratch directory and may include a subdirectory, as in
  // "plans/requirement_matrix.json".
  void put(const std::string& name, const std::string& bytes) { scratch_.write(name, bytes); }
  std::string read(const std::string& name) { return scratch_.read_text(name); }
  // Three real documents plus two files that must not influence the output: a JSON object without
  // an "apis" list and a text file. By name the documents load as ping, create, list, and the
  // golden review depends on that order.
  void put_golden_directory() {
    put("system_user_create.json", kCreateDoc);
    put("system_user_list.json", kListDoc);
    put("health_ping.json", kPingDoc);
    put("enrich_report.json", R"({"summary": {"documents": 3}})");
    put("notes.txt", "not json");
  }
  std::vector<std::string> names_of(const std::vector<Json>& docs) {
    std::vector<std::string> names;
    for (const Json& d : docs) names.push_back(d["apis"].empty() ? "<none>" : d["apis"][0]["name"].get<std::string>());
    return names;
  }

  // Must stay declared before root: members are initialized in declaration order, and root takes
  // its path from this object.
  testkit::ScratchDir scratch_{"velkin-planning"};
  fs::path root = scratch_.path();
};

// Each file covers one rule of the loader. The expected list follows byte order of the file names:
// ".hidden.json" first, then "a.enriched.json" before "a.json" because 'e' sorts before 'j', then
// "b.json" and "empty-apis.json".
TEST_F(PlanningFilesTest, LoadsOnlyTopLevelObjectsWithApisListInNameOrder) {
  put("b.json", R"({"apis": [{"name": "b"}]})");
  put("a.json", R"({"apis": [{"name": "a"}]})");
  put("a.enriched.json", R"({"apis": [{"name": "a-enriched"}]})");
  put(".hidden.json", R"({"apis": [{"name": "hidden"}]})");
  put("empty-apis.json", R"({"apis": []})");
  put("enrich_report.json", R"({"endpoints": 2})");
  // A matching file in a subdirectory must not be picked up, which also keeps the generated plans
  // directory out of the input.
  put("plans/requirement_matrix.json", R"({"apis": [{"name": "plans"}]})");
  // Creates a directory whose own name ends in ".json"; it must be passed over rather than opened
  // as a document.
  put("dir.json/inner.json", R"({"apis": [{"name": "inner"}]})");
  put("notes.txt", R"({"apis": [{"name": "txt"}]})");
  put("array.json", "[]");
  put("object.json", "{}");
  put("empty-text.json", "");
  // Here "apis" is an object, not a list, so the document does not qualify. An empty list, as in
  // "empty-apis.json", does.
  put("apis-object.json", R"({"apis": {"x": 1}})");
  // Malformed JSON is skipped without an error, in contrast to invalid UTF-8, which a later test
  // expects to raise.
  put("broken.json", R"({"apis": [)");
  // Valid JSON behind a UTF-8 byte order mark. Its name is absent from the expected list, so the
  // mark makes the loader skip the file.
  put("bom.json", "\xEF\xBB\xBF{\"apis\": [{\"name\": \"bom\"}]}");
  put("upper.JSON", R"({"apis": [{"name": "upper"}]})");

  // "*.json" ignores letter case where file names do.
  std::vector<std::string> want = {"hidden", "a-enriched", "a", "b", "<none>"};
  // Appending at the end is correct because "upper.JSON" sorts after all the other loaded names.
  if (os::NAMES_IGNORE_CASE) want.push_back("upper");
  EXPECT_EQ(names_of(load_analysis_documents(root.string())), want);
}

// Covers three cases that all yield an empty list instead of an error: an existing empty
// directory, a path that does not exist, and a path that names a regular file.
TEST_F(PlanningFilesTest, MissingOrEmptyDirectoryLoadsNothing) {
  // Has to run before the file is written below, while the directory is still empty.
  EXPECT_TRUE(load_analysis_documents(root.string()).empty());
  EXPECT_TRUE(load_analysis_documents((root / "absent").string()).empty());
  put("file", "x");
  EXPECT_TRUE(load_analysis_documents((root / "file").string()).empty());
}

// Bad encoding fails the whole load, even with a good document sorted before it, whereas bad JSON
// syntax merely drops the one file.
TEST_F(PlanningFilesTest, InvalidUtf8RaisesEvenWhenOtherFilesAreFine) {
  put("a.json", R"({"apis": []})");
  // The byte 0xFF never occurs in valid UTF-8, and apart from it the text would be an acceptable
  // document.
  put("b.json", "{\"apis\": [], \"name\": \"\xFF\"}");
  EXPECT_THROW(load_analysis_documents(root.string()), Error);
}

// Pins the three files to exact text and the return value to exact paths. After an intended change
// of output the golden strings have to change with it, since no field is compared loosely.
TEST_F(PlanningFilesTest, WritesGoldenSidecarsAndReturnsTheirPaths) {
  put_golden_directory();
  Json result = write_plan_sidecars(root.string());
  // Joined with forward slashes and then passed through native_path_text, so the same expectation
  // works on platforms with a different separator.
  std::string plans = (root / "plans").generic_string();
  // Comparing the dumped text rather than the objects also fixes the order of the three members.
  EXPECT_EQ(dumps(result), dumps(Json{{"requirement_matrix", native_path_text(plans + "/requirement_matrix.json")},
                                      {"test_strategy", native_path_text(plans + "/test_strategy.json")},
                                      {"quality_review", native_path_text(plans + "/quality_review.json")}}));
  EXPECT_EQ(read("plans/requirement_matrix.json"), kGoldenMatrix);
  EXPECT_EQ(read("plans/test_strategy.json"), kGoldenStrategy);
  EXPECT_EQ(read("plans/quality_review.json"), kGoldenReview);

  // Unchanged documents give byte-identical files; the sidecars are not read back.
  write_plan_sidecars(root.string());
  // By the second run the plans directory already exists and is full, so this also shows that
  // overwriting works.
  EXPECT_EQ(read("plans/requirement_matrix.json"), kGoldenMatrix);
  EXPECT_EQ(read("plans/quality_review.json"), kGoldenReview);
}

// The name is an optional argument. The golden tests leave it out and get "balanced"; here another
// name must replace it everywhere in the strategy and nowhere else.
TEST_F(PlanningFilesTest, StrategyNameReachesOnlyTheStrategyFile) {
  put_golden_directory();
  write_plan_sidecars(root.string(), "thorough");
  std::string strategy = read("plans/test_strategy.json");
  // Searches the raw text, so one search covers the top-level name and the copies in both modules.
  EXPECT_EQ(strategy.find("\"strategy_name\": \"balanced\""), std::string::npos);
  // Index 1 is the "system" module, as "default" comes first in the golden strategy.
  EXPECT_EQ(Json::parse(strategy)["modules"][1]["strategy_name"], "thorough");
  EXPECT_EQ(read("plans/requirement_matrix.json"), kGoldenMatrix);
  EXPECT_EQ(read("plans/quality_review.json"), kGoldenReview);
}

// With no documents the sidecars are still written, each with its version and empty lists, so a
// reader finds three well-formed files instead of none.
TEST_F(PlanningFilesTest, EmptyOrMissingDirectoryGetsEmptySidecars) {
  // Neither "new" nor ".velkin" exists yet, so the call must create the whole chain of directories
  // as well as "plans".
  fs::path target = root / "new" / ".velkin";
  write_plan_sidecars(target.string());
  auto text = [&](const char* name) { return testkit::slurp_text(target / "plans" / name); };
  // An empty list is written as "[]" on the line of its key, even though the rest of the file is
  // indented.
  EXPECT_EQ(text("requirement_matrix.json"),
            "{\n  \"version\": 1,\n  \"strategy_source\": \"analysis_sidecar\",\n  \"items\": []\n}\n");
  EXPECT_EQ(text("test_strategy.json"),
            "{\n  \"version\": 1,\n  \"strategy_name\": \"balanced\",\n  \"modules\": []\n}\n");
  // The counts must be present as zeros, not left out, when there is nothing to review.
  EXPECT_EQ(text("quality_review.json"),
            "{\n  \"version\": 1,\n  \"summary\": {\n    \"module_count\": 0,\n    \"blocking_count\": 0,\n"
            "    \"warning_count\": 0\n  },\n  \"modules\": []\n}\n");
}

// Checks that a failed rebuild is all or nothing. The first run supplies good files, the second
// one fails, and all three files must still hold the bytes of the first.
TEST_F(PlanningFilesTest, FailedBuildLeavesEveryOldSidecarInPlace) {
  put_golden_directory();
  write_plan_sidecars(root.string());
  // The path parameter has no name, which loads as JSON but fails during the build. The "zz_"
  // prefix sorts the file last, so the good documents come before it.
  put("zz_broken.json", R"({"apis": [{"method": "GET", "path": "/x", "params": {"path": [{"type": "Long"}]}}]})");
  // The error names the malformed document among the good ones.
  try {
    write_plan_sidecars(root.string());
    // Records a failure without leaving the test, so the file checks below still run and show what
    // the unexpected success wrote.
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    // rfind with start position 0 can match just at the beginning, so a result of 0 means the
    // message starts with the document's full path followed by ": ".
    EXPECT_EQ(std::string(e.what()).rfind((root / "zz_broken.json").generic_string() + ": ", 0), 0u) << e.what();
  }
  // All three files are checked, since a build that wrote each one as soon as it was ready could
  // replace the first and then fail on a later one.
  EXPECT_EQ(read("plans/requirement_matrix.json"), kGoldenMatrix);
  EXPECT_EQ(read("plans/test_strategy.json"), kGoldenStrategy);
  EXPECT_EQ(read("plans/quality_review.json"), kGoldenReview);
  // No temporary file is left; the lock file stays for the next rebuild.
  std::set<std::string> names;
  // Collected into a set because directory_iterator returns entries in no specified order.
  for (const fs::directory_entry& e : fs::directory_iterator(root / "plans"))
    names.insert(e.path().filename().string());
  // Comparing the full set, not just looking for the expected names, is what would expose a
  // leftover temporary file.
  EXPECT_EQ(names, (std::set<std::string>{".sidecars.lock", "quality_review.json", "requirement_matrix.json",
                                          "test_strategy.json"}));
}

// A regular file occupies the name of the output directory. The problem must surface as the
// project's Error type, not as a filesystem exception and not as silent success.
TEST_F(PlanningFilesTest, FileNamedPlansIsReported) {
  put("plans", "in the way");
  EXPECT_THROW(write_plan_sidecars(root.string()), Error);
}

}  // namespace
}  // namespace velkin
