// The Python source scanner and the validator's line scans over any script.
// A script the scanner accepts is accepted the same with a leading
// byte-order mark (Python skips it) and with one more function appended,
// which is then found last; each name found stands after "def" in the text;
// the catalog export reads a script's test functions as the scanner does.
// The line scans flag only lines the script has, by their numbers, each
// shown stripped.
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "analyzer/casesheet/casesheet.hpp"
#include "analyzer/casesheet/parts.hpp"
#include "analyzer/suitecheck/parts.hpp"
#include "analyzer/suitecheck/suitecheck.hpp"
#include "fuzz_check.hpp"
#include "support/text.hpp"
#include "support/textfmt.hpp"

using namespace velkin;
namespace fs = std::filesystem;

namespace {

std::vector<std::string> scanned(std::string_view source, bool& accepted) {
  std::vector<std::string> names;
  accepted = casesheet::python_function_names(source, names);
  return names;
}

void check_scanner(std::string_view source) {
  bool accepted = false;
  const std::vector<std::string> names = scanned(source, accepted);
  bool again = false;
  if (!starts_with(source, UTF8_BOM))
    FUZZ_CHECK(scanned(std::string(UTF8_BOM) + std::string(source), again) == names && again == accepted);
  if (!accepted) return;
  for (const std::string& name : names) FUZZ_CHECK(!name.empty() && contains(source, name));
  if (source.empty() || source.back() == '\n' || source.back() == '\r') {
    std::vector<std::string> longer = scanned(std::string(source) + "def test_appended():\n    pass\n", again);
    FUZZ_CHECK(again);
    FUZZ_CHECK(!longer.empty() && longer.back() == "test_appended");
    longer.pop_back();
    FUZZ_CHECK(longer == names);
  }
}

void check_project(std::string_view source) {
  static const fs::path project = fuzz::scratch_dir("pyscan") / "api_tests";
  const fs::path script = project / "user" / "test_login.py";
  fs::create_directories(script.parent_path());
  std::ofstream(script, std::ios::binary | std::ios::trunc)
      .write(source.data(), static_cast<std::streamsize>(source.size()));

  std::set<std::string> expected;
  std::vector<std::string> names;
  if (is_valid_utf8(source) && casesheet::python_function_names(source, names))
    for (const std::string& name : names)
      if (starts_with(name, "test_")) expected.insert(name);
  FUZZ_CHECK(casesheet::test_functions_from_script(script.string()) == expected);

  if (!is_valid_utf8(source)) return;
  const std::vector<std::string> lines = py_splitlines(source);
  for (const Json& findings : {suitecheck::scan_for_hardcoded_ids(project.string()),
                               suitecheck::scan_for_response_json_calls(project.string())}) {
    for (const Json& finding : findings) {
      const int64_t line = finding["line"].get<int64_t>();
      FUZZ_CHECK(line >= 1 && static_cast<size_t>(line) <= lines.size());
      FUZZ_CHECK(finding["content"] == py_strip(lines[static_cast<size_t>(line - 1)]));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view source = fuzz::as_text(data, size);
  check_scanner(source);
  check_project(source);
  return 0;
}
