#pragma once
// Case export: the generated project's catalog cases as a JSON document, a
// Markdown table, a generic import CSV, a Markdown summary, and the rows of
// the Orvale test-management platform (import CSV and push payload). Reads
// the catalogs, the test scripts and "velkin.yaml"; writes only the file that
// export_cases is asked for.
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "support/value.hpp"

namespace velkin::casesheet {

// Columns of the generic CSV, in order.
extern const std::vector<std::string> CSV_HEADERS;
// Default columns of the Orvale rows, in order.
extern const std::vector<std::string> ORVALE_HEADERS;

// ---- generic formats -----------------------------------------------------------
// {summary, cases}: the case summary and one entry per case record.
Json format_cases_as_json(std::string_view project_dir);
std::string format_cases_as_markdown(std::string_view project_dir);
// Begins with the UTF-8 byte-order mark; rows end with "\n".
std::string format_cases_as_csv(std::string_view project_dir);
std::string format_cases_as_summary(std::string_view project_dir);

// Per-case texts; any mapping is accepted, missing keys take defaults.
std::string priority_from_case(const Json& case_record);
std::string preconditions_from_case(const Json& case_record);
std::string steps_from_case(const Json& case_record);
// "" for an unset value, else its sorted one-line JSON.
std::string expected_as_text(const Json& expected);

// Writes one format ("markdown", "json", "csv", "summary", "orvale") to
// `output_path` in platform text mode and returns the path in the platform's
// own form. The parent directory is created first; an unknown format then
// raises Error ("Unsupported output format: <fmt>") and writes nothing.
std::string export_cases(std::string_view project_dir, std::string_view output_format, std::string_view output_path);

// ---- Orvale rows ------------------------------------------------------------------
// The `orvale` mapping of the first "velkin.yaml" that has one, looking in the
// parent of `project_dir`, `project_dir`, then the working directory; {} when
// none. Invalid YAML is passed over; an unreadable file or a document that is
// a list or scalar raises.
Json load_orvale_config(std::string_view project_dir);
// Chinese prose of an expected-assertion dict.
std::string expected_to_nl(const Json& expected);
std::string orvale_feature_uri(const Json& config);
// "test_<suite>.py" two levels above the catalog (need not exist).
std::string script_file_from_case(const Json& case_record);
// Names starting "test_" of every function definition in the script, at any
// depth; empty when the file is missing, unreadable or does not parse.
std::set<std::string> test_functions_from_script(std::string_view script_path);
std::string interface_name_from_case(const Json& case_record);
// `path` below `base` with "/" separators, or `path` unchanged when outside.
std::string relative_posix_path(std::string_view path, std::string_view base);
std::string svn_script_path_from_case(const Json& case_record, std::string_view project_dir, const Json& config);
std::string steps_from_case_detailed(const Json& case_record, bool include_assertion = true);

struct OrvaleRows {
  Json columns;                                // list of column names in force, as configured
  std::vector<std::vector<std::string>> rows;  // cells in column order
};
OrvaleRows build_orvale_rows(std::string_view project_dir);
std::string format_cases_as_orvale_csv(std::string_view project_dir);
// One mapping per case: column name -> cell, in column order.
Json build_orvale_payload(std::string_view project_dir);

namespace detail {
// Names of every function definition (plain or async, any depth) in Python
// source, in source order; false when the source does not scan as Python
// (unbalanced brackets, unterminated strings, bad indentation, a block
// opener without its block, NUL bytes). A leading UTF-8 byte-order mark is
// skipped, as Python skips it in a source file.
bool python_function_names(std::string_view source, std::vector<std::string>& names);
}  // namespace detail

}  // namespace velkin::casesheet
