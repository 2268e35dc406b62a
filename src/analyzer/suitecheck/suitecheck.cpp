// The validator's test collections, its report and the command.
#include "analyzer/suitecheck/suitecheck.hpp"
#include "analyzer/suitecheck/parts.hpp"

#include <filesystem>
#include <system_error>

#include "analyzer/caseharvest/caseharvest.hpp"
#include "support/os.hpp"
#include "support/paths.hpp"
#include "support/process.hpp"
#include "support/pyfmt.hpp"
#include "support/pyjson.hpp"
#include "support/text.hpp"

namespace velkin::suitecheck {

namespace {

constexpr const char* NO_TESTS_REASON = "no test_*.py files yet (run velkin-gen-script first)";
// Applies to each printed stream separately. The record itself keeps the whole output.
constexpr long long SHOWN_OUTPUT_CHARS = 500;

// Decoded child output: bad bytes as U+FFFD, CR LF and CR as LF, trimmed.
std::string child_text(const std::string& raw) {
  std::string text = decode_utf8_replace(raw);
  // CR LF must go first. Replacing single CRs before it would turn each "\r\n" into two line
  // breaks; in this order "a\r\nb\rc" becomes "a\nb\nc".
  text = replace_all(text, "\r\n", "\n");
  text = replace_all(text, "\r", "\n");
  return py_strip(text);
}

std::string shown(const Json& v) { return caseharvest::text_form(v); }

const char* status_word(const Json& entry) { return py_truthy(jget(entry, "ok")) ? "OK" : "FAIL"; }

Json finding_check(Json findings) {
  Json check = Json::object();
  // Read before the list is moved into the check; after the move `findings` no longer tells
  // whether anything was found.
  check["ok"] = findings.empty();
  check["findings"] = std::move(findings);
  return check;
}

void print_collect(std::ostream& out, const char* label, const Json& record) {
  // Tested before `ok`, because a skipped record has `ok` true as well and would otherwise print
  // as OK.
  if (py_truthy(jget(record, "skipped"))) {
    const Json& reason = jget(record, "reason");
    out << "  " << label << ": SKIP (" << (py_truthy(reason) ? shown(reason) : "empty project") << ")\n";
    return;
  }
  out << "  " << label << ": " << status_word(record) << "\n";
  if (py_truthy(jget(record, "ok"))) return;
  // A passing run has returned by now, so output is shown only for failures. An empty stream gets
  // no line.
  for (const char* stream : {"stdout", "stderr"}) {
    const Json& text = jget(record, stream);
    if (py_truthy(text)) out << "    " << stream << ": " << cp_slice(shown(text), 0, SHOWN_OUTPUT_CHARS) << "\n";
  }
  const Json& hint = jget(record, "hint");
  if (py_truthy(hint)) out << "    hint: " << shown(hint) << "\n";
}

void print_line_findings(std::ostream& out, const Json& findings) {
  for (const Json& f : findings)
    out << "    " << shown(jget(f, "file")) << ":" << shown(jget(f, "line")) << " -> " << shown(jget(f, "content"))
        << "\n";
}

// What `python -m pytest` prints when the interpreter has no pytest: its
// own path, then this.
bool lacks_pytest(const std::string& stderr_text) {
  // Compares the end of each line, so a conftest that lacks "pytest_asyncio" does not match, nor
  // does a traceback that puts the module name in quotes. Lines must already end in a bare LF, as
  // child_text leaves them; a trailing CR would defeat the comparison.
  for (const std::string& line : py_split(stderr_text, "\n"))
    if (ends_with(line, ": No module named pytest")) return true;
  return false;
}

// Returns a reference into `report`, so the report must outlive the result.
const Json& checks_entry(const Json& report, const char* key) { return jget(jget(report, "checks"), key); }

// Returns a copy, and an empty array when the member is no list, so callers can loop over it
// without a test of their own.
Json findings_of(const Json& entry) {
  const Json& f = jget(entry, "findings");
  return f.is_array() ? f : Json::array();
}

}  // namespace

TestInterpreter choose_test_interpreter(std::string_view velkin_python, std::string_view virtual_env) {
  if (!velkin_python.empty()) {
    const std::string found = find_executable(std::string(velkin_python));
    // A set VELKIN_PYTHON decides even when no such executable is found: the text is then used as
    // given. Falling through would run the tests with an interpreter the user did not ask for.
    return {found.empty() ? std::string(velkin_python) : found, "VELKIN_PYTHON"};
  }
  // Unlike VELKIN_PYTHON, a virtualenv without an interpreter at the expected place is passed over
  // and the search goes on to PATH.
  if (!virtual_env.empty()) {
    const std::string found = find_executable(path_join(virtual_env, os::WINDOWS ? "Scripts/python" : "bin/python"));
    if (!found.empty()) return {native_path_text(found), "the active virtualenv (VIRTUAL_ENV)"};
  }
  // python3 is tried first. If only python exists, the rule recorded is "python on PATH", which
  // run_collect can quote in its hint.
  for (const char* name : {"python3", "python"}) {
    std::string found = find_executable(name);
    if (!found.empty()) return {std::move(found), std::string(name) + " on PATH"};
  }
  // Nothing was found, but run_collect still needs a command to try, so the bare name is returned.
  return {"python3", "python3 on PATH"};
}

TestInterpreter test_interpreter() {
  // An unset variable and one set to the empty string are treated alike: both skip their rule.
  return choose_test_interpreter(os::environment_value("VELKIN_PYTHON").value_or(""),
                                 os::environment_value("VIRTUAL_ENV").value_or(""));
}

bool has_test_files(std::string_view project_dir) {
  std::error_code ec;
  // A missing directory, or one that cannot be looked up, means no tests; the glob is then not
  // started.
  if (!std::filesystem::exists(to_fs_path(project_dir), ec)) return false;
  return !glob_files_recursive(project_dir, "test_*.py").empty();
}

Json run_collect(std::string_view cwd, bool has_tests, const TestInterpreter& python, int hang_limit_seconds) {
  Json record = Json::object();
  const std::string cwd_text = native_path_text(path_normalize(cwd));
  if (!has_tests) {
    // A skip counts as success, so a project without test scripts does not fail the whole report
    // for that reason. The returncode is null because nothing ran.
    record["ok"] = true;
    record["skipped"] = true;
    record["cwd"] = cwd_text;
    record["reason"] = NO_TESTS_REASON;
    record["returncode"] = nullptr;
    record["stdout"] = "";
    record["stderr"] = "";
    return record;
  }
  const std::vector<std::string> argv = {python.path, "-m", "pytest", "--collect-only", "-q"};
  ProcessOptions options;
  options.cwd = cwd_text;
  // Both settings make the Python child write UTF-8, which is what child_text decodes. With a
  // different locale encoding, non-ASCII output could turn into U+FFFD.
  options.extra_env = {{"PYTHONIOENCODING", "utf-8"}, {"PYTHONUTF8", "1"}};
  // Collection never reads input; a conftest that does must not wait on ours.
  options.stdin_null = true;
  options.timeout_seconds = hang_limit_seconds;
  const ProcessResult result = run_process(argv, options);
  // A run ended by a signal gets the negated number, as in Python's subprocess: signal 9 gives -9.
  // It can then not be mistaken for a normal exit code.
  const long long returncode = result.term_signal ? -result.term_signal : result.exit_code;
  // Only 0 passes. pytest exits with 5 when it collects nothing, so test_*.py files that define no
  // tests also make this false.
  record["ok"] = !result.timed_out && returncode == 0;
  record["cwd"] = cwd_text;
  // Joined for display only. The process receives argv as a list, so a space in the interpreter's
  // path does not split it.
  record["command"] = join(argv, " ");
  // Both branches are wrapped in Json because nullptr and an integer have no common type for the
  // conditional.
  record["returncode"] = result.timed_out ? Json(nullptr) : Json(returncode);
  record["stdout"] = child_text(result.out);
  record["stderr"] = child_text(result.err);
  // Checked before the pytest hint, so partial output of a hung run cannot lead to advice about
  // installing pytest. That second test reads the stored stderr, so the member must be set by
  // then.
  if (result.timed_out) {
    record["hint"] = "the collection did not end within " + std::to_string(hang_limit_seconds) +
                     " s, the limit that catches a hang; pytest and every process it started were ended";
  } else if (returncode != 0 && lacks_pytest(record["stderr"].get_ref<const std::string&>()))
    record["hint"] = python.path + " (" + python.chosen_by +
                     ") cannot import pytest: install pytest for it, or set VELKIN_PYTHON to a Python that has "
                     "pytest (validate takes VELKIN_PYTHON, then the active virtualenv, then python3 on PATH)";
  return record;
}

Json suitecheck(std::string_view project_dir, std::string_view root_dir, const TestInterpreter& python) {
  // The file scans come before the collections. Collecting imports the project's conftest and test
  // modules and so runs their top-level code, while the scans only read.
  auto [ini_found, ini_path] = detect_pytest_ini(project_dir, root_dir);
  Json hardcoded = scan_for_hardcoded_ids(project_dir);
  Json json_calls = scan_for_response_json_calls(project_dir);
  Json secrets = scan_env_for_secrets(project_dir);
  Json auth_types = scan_env_for_unsupported_auth_type(project_dir);
  Json malformed = scan_malformed_testdata(project_dir);
  Json methodology = caseharvest::scan_case_methodology(project_dir);
  // One answer for both runs: the root collection is pointless without tests.
  const bool has_tests = has_test_files(project_dir);
  // The two runs follow each other, each with its own limit. With the default of 600 seconds, two
  // hanging collections can hold this call for about 1200 seconds.
  Json collect_root = run_collect(root_dir, has_tests, python);
  Json collect_project = run_collect(project_dir, has_tests, python);

  Json checks = Json::object();
  checks["pytest_ini"] = Json{{"ok", ini_found}, {"path", native_path_text(ini_path)}};
  checks["collect_from_root"] = std::move(collect_root);
  checks["collect_from_project"] = std::move(collect_project);
  checks["hardcoded_ids"] = finding_check(std::move(hardcoded));
  checks["response_json_calls"] = finding_check(std::move(json_calls));
  checks["env_secrets"] = finding_check(std::move(secrets));
  checks["supported_auth_type"] = finding_check(std::move(auth_types));
  checks["testdata_yaml"] = finding_check(std::move(malformed));
  checks["case_methodology"] = std::move(methodology);

  bool ok = true;
  // Every entry counts, including pytest_ini and case_methodology, so a new check must carry a
  // truthy `ok` or the report fails. One hard-coded id is enough for FAIL even when both
  // collections pass. This has to run before `checks` is moved into the report.
  for (const auto& item : checks.items()) ok = ok && py_truthy(jget(item.value(), "ok"));
  Json report = Json::object();
  report["ok"] = ok;
  report["project_dir"] = native_path_text(path_normalize(project_dir));
  report["root_dir"] = native_path_text(path_normalize(root_dir));
  report["checks"] = std::move(checks);
  return report;
}

// Works from the report alone and runs no check again. Apart from the headings, a passing check
// prints no details.
void print_report(const Json& report, std::ostream& out) {
  out << "Generated project validation: " << (py_truthy(jget(report, "ok")) ? "PASS" : "FAIL") << "\n";
  out << "  project_dir: " << shown(jget(report, "project_dir")) << "\n";
  out << "  root_dir:    " << shown(jget(report, "root_dir")) << "\n";
  const Json& ini = checks_entry(report, "pytest_ini");
  // When the file is missing, the path shown is the project's own candidate from
  // detect_pytest_ini.
  out << "  pytest.ini:  " << (py_truthy(jget(ini, "ok")) ? "OK" : "MISSING") << " -> " << shown(jget(ini, "path"))
      << "\n";

  print_collect(out, "collect(root)", checks_entry(report, "collect_from_root"));
  print_collect(out, "collect(project)", checks_entry(report, "collect_from_project"));

  const Json& ids = checks_entry(report, "hardcoded_ids");
  out << "  hardcoded_ids: " << status_word(ids) << "\n";
  print_line_findings(out, findings_of(ids));

  const Json& calls = checks_entry(report, "response_json_calls");
  // Kept in a variable because it is used twice: for the lines and to decide whether the hint is
  // printed.
  const Json call_findings = findings_of(calls);
  out << "  response_json_calls: " << status_word(calls) << "\n";
  print_line_findings(out, call_findings);
  if (!call_findings.empty()) {
    out << "    hint: 直接调 resp.json() 会在响应不是 JSON 时抛 ValueError。\n";
    out << "          改成走 assert_response(resp, contract, expected, schema) 做断言；\n";
    out << "          若必须自行解析，`from api_tests.conftest import safe_json` 然后 `safe_json(resp)`。\n";
  }

  const Json& secrets = checks_entry(report, "env_secrets");
  const Json secret_findings = findings_of(secrets);
  out << "  env_secrets: " << status_word(secrets) << "\n";
  // The last column is "***" for a credential. For a parse_error finding it is the error's kind
  // and position instead.
  for (const Json& f : secret_findings)
    out << "    " << shown(jget(f, "file")) << " :: " << shown(jget(f, "field")) << " -> " << shown(jget(f, "value"))
        << "\n";
  if (!secret_findings.empty())
    out << "    hint: 明文凭证不要进 git。把这些字段挪到 api_tests/env.local.yaml，或用环境变量覆盖。\n";

  const Json& auth = checks_entry(report, "supported_auth_type");
  out << "  supported_auth_type: " << status_word(auth) << "\n";
  for (const Json& f : findings_of(auth)) {
    // py_repr puts the type in quotes, which sets the value apart from the surrounding text.
    out << "    " << shown(jget(f, "file")) << " :: " << shown(jget(f, "field")) << " = " << py_repr(jget(f, "value"))
        << "\n";
    out << "      " << shown(jget(f, "hint")) << "\n";
  }

  // Takes the place of the testdata_yaml entry when a report does not have one, so the section
  // prints OK with no lines. It is static because `yaml` below may refer to it.
  static const Json passing = Json{{"ok", true}, {"findings", Json::array()}};
  const Json& checks = jget(report, "checks");
  // The member is looked up only after is_object() and contains() have shown that it exists.
  const Json& yaml = checks.is_object() && checks.contains("testdata_yaml") ? checks["testdata_yaml"] : passing;
  const Json yaml_findings = findings_of(yaml);
  out << "  testdata_yaml: " << status_word(yaml) << "\n";
  for (const Json& f : yaml_findings)
    out << "    " << shown(jget(f, "file")) << " -> " << shown(jget(f, "error")) << "\n";
  if (!yaml_findings.empty())
    out << "    hint: desc 等字符串若以 [ 或 { 开头,必须加引号——否则 YAML 会当成flow 序列/映射解析而报错。\n";

  const Json& methodology = checks_entry(report, "case_methodology");
  out << "  case_methodology: " << status_word(methodology) << "\n";
  // Each name serves both as the member to look up and as the label in front of its items. Members
  // that are absent or no list are passed over, and each item is printed as JSON on a line of its
  // own.
  for (const char* list : {"duplicate_case_ids", "vague_expectations", "generic_test_data", "missing_negative_cases",
                           "missing_security_cases"}) {
    const Json& items = jget(methodology, list);
    if (!items.is_array()) continue;
    for (const Json& item : items) out << "    " << list << ": " << dumps(item) << "\n";
  }
}

}  // namespace velkin::suitecheck
