#pragma once
// Reader of the generated project's test-data catalogs: one YAML list of cases
// per suite in any "testdata" directory below the test directory. Gives the
// flat case records for the exporters, their summary, and the methodology
// lint of the project's test design. Reads only; never writes or prints.
#include <string>
#include <string_view>
#include <vector>

#include "support/value.hpp"

namespace velkin::caseharvest {

// Catalog paths: every "*.yaml" file directly inside a directory named
// "testdata" at any depth below `project_dir` (its own "testdata" included),
// each `project_dir` joined with the path below it, sorted component by
// component. A missing `project_dir` gives none.
std::vector<std::string> iter_testdata_files(std::string_view project_dir);

// Case records of every catalog, catalog by catalog and case by case; each
// {export_id, module, suite, source_file, index, case_id, desc, test_type,
// requires_auth, params, body, expected, raw_case}, source_file in the
// platform's own form (native_path_text). A catalog that is not
// valid YAML is skipped silently (the validator reports it). Raises Error for
// a catalog whose content is truthy but no list ("<path> must contain a YAML
// list of cases.") or a case that is no mapping ("<path> case #<n> must be a
// mapping."); FileError for an unreadable or non-UTF-8 catalog. A failure
// returns nothing at all.
Json load_project_cases(std::string_view project_dir);

// {total_cases, modules, test_types, auth_split}; the three counts keyed in
// code-point order, falsy test types counted as "unknown", and an auth_split
// key present only when it has cases. Only reads the records.
Json summarize_project_cases(const Json& cases);

// Methodology report {ok, summary, vague_expectations, generic_test_data,
// duplicate_case_ids, missing_negative_cases, missing_security_cases} over
// the cases of `project_dir`. Errors of load_project_cases pass through.
Json scan_case_methodology(std::string_view project_dir);

// Text form used throughout: text unchanged, everything else as Python's str().
std::string text_form(const Json& v);

}  // namespace velkin::caseharvest
