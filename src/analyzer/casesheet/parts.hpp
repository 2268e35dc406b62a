#pragma once
// Building blocks of the case export: the single formats, per-case texts and
// the Orvale rows, checked by the tests. Callers use casesheet.hpp.
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "analyzer/casesheet/casesheet.hpp"
#include "support/value.hpp"

namespace velkin::casesheet {

// Columns of the generic CSV, in order.
extern const std::vector<std::string> CSV_HEADERS;
// Default columns of the Orvale rows, in order.
extern const std::vector<std::string> ORVALE_HEADERS;

// ---- generic formats -----------------------------------------------------------
// {summary, cases}: the case summary and one entry per case record.
Json format_cases_as_json(std::string_view project_dir);
// The Markdown document: totals, modules, then a table of the cases.
std::string format_cases_as_markdown(std::string_view project_dir);
// Begins with the UTF-8 byte-order mark; rows end with "\n".
std::string format_cases_as_csv(std::string_view project_dir);
// The Markdown summary: cases counted by priority, test type and module.
std::string format_cases_as_summary(std::string_view project_dir);
// The same four of case records already read (caseharvest::load_project_cases).
Json cases_as_json(const Json& cases);
std::string cases_as_markdown(const Json& cases);
std::string cases_as_csv(const Json& cases);
std::string cases_as_summary(const Json& cases);

// Per-case texts; any mapping is accepted, missing keys take defaults.
std::string priority_from_case(const Json& case_record);
std::string preconditions_from_case(const Json& case_record);
std::string steps_from_case(const Json& case_record);
// "" for an unset value, else its sorted one-line JSON.
std::string expected_as_text(const Json& expected);

// ---- Orvale rows ------------------------------------------------------------------
// Chinese prose of an expected-assertion dict.
std::string expected_to_nl(const Json& expected);
// The configured default_feature_uri (or feature_uri), else "".
std::string orvale_feature_uri(const Json& config);
// "test_<suite>.py" two levels above the catalog (need not exist).
std::string script_file_from_case(const Json& case_record);
// Names starting "test_" of every function definition in the script, at any
// depth; empty when the file is missing, unreadable or does not parse.
std::set<std::string> test_functions_from_script(std::string_view script_path);
// The test function of the case's script that stands for the case.
std::string interface_name_from_case(const Json& case_record);
// `path` below `base` with "/" separators, or `path` unchanged when outside.
std::string relative_posix_path(std::string_view path, std::string_view base);
// The script's path below the project's parent, behind the configured
// script path prefix when there is one.
std::string svn_script_path_from_case(const Json& case_record, std::string_view project_dir, const Json& config);
// Numbered steps: the case's own test_steps (or steps) list, else the
// generated preparation, request and (with `include_assertion`) check lines.
std::string steps_from_case_detailed(const Json& case_record, bool include_assertion = true);

// The Orvale import table: configured columns (else ORVALE_HEADERS) and a
// row per case.
struct OrvaleRows {
  Json columns;                                // list of column names in force, as configured
  std::vector<std::vector<std::string>> rows;  // cells in column order
};
OrvaleRows build_orvale_rows(std::string_view project_dir);
// The same of case records and an `orvale` mapping already read.
OrvaleRows orvale_rows_of(const Json& cases, std::string_view project_dir, const Json& config);
// build_orvale_rows as CSV text behind the UTF-8 byte-order mark.
std::string format_cases_as_orvale_csv(std::string_view project_dir);
// Rows as that CSV text, and as the push payload (build_orvale_payload).
std::string orvale_rows_as_csv(const OrvaleRows& built);
Json orvale_rows_as_payload(const OrvaleRows& built);

// Names of every function definition (plain or async, any depth) in Python
// source, in source order; false when the source does not scan as Python
// (unbalanced brackets, unterminated strings, bad indentation, a block
// opener without its block, NUL bytes). A leading UTF-8 byte-order mark is
// skipped, as Python skips it in a source file.
bool python_function_names(std::string_view source, std::vector<std::string>& names);

}  // namespace velkin::casesheet
