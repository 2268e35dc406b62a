#pragma once
// Case export: the generated project's catalog cases as a JSON document, a
// Markdown table, a generic import CSV, a Markdown summary, and the rows of
// the Orvale test-management platform (import CSV and push payload). Reads
// the catalogs, the test scripts and "velkin.yaml"; writes only the file that
// export_cases is asked for.
#include <string>
#include <string_view>

#include "support/value.hpp"

namespace velkin::casesheet {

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

// One mapping per case: column name -> cell, in column order.
Json build_orvale_payload(std::string_view project_dir);

}  // namespace velkin::casesheet
