/*
 * Checks the case export from the inside out: first the helpers that turn one case record into a
 * cell of text, then the scanner that lists function names in Python source, then whole documents
 * built from a scratch project on disk. Helper inputs are short YAML records, so a table row reads
 * like a catalog entry. The project tests write catalogs, scripts and "velkin.yaml" below a
 * scratch root, which is also the working directory, and compare the exported text with literals.
 * A change of wording, key order or column order in the exporter therefore has to be made here
 * too.
 */
#include "analyzer/casesheet/casesheet.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/error.hpp"
#include "support/paths.hpp"
#include "support/pyjson.hpp"
#include "support/yaml.hpp"
#include "testkit/scratch.hpp"
#include "testkit/suite_project.hpp"

namespace velkin::casesheet {
namespace {

namespace fs = std::filesystem;

// YAML typing decides what a helper sees: `{Priority: 2}` carries the integer 2, while `' p1 '`
// keeps its blanks because of the quotes.
Json Y(const std::string& yaml) { return yaml_safe_load(yaml); }

// A std::string rather than a bare literal, so that `BOM + "..."` concatenates. The CSV formats
// begin with it, and the scanner has to accept it once at the start of a script.
const std::string BOM = "\xEF\xBB\xBF";

// ---- per-case texts ------------------------------------------------------------------

TEST(CaseTexts, Priority) {
  // A priority set in raw_case wins over the type and is upper-cased but not trimmed. Both 0 and
  // '' count as not set, so the search moves on to another spelling and then to test_type:
  // positive and security give P0, negative gives P1, and a type without a mapping, such as
  // boundary, gives P?. A null raw_case has to behave like a missing one.
  struct Row {
    const char* record;
    const char* want;
  } rows[] = {
      {"{raw_case: {priority: p2}, test_type: negative}", "P2"},
      {"{raw_case: {P: high}}", "HIGH"},
      {"{raw_case: {priority: ' p1 '}}", " P1 "},
      {"{raw_case: {Priority: 2}}", "2"},
      {"{raw_case: {priority: 0}, test_type: positive}", "P0"},  // 0 is not set: the type decides
      {"{raw_case: {priority: '', Priority: p3}}", "P3"},
      {"{test_type: security}", "P0"},
      {"{test_type: negative}", "P1"},
      {"{raw_case: {priority: 0}, test_type: boundary}", "P?"},
      {"{raw_case: null}", "P?"},
      {"{test_type: Positive}", "P?"},  // exact comparison
  };
  // The record is streamed so that a failing row names its own input; EXPECT_EQ lets the remaining
  // rows run.
  for (const Row& r : rows) EXPECT_EQ(priority_from_case(Y(r.record)), r.want) << r.record;
}

// A precondition given in raw_case replaces the text derived from requires_auth. With neither
// present the case counts as authenticated.
TEST(CaseTexts, PreconditionsAndSteps) {
  EXPECT_EQ(preconditions_from_case(Y("{requires_auth: false}")), "No authenticated session");
  EXPECT_EQ(preconditions_from_case(Y("{requires_auth: false, raw_case: {preconditions: 已登录}}")), "已登录");
  // The empty string is passed over for the next spelling, and the list is printed as Python's
  // str() would, with single quotes, not as JSON.
  EXPECT_EQ(preconditions_from_case(Y("{raw_case: {precondition: '', Preconditions: [a]}}")), "['a']");
  EXPECT_EQ(preconditions_from_case(Y("{}")), "Authenticated session");
  EXPECT_EQ(preconditions_from_case(Y("{requires_auth: 1}")), "Authenticated session");

  // The one-line form joins the call, the params and the body with " | ". An empty mapping adds no
  // part at all, as the next check shows.
  EXPECT_EQ(steps_from_case(Y("{module: user, suite: login, params: {page: 1}}")),
            "Invoke user/login | params={\"page\": 1}");
  EXPECT_EQ(steps_from_case(Y("{module: user, suite: login, params: {}}")), "Invoke user/login");
  EXPECT_EQ(steps_from_case(Y("{module: u, suite: s, params: {b: 1, a: 中}, body: [x]}")),
            "Invoke u/s | params={\"a\": \"中\", \"b\": 1} | body=[\"x\"]");

  // Nothing expected means an empty cell, not `{}` or `null`.
  EXPECT_EQ(expected_as_text(Json::object()), "");
  EXPECT_EQ(expected_as_text(nullptr), "");
  EXPECT_EQ(expected_as_text(Y("{status_code: 200, code: 0}")), "{\"code\": 0, \"status_code\": 200}");
}

TEST(CaseTexts, ExpectedProse) {
  // Clauses follow a fixed order, not that of the mapping: status_code_not is printed before
  // status_code_not_in although its row lists it second. A key holding null is still present and
  // yields None. When no clause applies, an empty mapping or a non-mapping gets the general
  // contract sentence, but a mapping with content, such as data_fields or a false data_truthy,
  // falls back to its JSON so that the expectation is not lost. Values are quoted as Python's repr
  // does, hence the double quotes around "it's".
  struct Row {
    const char* expected;
    const char* want;
  } rows[] = {
      {"{status_code: 200, code: 0}", "HTTP 状态码等于 200；业务码等于 0"},
      {"{status_code_in: [200, 201]}", "HTTP 状态码在 [200, 201] 之中"},
      {"{status_code_not_in: [500], status_code_not: 404}", "HTTP 状态码不等于 404；HTTP 状态码不在 [500] 之中"},
      {"{data: ok}", "data 字段等于 'ok'"},
      {"{data: null, code_not: 1}", "业务码不等于 1；data 字段等于 None"},
      {"{code: null}", "业务码等于 None"},
      {"{}", "响应符合契约"},
      {"[1]", "响应符合契约"},
      {"{data_fields: [id, name]}", "{\"data_fields\": [\"id\", \"name\"]}"},
      {"{data_truthy: false}", "{\"data_truthy\": false}"},
      {"{data_truthy: true, body_contains: \"it's\", skip_schema: true}",
       "data 字段非空；响应体包含 \"it's\"；（跳过 schema 结构校验）"},
  };
  for (const Row& r : rows) EXPECT_EQ(expected_to_nl(Y(r.expected)), r.want) << r.expected;
}

TEST(CaseTexts, DetailedSteps) {
  EXPECT_EQ(
      steps_from_case_detailed(Y("{module: user, suite: login, requires_auth: false, expected: {code: 0}}")),
      "1. 准备前置：No authenticated session\n2. 调用接口 user/login\n3. 不携带额外参数\n4. 断言响应：业务码等于 0");
  EXPECT_EQ(steps_from_case_detailed(Y("{module: m, suite: s, params: {p: 1}, body: {b: 2}}"), false),
            "1. 准备前置：Authenticated session\n2. 调用接口 m/s\n3. 携带参数：params={\"p\": 1}；body={\"b\": 2}");
  EXPECT_EQ(steps_from_case_detailed(Y("{module: m, suite: s}")),
            "1. 准备前置：Authenticated session\n2. 调用接口 m/s\n3. 不携带额外参数\n4. 断言响应：响应符合契约");
  // Custom steps replace everything, the assertion line included.
  EXPECT_EQ(steps_from_case_detailed(Y("{raw_case: {test_steps: [open page, 2]}}")), "1. open page\n2. 2");
  // An empty test_steps list counts as not set, so `steps` is tried next.
  EXPECT_EQ(steps_from_case_detailed(Y("{raw_case: {test_steps: [], steps: [x]}}")), "1. x");
  // A plain string is not a list of steps, so it is ignored and the generated lines are used.
  EXPECT_EQ(steps_from_case_detailed(Y("{module: m, suite: s, raw_case: {test_steps: one}}"), false),
            "1. 准备前置：Authenticated session\n2. 调用接口 m/s\n3. 不携带额外参数");
}

// ---- the Python source scanner ---------------------------------------------------------

TEST(PythonScanner, FindsDefinitionsAtAnyDepth) {
  // Gathers what would mislead a search by line: a decorator spread over two lines, a def inside a
  // triple-quoted string and one in a comment, tab indentation, defaults holding brackets and a
  // multi-line string, and a backslash continuation. Names come back in source order, with nested,
  // async and method definitions included. The scanner does not filter by prefix, which is why
  // `helper` is in the list.
  const std::string src =
      "import pytest\n"
      "\n"
      "@pytest.mark.parametrize('x', [1,\n"
      "    2])\n"
      "def test_a(x):\n"
      "    def test_inner():\n"
      "        pass\n"
      "    s = '''def test_in_string():\n"
      "    pass'''\n"
      "    # def test_in_comment(): pass\n"
      "    return s\n"
      "\n"
      "class TestGroup:\n"
      "\tasync def test_b(self) -> None:\n"
      "\t\tawait x\n"
      "\tdef test_c(self): return {'k': \"v:\"}\n"
      "async def helper(a=(1, 2),\n"
      "                 b=\"\"\"x\n"
      "\"\"\"): pass\n"
      "if True:\n"
      "  def test_d(): ...\n"
      "x = 1 + \\\n"
      "  2\n"
      "def test_e(): pass";  // no final line end
  std::vector<std::string> names;
  ASSERT_TRUE(detail::python_function_names(src, names));
  EXPECT_EQ(names,
            (std::vector<std::string>{"test_a", "test_inner", "test_b", "test_c", "helper", "test_d", "test_e"}));
}

TEST(PythonScanner, LineEndsAndOneLiners) {
  std::vector<std::string> names;
  ASSERT_TRUE(detail::python_function_names("def test_a(): pass\r\ndef test_b():\r\n  pass\r\n", names));
  EXPECT_EQ(names, (std::vector<std::string>{"test_a", "test_b"}));
  // The vector still holds two names from the call above, so this also checks that a scan replaces
  // the old contents instead of appending.
  ASSERT_TRUE(detail::python_function_names("", names));
  EXPECT_TRUE(names.empty());
  // Saved with a byte-order mark, as some Windows editors do: still Python.
  ASSERT_TRUE(detail::python_function_names(BOM + "def test_a(): pass\n", names));
  EXPECT_EQ(names, (std::vector<std::string>{"test_a"}));
  // Anywhere else Python refuses the character, except inside a string.
  EXPECT_FALSE(detail::python_function_names(BOM + BOM + "def test_a(): pass\n", names));
  EXPECT_FALSE(detail::python_function_names("x = 1\n" + BOM + "def test_a(): pass\n", names));
  // A comment may hold the character as well as a string.
  EXPECT_TRUE(detail::python_function_names("x = '" + BOM + "'  # " + BOM + "\n", names));
}

TEST(PythonScanner, RejectsSourceThatDoesNotParse) {
  // The scanner must return false for these rather than report the names it met before the error.
  // InterfaceNameFallbacks shows the effect: a script that does not parse is treated as having no
  // functions.
  const char* bad[] = {
      "def test_a(:\n    pass\n",            // bracket never closed
      "def test_a():\n  pass\n    x = 1\n",  // unexpected indent
      "if x:\n    a\n  b\n",                 // unindent to no known level
      "def test_a():\n",                     // block missing at the end
      "def test_a():\npass\n",               // block not indented
      "x = 'open\ndef test_a(): pass\n",     // unterminated string
      "x = '''never closed\n",
      "if x:\n\tpass\n        pass\n",  // tabs and spaces disagree
      "x = (1]\n",
      "def test_a() pass\n",
      "def class(): pass\n",
      "x = 1 $ 2\n",
  };
  for (const char* src : bad) {
    std::vector<std::string> names;
    EXPECT_FALSE(detail::python_function_names(src, names)) << src;
  }
  std::vector<std::string> names;
  // The explicit length keeps the embedded null byte, where a string built from the bare literal
  // would end. It is 19 characters for the first line with its line end, then the null byte and
  // one more line end, 21 in all.
  EXPECT_FALSE(detail::python_function_names(std::string("def test_a(): pass\n\0\n", 21), names));
}

// ---- project fixtures ---------------------------------------------------------------------

// Runs in the scratch folder; write() takes project-relative or absolute paths.
class ProjectTest : public testkit::ProjectTest {
 protected:
  static std::string read(const std::string& path) { return testkit::slurp_text(path); }

  // Two modules ("b" and "A"), three cases.
  void sample_project() {
    // "b" is written first although the exports list "A" first, so output in the order of writing
    // would fail. The titles and keys are chosen for the formats: a comma that forces CSV quoting,
    // priority under two spellings, one unauthenticated case, and one case without `expected`.
    write("b/testdata/login.yaml",
          "- desc: login, with comma\n"
          "  test_type: positive\n"
          "  params: {page: 1}\n"
          "  expected: {status_code: 200, code: 0}\n"
          "- desc: wrong | password\n"
          "  test_type: negative\n"
          "  requires_auth: false\n"
          "  priority: p2\n");
    write("A/testdata/list.yaml",
          "- desc: listing\n"
          "  test_type: positive\n"
          "  P: high\n"
          "  body: {q: 中}\n"
          "  expected: {}\n");
  }

  // The lookup of "velkin.yaml" ends in the working directory, so without this a file lying where
  // the tests are started could change the results. The member is initialised right after the base
  // class constructor, so root_ must have its value by then, not only in SetUp.
  const testkit::WorkingDirectory cwd_{root_};
};

TEST_F(ProjectTest, EmptyProjectInEveryFormat) {
  // A project without catalogs and a directory that does not exist must give the same documents:
  // headings and zero totals, not an error.
  for (const std::string& dir : {proj_, root_ + "/missing"}) {
    const Json doc = format_cases_as_json(dir);
    EXPECT_EQ(dumps(doc),
              "{\"summary\": {\"total_cases\": 0, \"modules\": {}, \"test_types\": {}, \"auth_split\": {}}, "
              "\"cases\": []}");
    EXPECT_EQ(format_cases_as_markdown(dir),
              "# Generated Test Cases\n\n- Total cases: 0\n- Modules: none\n\n"
              "| Case ID | Title | Module | Type | Auth | Expected |\n| --- | --- | --- | --- | --- | --- |\n");
    EXPECT_EQ(format_cases_as_csv(dir),
              BOM + "Case ID,Title,Module,Suite,Priority,Type,Auth,Preconditions,Steps,Expected,Remarks\n");
    EXPECT_EQ(format_cases_as_summary(dir),
              "# Generated Test Cases \u2014 Summary\n\n- Total cases: 0\n\n"
              "## Priority breakdown\n\n| Priority | Count |\n| --- | --- |\n\n"
              "## Type breakdown\n\n| Type | Count |\n| --- | --- |\n\n"
              "## Modules\n\n| Module | Count |\n| --- | --- |\n\n"
              "## Cases\n\n| Case ID | Module | Suite | Priority | Type | Auth | Title | Expected |\n"
              "| --- | --- | --- | --- | --- | --- | --- | --- |\n");
    EXPECT_EQ(format_cases_as_orvale_csv(dir),
              BOM + "expectOutput,featureUri,interfaceName,name,number,preparation,svnScriptPath,testStep\n");
    EXPECT_EQ(build_orvale_payload(dir), Json::array());
  }
}

TEST_F(ProjectTest, GenericFormats) {
  sample_project();
  const std::string md = format_cases_as_markdown(proj_);
  // Case numbers run within one module and suite, so b/login counts 001 and 002 while A/list
  // starts at 001 again. A missing `expected` and an empty one both print as `{}`.
  EXPECT_EQ(md,
            "# Generated Test Cases\n\n- Total cases: 3\n- Modules: A (1), b (2)\n\n"
            "| Case ID | Title | Module | Type | Auth | Expected |\n| --- | --- | --- | --- | --- | --- |\n"
            "| TC-A-LIST-001 | listing | A | positive | auth | `{}` |\n"
            "| TC-B-LOGIN-001 | login, with comma | b | positive | auth | `{\"code\": 0, \"status_code\": 200}` |\n"
            "| TC-B-LOGIN-002 | wrong | password | b | negative | unauth | `{}` |\n");

  const std::string csv = format_cases_as_csv(proj_);
  // Only fields that need it are quoted, with inner quotes doubled; the title with a pipe stays
  // bare. Empty or missing expectations leave an empty cell, and Remarks holds the path of the
  // catalog in the platform's own form.
  EXPECT_EQ(csv, BOM +
                     "Case ID,Title,Module,Suite,Priority,Type,Auth,Preconditions,Steps,Expected,Remarks\n"
                     "TC-A-LIST-001,listing,A,list,HIGH,positive,auth,Authenticated session,"
                     "\"Invoke A/list | body={\"\"q\"\": \"\"中\"\"}\",," +
                     native_path_text(proj_ + "/A/testdata/list.yaml") +
                     "\n"
                     "TC-B-LOGIN-001,\"login, with comma\",b,login,P0,positive,auth,Authenticated session,"
                     "\"Invoke b/login | params={\"\"page\"\": 1}\",\"{\"\"code\"\": 0, \"\"status_code\"\": 200}\"," +
                     native_path_text(proj_ + "/b/testdata/login.yaml") +
                     "\n"
                     "TC-B-LOGIN-002,wrong | password,b,login,P2,negative,unauth,No authenticated session,"
                     "Invoke b/login,," +
                     native_path_text(proj_ + "/b/testdata/login.yaml") + "\n");

  const std::string summary = format_cases_as_summary(proj_);
  EXPECT_NE(summary.find("| Priority | Count |\n| --- | --- |\n| P0 | 1 |\n| P2 | 1 |\n\n"), std::string::npos)
      << summary;  // HIGH is counted but gets no row
  // Types are listed by falling count, so positive with 2 comes before negative with 1.
  EXPECT_NE(summary.find("| Type | Count |\n| --- | --- |\n| positive | 2 |\n| negative | 1 |\n\n"), std::string::npos);
  EXPECT_NE(summary.find("| Module | Count |\n| --- | --- |\n| A | 1 |\n| b | 2 |\n\n"), std::string::npos);
  // Unlike the Markdown table, the summary leaves an empty expectation blank between the
  // backticks.
  EXPECT_NE(summary.find("| TC-A-LIST-001 | A | list | HIGH | positive | auth | listing | `` |\n"), std::string::npos);
  EXPECT_NE(summary.find("| TC-B-LOGIN-002 | b | login | P2 | negative | unauth | wrong | password | `` |\n"),
            std::string::npos);

  const Json doc = format_cases_as_json(proj_);
  // Index 1 is the first case of "b", since "A" sorts ahead of it. `expected` keeps the catalog's
  // key order here, status_code before code, whereas the table and CSV formats sort the keys. A
  // missing body is written as null.
  EXPECT_EQ(dumps(doc["cases"][1]),
            "{\"id\": \"TC-B-LOGIN-001\", \"module\": \"b\", \"suite\": \"login\", \"title\": \"login, with comma\", "
            "\"test_type\": \"positive\", \"requires_auth\": true, \"expected\": {\"status_code\": 200, \"code\": 0}, "
            "\"params\": {\"page\": 1}, \"body\": null}");
}

TEST_F(ProjectTest, TypeTiesInCodePointOrder) {
  // The two empty types are counted together as "unknown", which leads with 2. The other two tie
  // at 1, and negative comes first by name although positive comes first in the catalog.
  write("m/testdata/s.yaml",
        "- {test_type: positive}\n- {test_type: negative}\n- {test_type: ''}\n- {test_type: ''}\n");
  const std::string summary = format_cases_as_summary(proj_);
  EXPECT_NE(summary.find("| unknown | 2 |\n| negative | 1 |\n| positive | 1 |\n"), std::string::npos) << summary;
  // The per-case type cell stays empty.
  EXPECT_NE(summary.find("| TC-M-S-003 | m | s | P? |  | auth |  | `` |"), std::string::npos) << summary;
}

TEST_F(ProjectTest, ExportWritesFilesAndRefusesUnknownFormats) {
  sample_project();
  // Neither "report" nor "deep" exists yet, so both levels have to be created.
  const std::string out = root_ + "/report/deep/cases.json";
  EXPECT_EQ(export_cases(proj_, "json", out), native_path_text(out));
  const std::string text = read(out);
  // Thirty characters are enough to show the indentation: two blanks before "summary" and four
  // before "total_cases".
  EXPECT_EQ(text.substr(0, 30), "{\n  \"summary\": {\n    \"total_ca");
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(loads(text), format_cases_as_json(proj_));
  EXPECT_NE(text.find("\"q\": \"中\""), std::string::npos);

  export_cases(proj_, "csv", out);  // replaces the file
  EXPECT_EQ(read(out), format_cases_as_csv(proj_));

  // A try block instead of EXPECT_THROW because the message is compared too; FAIL covers the case
  // that nothing is thrown.
  try {
    export_cases(proj_, "xml", root_ + "/other/x.xml");
    FAIL() << "xml accepted";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "Unsupported output format: xml");
  }
  EXPECT_TRUE(fs::is_directory(root_ + "/other"));
  EXPECT_FALSE(fs::exists(root_ + "/other/x.xml"));
}

TEST_F(ProjectTest, BrokenCatalogWritesNothing) {
  // A catalog has to be a list of cases, so a mapping at the top raises. That must happen before
  // the output file is opened, or an empty out.md would stay behind.
  write("m/testdata/s.yaml", "a: 1\n");
  EXPECT_THROW(export_cases(proj_, "markdown", root_ + "/out.md"), Error);
  EXPECT_FALSE(fs::exists(root_ + "/out.md"));
}

// ---- Orvale rows ---------------------------------------------------------------------------

TEST_F(ProjectTest, OrvaleSectionLookupOrder) {
  // root_ plays two parts here: it is the parent of proj_, where the lookup begins, and through
  // the fixture also the working directory, where it ends.
  EXPECT_EQ(load_orvale_config(proj_), Json::object());
  write(root_ + "/velkin.yaml", "orvale: {feature_uri: root}\n");
  write(proj_ + "/velkin.yaml", "other: 1\n");
  EXPECT_EQ(load_orvale_config(proj_), Y("{feature_uri: root}"));
  // A root file without the section is passed over.
  write(root_ + "/velkin.yaml", "other: 1\n");
  write(proj_ + "/velkin.yaml", "orvale: {feature_uri: tests}\n");
  EXPECT_EQ(load_orvale_config(proj_), Y("{feature_uri: tests}"));
  // Invalid YAML is skipped; the working directory comes last.
  write(root_ + "/velkin.yaml", "orvale: [\n");
  // An empty file is passed over, not treated as an error the way a list is.
  write(proj_ + "/velkin.yaml", "");
  write(root_ + "/cwd/velkin.yaml", "orvale: {}\n");
  // Moves the working directory away from root_, so that the third place of the lookup is a folder
  // of its own.
  fs::current_path(root_ + "/cwd");
  EXPECT_EQ(load_orvale_config(proj_), Json::object());
  // A document that is a list is an error, not a skip.
  write(root_ + "/velkin.yaml", "- orvale\n");
  EXPECT_THROW(load_orvale_config(proj_), Error);
}

TEST_F(ProjectTest, OrvaleRowsDefaultColumns) {
  // The number 12 has to come out as text in the cell. The prefix loses its closing slash before
  // it is joined to the script path, which gives "/trunk/qa/api_tests/..." with single slashes.
  write(root_ + "/velkin.yaml", "orvale:\n  feature_uri: 12\n  svn_script_path_prefix: '/trunk/qa/'\n");
  write("user/testdata/login.yaml",
        "- desc: ok\n  expected: {status_code: 200, code: 0}\n"
        "- desc: anon\n  requires_auth: false\n  test_steps: [a, b]\n");
  // Both functions exist, so the interface name is decided by requires_auth alone.
  write("user/test_login.py", "def test_login():\n    pass\n\ndef test_login_unauth():\n    pass\n");
  const std::string csv = format_cases_as_orvale_csv(proj_);
  // testStep leaves out the closing assertion line because expectOutput already carries that text.
  // The steps stay one cell: their line ends sit inside a quoted field. Custom test_steps replace
  // the generated ones here as well.
  EXPECT_EQ(csv, BOM +
                     "expectOutput,featureUri,interfaceName,name,number,preparation,svnScriptPath,testStep\n"
                     "HTTP 状态码等于 200；业务码等于 0,12,test_login,ok,TC-USER-LOGIN-001,Authenticated session,"
                     "/trunk/qa/api_tests/user/test_login.py,\"1. 准备前置：Authenticated session\n"
                     "2. 调用接口 user/login\n3. 不携带额外参数\"\n"
                     "响应符合契约,12,test_login_unauth,anon,TC-USER-LOGIN-002,No authenticated session,"
                     "/trunk/qa/api_tests/user/test_login.py,\"1. a\n2. b\"\n");
  const Json payload = build_orvale_payload(proj_);
  ASSERT_EQ(payload.size(), 2u);
  EXPECT_EQ(payload[0]["number"], "TC-USER-LOGIN-001");
  EXPECT_EQ(payload[1]["interfaceName"], "test_login_unauth");
}

TEST_F(ProjectTest, OrvaleConfiguredColumns) {
  // The repeated column separates the two outputs: the CSV writes it twice, while a payload row is
  // a mapping and holds it once, at its first position. A column name without a value for the row,
  // here "priority", gives an empty cell instead of an error.
  write(root_ + "/velkin.yaml", "orvale:\n  columns: [number, name, priority, number]\n");
  write("m/testdata/s.yaml", "- desc: one\n");
  EXPECT_EQ(format_cases_as_orvale_csv(proj_), BOM + "number,name,priority,number\nTC-M-S-001,one,,TC-M-S-001\n");
  EXPECT_EQ(dumps(build_orvale_payload(proj_)),
            "[{\"number\": \"TC-M-S-001\", \"name\": \"one\", \"priority\": \"\"}]");
  // A plain string is not a list of columns, so the default headers apply.
  write(root_ + "/velkin.yaml", "orvale:\n  columns: number\n");
  EXPECT_EQ(build_orvale_payload(proj_)[0].size(), ORVALE_HEADERS.size());
}

TEST_F(ProjectTest, InterfaceNameFallbacks) {
  // A function in the script is preferred when it suits the case. In the third row test_login is
  // missing, and an authenticated case must not take the _unauth function; of the other two,
  // test_other is picked, the first by name and not by position. An unauthenticated case without a
  // matching function gets the name derived from the suite, test_login_unauth, even though the
  // script lacks it. A requires_auth of 0 counts as false.
  struct Row {
    const char* script;  // nullptr: no script file
    const char* record;
    const char* want;
  } rows[] = {
      {"def test_login(): pass\ndef test_login_unauth(): pass\n", "{requires_auth: false}", "test_login_unauth"},
      {"def test_login(): pass\ndef test_login_unauth(): pass\n", "{requires_auth: true}", "test_login"},
      {"def test_zeta(): pass\ndef test_other(): pass\ndef test_login_unauth(): pass\n", "{}", "test_other"},
      {"def test_other(): pass\n", "{requires_auth: false}", "test_login_unauth"},
      {nullptr, "{}", "test_login"},
      {nullptr, "{requires_auth: 0}", "test_login_unauth"},
      {"def test_login(:\n", "{}", "test_login"},  // does not parse: no functions
      {"\xEF\xBB\xBF"
       "def test_zeta(): pass\n",
       "{}", "test_zeta"},  // a byte-order mark hides no test
  };
  for (const Row& r : rows) {
    // Removes the script of the previous row, so that a nullptr row really has none. When there is
    // no file, remove returns false and does not throw.
    fs::remove(proj_ + "/user/test_login.py");
    if (r.script) write("user/test_login.py", r.script);
    Json record = Y(r.record);
    // These fields lead to the script: the source file user/testdata/login.yaml and the suite
    // "login" point to user/test_login.py.
    record["suite"] = "login";
    record["module"] = "user";
    record["source_file"] = proj_ + "/user/testdata/login.yaml";
    EXPECT_EQ(interface_name_from_case(record), r.want) << r.record << " / " << (r.script ? r.script : "none");
  }
  // Without a suite there is nothing to derive a name from, so a fixed one is returned.
  EXPECT_EQ(interface_name_from_case(Y("{}")), "test_case");
}

TEST_F(ProjectTest, ScriptPaths) {
  const Json with_source = Json{{"source_file", proj_ + "/user/testdata/login.yaml"}, {"suite", "login"}};
  // The script lies beside the testdata folder and is named after the suite. Without source_file
  // the path is built from module and suite and stays relative; without a suite the catalog's file
  // name supplies the stem, so cat.yaml gives test_cat.py.
  EXPECT_EQ(script_file_from_case(with_source), proj_ + "/user/test_login.py");
  EXPECT_EQ(script_file_from_case(Y("{module: user, suite: s}")), "user/test_s.py");
  EXPECT_EQ(script_file_from_case(Json{{"source_file", "x/testdata/cat.yaml"}}), "x/test_cat.py");

  // svn_script_path_prefix wins over script_path_prefix, and a blank prefix counts as none.
  // Closing slashes of either kind are stripped, so "/trunk//" becomes "/trunk", but a backslash
  // inside the prefix is kept.
  struct Row {
    const char* config;
    const char* want;
  } rows[] = {
      {"{}", "api_tests/user/test_login.py"},
      {"{svn_script_path_prefix: '   '}", "api_tests/user/test_login.py"},
      {"{script_path_prefix: 'C:\\qa\\'}", "C:\\qa/api_tests/user/test_login.py"},
      {"{svn_script_path_prefix: /trunk//, script_path_prefix: /x}", "/trunk/api_tests/user/test_login.py"},
  };
  for (const Row& r : rows) EXPECT_EQ(svn_script_path_from_case(with_source, proj_, Y(r.config)), r.want) << r.config;

  // The ".." is folded before the comparison, so "a/../b/c.py" below the root gives "b/c.py"
  // although no folder "a" was created. A path outside the base comes back unchanged.
  EXPECT_EQ(relative_posix_path(root_ + "/a/../b/c.py", root_), "b/c.py");
  EXPECT_EQ(relative_posix_path("/elsewhere/c.py", root_), "/elsewhere/c.py");
  EXPECT_EQ(relative_posix_path(root_ + "x/c.py", root_), root_ + "x/c.py");  // a sibling sharing the prefix
}

}  // namespace
}  // namespace velkin::casesheet
