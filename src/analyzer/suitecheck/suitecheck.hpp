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

// The first that applies, from the process environment: the Python that
// VELKIN_PYTHON names (a path, or a name looked up on PATH), the active
// virtualenv's interpreter (VIRTUAL_ENV, when it has one), python3 on PATH,
// python on PATH, else the bare name "python3" (starting it then fails with
// a clear error). Empty values count as unset.
TestInterpreter test_interpreter();

// The project validation report {ok, project_dir, root_dir, checks}; checks
// in the fixed order pytest_ini, collect_from_root, collect_from_project,
// hardcoded_ids, response_json_calls, env_secrets, supported_auth_type,
// testdata_yaml, case_methodology. The two collections run last, one after
// the other, under `python`. Prints nothing.
Json suitecheck(std::string_view project_dir, std::string_view root_dir, const TestInterpreter& python);

// The text form of a report, line by line.
void print_report(const Json& report, std::ostream& out);

}  // namespace velkin::suitecheck
