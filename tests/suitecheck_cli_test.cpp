// The validate command, run in-process on generated-project trees whose
// tests are collected for real by the python3 found on PATH (Debian's, which
// has pytest, is put first).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/os.hpp"
#include "support/os_parts.hpp"
#include "support/pyjson.hpp"
#include "testkit/cli_run.hpp"
#include "testkit/scratch.hpp"

namespace velkin {
namespace {

namespace fs = std::filesystem;

using Result = testkit::CliResult;

class ValidateCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    if (os::WINDOWS) GTEST_SKIP() << "the generated project's tests need a Python, which this Windows has not";
    fs::create_directories(proj_);
    old_path_ = os::environment_value("PATH").value_or("");
    os::set_environment_value("PATH", "/usr/bin:" + old_path_);
    // The interpreter rule reads these before PATH; the caller's must not leak in.
    for (const char* name : INTERPRETER_VARIABLES) {
      old_env_.push_back(os::environment_value(name));
      os::set_environment_value(name, std::nullopt);
    }
  }
  void TearDown() override {
    if (os::WINDOWS) return;
    os::set_environment_value("PATH", old_path_);
    for (size_t i = 0; i < old_env_.size(); ++i) os::set_environment_value(INTERPRETER_VARIABLES[i], old_env_[i]);
  }

  static constexpr const char* INTERPRETER_VARIABLES[] = {"VELKIN_PYTHON", "VIRTUAL_ENV"};

  // Paths are relative to the generated project, not the repository root.
  void write(const std::string& rel, const std::string& text) { testkit::write_file(fs::path(proj_) / rel, text); }

  Result run(std::vector<std::string> args) {
    args.insert(args.begin(), "validate");
    return testkit::run_cli(args);
  }

  // A project that collects cleanly and passes every check.
  void clean_project() {
    write("pytest.ini", "[pytest]\n");
    write("env.yaml",
          "base_url: http://app.local\n"
          "auth:\n"
          "  type: multi_step\n"
          "  steps:\n"
          "    - name: login\n"
          "      body: {username: __TODO_USERNAME__, password: __TODO_PASSWORD__}\n");
    write("user/testdata/login.yaml",
          "- case_id: L1\n"
          "  desc: login works\n"
          "  test_type: positive\n"
          "  expected: {status_code: 200, code: 0}\n"
          "- case_id: L2\n"
          "  desc: wrong password\n"
          "  test_type: negative\n"
          "  requires_auth: false\n"
          "  expected: {code: 1001}\n");
    write("user/test_login.py", "def test_login():\n    assert True\n");
  }

  testkit::ScratchDir scratch_{"suitecheck_cli"};
  testkit::WorkingDirectory cwd_{scratch_.path()};
  const std::string root_ = scratch_.str();
  const std::string proj_ = root_ + "/api_tests";
  std::string old_path_;
  std::vector<std::optional<std::string>> old_env_;
};

TEST_F(ValidateCommand, CleanProjectPassesInBothForms) {
  clean_project();
  Result text = run({});
  EXPECT_EQ(text.status, 0) << text.out << text.err;
  EXPECT_EQ(text.out,
            "Generated project validation: PASS\n"
            "  project_dir: " +
                proj_ +
                "\n"
                "  root_dir:    " +
                root_ +
                "\n"
                "  pytest.ini:  OK -> " +
                proj_ +
                "/pytest.ini\n"
                "  collect(root): OK\n"
                "  collect(project): OK\n"
                "  hardcoded_ids: OK\n"
                "  response_json_calls: OK\n"
                "  env_secrets: OK\n"
                "  supported_auth_type: OK\n"
                "  testdata_yaml: OK\n"
                "  case_methodology: OK\n");

  Result json = run({"--json"});
  EXPECT_EQ(json.status, 0);
  ASSERT_EQ(json.out.back(), '\n');
  Json report = loads(json.out);
  EXPECT_EQ(json.out, dumps_pretty(report) + "\n");
  EXPECT_EQ(report["ok"], true);
  const Json& collect = report["checks"]["collect_from_project"];
  EXPECT_EQ(collect["returncode"], 0);
  EXPECT_EQ(collect["cwd"], proj_);
  EXPECT_EQ(collect["stdout"].get<std::string>().rfind("user/test_login.py::test_login", 0), 0u);
  EXPECT_EQ(report["checks"]["case_methodology"]["summary"],
            Json::parse(R"({"total_cases": 2, "modules": {"user": 2}, "test_types": {"negative": 1, "positive": 1},
                            "auth_split": {"auth": 1, "unauth": 1}})"));
}

TEST_F(ValidateCommand, FindingsOfEveryKindInTheTextForm) {
  write("env.yaml",
        "auth:\n"
        "  type: bearer\n"
        "  accounts:\n"
        "    - {role: admin, username: alice, password: 'S3cr3t!'}\n");
  write("user/testdata/login.yaml", "- case_id: 1\n  desc: login\n  expected: {message: success}\n");
  write("user/testdata/broken.yaml", "- desc: [oops] trailing\n");
  write("user/test_login.py",
        "def test_login():\n"
        "    resp = None\n"
        "    url = \"/api/users/123456\"\n"
        "    if resp:\n"
        "        resp.json()\n");
  Result r = run({"--project-dir", "api_tests"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "");
  const std::string env = proj_ + "/env.yaml";
  const std::string catalog = proj_ + "/user/testdata/login.yaml";
  EXPECT_EQ(r.out,
            "Generated project validation: FAIL\n"
            "  project_dir: " +
                proj_ +
                "\n"
                "  root_dir:    " +
                root_ +
                "\n"
                "  pytest.ini:  MISSING -> " +
                proj_ +
                "/pytest.ini\n"
                "  collect(root): OK\n"
                "  collect(project): OK\n"
                "  hardcoded_ids: FAIL\n"
                "    " +
                proj_ +
                "/user/test_login.py:3 -> url = \"/api/users/123456\"\n"
                "  response_json_calls: FAIL\n"
                "    " +
                proj_ +
                "/user/test_login.py:5 -> resp.json()\n"
                "    hint: 直接调 resp.json() 会在响应不是 JSON 时抛 ValueError。\n"
                "          改成走 assert_response(resp, contract, expected, schema) 做断言；\n"
                "          若必须自行解析，`from api_tests.conftest import safe_json` 然后 `safe_json(resp)`。\n"
                "  env_secrets: FAIL\n"
                "    " +
                env +
                " :: auth.accounts[0].username -> ***\n"
                "    " +
                env +
                " :: auth.accounts[0].password -> ***\n"
                "    hint: 明文凭证不要进 git。把这些字段挪到 api_tests/env.local.yaml，或用环境变量覆盖。\n"
                "  supported_auth_type: FAIL\n"
                "    " +
                env +
                " :: auth.type = 'bearer'\n"
                "      auth.type='bearer' 不再被 conftest 支持。本版本仅保留 multi_step。"
                "重跑 /velkin-detect-login 让它产出 multi_step 配置，或手工把 type 改为 multi_step。\n"
                "  testdata_yaml: FAIL\n"
                "    " +
                proj_ +
                "/user/testdata/broken.yaml -> while parsing a block mapping\n"
                "    hint: desc 等字符串若以 [ 或 { 开头,必须加引号——否则 YAML 会当成flow 序列/映射解析而报错。\n"
                "  case_methodology: FAIL\n"
                "    vague_expectations: {\"file\": \"" +
                catalog +
                "\", \"suite\": \"user/login\", \"case_id\": 1, "
                "\"export_id\": \"TC-USER-LOGIN-001\", \"desc\": \"login\", \"expected\": {\"message\": \"success\"}}\n"
                "    missing_negative_cases: {\"suite\": \"user/login\", \"file\": \"" +
                catalog +
                "\", \"message\": \"Add at least one negative case.\"}\n"
                "    missing_security_cases: {\"suite\": \"user/login\", \"file\": \"" +
                catalog + "\", \"message\": \"Add at least one unauthenticated/security case.\"}\n");
  EXPECT_EQ(r.out.find("S3cr3t"), std::string::npos);
  EXPECT_EQ(r.out.find("alice"), std::string::npos);
}

// A "?" in a plain scalar of a flow collection ends the scalar for the
// project's YAML reader, which then refuses the catalog: so does the check.
TEST_F(ValidateCommand, CatalogTheProjectsReaderRefusesIsNotReportedOk) {
  clean_project();
  write("user/testdata/flow.yaml",
        "- case_id: F1\n"
        "  desc: redirect after login\n"
        "  test_type: positive\n"
        "  params: {redirect: http://x/y?a=b}\n"
        "  expected: {status_code: 200}\n");
  Result r = run({});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(
      r.out.find("  testdata_yaml: FAIL\n    " + proj_ + "/user/testdata/flow.yaml -> while parsing a flow mapping\n"),
      std::string::npos)
      << r.out;
  Json report = loads(run({"--json"}).out);
  EXPECT_EQ(report["checks"]["testdata_yaml"]["findings"],
            Json::parse(R"([{"file": ")" + proj_ +
                        R"(/user/testdata/flow.yaml", "error": "while parsing a flow mapping"}])"));
}

TEST_F(ValidateCommand, JsonFormFailsWithMaskedCredentialsAndFullCollectionOutput) {
  clean_project();
  write("env.yaml", "auth:\n  accounts:\n    - {role: a, password: 'Hunter2!'}\n");
  write("user/test_broken.py", "def test_x(:\n    pass\n");
  Result r = run({"--json"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out.find("Hunter2"), std::string::npos);
  Json report = loads(r.out);
  EXPECT_EQ(report["ok"], false);
  EXPECT_EQ(report["project_dir"], proj_);
  EXPECT_EQ(report["checks"]["env_secrets"]["findings"][0]["value"], "***");
  for (const char* key : {"collect_from_root", "collect_from_project"}) {
    const Json& run = report["checks"][key];
    EXPECT_EQ(run["ok"], false) << key;
    EXPECT_NE(run["returncode"], 0) << key;
    EXPECT_NE(run["stdout"].get<std::string>().find("SyntaxError"), std::string::npos) << key;
  }
  EXPECT_EQ(report["checks"]["collect_from_root"]["cwd"], root_);
}

TEST_F(ValidateCommand, LongCollectionOutputIsShortenedOnlyInTheTextForm) {
  clean_project();
  // A failing collection whose error text runs far past 500 characters.
  write("user/test_long.py", "raise RuntimeError('" + std::string(800, 'z') + "')\n");
  Result text = run({});
  EXPECT_EQ(text.status, 1);
  EXPECT_NE(text.out.find("  collect(project): FAIL\n    stdout: "), std::string::npos) << text.out;
  EXPECT_EQ(text.out.find(std::string(800, 'z')), std::string::npos);
  Json report = loads(run({"--json"}).out);
  EXPECT_NE(report["checks"]["collect_from_project"]["stdout"].get<std::string>().find(std::string(800, 'z')),
            std::string::npos);
}

TEST_F(ValidateCommand, ProjectWithoutTestScriptsSkipsBothCollections) {
  write("pytest.ini", "[pytest]\n");
  Result r = run({"--project-dir", "./api_tests/", "--root-dir", "."});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("  collect(root): SKIP (no test_*.py files yet (run velkin-gen-script first))\n"
                       "  collect(project): SKIP (no test_*.py files yet (run velkin-gen-script first))\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("  project_dir: " + proj_ + "\n"), std::string::npos);
}

TEST_F(ValidateCommand, MissingProjectFailsOnlyForPytestIni) {
  Result r = run({"--project-dir", "nowhere"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "Generated project validation: FAIL");
  EXPECT_NE(r.out.find("  pytest.ini:  MISSING -> " + root_ + "/nowhere/pytest.ini\n"), std::string::npos);
  EXPECT_EQ(r.out.find("FAIL", 40), std::string::npos) << r.out;
}

TEST_F(ValidateCommand, BrokenCatalogShapeEndsWithoutAReport) {
  clean_project();
  write("user/testdata/bad.yaml", "cases: []\n");
  Result r = run({});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: " + proj_ + "/user/testdata/bad.yaml must contain a YAML list of cases.\n");
}

// The collection child reads the null device, not the validator's own
// standard input (here a pipe nobody writes to, as under a CI runner). The
// check reads /proc, so it is POSIX's.
#ifndef _WIN32
TEST_F(ValidateCommand, CollectionChildGetsTheNullDeviceAsInput) {
  clean_project();
  write("pytest.ini", "[pytest]\naddopts = -s\n");  // capture off: the conftest sees the real input
  write("conftest.py",
        "import os\n"
        "if os.path.realpath('/proc/self/fd/0') != '/dev/null':\n"
        "    raise RuntimeError('stdin is ' + os.path.realpath('/proc/self/fd/0'))\n");
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const int saved = ::dup(0);
  ::dup2(fds[0], 0);
  const Result r = run({"--project-dir", proj_, "--json"});
  ::dup2(saved, 0);
  for (int fd : {saved, fds[0], fds[1]}) ::close(fd);
  const Json report = loads(r.out);
  EXPECT_EQ(report["checks"]["collect_from_project"]["ok"], true) << r.out;
}
#endif

// A Python without pytest (Debian's, kept from its site-packages) chosen by
// either variable: both collections fail, and the finding names that Python,
// the rule that chose it and how to choose another. VELKIN_PYTHON wins over
// the virtualenv.
#ifndef _WIN32
TEST_F(ValidateCommand, InterpreterWithoutPytestIsNamedWithHowToChooseAnother) {
  clean_project();
  const std::string bare = root_ + "/bare-python";
  testkit::write_file(bare, "#!/bin/sh\nexec /usr/bin/python3 -I -S \"$@\"\n");
  fs::permissions(bare, fs::perms::owner_all);
  const std::string venv = root_ + "/venv";
  fs::create_directories(venv + "/bin");
  fs::create_symlink(bare, venv + "/bin/python");

  struct Row {
    const char* velkin_python;  // nullptr: unset
    const char* virtual_env;
    std::string chosen, chosen_by;  // chosen_by "": collection passes
  };
  const Row rows[] = {
      {"bare-python", nullptr, bare, "VELKIN_PYTHON"},
      {nullptr, "venv", venv + "/bin/python", "the active virtualenv (VIRTUAL_ENV)"},
      {"/usr/bin/python3", "venv", "/usr/bin/python3", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.chosen);
    auto absolute = [&](const char* rel) {
      return rel ? std::optional<std::string>(rel[0] == '/' ? rel : root_ + "/" + rel) : std::nullopt;
    };
    os::set_environment_value("VELKIN_PYTHON", absolute(row.velkin_python));
    os::set_environment_value("VIRTUAL_ENV", absolute(row.virtual_env));
    const Result json = run({"--json"});
    const Json collect = loads(json.out)["checks"]["collect_from_project"];
    EXPECT_EQ(collect["command"], row.chosen + " -m pytest --collect-only -q");
    if (row.chosen_by.empty()) {
      EXPECT_EQ(json.status, 0) << json.out;
      EXPECT_FALSE(collect.contains("hint"));
      continue;
    }
    const std::string hint = row.chosen + " (" + row.chosen_by +
                             ") cannot import pytest: install pytest for it, or set VELKIN_PYTHON to a Python that "
                             "has pytest (validate takes VELKIN_PYTHON, then the active virtualenv, then python3 on "
                             "PATH)";
    EXPECT_EQ(json.status, 1);
    EXPECT_EQ(collect["hint"], hint);
    EXPECT_EQ(loads(json.out)["checks"]["collect_from_root"]["hint"], hint);
    const Result text = run({});
    EXPECT_NE(text.out.find("  collect(project): FAIL\n"
                            "    stderr: /usr/bin/python3: No module named pytest\n"
                            "    hint: " +
                            hint + "\n"),
              std::string::npos)
        << text.out;
  }
}
#endif

TEST_F(ValidateCommand, ArgumentErrorsAndHelp) {
  Result bad = run({"--bogus"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.err,
            "usage: velkin validate [-h] [--project-dir PROJECT_DIR] [--root-dir ROOT_DIR]\n"
            "                       [--json]\n"
            "velkin validate: error: unrecognized arguments: --bogus\n");
  Result help = run({"--help"});
  EXPECT_EQ(help.status, 0);
  for (const char* text : {"Validate generated pytest project artifacts", "Generated pytest project directory",
                           "Repository root used for root-level pytest collection", "Print JSON report"})
    EXPECT_NE(help.out.find(text), std::string::npos) << text;
}

}  // namespace
}  // namespace velkin
