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

// One input in this many also goes through the markdown and summary exports.
constexpr unsigned TEXT_EXPORT_SHARE = 4;

void write(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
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

void check_csv(const std::string& path, size_t cases, size_t width) {
  const std::string text = read_text_file(path);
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
  const fs::path project = root / "api_tests";
  fs::remove_all(project);
  fs::remove(root / "velkin.yaml");

  std::string_view text = fuzz::as_text(data, size);
  const fs::path slots[] = {project / "user/testdata/login.yaml", project / "env.yaml", root / "velkin.yaml",
                            project / "user/test_login.py", project / "order/testdata/list.yaml"};
  for (const fs::path& slot : slots) {
    const size_t cut = text.find("\n%%\n");
    write(slot, text.substr(0, cut));
    if (cut == std::string_view::npos) break;
    text = text.substr(cut + 4);
  }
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

  Json cases;
  try {
    cases = caseharvest::load_project_cases(dir);
    caseharvest::scan_case_methodology(dir);
  } catch (const Error&) {
    return 0;
  }
  const std::string out = (root / "export.out").string();
  // Every export reads the whole project again: the formats that only
  // must not raise run on a share of the inputs.
  if (fuzz::in_share(data, size, TEXT_EXPORT_SHARE))
    for (const char* format : {"markdown", "summary"}) casesheet::export_cases(dir, format, out);
  casesheet::export_cases(dir, "json", out);
  const Json exported = loads(read_text_file(out));
  FUZZ_CHECK(exported["cases"].size() == cases.size());
  casesheet::export_cases(dir, "csv", out);
  check_csv(out, cases.size(), casesheet::CSV_HEADERS.size());

  Json payload;
  try {
    casesheet::export_cases(dir, "orvale", out);
    payload = casesheet::build_orvale_payload(dir);
  } catch (const Error&) {
    return 0;  // a velkin.yaml that is a list or a scalar
  }
  const casesheet::OrvaleRows rows = casesheet::build_orvale_rows(dir);
  check_csv(out, cases.size(), rows.columns.size());
  FUZZ_CHECK(payload.size() == cases.size());
  return 0;
}
