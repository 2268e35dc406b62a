// The validator's checks on small generated-project trees, the collection runs
// with a real pytest, and the text form of the report.
#include "analyzer/suitecheck/suitecheck.hpp"
#include "analyzer/suitecheck/parts.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/files.hpp"
#include "support/os.hpp"
#include "support/paths.hpp"
#include "support/pyjson.hpp"
#include "testkit/self_child.hpp"
#include "testkit/suite_project.hpp"

namespace velkin::suitecheck {
namespace {

namespace fs = std::filesystem;

// Used by the tests that start a real pytest, which skip on Windows, and by one that ends in an
// error before any collection starts. The second member is only a label for how the path was
// chosen.
const TestInterpreter PYTHON{"/usr/bin/python3", "python3 on PATH"};

// In these tests proj_ is the generated test directory and root_ the repository root. Names given
// to write() are relative to proj_.
class ProjectTree : public testkit::ProjectTest {
 protected:
  // Findings as "relative-file:line:content" lines; each finding's own path
  // is in the platform's form.
  std::vector<std::string> lines_of(const Json& findings) {
    // Flattening the findings lets a test compare the whole list at once, so a missing, extra,
    // repeated or misplaced finding fails it.
    std::vector<std::string> out;
    for (const Json& f : findings) {
      const std::string file = f["file"];
      // The path must already be in the platform's form: converting it once more may change
      // nothing.
      EXPECT_EQ(file, native_path_text(file));
      out.push_back(path_relative_to(file, proj_) + ":" + std::to_string(f["line"].get<long long>()) + ":" +
                    f["content"].get<std::string>());
    }
    return out;
  }
};

TEST_F(ProjectTree, HardcodedIdLines) {
  struct Row {
    const char* line;
    bool flagged;
  };
  // Each row stands next to a near miss. A number in a path needs five digits or more and then a
  // slash or a quote, so 12345 before "?x=1" passes, as 1234 does. Names match whole and in lower
  // case: user_id is flagged, but ID, userId, ids and order_id are not. A comment line is scanned
  // like code.
  const Row rows[] = {
      {R"(url = "/api/notes/12345")", true},
      {R"(url = "/api/notes/1234")", false},
      {R"(url = "/api/notes/12345?x=1")", false},
      {R"(url = '/api/notes/12345/comments')", true},
      {"user_id = 123456", true},
      {"payload = {'post_id': 99999}", true},
      {"note_id=55555; resource_id = 1", true},
      {"id: 10000", true},
      {"user_id = 1  # 12345", false},
      {"ID = 12345", false},
      {"userId = 12345", false},
      {"ids = 12345", false},
      {"order_id = 12345", false},
      {"user_id = abc12345", false},
      {"# the user_id 12345 of the demo", true},
      {"id = 12345; url = '/x/67890'", true},  // both patterns: one finding
      {"user_id = １２３４５", true},          // full-width digits are digits
  };
  // All rows go into one file, so row i becomes line i + 1 and the line numbers are tested along
  // with the patterns.
  std::string text;
  for (const Row& r : rows) text += std::string(r.line) + "\n";
  write("test_ids.py", text);
  std::vector<std::string> expected;
  // Lines count from one: rows[0] is expected as "test_ids.py:1:" followed by its text. The rows
  // have no blanks at either end, so the content must come back unchanged.
  for (size_t i = 0; i < std::size(rows); ++i)
    if (rows[i].flagged) expected.push_back("test_ids.py:" + std::to_string(i + 1) + ":" + rows[i].line);
  EXPECT_EQ(lines_of(scan_for_hardcoded_ids(proj_)), expected);
}

TEST_F(ProjectTree, HardcodedIdsScanEveryCodeFileInWalkOrderWithLineBoundaries) {
  write("conftest.py", "x = 1\nuser_id = 12345\n");
  write("apis/conftest.py", "id = 99999\n");
  write("a-b/util.py", "id = 11111\n");
  write("a/util.py", "\r\n  id = 22222   \r\n");
  write(".hidden/m.py", "x\vid = 33333\x1cy\n");  // VT and FS end lines too
  // Has a matching id but no .py ending, so it must not show up in the result.
  write("notes.txt", "id = 44444\n");
  // The order goes by path components, not by the whole path as text: folder "a" comes before
  // "a-b", while as plain text "a-b/util.py" would sort first, because '-' is lower than '/'.
  // Hidden folders are scanned too.
  EXPECT_EQ(lines_of(scan_for_hardcoded_ids(proj_)),
            (std::vector<std::string>{".hidden/m.py:2:id = 33333", "a/util.py:2:id = 22222", "a-b/util.py:1:id = 11111",
                                      "apis/conftest.py:1:id = 99999", "conftest.py:2:user_id = 12345"}));
}

TEST_F(ProjectTree, ResponseJsonCallsOnlyInTestScriptsAndApiModules) {
  const std::string calls =
      "a = resp.json()\n"
      "b = response.json()\n"
      "c = login_resp.json()\n"
      "d = resp2.json()\n"
      "e = self.last_response.json()\n"
      "f = r.json()\n"
      "g = res.json()\n";
  write("user/test_user.py", calls);
  write("apis/user_api.py", "data = resp.json()\n");
  // From here on, each file holds a call that would be a finding elsewhere. A conftest.py is left
  // out even inside apis, a plain helper is no test script, apis.py is a file and not the folder,
  // and the test_ prefix is matched with its case.
  write("apis/conftest.py", "data = resp.json()\n");
  write("conftest.py", "data = resp.json()\n");
  write("helpers.py", "data = resp.json()\n");
  write("apis.py", "data = resp.json()\n");
  write("Test_upper.py", "data = resp.json()\n");
  EXPECT_EQ(lines_of(scan_for_response_json_calls(proj_)),
            (std::vector<std::string>{
                "apis/user_api.py:1:data = resp.json()", "user/test_user.py:1:a = resp.json()",
                "user/test_user.py:2:b = response.json()", "user/test_user.py:3:c = login_resp.json()",
                "user/test_user.py:4:d = resp2.json()", "user/test_user.py:5:e = self.last_response.json()"}));
}

TEST_F(ProjectTree, UndecodableCodeFileEndsTheScan) {
  // The byte 0xFF occurs in no valid UTF-8 text. The scan must raise instead of skipping the file,
  // since a skipped file would look like one without findings.
  write("test_bad.py", "x = '\xff'\n");
  EXPECT_THROW(scan_for_hardcoded_ids(proj_), Error);
}

TEST_F(ProjectTree, PytestIniLookup) {
  const std::string own = proj_ + "/pytest.ini", rooted = root_ + "/pytest.ini";
  // With no pytest.ini in either place the answer is still a path, the project's own, so that the
  // report can say where the file is missed.
  EXPECT_EQ(detect_pytest_ini(proj_, root_), std::make_pair(false, own));
  std::ofstream(rooted) << "[pytest]\n";
  // The root's file is enough when the project has none. Once both exist, as below, the project's
  // own wins.
  EXPECT_EQ(detect_pytest_ini(proj_, root_), std::make_pair(true, rooted));
  fs::create_directory(own);  // any kind of entry counts
  EXPECT_EQ(detect_pytest_ini(proj_, root_), std::make_pair(true, own));
  // A project directory that does not exist is no error; the lookup goes on to the root.
  EXPECT_EQ(detect_pytest_ini(root_ + "/missing", root_), std::make_pair(true, rooted));
}

// A test directory whose name is not ASCII (UTF-8 here on every platform).
TEST_F(ProjectTree, PytestIniInANonAsciiFolder) {
  const std::string dir = root_ + "/接口测试";
  write_file_atomic(dir + "/pytest.ini", "[pytest]\n");
  // The path has to come back as the same UTF-8 text that went in, not only be found.
  EXPECT_EQ(detect_pytest_ini(dir, root_), std::make_pair(true, dir + "/pytest.ini"));
}

TEST_F(ProjectTree, MalformedCatalogsAreFindings) {
  // The plain value starts with "[", so YAML reads a list that closes after "broken", and the
  // words behind it cannot be parsed. Quotes around the value would avoid this.
  write("m/testdata/a_bad.yaml", "- desc: [broken] and more\n");
  // The empty, one-word and mapping catalogs are not lists of cases, yet they parse, so this scan
  // reports none of them. The shape is a matter for the methodology lint, which raises on a
  // mapping.
  write("m/testdata/b_empty.yaml", "");
  write("m/testdata/c_word.yaml", "word\n");
  write("m/testdata/d_map.yaml", "k: v\n");
  // YAML allows no tab as indentation, so the second line cannot be read.
  write("m/testdata/e_tab.yaml", "- a: 1\n\t- b\n");
  Json findings = scan_malformed_testdata(proj_);
  // Has to stop the test on a wrong count, because the lines below index both findings.
  ASSERT_EQ(findings.size(), 2u);
  EXPECT_EQ(findings[0]["file"], native_path_text(proj_ + "/m/testdata/a_bad.yaml"));
  EXPECT_EQ(findings[1]["file"], native_path_text(proj_ + "/m/testdata/e_tab.yaml"));
  for (const Json& f : findings) {
    const std::string error = f["error"];
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;  // first line only
  }
  // This is the opening line of PyYAML's message for the same mistake; the lines that would follow
  // it, with the position and a quote of the source, are cut off.
  EXPECT_EQ(findings[0]["error"], "while parsing a block mapping");
}

TEST(Credentials, LooksLikeCredential) {
  struct Row {
    const char* key;
    const char* value;
    bool credential;
  };
  // The key must match as a whole, in any case: Password and EMAIL count, user_password and
  // password2 do not. The value then decides: blank texts, the listed placeholders and texts
  // enclosed in braces are no credentials. Placeholders match exactly, so "Admin" and " admin"
  // count while "admin" does not, and "{password" counts for want of a closing brace.
  const Row rows[] = {
      {"password", "s3cret!", true},
      {"Password", "s3cret!", true},
      {"EMAIL", "a@b.c", true},
      {"mobile", "13800000000", true},
      {"phone", "1", true},
      {"login", "alice", true},
      {"loginname", "alice", true},
      {"user_password", "s3cret!", false},
      {"password2", "s3cret!", false},
      {"token", "abc", false},
      {"password", "   ", false},
      {"password", "", false},
      {"password", "admin", false},
      {"password", "tovel597", false},
      {"password", "907315", false},
      {"username", "__TODO_USERNAME__", false},
      {"password", " admin", true},  // placeholders compare untrimmed
      {"password", "Admin", true},
      {"password", "{{password}}", false},
      {"password", "{password", true},
      {"password", "{'a': 1}", false},
  };
  for (const Row& r : rows) EXPECT_EQ(looks_like_credential(r.key, r.value), r.credential) << r.key << "=" << r.value;
}

TEST_F(ProjectTree, EnvSecretsAreMaskedAndPlaced) {
  // Entries that are not mappings ("not a step", "just text") are skipped but keep their index, so
  // the third step is reported as auth.steps[2]. The type has blanks and capitals around
  // multi_step and must still switch the step scan on. The bearer header lies outside auth and is
  // not reported.
  write("env.yaml",
        "base_url: http://x\n"
        "common_headers: {Authorization: Bearer abcdef}\n"
        "auth:\n"
        "  type: ' Multi_Step '\n"
        "  steps:\n"
        "    - name: login\n"
        "      body: {username: alice, password: 'Pa55word!', captcha: ''}\n"
        "      extract: {token: data.token}\n"
        "    - not a step\n"
        "    - body: {password: 123456, pwd: 907315, secret: false, passwd: 0, user: '{u}'}\n"
        "  accounts:\n"
        "    - just text\n"
        "    - {role: bob, username: bob, password: __TODO_PASSWORD__, email: '  '}\n"
        "    - {role: admin, username: admin, password: tovel597, Mobile: 13800000000}\n");
  const std::string env = native_path_text(proj_ + "/env.yaml");
  Json expected = Json::array();
  // Fields come in document order and keep the spelling of their key, as in "Mobile". The numbers
  // 123456 and 13800000000 are findings although they are not texts. Bob's password and the admin
  // account's username and password are placeholders and stay out.
  for (const char* field : {"auth.steps[0].body.username", "auth.steps[0].body.password", "auth.steps[2].body.password",
                            "auth.accounts[1].username", "auth.accounts[2].Mobile"})
    expected.push_back(Json{{"file", env}, {"field", field}, {"value", "***"}});
  const Json findings = scan_env_for_secrets(proj_);
  // Comparing the dumped text also fixes the order of the members: file, field, value.
  EXPECT_EQ(dumps(findings), dumps(expected));
  // States the rule that matters most by itself: the report gets printed, so a password must not
  // appear anywhere in it.
  EXPECT_EQ(dumps(findings).find("Pa55word"), std::string::npos);
  // The type check has to normalize " Multi_Step " in the same way as the secret scan, or it would
  // refuse a type that the other one accepts.
  EXPECT_TRUE(scan_env_for_unsupported_auth_type(proj_).empty());
}

TEST_F(ProjectTree, StepsAreTestedOnlyForMultiStep) {
  // Under multi_step the username alice would be a finding. With another type the steps are left
  // alone, while the accounts are still scanned, so only the password there is reported.
  write("env.yaml",
        "auth:\n  type: bearer\n  steps: [{body: {username: alice}}]\n  accounts: [{role: r, password: hunter2}]\n");
  EXPECT_EQ(dumps(scan_env_for_secrets(proj_)), dumps(Json::array({Json{{"file", native_path_text(proj_ + "/env.yaml")},
                                                                        {"field", "auth.accounts[0].password"},
                                                                        {"value", "***"}}})));
}

TEST_F(ProjectTree, AuthTypeCheck) {
  struct Row {
    const char* auth;
    const char* value;  // nullptr: supported
  };
  // The type is trimmed and put in lower case before it is judged, and a finding carries that
  // form: " Basic " is reported as "basic". Empty, none and multi_step pass, and so does an auth
  // that is no mapping, since it has no type to judge.
  const Row rows[] = {
      {"{}", nullptr},
      {"{type: ''}", nullptr},
      {"{type: NONE}", nullptr},
      {"{type: ' multi_step'}", nullptr},
      {"{type: bearer}", "bearer"},
      {"{type: ' Basic '}", "basic"},
      {"{type: manual_session}", "manual_session"},
      {"{type: \"it's\"}", "it's"},
      {"text", nullptr},
      {"[1, 2]", nullptr},
  };
  for (const Row& r : rows) {
    write("env.yaml", std::string("auth: ") + r.auth + "\n");
    const Json findings = scan_env_for_unsupported_auth_type(proj_);
    if (!r.value) {
      EXPECT_TRUE(findings.empty()) << r.auth;
      continue;
    }
    // Stops on a wrong count, because the next lines read the first finding.
    ASSERT_EQ(findings.size(), 1u) << r.auth;
    EXPECT_EQ(findings[0]["field"], "auth.type");
    EXPECT_EQ(findings[0]["value"], r.value);
  }
  write("env.yaml", "auth: {type: bearer}\n");
  // The hint is compared in full because users read it as it stands: it names the refused type and
  // the two ways out of it.
  EXPECT_EQ(scan_env_for_unsupported_auth_type(proj_)[0]["hint"],
            "auth.type='bearer' 不再被 conftest 支持。本版本仅保留 multi_step。"
            "重跑 /velkin-detect-login 让它产出 multi_step 配置，或手工把 type 改为 multi_step。");
  write("env.yaml", "auth: {type: \"it's\"}\n");
  // The value is quoted as Python's repr does it, with double quotes once the text holds a single
  // one. The 17 characters are "auth.type=" (10), the quoted value (6) and a blank.
  EXPECT_EQ(scan_env_for_unsupported_auth_type(proj_)[0]["hint"].get<std::string>().substr(0, 17),
            "auth.type=\"it's\" ");
}

TEST_F(ProjectTree, EnvYamlMissingUnparsableOrOddShapes) {
  // A project without env.yaml is no error for either check.
  EXPECT_TRUE(scan_env_for_secrets(proj_).empty());
  EXPECT_TRUE(scan_env_for_unsupported_auth_type(proj_).empty());

  // The list is never closed, so the file does not parse. The secret scan reports that as its only
  // finding and the type check stays silent, so one broken file is not reported twice.
  write("env.yaml", "auth:\n  type: bearer\n  steps: [\n");
  Json secrets = scan_env_for_secrets(proj_);
  ASSERT_EQ(secrets.size(), 1u);
  EXPECT_EQ(secrets[0]["field"], "parse_error");
  EXPECT_NE(secrets[0]["value"].get<std::string>().find("line"), std::string::npos);
  EXPECT_TRUE(scan_env_for_unsupported_auth_type(proj_).empty());

  // The reader's message would quote the broken line, here the password.
  write("env.yaml", "auth:\n  steps:\n    - body: {username: admin, password: 'Sup3rSecret\n");
  secrets = scan_env_for_secrets(proj_);
  ASSERT_EQ(secrets.size(), 1u);
  EXPECT_EQ(secrets[0]["value"], "ScannerError at line 4, column 1");

  // All of these parse, but none has a mapping under auth, and some have no mapping at the top
  // either. Neither check may raise on them or report anything.
  for (const char* doc : {"", "null\n", "- a\n- b\n", "just text\n", "auth: [1]\n", "auth: 0\n"}) {
    write("env.yaml", doc);
    EXPECT_TRUE(scan_env_for_secrets(proj_).empty()) << doc;
    EXPECT_TRUE(scan_env_for_unsupported_auth_type(proj_).empty()) << doc;
  }
}

TEST_F(ProjectTree, HasTestFilesSearchesEveryDepth) {
  EXPECT_FALSE(has_test_files(root_ + "/missing"));
  write("conftest.py", "");
  // Pytest by default collects *_test.py files as well, but this search goes by the test_ prefix
  // alone, so such a project still counts as having no tests.
  write("user/helper_test.py", "");
  EXPECT_FALSE(has_test_files(proj_));
  // Hidden folders and any depth count. The file is empty, so the name alone decides.
  write(".hidden/deep/er/test_x.py", "");
  EXPECT_TRUE(has_test_files(proj_));
}

// Which Python validate starts: the one VELKIN_PYTHON names, else the active
// virtualenv's, else python3 (or python) on PATH.
TEST_F(ProjectTree, TestInterpreterRule) {
  // The blank in the name shows that the value is taken as one path and is not split into a
  // command and its arguments.
  const std::string mine = root_ + "/my python" + (os::WINDOWS ? ".exe" : "");
  const std::string venv = root_ + "/venv";
  const std::string venv_python = venv + (os::WINDOWS ? "/Scripts/python.exe" : "/bin/python");
  // The files are empty but executable: choosing an interpreter only looks at them and starts
  // nothing.
  for (const std::string& file : {mine, venv_python}) {
    testkit::write_file(to_fs_path(file), "");
    fs::permissions(to_fs_path(file), fs::perms::owner_all);
  }
  // A marker for the rows whose path depends on the machine; it is never compared with a real
  // path.
  const std::string ON_PATH = "(python3 or python, as PATH gives it)";
  struct Row {
    std::string velkin_python, virtual_env, path, chosen_by;
  };
  // The rows follow the order of precedence. With both values set VELKIN_PYTHON wins, an empty
  // value counts as unset, and a virtualenv without an interpreter falls through to PATH. A
  // VELKIN_PYTHON that names nothing does not fall through, even with a working virtualenv beside
  // it.
  const Row rows[] = {
      {mine, venv, mine, "VELKIN_PYTHON"},
      {"", venv, native_path_text(venv_python), "the active virtualenv (VIRTUAL_ENV)"},
      {"", root_ + "/not-a-venv", ON_PATH, ""},
      {"", "", ON_PATH, ""},
      // Named but missing: kept, so that starting it fails with its name.
      {root_ + "/gone", venv, root_ + "/gone", "VELKIN_PYTHON"},
      {"no-such-python-anywhere", "", "no-such-python-anywhere", "VELKIN_PYTHON"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.velkin_python + " | " + row.virtual_env);
    // Both values are passed in as arguments, so the test need not change the environment of its
    // own process.
    const TestInterpreter got = choose_test_interpreter(row.velkin_python, row.virtual_env);
    if (row.path == ON_PATH) {
      EXPECT_TRUE(got.chosen_by == "python3 on PATH" || got.chosen_by == "python on PATH") << got.chosen_by;
      EXPECT_NE(got.path, native_path_text(venv_python));
    } else {
      EXPECT_EQ(got.path, row.path);
      EXPECT_EQ(got.chosen_by, row.chosen_by);
    }
  }
}

TEST_F(ProjectTree, SkippedCollectionStartsNothing) {
  // Neither the directory nor the interpreter exists, so any attempt to start a process would
  // show. The second argument says there are no test files, which alone makes the result a skip:
  // ok is true, returncode is null and there is no command. The raw text has a "j" delimiter
  // because its own ")" and quote would otherwise end it.
  EXPECT_EQ(dumps(run_collect(root_ + "/no/such/dir", false, {"/no/such/python", "VELKIN_PYTHON"})),
            R"({"ok": true, "skipped": true, "cwd": )" + dumps(native_path_text(root_ + "/no/such/dir")) +
                R"j(, "reason": "no test_*.py files yet (run velkin-gen-script first)", )j"
                R"("returncode": null, "stdout": "", "stderr": ""})");
}

TEST_F(ProjectTree, CollectionRunsPytestForReal) {
  if (os::WINDOWS) GTEST_SKIP() << "needs a Python";
  write("test_ok.py", "def test_one():\n    pass\n\ndef test_two():\n    pass\n");
  Json record = run_collect(proj_, true, PYTHON);
  std::vector<std::string> keys;
  for (const auto& item : record.items()) keys.push_back(item.key());
  // Fixes the order of the members, and also that a plain success has neither "skipped" nor
  // "hint".
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "cwd", "command", "returncode", "stdout", "stderr"}));
  EXPECT_EQ(record["ok"], true) << record["stdout"];
  EXPECT_EQ(record["returncode"], 0);
  EXPECT_EQ(record["command"], PYTHON.path + " -m pytest --collect-only -q");
  EXPECT_EQ(record["cwd"], proj_);
  const std::string out = record["stdout"];
  // Only the start is compared, because pytest adds a summary line with a running time that
  // changes from run to run.
  EXPECT_EQ(out.rfind("test_ok.py::test_one\ntest_ok.py::test_two\n", 0), 0u) << out;
  // Blank space at the end of the output is removed before it goes into the record.
  EXPECT_NE(out.back(), '\n');
}

TEST_F(ProjectTree, BrokenScriptFailsTheCollection) {
  if (os::WINDOWS) GTEST_SKIP() << "needs a Python";
  write("test_bad.py", "def test_one(:\n    pass\n");
  Json record = run_collect(proj_, true, PYTHON);
  EXPECT_EQ(record["ok"], false);
  EXPECT_NE(record["returncode"], 0);
  // Pytest prints collection errors to its standard output, so the cause has to be looked for
  // there and not in stderr.
  EXPECT_NE(record["stdout"].get<std::string>().find("SyntaxError"), std::string::npos) << record["stdout"];
  // The hint is kept for other causes, such as an interpreter that cannot import pytest; a broken
  // script must not be explained that way.
  EXPECT_FALSE(record.contains("hint")) << "pytest itself was there";
}

// A conftest may start a helper (a mock server) that keeps pytest's output
// open after pytest has ended (with -s pytest leaves it the real one); the
// collection still ends with pytest. The helper ends once nothing reads that
// output, at the latest after 120 s.
TEST_F(ProjectTree, AHelperHoldingTheOutputDoesNotHoldTheCollection) {
  if (os::WINDOWS) GTEST_SKIP() << "needs a Python";
  // Without -s pytest captures the output during the conftest, and the helper would inherit the
  // capture instead of the real output that this test is about.
  write("pytest.ini", "[pytest]\naddopts = -s\n");
  // The helper polls its standard output with an empty event mask, so poll wakes only for an error
  // or hang-up, that is, once the reading end is closed. Its own limit is 120000 ms.
  write("conftest.py",
        "import subprocess, sys\n"
        "subprocess.Popen([sys.executable, '-c', 'import select\\np = select.poll()\\np.register(1, 0)\\n"
        "p.poll(120000)'])\n");
  write("test_ok.py", "def test_one():\n    pass\n");
  const auto start = std::chrono::steady_clock::now();
  const Json record = run_collect(proj_, true, PYTHON);
  // Only a collection that waited for the helper takes this long.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  EXPECT_EQ(record["ok"], true) << record["stderr"];
  EXPECT_EQ(record["returncode"], 0);
  EXPECT_EQ(record["stdout"].get<std::string>().rfind("test_ok.py::test_one\n", 0), 0u) << record["stdout"];
}

// A collection that never ends is ended at the hang limit, pytest with every
// process it started, and the record names the limit.
TEST_F(ProjectTree, AHungCollectionEndsAtTheLimitWithEverythingItStarted) {
  if (os::WINDOWS) GTEST_SKIP() << "needs a Python";
  const std::string pid_file = root_ + "/helper.pid";
  // The pid is written after the helper has started and before the long sleep, so an existing pid
  // file shows that there was a helper to end. The path goes through dumps because a JSON string
  // also reads as a Python string literal.
  write("conftest.py",
        "import subprocess, sys, time\n"
        "helper = subprocess.Popen([sys.executable, '-c', 'import time; time.sleep(600)'])\n"
        "open(" +
            dumps(pid_file) +
            ", 'w').write(str(helper.pid))\n"
            "time.sleep(600)\n");
  write("test_ok.py", "def test_one():\n    pass\n");
  // A busy machine may take more than a second to reach the conftest: the
  // limit then doubles.
  Json record;
  int limit = 1;
  // Tries 1, 2, 4, 8, 16 and 32 s, at most 63 s in all. The break leaves the limit of the
  // successful run in the variable, and the expected hint below needs that number.
  for (; limit <= 32; limit *= 2) {
    record = run_collect(proj_, true, PYTHON, limit);
    if (fs::exists(pid_file)) break;
  }
  ASSERT_TRUE(fs::exists(pid_file)) << record;
  EXPECT_EQ(record["ok"], false);
  // Null and not a negative number: a run ended at the limit is kept apart from a child that a
  // signal ended by itself.
  EXPECT_EQ(record["returncode"], nullptr);
  EXPECT_EQ(record["hint"], "the collection did not end within " + std::to_string(limit) +
                                " s, the limit that catches a hang; pytest and every process it started were ended");
#ifndef _WIN32
  // The helper would sleep for 600 s, so if it is gone by now, it was ended together with pytest.
  EXPECT_TRUE(testkit::process_ends(pid_file)) << "the conftest's helper outlived the collection";
#endif
  std::ostringstream text;
  // The report holds a single check; the text form must cope with the others being absent.
  print_report(
      Json{{"ok", false}, {"project_dir", proj_}, {"root_dir", root_}, {"checks", {{"collect_from_root", record}}}},
      text);
  EXPECT_NE(text.str().find("  collect(root): FAIL\n    hint: the collection did not end within "), std::string::npos)
      << text.str();
}

// A stand-in interpreter shows what the record makes of raw child output.
TEST_F(ProjectTree, ChildOutputIsDecodedWithReplacementAndLfLineEnds) {
  if (os::WINDOWS) GTEST_SKIP() << "the stand-in is a shell script";
  // The blank in the path shows that the interpreter is started as one argument. The command in
  // the record is the plain join, without quotes, and serves for display.
  const std::string fake = root_ + "/fake py";
  // Octal 377 is the byte 0xFF, which is not valid UTF-8 and must become U+FFFD. CR LF and a lone
  // CR both become LF, and the blanks around the whole output go: "  listed" with its two line
  // ends becomes "listed".
  std::ofstream(fake) << "#!/bin/sh\n"
                         "printf '  listed\\r\\n\\r\\n' \n"
                         "printf 'bad \\377 byte\\r\\nnext\\rlast\\r\\n' >&2\n"
                         "exit 3\n";
  fs::permissions(fake, fs::perms::owner_all);
  Json record = run_collect(proj_, true, {fake, "VELKIN_PYTHON"});
  // The comparison covers the whole record, so it also shows that an ordinary failure with exit
  // code 3 gets no hint.
  EXPECT_EQ(dumps(record), dumps(Json{{"ok", false},
                                      {"cwd", proj_},
                                      {"command", fake + " -m pytest --collect-only -q"},
                                      {"returncode", 3},
                                      {"stdout", "listed"},
                                      {"stderr", "bad \xEF\xBF\xBD byte\nnext\nlast"}}));
}

TEST_F(ProjectTree, ChildEndedBySignalHasANegativeReturnCode) {
  if (os::WINDOWS) GTEST_SKIP() << "signals are POSIX";
  const std::string fake = root_ + "/sig.sh";
  // The shell sends the signal to itself, since $$ is its own process id.
  std::ofstream(fake) << "#!/bin/sh\nkill -TERM $$\n";
  fs::permissions(fake, fs::perms::owner_all);
  Json record = run_collect(proj_, true, {fake, "VELKIN_PYTHON"});
  // SIGTERM is number 15, and the record gives it negated, as Python's subprocess module does.
  EXPECT_EQ(record["returncode"], -15);
  EXPECT_EQ(record["ok"], false);
}

TEST_F(ProjectTree, MissingInterpreterIsAnError) {
  // A failed start raises instead of giving a record with ok false. The second argument has to be
  // true here, because without test files nothing would be started.
  EXPECT_THROW(run_collect(proj_, true, {root_ + "/no-python", "VELKIN_PYTHON"}), Error);
}

// A report assembled by hand, so every branch of the text form is visible.
TEST(ReportText, EverySection) {
  // The text has 603 characters and the report shows the first 500, so the END mark must not
  // appear in the expected output.
  std::string long_out(600, 'x');
  long_out += "END";
  Json report = Json::parse(R"j({
    "ok": false, "project_dir": "/p/api_tests", "root_dir": "/p",
    "checks": {
      "pytest_ini": {"ok": false, "path": "/p/api_tests/pytest.ini"},
      "collect_from_root": {"ok": true, "skipped": true, "cwd": "/p",
                            "reason": "no test_*.py files yet (run velkin-gen-script first)",
                            "returncode": null, "stdout": "", "stderr": ""},
      "collect_from_project": {"ok": false, "cwd": "/p/api_tests", "command": "py -m pytest --collect-only -q",
                               "returncode": 1, "stdout": "", "stderr": "py: No module named pytest",
                               "hint": "py (VELKIN_PYTHON) cannot import pytest"},
      "hardcoded_ids": {"ok": false, "findings": [{"file": "/p/api_tests/t.py", "line": 3, "content": "id = 12345"}]},
      "response_json_calls": {"ok": false, "findings": [{"file": "/p/api_tests/test_a.py", "line": 1, "content": "resp.json()"}]},
      "env_secrets": {"ok": false, "findings": [{"file": "/p/api_tests/env.yaml", "field": "auth.accounts[0].password", "value": "***"}]},
      "supported_auth_type": {"ok": false, "findings": [{"file": "/p/api_tests/env.yaml", "field": "auth.type", "value": "bearer", "hint": "H"}]},
      "testdata_yaml": {"ok": false, "findings": [{"file": "/p/api_tests/m/testdata/s.yaml", "error": "while parsing"}]},
      "case_methodology": {"ok": false, "summary": {},
        "vague_expectations": [{"file": "f", "suite": "m/s", "case_id": 1, "export_id": "TC-M-S-001", "desc": "登录", "expected": {}}],
        "generic_test_data": [], "duplicate_case_ids": [{"suite": "m/s", "case_id": "1", "file": "f", "export_ids": ["a", "b"]}],
        "missing_negative_cases": [], "missing_security_cases": [{"suite": "m/s", "file": "f", "message": "M"}]}
    }})j");
  // Turns the skipped record into a failed one. The key stays but is false, so the text form has
  // to go by its value and not by its presence.
  report["checks"]["collect_from_root"]["skipped"] = false;
  report["checks"]["collect_from_root"]["ok"] = false;
  report["checks"]["collect_from_root"]["stdout"] = long_out;
  report["checks"]["collect_from_root"]["stderr"] = "";
  std::ostringstream out;
  print_report(report, out);
  // An empty stdout or stderr gets no line. The groups of case_methodology are printed in an order
  // of their own, with duplicate_case_ids before vague_expectations although the report has them
  // the other way round, and empty groups are left out.
  EXPECT_EQ(out.str(),
            "Generated project validation: FAIL\n"
            "  project_dir: /p/api_tests\n"
            "  root_dir:    /p\n"
            "  pytest.ini:  MISSING -> /p/api_tests/pytest.ini\n"
            "  collect(root): FAIL\n"
            "    stdout: " +
                std::string(500, 'x') +
                "\n"
                "  collect(project): FAIL\n"
                "    stderr: py: No module named pytest\n"
                "    hint: py (VELKIN_PYTHON) cannot import pytest\n"
                "  hardcoded_ids: FAIL\n"
                "    /p/api_tests/t.py:3 -> id = 12345\n"
                "  response_json_calls: FAIL\n"
                "    /p/api_tests/test_a.py:1 -> resp.json()\n"
                "    hint: 直接调 resp.json() 会在响应不是 JSON 时抛 ValueError。\n"
                "          改成走 assert_response(resp, contract, expected, schema) 做断言；\n"
                "          若必须自行解析，`from api_tests.conftest import safe_json` 然后 `safe_json(resp)`。\n"
                "  env_secrets: FAIL\n"
                "    /p/api_tests/env.yaml :: auth.accounts[0].password -> ***\n"
                "    hint: 明文凭证不要进 git。把这些字段挪到 api_tests/env.local.yaml，或用环境变量覆盖。\n"
                "  supported_auth_type: FAIL\n"
                "    /p/api_tests/env.yaml :: auth.type = 'bearer'\n"
                "      H\n"
                "  testdata_yaml: FAIL\n"
                "    /p/api_tests/m/testdata/s.yaml -> while parsing\n"
                "    hint: desc 等字符串若以 [ 或 { 开头,必须加引号——否则 YAML 会当成flow 序列/映射解析而报错。\n"
                "  case_methodology: FAIL\n"
                "    duplicate_case_ids: {\"suite\": \"m/s\", \"case_id\": \"1\", \"file\": \"f\", \"export_ids\": "
                "[\"a\", \"b\"]}\n"
                "    vague_expectations: {\"file\": \"f\", \"suite\": \"m/s\", \"case_id\": 1, \"export_id\": "
                "\"TC-M-S-001\", "
                "\"desc\": \"登录\", \"expected\": {}}\n"
                "    missing_security_cases: {\"suite\": \"m/s\", \"file\": \"f\", \"message\": \"M\"}\n");
}

TEST(ReportText, PassingReportHasOnlyStatusLinesAndToleratesAMissingCatalogCheck) {
  // The testdata_yaml check is left out on purpose and must still print as OK. The skipped
  // collection has only the members that its single line needs.
  Json report = Json::parse(R"({
    "ok": true, "project_dir": "/p/api_tests", "root_dir": "/p",
    "checks": {
      "pytest_ini": {"ok": true, "path": "/p/pytest.ini"},
      "collect_from_root": {"ok": true, "skipped": true, "reason": ""},
      "collect_from_project": {"ok": true, "cwd": "/p/api_tests", "returncode": 0, "stdout": "listing", "stderr": ""},
      "hardcoded_ids": {"ok": true, "findings": []},
      "response_json_calls": {"ok": true, "findings": []},
      "env_secrets": {"ok": true, "findings": []},
      "supported_auth_type": {"ok": true, "findings": []},
      "case_methodology": {"ok": true, "vague_expectations": [], "generic_test_data": [], "duplicate_case_ids": [],
                           "missing_negative_cases": [], "missing_security_cases": []}
    }})");
  std::ostringstream out;
  print_report(report, out);
  // The "listing" output of the passing collection does not appear, since output is shown for
  // failures only.
  EXPECT_EQ(out.str(),
            "Generated project validation: PASS\n"
            "  project_dir: /p/api_tests\n"
            "  root_dir:    /p\n"
            "  pytest.ini:  OK -> /p/pytest.ini\n"
            "  collect(root): SKIP (empty project)\n"
            "  collect(project): OK\n"
            "  hardcoded_ids: OK\n"
            "  response_json_calls: OK\n"
            "  env_secrets: OK\n"
            "  supported_auth_type: OK\n"
            "  testdata_yaml: OK\n"
            "  case_methodology: OK\n");
}

TEST_F(ProjectTree, ReportHoldsNineChecksInOrderAndRunsCollectionsLast) {
  if (os::WINDOWS) GTEST_SKIP() << "needs a Python";
  Json report = suitecheck(proj_, root_, PYTHON);
  std::vector<std::string> keys;
  for (const auto& item : report["checks"].items()) keys.push_back(item.key());
  // This is the order in the report, not the order of the work: the two collections come second
  // and third here although they run last.
  EXPECT_EQ(keys, (std::vector<std::string>{"pytest_ini", "collect_from_root", "collect_from_project", "hardcoded_ids",
                                            "response_json_calls", "env_secrets", "supported_auth_type",
                                            "testdata_yaml", "case_methodology"}));
  // Nothing but the missing pytest.ini fails in an empty project.
  EXPECT_EQ(report["ok"], false);
  EXPECT_EQ(report["checks"]["collect_from_root"]["skipped"], true);
  EXPECT_EQ(report["checks"]["collect_from_root"]["cwd"], root_);
  write("pytest.ini", "[pytest]\n");
  // With the pytest.ini added, the same empty project passes, so a skipped collection counts as a
  // success in the total.
  EXPECT_EQ(suitecheck(proj_, root_, PYTHON)["ok"], true);
}

TEST_F(ProjectTree, CheckErrorsAreNotCaught) {
  // The file parses as YAML, so the catalog scan has nothing to report and the error can only come
  // from the lint. The collections run after it, so no interpreter is started and the test needs
  // no skip on Windows.
  write("m/testdata/s.yaml", "k: v\n");  // no list: the lint raises
  EXPECT_THROW(suitecheck(proj_, root_, PYTHON), Error);
}

}  // namespace
}  // namespace velkin::suitecheck
