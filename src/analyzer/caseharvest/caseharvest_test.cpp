// Catalog reading, export ids, the case summary and the methodology lint, on
// small catalog trees written per test.
#include "analyzer/caseharvest/caseharvest.hpp"
#include "analyzer/caseharvest/parts.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/error.hpp"
#include "support/files.hpp"
#include "support/os.hpp"
#include "support/paths.hpp"
#include "support/pyjson.hpp"
#include "testkit/suite_project.hpp"

namespace velkin::caseharvest {
namespace {

namespace fs = std::filesystem;

// Fixture for the tests that need files on disk. Paths given to write() land below proj_, a
// directory named "api_tests" inside root_, so that name turns up as a module whenever a catalog
// lies in the test directory's own "testdata".
class CatalogTree : public testkit::ProjectTest {
 protected:
  std::vector<std::string> rel_catalogs() {
    std::vector<std::string> out;
    // Cuts proj_ and the one separator after it, which works because the reader returns paths that
    // begin with the project_dir it was given. The expected lists can then be written as relative
    // paths.
    for (const std::string& p : iter_testdata_files(proj_)) out.push_back(p.substr(proj_.size() + 1));
    return out;
  }
};

// "a-b" and "a" are chosen because "-" (0x2D) sorts before "/" (0x2F). A sort of whole path
// strings would put a-b/testdata/x.yaml ahead of the files below a/, while comparing component by
// component puts "a" first, as expected here.
TEST_F(CatalogTree, FindsYamlFilesDirectlyInTestdataDirectoriesSortedByComponent) {
  write("a-b/testdata/x.yaml", "");
  write("a/testdata/x.yaml", "");
  write("a/testdata/b.yaml", "");
  write("a/testdata/old.yml", "");        // only .yaml counts
  write("a/testdata/deeper/y.yaml", "");  // not directly in testdata
  write("a/other/z.yaml", "");
  write("testdata/top.yaml", "");
  write("a/b/c/testdata/deep.yaml", "");
  write(".hidden/testdata/h.yaml", "");
  EXPECT_EQ(rel_catalogs(),
            (std::vector<std::string>{".hidden/testdata/h.yaml", "a/b/c/testdata/deep.yaml", "a/testdata/b.yaml",
                                      "a/testdata/x.yaml", "a-b/testdata/x.yaml", "testdata/top.yaml"}));
}

// A project_dir that is missing and one that names a plain file both give an empty result, not an
// error, in the path list as well as in the records built from it.
TEST_F(CatalogTree, MissingOrFileProjectDirGivesNothing) {
  EXPECT_TRUE(iter_testdata_files(root_ + "/nowhere").empty());
  EXPECT_TRUE(load_project_cases(root_ + "/nowhere").empty());
  write("plain.txt", "x");
  EXPECT_TRUE(iter_testdata_files(proj_ + "/plain.txt").empty());
}

TEST_F(CatalogTree, TestDirectoryNamedTestdataIsNotItselfACatalogFolder) {
  write("testdata/x.yaml", "- {desc: a}\n");
  // Seen from inside, the files sit in the root, not in a child "testdata".
  EXPECT_TRUE(iter_testdata_files(proj_ + "/testdata").empty());
}

// Catalog order decides the record numbers: "testdata" sorts before "user-mgmt", so records[0]
// comes from top.yaml although it was written second.
TEST_F(CatalogTree, RecordKeysAndModuleSuiteSource) {
  write("user-mgmt/testdata/login.yaml", "- case_id: L1\n  desc: ok login\n  extra: kept\n");
  write("testdata/top.yaml", "- {}\n");
  Json records = load_project_cases(proj_);
  ASSERT_EQ(records.size(), 2u);
  std::vector<std::string> keys;
  // Collects the keys in iteration order, so the test pins their order as well as their names.
  // Exports that walk a record would change if the order did.
  for (const auto& item : records[1].items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"export_id", "module", "suite", "source_file", "index", "case_id", "desc",
                                            "test_type", "requires_auth", "params", "body", "expected", "raw_case"}));
  EXPECT_EQ(records[0]["module"], "api_tests");  // the test directory's own testdata
  EXPECT_EQ(records[0]["export_id"], "TC-API_TESTS-TOP-001");
  EXPECT_EQ(records[1]["module"], "user-mgmt");
  EXPECT_EQ(records[1]["suite"], "login");
  EXPECT_EQ(records[1]["source_file"], native_path_text(proj_ + "/user-mgmt/testdata/login.yaml"));
  EXPECT_EQ(records[1]["export_id"], "TC-USER_MGMT-LOGIN-001");
  EXPECT_EQ(records[1]["case_id"], "L1");
  // The raw case keeps "extra", a key that has no field of its own in the record. Exporters read
  // keys such as a priority from here.
  EXPECT_EQ(records[1]["raw_case"], Json::parse(R"({"case_id": "L1", "desc": "ok login", "extra": "kept"})"));
}

// Loads once from the parent through "./api_tests/" and once from inside the directory through
// ".". The leading "./" and the trailing slash must vanish from source_file, yet the path must not
// turn absolute.
TEST_F(CatalogTree, SourceFileKeepsARelativeTestDirectoryRelative) {
  write("m/testdata/s.yaml", "- {}\n");
  // Declared outside the block because the results are checked after the working directory guard
  // has ended.
  Json records, here;
  {
    const testkit::WorkingDirectory cwd(root_);
    records = load_project_cases("./api_tests/");
    fs::current_path(proj_);
    write("testdata/own.yaml", "- {}\n");
    // This load sees both catalogs, m/testdata/s.yaml and then testdata/own.yaml, so the new one
    // is at index 1.
    here = load_project_cases(".");
  }
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["source_file"], native_path_text("api_tests/m/testdata/s.yaml"));
  // The current directory has no name to give as module.
  ASSERT_EQ(here.size(), 2u);
  EXPECT_EQ(here[1]["source_file"], native_path_text("testdata/own.yaml"));
  EXPECT_EQ(here[1]["module"], "");
  // An empty module leaves nothing for the slug, which then falls back to "CASE".
  EXPECT_EQ(here[1]["export_id"], "TC-CASE-OWN-001");
}

// One row of the table below: a case as written in the catalog, the record key to look at and the
// value expected there as JSON text.
struct FieldCase {
  const char* yaml_case;  // one flow mapping
  const char* key;
  const char* expected_json;
};

// Names each case in the test list by its input, not by its bytes.
void PrintTo(const FieldCase& c, std::ostream* out) { *out << c.yaml_case << " " << c.key; }

class RecordFields : public CatalogTree, public ::testing::WithParamInterface<FieldCase> {};

TEST_P(RecordFields, FieldIsNormalisedAsLoaded) {
  const FieldCase& c = GetParam();
  // A filler case comes first, so the case under test is the second. A missing case_id then has to
  // give 2, which a fixed default of 1 or a count from 0 would not.
  write("m/testdata/s.yaml", std::string("- x: 0\n- ") + c.yaml_case + "\n");
  Json records = load_project_cases(proj_);
  ASSERT_EQ(records.size(), 2u);
  // Compares the encoded texts, so the number 7 and the text "7" cannot pass for each other.
  EXPECT_EQ(dumps(records[1][c.key]), dumps(Json::parse(c.expected_json))) << c.yaml_case;
}

// Absent and null differ for two keys: without case_id the position is used and without
// requires_auth the case needs login, but an explicit null stays null for the first and becomes
// false for the second. The quoted 'false' is a non-empty text and so counts as true. An unquoted
// yes is a YAML boolean, hence the desc "True".
INSTANTIATE_TEST_SUITE_P(
    Cases, RecordFields,
    ::testing::Values(
        FieldCase{"{}", "case_id", "2"},  // position when absent
        FieldCase{"{case_id: null}", "case_id", "null"}, FieldCase{"{case_id: 7}", "case_id", "7"},
        FieldCase{"{}", "requires_auth", "true"}, FieldCase{"{requires_auth: false}", "requires_auth", "false"},
        FieldCase{"{requires_auth: 0}", "requires_auth", "false"},
        FieldCase{"{requires_auth: null}", "requires_auth", "false"},
        FieldCase{"{requires_auth: []}", "requires_auth", "false"},
        FieldCase{"{requires_auth: 'false'}", "requires_auth", "true"}, FieldCase{"{}", "expected", "{}"},
        FieldCase{"{expected: null}", "expected", "{}"}, FieldCase{"{expected: false}", "expected", "{}"},
        FieldCase{"{expected: {}}", "expected", "{}"}, FieldCase{"{expected: [1, 2]}", "expected", "[1, 2]"},
        FieldCase{"{expected: {code: 0}}", "expected", R"({"code": 0})"},
        FieldCase{"{test_type: '  Negative '}", "test_type", R"("negative")"}, FieldCase{"{}", "test_type", R"("")"},
        FieldCase{"{test_type: true}", "test_type", R"("true")"}, FieldCase{"{desc: 0}", "desc", R"("")"},
        FieldCase{"{desc: 12}", "desc", R"("12")"}, FieldCase{"{desc: yes}", "desc", R"("True")"},
        FieldCase{"{desc: 1.5}", "desc", R"("1.5")"}, FieldCase{"{}", "params", "null"},
        FieldCase{"{params: {id: 3}}", "params", R"({"id": 3})"}, FieldCase{"{body: [a]}", "body", R"(["a"])"}));

// The prefixes a_ to f_ fix the reading order and put the good catalog last, so its record shows
// that neither the empty ones nor the broken one stopped the load.
TEST_F(CatalogTree, FalsyCatalogsHaveNoCasesAndBrokenYamlIsSkipped) {
  write("m/testdata/a_empty.yaml", "");
  write("m/testdata/b_null.yaml", "null\n");
  write("m/testdata/c_list.yaml", "[]\n");
  write("m/testdata/d_map.yaml", "{}\n");
  write("m/testdata/e_broken.yaml", "- desc: [unclosed text\n");
  write("m/testdata/f_good.yaml", "- desc: kept\n");
  Json records = load_project_cases(proj_);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["desc"], "kept");
}

// Covers both data errors: content that is truthy but no list (a mapping, a text, a number), and a
// list item that is no mapping. Case numbers in the message count from 1, so the bad second item
// is "#2".
TEST_F(CatalogTree, DataErrorsNameTheCatalogAndEndTheWholeLoad) {
  struct Bad {
    const char* text;
    const char* suffix;
  };
  const Bad bads[] = {
      {"cases:\n  - desc: a\n", " must contain a YAML list of cases."},
      {"just text\n", " must contain a YAML list of cases."},
      {"42\n", " must contain a YAML list of cases."},
      {"- desc: a\n- plain\n", " case #2 must be a mapping."},
      {"- [1]\n", " case #1 must be a mapping."},
  };
  // Sorts before b/testdata/bad.yaml and is therefore read first. The load must still throw
  // instead of returning this record.
  write("a/testdata/first.yaml", "- desc: read before\n");
  for (const Bad& b : bads) {
    // Overwrites the same file in each round, so one bad catalog exists at a time.
    write("b/testdata/bad.yaml", b.text);
    try {
      load_project_cases(proj_);
      ADD_FAILURE() << "no error for " << b.text;
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), native_path_text(proj_ + "/b/testdata/bad.yaml") + b.suffix);
    }
  }
}

// The bytes 0xFF and 0xFE cannot occur in UTF-8. Unlike broken YAML, which is skipped, such a
// catalog ends the load.
TEST_F(CatalogTree, UndecodableCatalogRaisesAFileError) {
  write("m/testdata/s.yaml", "- desc: \xff\xfe\n");
  EXPECT_THROW(load_project_cases(proj_), FileError);
}

TEST(ExportId, SlugsModuleAndSuiteAndPadsTheIndex) {
  struct Row {
    Json module, suite;
    long long index;
    const char* id;
  };
  // The first two rows show that different modules can share an id, since "-" and "_" are both
  // gaps. Gaps at the ends are dropped ("__init__" gives INIT), a run of them gives one "_", and
  // three digits are a minimum, so 1234 is not cut. Values that are no text go through their text
  // form: true becomes "True", then TRUE.
  const Row rows[] = {
      {"user-mgmt", "login", 7, "TC-USER_MGMT-LOGIN-007"},
      {"user_mgmt", "login", 7, "TC-USER_MGMT-LOGIN-007"},
      {"User", "Login", 1, "TC-USER-LOGIN-001"},
      {"__init__", "a..b", 42, "TC-INIT-A_B-042"},
      {"用户管理", "登录", 1234, "TC-CASE-CASE-1234"},
      {"m", "s", 1000, "TC-M-S-1000"},
      {"", "x9", 999, "TC-CASE-X9-999"},
      {12, true, 5, "TC-12-TRUE-005"},
  };
  for (const Row& r : rows) EXPECT_EQ(build_export_case_id(r.module, r.suite, r.index), r.id);
}

TEST(Summary, CountsSortedByCodePoint) {
  // The second case has an empty test_type and the third has none; both count as "unknown", which
  // makes 2. The number 1 in the last case is truthy, so auth comes to 3. "User" sorts before
  // "user" because "U" is 0x55 and "u" is 0x75.
  Json cases = Json::parse(R"([
    {"module": "user", "test_type": "negative", "requires_auth": true},
    {"module": "User", "test_type": "", "requires_auth": false},
    {"module": "订单", "requires_auth": true},
    {"module": "user", "test_type": "positive", "requires_auth": 1}
  ])");
  EXPECT_EQ(dumps(summarize_project_cases(cases)),
            R"({"total_cases": 4, "modules": {"User": 1, "user": 2, "订单": 1}, )"
            R"("test_types": {"negative": 1, "positive": 1, "unknown": 2}, "auth_split": {"auth": 3, "unauth": 1}})");
  EXPECT_EQ(dumps(summarize_project_cases(Json::parse(R"([{"module": "m", "requires_auth": true}])"))["auth_split"]),
            R"({"auth": 1})");
  EXPECT_EQ(dumps(summarize_project_cases(Json::array())),
            R"({"total_cases": 0, "modules": {}, "test_types": {}, "auth_split": {}})");
}

TEST(Predicates, VagueExpectation) {
  struct Row {
    const char* expected;
    bool vague;
  };
  // Generic words are compared after trimming and ignoring case, and are found at any depth, as
  // the nested "OK" shows. "成功" counts as the whole text but not as part of "操作成功".
  const Row rows[] = {
      {"{}", true},
      {"[]", true},
      {"null", true},
      {R"({"message": "created"})", true},
      {R"({"status_code": 200, "message": "  Success "})", true},
      {R"({"status_code": 200, "msg": "操作成功"})", false},
      {R"({"status_code": 200, "msg": "成功"})", true},
      {R"({"status_code": 200, "code": 0})", false},
      {R"({"data_matches": {"deep": ["x", {"y": "OK"}]}})", true},
      {R"({"skip_schema": true})", false},
      {R"({"body_contains": "error response"})", true},
  };
  for (const Row& r : rows) EXPECT_EQ(is_vague_expected(Json::parse(r.expected)), r.vague) << r.expected;
}

TEST(Predicates, GenericTestData) {
  struct Row {
    const char* record;
    bool generic;
  };
  const Row rows[] = {
      {R"({"params": {"name": "test data"}})", true},
      {R"({"body": {"note": "TODO fill later"}})", true},
      {R"({"body": {"site": "mastodon"}})", true},
      {R"({"body": ["  Valid Data  "]})", true},
      {R"({"params": {"x": "边界值"}})", true},
      {R"({"params": {"x": "边界值以内"}})", false},
      {R"({"params": {"x": "", "n": 0, "b": true, "z": null}, "body": {"k": 12}})", false},
      {R"({"params": null, "body": null})", false},
      {R"({"other": "test data"})", false},
  };
  for (const Row& r : rows) EXPECT_EQ(has_generic_test_data(Json::parse(r.record)), r.generic) << r.record;
}

TEST(Predicates, SecurityAndNegativeCases) {
  struct Row {
    const char* record;
    bool security, negative;
  };
  // A record without requires_auth counts as a security case here, although the loader fills in
  // true for a case that leaves the key out. The test_type "security" alone does not make one; the
  // desc has to name it. Both checks ignore case.
  const Row rows[] = {
      {R"({"requires_auth": false, "desc": "x", "test_type": ""})", true, false},
      {R"({"requires_auth": true, "desc": "plain", "test_type": "security"})", false, false},
      {R"({"requires_auth": true, "desc": "Security of tokens", "test_type": "Negative"})", true, true},
      {R"({"requires_auth": true, "desc": "用户未登录时访问"})", true, false},
      {R"({"requires_auth": true, "desc": "UNAUTHORIZED call", "test_type": "negative"})", true, true},
      {R"({"desc": "no key"})", true, false},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(is_security_case(Json::parse(r.record)), r.security) << r.record;
    EXPECT_EQ(is_negative_case(Json::parse(r.record)), r.negative) << r.record;
  }
}

// Numbers and booleans come out in Python spelling, "True" and "1.0", in document order. The null
// and the keys "a", "k" and "b" leave no trace.
TEST(Predicates, FlattenScalarsWalksValuesNotKeys) {
  EXPECT_EQ(flatten_scalars(Json::parse(R"({"a": [1, true, null, {"k": "v"}], "b": 1.0})")),
            (std::vector<std::string>{"1", "True", "v", "1.0"}));
}

TEST_F(CatalogTree, EmptyProjectMethodologyIsOk) {
  // With no cases the lists stay empty and ok is true, but the report still carries its full set
  // of keys.
  EXPECT_EQ(dumps(scan_case_methodology(root_ + "/missing")),
            R"({"ok": true, "summary": {"total_cases": 0, "modules": {}, "test_types": {}, "auth_split": {}}, )"
            R"("vague_expectations": [], "generic_test_data": [], "duplicate_case_ids": [], )"
            R"("missing_negative_cases": [], "missing_security_cases": []})");
}

// A suite key is the name of the directory holding "testdata" plus the file stem, so
// b/testdata/s.yaml and x/b/testdata/s.yaml both belong to "b/s" and are judged together.
TEST_F(CatalogTree, MethodologyFindingsInOrder) {
  // Suite b/s: duplicates of 1 written as int and text, of null twice, and
  // of a missing case_id against an explicit one equal to its position.
  write("b/testdata/s.yaml",
        "- {case_id: 1, desc: first, test_type: positive, expected: {status_code: 200}}\n"
        "- {case_id: '1', desc: second, expected: {message: done}}\n"
        "- {case_id: null, expected: {code: 0}, params: {q: test data}}\n"
        "- {case_id: null, expected: {code: 0}}\n"
        "- {expected: {code: 0}}\n"
        "- {case_id: 5, expected: {code: 0}}\n");
  // Suite a/s: complete, with a negative and an unauthenticated case.
  write("a/testdata/s.yaml",
        "- {case_id: n, test_type: negative, expected: {code: 1}}\n"
        "- {case_id: u, requires_auth: false, expected: {status_code: 401}}\n");
  // Another catalog of suite key b/s from a second directory collides on position 1.
  write("x/b/testdata/s.yaml", "- {expected: {code: 0}}\n");
  const std::string b = native_path_text(proj_ + "/b/testdata/s.yaml");
  const std::string b_json = dumps(b);  // spliced into JSON text below
  Json report = scan_case_methodology(proj_);
  EXPECT_FALSE(report["ok"]);
  // Six cases in b, two in a and one in x/b.
  EXPECT_EQ(report["summary"]["total_cases"], 9);
  // Just the second case is vague: a message alone is no assertion, whereas {code: 0} is one
  // although its value is falsy.
  EXPECT_EQ(dumps(report["vague_expectations"]), dumps(Json::array({Json{{"file", b},
                                                                         {"suite", "b/s"},
                                                                         {"case_id", "1"},
                                                                         {"export_id", "TC-B-S-002"},
                                                                         {"desc", "second"},
                                                                         {"expected", {{"message", "done"}}}}})));
  // The finding keeps case_id as null, while the duplicates list below gives the same id in text
  // form, "None".
  EXPECT_EQ(dumps(report["generic_test_data"]),
            dumps(Json::array({Json{
                {"file", b}, {"suite", "b/s"}, {"case_id", nullptr}, {"export_id", "TC-B-S-003"}, {"desc", ""}}})));
  // Ids are compared as text, so 1, '1' and the default position 1 of the case in x/b form one
  // group. Its third export id repeats the first, because export ids depend on module, suite and
  // position, not on the directory. The file named is the first catalog of the group.
  EXPECT_EQ(dumps(report["duplicate_case_ids"]),
            dumps(Json::parse(R"([
              {"suite": "b/s", "case_id": "1", "file": )" +
                              b_json + R"(, "export_ids": ["TC-B-S-001", "TC-B-S-002", "TC-B-S-001"]},
              {"suite": "b/s", "case_id": "None", "file": )" +
                              b_json + R"(, "export_ids": ["TC-B-S-003", "TC-B-S-004"]},
              {"suite": "b/s", "case_id": "5", "file": )" +
                              b_json + R"(, "export_ids": ["TC-B-S-005", "TC-B-S-006"]}
            ])")));
  // Suite a/s has a negative case and is left out. b/s gets one entry although two catalogs feed
  // it.
  EXPECT_EQ(dumps(report["missing_negative_cases"]),
            dumps(Json::parse(R"([{"suite": "b/s", "file": )" + b_json +
                              R"(, "message": "Add at least one negative case."}])")));
  EXPECT_EQ(dumps(report["missing_security_cases"]),
            dumps(Json::parse(R"([{"suite": "b/s", "file": )" + b_json +
                              R"(, "message": "Add at least one unauthenticated/security case."}])")));
}

TEST_F(CatalogTree, MissingListsFollowSuiteKeyOrder) {
  write("zeta/testdata/s.yaml", "- {expected: {code: 0}}\n");
  write("Alpha/testdata/s.yaml", "- {expected: {code: 0}}\n");
  // Where names ignore case both are one folder.
  if (!os::NAMES_IGNORE_CASE) write("alpha/testdata/s.yaml", "- {expected: {code: 0}}\n");
  Json report = scan_case_methodology(proj_);
  std::vector<std::string> suites;
  for (const Json& e : report["missing_security_cases"]) suites.push_back(e["suite"]);
  // Code-point order puts "A" (0x41) before "a" (0x61) and "z" (0x7A).
  EXPECT_EQ(suites, (os::NAMES_IGNORE_CASE ? std::vector<std::string>{"Alpha/s", "zeta/s"}
                                           : std::vector<std::string>{"Alpha/s", "alpha/s", "zeta/s"}));
}

// A catalog that is a mapping stops the lint with the loader's Error; it does not become a finding
// in the report.
TEST_F(CatalogTree, LoadErrorsPassThroughTheLint) {
  write("m/testdata/s.yaml", "k: v\n");
  EXPECT_THROW(scan_case_methodology(proj_), Error);
}

}  // namespace
}  // namespace velkin::caseharvest
