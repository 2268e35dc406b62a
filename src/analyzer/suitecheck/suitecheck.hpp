#pragma once
// Validator of a generated pytest project: nine checks over the test
// directory and the repository root (pytest.ini, two test collections,
// hard-coded ids, direct response .json() calls, clear-text credentials and
// unsupported auth types in env.yaml, unparsable catalogs, the methodology
// lint), gathered into one report. Problems in the project are findings;
// read and decoding errors of the checks are not caught.
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/value.hpp"

namespace velkin::suitecheck {

// The interpreter that runs the generated project's pytest, and the rule
// that chose it (shown when it cannot import pytest).
struct TestInterpreter {
  std::string path;       // started as it stands: a path, or a bare name found on no PATH
  std::string chosen_by;  // "VELKIN_PYTHON", "the active virtualenv (VIRTUAL_ENV)", "python3 on PATH", ...
};

// The first that applies: the Python that VELKIN_PYTHON names (a path, or a
// name looked up on PATH), the active virtualenv's interpreter (VIRTUAL_ENV,
// when it has one), python3 on PATH, python on PATH, else the bare name
// "python3" (starting it then fails with a clear error). Empty values count
// as unset.
TestInterpreter choose_test_interpreter(std::string_view velkin_python, std::string_view virtual_env);
// The same rule over the process environment.
TestInterpreter test_interpreter();

// The project validation report {ok, project_dir, root_dir, checks}; checks
// in the fixed order pytest_ini, collect_from_root, collect_from_project,
// hardcoded_ids, response_json_calls, env_secrets, supported_auth_type,
// testdata_yaml, case_methodology. The two collections run last, one after
// the other, under `python`. Prints nothing.
Json suitecheck(std::string_view project_dir, std::string_view root_dir, const TestInterpreter& python);

// The text form of a report, line by line.
void print_report(const Json& report, std::ostream& out);

// The single checks, exposed for the tests.
namespace detail {

// "*.py" files at any depth below project_dir (hidden directories included),
// sorted component by component.
std::vector<std::string> iter_python_files(std::string_view project_dir);
// Line findings {file, line, content}.
Json scan_for_hardcoded_ids(std::string_view project_dir);
Json scan_for_response_json_calls(std::string_view project_dir);
// (found, path): the test directory's pytest.ini, else the root's; when
// neither exists, (false, the test directory's candidate).
std::pair<bool, std::string> detect_pytest_ini(std::string_view project_dir, std::string_view root_dir);
// Catalog parse findings {file, error}.
Json scan_malformed_testdata(std::string_view project_dir);

bool looks_like_credential(std::string_view key, std::string_view value);
// Credential findings {file, field, value}; value is always "***", except the
// single "parse_error" finding, which carries the YAML reader's message.
Json scan_env_for_secrets(std::string_view project_dir);
// At most one finding {file, field, value, hint}.
Json scan_env_for_unsupported_auth_type(std::string_view project_dir);

bool has_test_files(std::string_view project_dir);
// Collection run record: the skipped form when !has_tests, else the outcome
// of "<python.path> -m pytest --collect-only -q" run in cwd. A run whose
// interpreter cannot import pytest gets a last member `hint` that names the
// interpreter, the rule that chose it and how to choose another.
Json run_collect(std::string_view cwd, bool has_tests, const TestInterpreter& python);

}  // namespace detail

}  // namespace velkin::suitecheck
