// A generated project end to end: test-data catalogs, env.yaml, velkin.yaml
// and a suite script go through the catalog, every export format, the
// Orvale CSV and payload, and the validator's scans. Nothing raises but
// velkin::Error; each CSV reads back with the header and one row per case,
// every row as wide as the header; the JSON export and the payload have one
// entry per case; credential findings show only "***".
//
// Input: up to five texts separated by a line "%%": the catalog
// user/testdata/login.yaml, env.yaml, velkin.yaml (one level above the
// project), the script user/test_login.py and the catalog
// order/testdata/list.yaml.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "analyzer/caseharvest/caseharvest.hpp"
#include "analyzer/caseharvest/parts.hpp"
#include "analyzer/casesheet/casesheet.hpp"
#include "analyzer/casesheet/parts.hpp"
#include "analyzer/suitecheck/parts.hpp"
#include "analyzer/suitecheck/suitecheck.hpp"
#include "fuzz_check.hpp"
#include "support/files.hpp"
#include "support/pyjson.hpp"
#include "support/text.hpp"
#include "support/textfmt.hpp"

using namespace velkin;
namespace fs = std::filesystem;

namespace {

// One input in this many also goes through export_cases for every format
// and the Orvale payload from the folder, each reading the project again.
constexpr unsigned FILE_EXPORT_SHARE = 4;

void write(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(text.data(), static_cast<std::streamsize>(text.size()));
}

// Records of a CSV text as Python's csv module reads them (LF line ends).
std::vector<std::vector<std::string>> read_csv(std::string_view text) {
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> row;
  std::string field;
  bool quoted = false, in_quotes = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_quotes) {
      if (c != '"') {
        field += c;
      } else if (i + 1 < text.size() && text[i + 1] == '"') {
        field += '"';
        ++i;
      } else {
        in_quotes = false;
      }
    } else if (c == '"' && field.empty() && !quoted) {
      in_quotes = quoted = true;
    } else if (c == ',' || c == '\n') {
      row.push_back(std::move(field));
      field.clear();
      quoted = false;
      if (c == '\n') rows.push_back(std::move(row)), row.clear();
    } else {
      field += c;
    }
  }
  FUZZ_CHECK(!in_quotes && field.empty() && row.empty());  // every record ends with "\n"
  return rows;
}

void check_csv(const std::string& text, size_t cases, size_t width) {
  FUZZ_CHECK(starts_with(text, UTF8_BOM));
  const auto rows = read_csv(std::string_view(text).substr(UTF8_BOM.size()));
  FUZZ_CHECK(rows.size() == cases + 1);
  for (const auto& row : rows) FUZZ_CHECK(row.size() == width);
}

}  // namespace

// Every input reads a project of several files: libFuzzer's entropic
// schedule, which weighs every feature after each input, costs a tenth of
// the run here.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzz::default_flag(argc, argv, "-entropic=0");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const fs::path root = fuzz::scratch_dir("catalog");
  static const fs::path project = root / "api_tests";
  static const fs::path slots[] = {project / "user/testdata/login.yaml", project / "env.yaml", root / "velkin.yaml",
                                   project / "user/test_login.py", project / "order/testdata/list.yaml"};
  // The folders stay from input to input; a slot the input leaves out is
  // no file at all.
  static const bool folders = [] {
    for (const fs::path& slot : slots) fs::create_directories(slot.parent_path());
    return true;
  }();
  (void)folders;

  std::string_view text = fuzz::as_text(data, size);
  size_t written = 0;
  for (const fs::path& slot : slots) {
    const size_t cut = text.find("\n%%\n");
    write(slot, text.substr(0, cut));
    ++written;
    if (cut == std::string_view::npos) break;
    text = text.substr(cut + 4);
  }
  for (size_t i = written; i < std::size(slots); ++i) fs::remove(slots[i]);
  const std::string dir = project.string();

  try {
    for (const Json& finding : suitecheck::scan_env_for_secrets(dir))
      if (finding["field"] != "parse_error") FUZZ_CHECK(finding["value"] == "***");
    suitecheck::scan_env_for_unsupported_auth_type(dir);
    suitecheck::scan_malformed_testdata(dir);
    suitecheck::scan_for_hardcoded_ids(dir);
    suitecheck::scan_for_response_json_calls(dir);
  } catch (const Error&) {
  }

  // The project is read once; the formats are made from the records read.
  Json cases;
  try {
    cases = caseharvest::load_project_cases(dir);
    caseharvest::case_methodology_of(cases);
  } catch (const Error&) {
    return 0;
  }
  casesheet::cases_as_markdown(cases);
  casesheet::cases_as_summary(cases);
  const Json document = casesheet::cases_as_json(cases);
  FUZZ_CHECK(document["cases"].size() == cases.size());
  const std::string csv = casesheet::cases_as_csv(cases);
  check_csv(csv, cases.size(), casesheet::CSV_HEADERS.size());

  Json config;
  try {
    config = casesheet::load_orvale_config(dir);
  } catch (const Error&) {
    return 0;  // a velkin.yaml that is a list or a scalar
  }
  const casesheet::OrvaleRows rows = casesheet::orvale_rows_of(cases, dir, config);
  const std::string orvale_csv = casesheet::orvale_rows_as_csv(rows);
  check_csv(orvale_csv, cases.size(), rows.columns.size());
  const Json payload = casesheet::orvale_rows_as_payload(rows);
  FUZZ_CHECK(payload.size() == cases.size());

  // The files the export writes hold the texts made above.
  if (fuzz::in_share(data, size, FILE_EXPORT_SHARE)) {
    const std::string out = (root / "export.out").string();
    const std::pair<const char*, std::string> exports[] = {
        {"json", dumps_pretty(document) + "\n"},
        {"csv", csv},
        {"markdown", casesheet::cases_as_markdown(cases)},
        {"summary", casesheet::cases_as_summary(cases)},
        {"orvale", orvale_csv},
    };
    for (const auto& [format, made] : exports) {
      casesheet::export_cases(dir, format, out);
      FUZZ_CHECK(read_file_bytes(out) == made);
    }
    FUZZ_CHECK(casesheet::build_orvale_payload(dir) == payload);
  }
  return 0;
}
