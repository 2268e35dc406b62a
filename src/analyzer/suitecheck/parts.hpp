#pragma once
// The single checks of the validator, shared by suitecheck.cpp and scans.cpp
// and checked by the tests. Callers use suitecheck.hpp.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "analyzer/suitecheck/suitecheck.hpp"
#include "support/value.hpp"

namespace velkin::suitecheck {

// test_interpreter's rule over the given values of VELKIN_PYTHON and
// VIRTUAL_ENV.
TestInterpreter choose_test_interpreter(std::string_view velkin_python, std::string_view virtual_env);

// "*.py" files at any depth below project_dir (hidden directories included),
// sorted component by component.
std::vector<std::string> iter_python_files(std::string_view project_dir);
// Line findings {file, line, content} of hard-coded ids.
Json scan_for_hardcoded_ids(std::string_view project_dir);
// Line findings of direct response .json() calls.
Json scan_for_response_json_calls(std::string_view project_dir);
// (found, path): the test directory's pytest.ini, else the root's; when
// neither exists, (false, the test directory's candidate).
std::pair<bool, std::string> detect_pytest_ini(std::string_view project_dir, std::string_view root_dir);
// Catalog parse findings {file, error}.
Json scan_malformed_testdata(std::string_view project_dir);

// Does the env.yaml entry look like a clear-text credential?
bool looks_like_credential(std::string_view key, std::string_view value);
// Credential findings {file, field, value}; value is always "***", except the
// single "parse_error" finding, which carries the YAML reader's message.
Json scan_env_for_secrets(std::string_view project_dir);
// At most one finding {file, field, value, hint}.
Json scan_env_for_unsupported_auth_type(std::string_view project_dir);

// Is there a "test_*.py" at any depth below project_dir?
bool has_test_files(std::string_view project_dir);
// How long a collection may take before it counts as hung.
inline constexpr int COLLECT_HANG_LIMIT_SECONDS = 600;

// Collection run record: the skipped form when !has_tests, else the outcome
// of "<python.path> -m pytest --collect-only -q" run in cwd. A run whose
// interpreter cannot import pytest gets a last member `hint` that names the
// interpreter, the rule that chose it and how to choose another. A run that
// outlasts `hang_limit_seconds` is ended with every process it started; its
// record has `ok` false, `returncode` null, the output read until then and a
// `hint` that names the limit. Reading ends with pytest, also when a process
// it started keeps its output open.
Json run_collect(std::string_view cwd, bool has_tests, const TestInterpreter& python,
                 int hang_limit_seconds = COLLECT_HANG_LIMIT_SECONDS);

}  // namespace velkin::suitecheck
