/*
 * Turns the case records of a project into export texts: JSON, Markdown, CSV, a summary page and
 * rows with configurable columns. The formats come in pairs, one function that loads the records
 * from a project directory and one that works on records already read. The configurable rows are
 * first built as a table of columns and text cells, which is then written as CSV or as a list of
 * objects. Their interface names come from a small Python tokenizer at the end, which lists the
 * functions in a suite's test script. export_cases chooses the format and writes the finished
 * text.
 */
#include "analyzer/casesheet/casesheet.hpp"
#include "analyzer/casesheet/parts.hpp"

#include <algorithm>
#include <cctype>
#include <map>
#include <utility>

#include "analyzer/caseharvest/caseharvest.hpp"
#include "support/error.hpp"
#include "support/files.hpp"
#include "support/paths.hpp"
#include "support/pyfmt.hpp"
#include "support/pyjson.hpp"
#include "support/text.hpp"
#include "support/textfmt.hpp"
#include "support/yaml.hpp"

namespace velkin::casesheet {

// Must stay in step with the cells in cases_as_csv, which are written by position; nothing else
// ties the two together. The last column, "Remarks", receives the path of the catalog.
const std::vector<std::string> CSV_HEADERS = {
    "Case ID", "Title", "Module", "Suite", "Priority", "Type", "Auth", "Preconditions", "Steps", "Expected", "Remarks",
};

// Columns used when the configuration lists none. orvale_rows_of recognises them by these exact
// texts and leaves the cell of an unknown name empty.
const std::vector<std::string> ORVALE_HEADERS = {
    "expectOutput", "featureUri", "interfaceName", "name", "number", "preparation", "svnScriptPath", "testStep",
};

namespace {

using caseharvest::text_form;

// Fixes the order of the priority table, and limits it: a case whose own priority is "HIGH" gets
// no row there, though its priority still appears in the case table.
const std::vector<std::string> LISTED_PRIORITIES = {"P0", "P1", "P2", "P3", "P?"};

const Json& raw_case_of(const Json& case_record) {
  // Static because the function returns a reference, which would dangle if the fallback were a
  // local object.
  static const Json empty = Json::object();
  const Json& raw = jget(case_record, "raw_case");
  return py_truthy(raw) ? raw : empty;
}

// The first of `keys` whose value in `mapping` is set, or null.
const Json* first_set(const Json& mapping, std::initializer_list<std::string_view> keys) {
  if (!mapping.is_object()) return nullptr;
  for (std::string_view key : keys) {
    const Json& v = jget(mapping, key);
    // Set means truthy, so with {priority: "", P: p2} the empty text is passed over and p2 is
    // found. The pointer refers into the mapping, which has to outlive it.
    if (py_truthy(v)) return &v;
  }
  return nullptr;
}

std::string auth_cell(const Json& case_record) {
  return py_truthy(jget(case_record, "requires_auth")) ? "auth" : "unauth";
}

// "| a | b | `c` |": the last cell in backticks, nothing escaped.
std::string table_line(const std::vector<std::string>& cells) {
  std::string line = "| ";
  for (size_t i = 0; i < cells.size(); ++i) {
    if (i > 0) line += " | ";
    if (i + 1 == cells.size())
      line += "`" + cells[i] + "`";
    else
      line += cells[i];
  }
  return line + " |";
}

std::string join_lines(const std::vector<std::string>& lines) { return join(lines, "\n") + "\n"; }

std::string count_row(const std::string& key, long long n) { return "| " + key + " | " + std::to_string(n) + " |"; }

// A payload key for a configured column: texts as they are, other scalars as
// the JSON encoder would spell them as keys.
std::string column_key(const Json& column) {
  if (column.is_string()) return column.get<std::string>();
  if (column.is_null()) return "null";
  if (column.is_boolean()) return column.get<bool>() ? "true" : "false";
  // Numbers go through the Python text form. Lists and mappings, handled next, have no such key
  // spelling and are encoded as JSON text.
  if (column.is_number()) return py_str(column);
  return dumps(column);
}

// The CSV header spells some columns differently from column_key: null gives an empty cell here
// but the key "null" there, and true gives "True" here but "true" there.
std::string column_header(const Json& column) { return column.is_null() ? std::string() : text_form(column); }

}  // namespace

// ---- per-case texts -------------------------------------------------------------------

std::string priority_from_case(const Json& case_record) {
  // A priority written in the case wins over the one derived from its type, and is upper-cased, so
  // "p2" becomes "P2". Without one, the comparisons below are exact and rely on the loader having
  // trimmed and lower-cased test_type.
  if (const Json* v = first_set(raw_case_of(case_record), {"priority", "Priority", "P"}))
    return py_upper(text_form(*v));
  const Json& type = jget(case_record, "test_type");
  const std::string t = type.is_string() ? type.get<std::string>() : std::string();
  if (t == "positive" || t == "security") return "P0";
  if (t == "negative") return "P1";
  return "P?";
}

std::string preconditions_from_case(const Json& case_record) {
  if (const Json* v = first_set(raw_case_of(case_record), {"precondition", "preconditions", "Preconditions"}))
    return text_form(*v);
  // A missing key counts as needing login, so the second text appears only when the key is there
  // with a falsy value.
  const bool needs_auth =
      !case_record.is_object() || !case_record.contains("requires_auth") || py_truthy(case_record["requires_auth"]);
  return needs_auth ? "Authenticated session" : "No authenticated session";
}

std::string steps_from_case(const Json& case_record) {
  std::vector<std::string> parts = {"Invoke " + text_form(jget(case_record, "module")) + "/" +
                                    text_form(jget(case_record, "suite"))};
  // Params and body are added when truthy, with their keys sorted, so the text does not change
  // when the catalog lists the same keys in another order. A case without either gives just
  // "Invoke user/login".
  const Json& params = jget(case_record, "params");
  const Json& body = jget(case_record, "body");
  if (py_truthy(params)) parts.push_back("params=" + dumps_sorted(params));
  if (py_truthy(body)) parts.push_back("body=" + dumps_sorted(body));
  return join(parts, " | ");
}

// An empty expectation gives an empty cell, whereas the Markdown table encodes it directly and
// shows {}.
std::string expected_as_text(const Json& expected) { return py_truthy(expected) ? dumps_sorted(expected) : ""; }

// ---- generic formats --------------------------------------------------------------------

Json format_cases_as_json(std::string_view project_dir) {
  return cases_as_json(caseharvest::load_project_cases(project_dir));
}

// Expects full records as the loader builds them: at() throws when a key is missing, while the
// per-case texts above cope with partial records. Some keys are renamed (export_id to id, desc to
// title), and case_id, source_file and raw_case are left out.
Json cases_as_json(const Json& cases) {
  Json doc = Json::object();
  doc["summary"] = caseharvest::summarize_project_cases(cases);
  Json entries = Json::array();
  for (const Json& c : cases) {
    Json e = Json::object();
    e["id"] = c.at("export_id");
    e["module"] = c.at("module");
    e["suite"] = c.at("suite");
    e["title"] = c.at("desc");
    e["test_type"] = c.at("test_type");
    e["requires_auth"] = c.at("requires_auth");
    e["expected"] = c.at("expected");
    e["params"] = c.at("params");
    e["body"] = c.at("body");
    entries.push_back(std::move(e));
  }
  doc["cases"] = std::move(entries);
  return doc;
}

std::string format_cases_as_markdown(std::string_view project_dir) {
  return cases_as_markdown(caseharvest::load_project_cases(project_dir));
}

std::string cases_as_markdown(const Json& cases) {
  // Builds the table from the JSON document, so the two formats agree. auth_cell can read these
  // entries because they keep the key requires_auth.
  const Json doc = cases_as_json(cases);
  const Json& summary = doc["summary"];
  std::vector<std::string> modules;
  for (const auto& [name, n] : summary["modules"].items()) modules.push_back(name + " (" + py_str(n) + ")");
  std::vector<std::string> lines = {
      "# Generated Test Cases",
      "",
      "- Total cases: " + py_str(summary["total_cases"]),
      "- Modules: " + (modules.empty() ? std::string("none") : join(modules, ", ")),
      "",
      "| Case ID | Title | Module | Type | Auth | Expected |",
      "| --- | --- | --- | --- | --- | --- |",
  };
  for (const Json& e : doc["cases"]) {
    lines.push_back(table_line({text_form(e["id"]), text_form(e["title"]), text_form(e["module"]),
                                text_form(e["test_type"]), auth_cell(e), dumps_sorted(e["expected"])}));
  }
  return join_lines(lines);
}

std::string format_cases_as_csv(std::string_view project_dir) {
  return cases_as_csv(caseharvest::load_project_cases(project_dir));
}

std::string cases_as_csv(const Json& cases) {
  // The byte-order mark lets spreadsheet programs recognise the file as UTF-8; without it, Chinese
  // titles may be shown garbled.
  std::string out(UTF8_BOM);
  out += csv_row(CSV_HEADERS);
  for (const Json& c : cases) {
    const Json& source = c.at("source_file");
    out += csv_row({
        text_form(c.at("export_id")),
        text_form(c.at("desc")),
        text_form(c.at("module")),
        text_form(c.at("suite")),
        priority_from_case(c),
        text_form(c.at("test_type")),
        auth_cell(c),
        preconditions_from_case(c),
        steps_from_case(c),
        expected_as_text(c.at("expected")),
        py_truthy(source) ? text_form(source) : std::string(),
    });
  }
  return out;
}

std::string format_cases_as_summary(std::string_view project_dir) {
  return cases_as_summary(caseharvest::load_project_cases(project_dir));
}

std::string cases_as_summary(const Json& cases) {
  // Holds one priority per case, at the same index as the case, so the table at the end can reuse
  // what the count has already worked out.
  std::vector<std::string> priorities;
  priorities.reserve(cases.size());
  std::map<std::string, long long> by_priority, by_type, by_module;
  for (const Json& c : cases) {
    priorities.push_back(priority_from_case(c));
    ++by_priority[priorities.back()];
    const std::string type = text_form(c.at("test_type"));
    ++by_type[type.empty() ? "unknown" : type];
    ++by_module[text_form(c.at("module"))];
  }
  std::vector<std::string> lines = {
      "# Generated Test Cases \u2014 Summary",
      "",
      "- Total cases: " + std::to_string(cases.size()),
      "",
      "## Priority breakdown",
      "",
      "| Priority | Count |",
      "| --- | --- |",
  };
  for (const std::string& p : LISTED_PRIORITIES) {
    auto it = by_priority.find(p);
    if (it != by_priority.end() && it->second > 0) lines.push_back(count_row(p, it->second));
  }
  for (const char* l : {"", "## Type breakdown", "", "| Type | Count |", "| --- | --- |"}) lines.emplace_back(l);
  // A map cannot be ordered by its values, so the counts are copied out. With negative 2, positive
  // 5 and unknown 2, the rows come out as positive, negative, unknown.
  std::vector<std::pair<std::string, long long>> types(by_type.begin(), by_type.end());
  // by_type is already in code-point order, so a stable sort by count keeps ties ordered.
  std::stable_sort(types.begin(), types.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  for (const auto& [t, n] : types) lines.push_back(count_row(t, n));
  for (const char* l : {"", "## Modules", "", "| Module | Count |", "| --- | --- |"}) lines.emplace_back(l);
  for (const auto& [m, n] : by_module) lines.push_back(count_row(m, n));
  for (const char* l : {"", "## Cases", "", "| Case ID | Module | Suite | Priority | Type | Auth | Title | Expected |",
                        "| --- | --- | --- | --- | --- | --- | --- | --- |"})
    lines.emplace_back(l);
  // Runs by index because priorities is a parallel list.
  for (size_t i = 0; i < cases.size(); ++i) {
    const Json& c = cases[i];
    lines.push_back(table_line({text_form(c.at("export_id")), text_form(c.at("module")), text_form(c.at("suite")),
                                priorities[i], text_form(c.at("test_type")), auth_cell(c), text_form(c.at("desc")),
                                expected_as_text(c.at("expected"))}));
  }
  return join_lines(lines);
}

// ---- export file and command --------------------------------------------------------------

std::string export_cases(std::string_view project_dir, std::string_view output_format, std::string_view output_path) {
  // The target's directory has to exist before the write below. It is made first, so it may be
  // there even when the load or the format check then throws.
  make_dirs(path_parent(output_path));
  std::string text;
  // The JSON text gets its final newline here; the Markdown and summary texts already end in one
  // through join_lines.
  if (output_format == "json")
    text = dumps_pretty(format_cases_as_json(project_dir)) + "\n";
  else if (output_format == "markdown")
    text = format_cases_as_markdown(project_dir);
  else if (output_format == "csv")
    text = format_cases_as_csv(project_dir);
  else if (output_format == "summary")
    text = format_cases_as_summary(project_dir);
  else if (output_format == "orvale")
    text = format_cases_as_orvale_csv(project_dir);
  else
    throw Error("Unsupported output format: " + std::string(output_format));
  // Reached only with a complete text. A load error or an unknown format has thrown by now, which
  // leaves an earlier output file as it was.
  write_file_atomic(output_path, to_platform_newlines(text));
  return native_path_text(output_path);
}

// ---- Orvale rows ------------------------------------------------------------------------------

Json load_orvale_config(std::string_view project_dir) {
  // Tried in this order, and the first file with a usable "orvale" section wins outright; sections
  // from several files are not merged.
  const std::vector<std::string> candidates = {
      path_join(path_parent(project_dir), "velkin.yaml"),
      path_join(project_dir, "velkin.yaml"),
      path_join(current_dir(), "velkin.yaml"),
  };
  for (const std::string& candidate : candidates) {
    std::error_code ec;
    if (!fs::exists(fs::u8path(candidate), ec)) continue;
    // Stands outside the try, which catches YAML errors alone, so a failure to read an existing
    // file reaches the caller and is not taken for a missing configuration.
    const std::string text = read_text_file(candidate);
    Json doc;
    try {
      doc = yaml_safe_load(text);
    } catch (const YamlError&) {
      continue;
    }
    // Empty content moves on to the next candidate, but content that is truthy and no mapping is
    // an error.
    if (!py_truthy(doc)) continue;
    if (!doc.is_object()) throw Error(candidate + " must contain a YAML mapping.");
    const Json& section = jget(doc, "orvale");
    // A file without this section does not hide a later candidate that has it.
    if (section.is_object()) return section;
  }
  return Json::object();
}

std::string expected_to_nl(const Json& expected) {
  // No expectation at all becomes a general phrase saying that the response matches the contract.
  if (!expected.is_object() || expected.empty()) return "响应符合契约";
  std::vector<std::string> phrases;
  // Tests for the key, not for a truthy value, because {code: 0} has to give "业务码等于 0". The flags
  // data_truthy and skip_schema are tested for truth instead, since false there means nothing is
  // asserted.
  auto present = [&](const char* key) { return expected.contains(key); };
  auto text = [&](const char* key) { return text_form(expected[key]); };
  if (present("status_code")) phrases.push_back("HTTP 状态码等于 " + text("status_code"));
  if (present("status_code_not")) phrases.push_back("HTTP 状态码不等于 " + text("status_code_not"));
  if (present("status_code_in")) phrases.push_back("HTTP 状态码在 " + text("status_code_in") + " 之中");
  if (present("status_code_not_in")) phrases.push_back("HTTP 状态码不在 " + text("status_code_not_in") + " 之中");
  if (present("code")) phrases.push_back("业务码等于 " + text("code"));
  if (present("code_not")) phrases.push_back("业务码不等于 " + text("code_not"));
  // The Python repr keeps the quotes, so the text '1' and the number 1 stay distinguishable in the
  // phrase.
  if (present("data")) phrases.push_back("data 字段等于 " + py_repr(expected["data"]));
  if (py_truthy(jget(expected, "data_truthy"))) phrases.push_back("data 字段非空");
  if (present("body_contains")) phrases.push_back("响应体包含 " + py_repr(expected["body_contains"]));
  if (py_truthy(jget(expected, "skip_schema"))) phrases.push_back("（跳过 schema 结构校验）");
  // A mapping made up of keys not handled above, such as {message: done}, is shown as encoded text
  // so that its content is not lost.
  if (phrases.empty()) return expected_as_text(expected);
  return join(phrases, "；");
}

std::string orvale_feature_uri(const Json& config) {
  if (const Json* v = first_set(config, {"default_feature_uri", "feature_uri"})) return text_form(*v);
  return "";
}

std::string script_file_from_case(const Json& case_record) {
  const Json& source_value = jget(case_record, "source_file");
  const std::string source = py_truthy(source_value) ? text_form(source_value) : std::string();
  const Json& suite_value = jget(case_record, "suite");
  const std::string suite = py_truthy(suite_value) ? text_form(suite_value) : path_stem(source);
  const std::string script = "test_" + suite + ".py";
  // Two steps up from the catalog, since it sits in a "testdata" directory beside the script:
  // m/testdata/login.yaml gives m/test_login.py. Without a source path the module name serves as
  // the directory.
  if (!path_name(source).empty()) return path_join(path_parent(path_parent(source)), script);
  const Json& module = jget(case_record, "module");
  return path_join(py_truthy(module) ? text_form(module) : std::string(), script);
}

// An unreadable script, one that is not UTF-8 and one the scanner rejects all give an empty set,
// so a broken script never fails an export. The set is sorted, which makes the choice of a
// fallback name repeatable.
std::set<std::string> test_functions_from_script(std::string_view script_path) {
  std::string bytes;
  try {
    bytes = read_file_bytes(script_path);
  } catch (const FileError&) {
    return {};
  }
  if (!is_valid_utf8(bytes)) return {};
  std::vector<std::string> names;
  if (!python_function_names(bytes, names)) return {};
  std::set<std::string> out;
  for (std::string& n : names)
    if (starts_with(n, "test_")) out.insert(std::move(n));
  return out;
}

namespace {

// Picks the test function for a case. For suite "login", a case without login takes
// test_login_unauth if the script has it, else test_login if that exists, else the name
// test_login_unauth anyway. A case with login takes test_login, else the first other test function
// by name, else test_login.
std::string choose_interface_name(const Json& case_record, const std::set<std::string>& functions) {
  const Json& suite_value = jget(case_record, "suite");
  const std::string suite = py_strip(py_truthy(suite_value) ? text_form(suite_value) : std::string());
  const std::string base = suite.empty() ? "test_case" : "test_" + suite;
  const std::string unauth = base + "_unauth";
  const bool no_auth =
      case_record.is_object() && case_record.contains("requires_auth") && !py_truthy(case_record["requires_auth"]);
  if (no_auth && functions.count(unauth)) return unauth;
  if (functions.count(base)) return base;
  // Comes before the search below so that a case without login is not given an unrelated function.
  if (no_auth) return unauth;
  for (const std::string& f : functions)
    if (f != unauth) return f;
  return base;
}

}  // namespace

// Reads and scans the script on each call. orvale_rows_of calls choose_interface_name directly so
// that it can reuse a scan.
std::string interface_name_from_case(const Json& case_record) {
  return choose_interface_name(case_record, test_functions_from_script(script_file_from_case(case_record)));
}

namespace {

std::string posix_form(std::string p) {
#ifdef _WIN32
  // Compiled for Windows alone, because elsewhere a backslash is an ordinary character in a file
  // name.
  std::replace(p.begin(), p.end(), '\\', '/');
#endif
  return p;
}

}  // namespace

std::string relative_posix_path(std::string_view path, std::string_view base) {
  std::string resolved_path, resolved_base;
  try {
    // Both paths are resolved first, so a relative path and an absolute base can be compared. If
    // resolving fails, the given path is returned merely normalized.
    resolved_path = path_resolve(path);
    resolved_base = path_resolve(base);
  } catch (const Error&) {
    return posix_form(path_normalize(path));
  }
  const fs::path p = fs::u8path(resolved_path);
  const fs::path b = fs::u8path(resolved_base);
  auto pi = p.begin();
  // Walks both paths component by component, so /w/app2 is not taken to lie below /w/app. The end
  // check must come before the dereference, for the base may be longer than the path.
  for (auto bi = b.begin(); bi != b.end(); ++bi, ++pi) {
    if (pi == p.end() || *pi != *bi) return posix_form(path_normalize(path));
  }
  fs::path rest;
  for (; pi != p.end(); ++pi) rest /= *pi;
  // Both paths are the same, and "." is the usual way to write that.
  if (rest.empty()) return ".";
  const std::u8string text = rest.u8string();
  return posix_form(std::string(text.begin(), text.end()));
}

std::string svn_script_path_from_case(const Json& case_record, std::string_view project_dir, const Json& config) {
  // Measured from the parent of the project directory, so the project's own name leads the result,
  // as in api_tests/m/test_login.py.
  const std::string relative = relative_posix_path(script_file_from_case(case_record), path_parent(project_dir));
  std::string prefix;
  if (const Json* v = first_set(config, {"svn_script_path_prefix", "script_path_prefix"})) prefix = text_form(*v);
  prefix = py_strip(prefix);
  if (prefix.empty()) return relative;
  // Trims the slashes where the two parts meet, so exactly one stands between them: "trunk/" and
  // "api_tests/m/test_login.py" give "trunk/api_tests/m/test_login.py". A prefix of blanks was
  // already treated as none.
  return py_rstrip_chars(prefix, "/\\") + "/" + py_lstrip_chars(relative, "/");
}

std::string steps_from_case_detailed(const Json& case_record, bool include_assertion) {
  const Json& raw = raw_case_of(case_record);
  // Steps from the catalog are used when the first set key holds a list, and they are numbered
  // afresh from 1. They replace the generated steps entirely, so include_assertion has no effect
  // on them.
  if (const Json* custom = first_set(raw, {"test_steps", "steps"}); custom && custom->is_array()) {
    std::vector<std::string> lines;
    long long n = 0;
    for (const Json& item : *custom) lines.push_back(std::to_string(++n) + ". " + text_form(item));
    return join(lines, "\n");
  }
  std::vector<std::string> lines = {
      "1. 准备前置：" + preconditions_from_case(case_record),
      "2. 调用接口 " + text_form(jget(case_record, "module")) + "/" + text_form(jget(case_record, "suite")),
  };
  const Json& params = jget(case_record, "params");
  const Json& body = jget(case_record, "body");
  // Step 3 is written in both branches, which keeps the fixed number 4 right for the assertion.
  if (py_truthy(params) || py_truthy(body)) {
    std::vector<std::string> parts;
    if (py_truthy(params)) parts.push_back("params=" + dumps_sorted(params));
    if (py_truthy(body)) parts.push_back("body=" + dumps_sorted(body));
    lines.push_back("3. 携带参数：" + join(parts, "；"));
  } else {
    lines.push_back("3. 不携带额外参数");
  }
  if (include_assertion) {
    const Json& expected = jget(case_record, "expected");
    lines.push_back("4. 断言响应：" + expected_to_nl(py_truthy(expected) ? expected : Json::object()));
  }
  return join(lines, "\n");
}

OrvaleRows build_orvale_rows(std::string_view project_dir) {
  const Json cases = caseharvest::load_project_cases(project_dir);
  return orvale_rows_of(cases, project_dir, load_orvale_config(project_dir));
}

OrvaleRows orvale_rows_of(const Json& cases, std::string_view project_dir, const Json& config) {
  OrvaleRows out;
  const Json& configured = jget(config, "columns");
  // An empty list or a value that is no list falls back to the default columns. Otherwise the
  // configured entries are kept as they are, including any that are not text.
  if (configured.is_array() && !configured.empty()) {
    out.columns = configured;
  } else {
    out.columns = Json::array();
    for (const std::string& h : ORVALE_HEADERS) out.columns.push_back(h);
  }
  const std::string feature_uri = orvale_feature_uri(config);
  out.rows.reserve(cases.size());
  std::map<std::string, std::set<std::string>> scripts;
  for (const Json& c : cases) {
    // The assertion is left out of the steps because the column expectOutput carries it.
    const std::string steps = steps_from_case_detailed(c, false);
    const Json& expected = jget(c, "expected");
    const std::string prose = expected_to_nl(py_truthy(expected) ? expected : Json::object());
    const std::string script = svn_script_path_from_case(c, project_dir, config);
    // Cases of one suite share their script: scan it once per export.
    const std::string script_file = script_file_from_case(c);
    auto known = scripts.find(script_file);
    // An empty set is stored as well, so a missing script is looked for once and not again for
    // each of its cases.
    if (known == scripts.end()) known = scripts.emplace(script_file, test_functions_from_script(script_file)).first;
    const std::string interface = choose_interface_name(c, known->second);
    std::vector<std::string> row;
    row.reserve(out.columns.size());
    for (const Json& column : out.columns) {
      const std::string name = column.is_string() ? column.get<std::string>() : std::string();
      // Each branch adds exactly one cell, and a column that is not text or not known adds an
      // empty one. A row is therefore as wide as the column list, which orvale_rows_as_payload
      // relies on.
      if (!column.is_string())
        row.emplace_back();
      else if (name == "expectOutput")
        row.push_back(prose);
      else if (name == "featureUri")
        row.push_back(feature_uri);
      else if (name == "interfaceName")
        row.push_back(interface);
      else if (name == "name")
        row.push_back(text_form(c.at("desc")));
      else if (name == "number")
        row.push_back(text_form(c.at("export_id")));
      else if (name == "preparation")
        row.push_back(preconditions_from_case(c));
      else if (name == "svnScriptPath")
        row.push_back(script);
      else if (name == "testStep")
        row.push_back(steps);
      else
        row.emplace_back();
    }
    out.rows.push_back(std::move(row));
  }
  return out;
}

std::string format_cases_as_orvale_csv(std::string_view project_dir) {
  return orvale_rows_as_csv(build_orvale_rows(project_dir));
}

std::string orvale_rows_as_csv(const OrvaleRows& built) {
  std::vector<std::string> header;
  for (const Json& column : built.columns) header.push_back(column_header(column));
  std::string out(UTF8_BOM);
  out += csv_row(header);
  for (const auto& row : built.rows) out += csv_row(row);
  return out;
}

Json build_orvale_payload(std::string_view project_dir) {
  return orvale_rows_as_payload(build_orvale_rows(project_dir));
}

Json orvale_rows_as_payload(const OrvaleRows& built) {
  std::vector<std::string> keys;
  for (const Json& column : built.columns) keys.push_back(column_key(column));
  Json payload = Json::array();
  for (const auto& row : built.rows) {
    Json item = Json::object();
    // Indexes the row by column and so needs a cell for each key. Columns that share a key, such
    // as null and the text "null", end up as one member holding the later cell.
    for (size_t i = 0; i < keys.size(); ++i) item[keys[i]] = row[i];
    payload.push_back(std::move(item));
  }
  return payload;
}

// ---- Python source scanner ------------------------------------------------------------------

namespace {

// Other covers string literals and numbers. Keeping them apart from names and operators stops
// their content from passing for code.
enum class TokKind { Name, Op, Other };

struct Tok {
  TokKind kind;
  std::string text;
  // Both brackets of a pair carry the depth outside them, since the opening one is recorded before
  // it is counted and the closing one after it is removed.
  int depth;  // bracket depth before the token
};

// Words that cannot name a function. Words such as "match", which Python reserves only in certain
// places, are absent because they are valid function names.
const std::set<std::string> PY_KEYWORDS = {
    "False", "None",     "True",  "and",    "as",   "assert", "async",  "await",    "break",
    "class", "continue", "def",   "del",    "elif", "else",   "except", "finally",  "for",
    "from",  "global",   "if",    "import", "in",   "is",     "lambda", "nonlocal", "not",
    "or",    "pass",     "raise", "return", "try",  "while",  "with",   "yield",
};

// Bytes from 0x80 up count as letters, which keeps a UTF-8 name in one piece without decoding it.
bool is_name_start(unsigned char c) { return c == '_' || std::isalpha(c) || c >= 0x80; }
bool is_name_char(unsigned char c) { return is_name_start(c) || std::isdigit(c); }

bool is_string_prefix(std::string p) {
  for (char& c : p) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return p == "r" || p == "u" || p == "b" || p == "f" || p == "br" || p == "rb" || p == "fr" || p == "rf";
}

// Walks the source once, one logical line at a time, checking indentation, brackets, literals and
// the shape of def lines. It is no full parser: false means one of these checks failed, while true
// does not prove that Python would accept the file.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  bool run(std::vector<std::string>& names) {
    if (s_.find('\0') != std::string_view::npos) return false;
    // Python reads a source file that starts with a byte-order mark as UTF-8
    // and drops the mark; pytest collects such a script like any other.
    if (starts_with(s_, UTF8_BOM)) i_ = UTF8_BOM.size();
    // Open indentation levels, each measured twice: with tabs running to the next multiple of 8,
    // and with a tab as one column. A tab gives (8, 1) and eight spaces give (8, 8), so mixing
    // them within a block is noticed, as Python does. The bottom entry stays, because no column is
    // below 0.
    std::vector<std::pair<int, int>> indents = {{0, 0}};
    bool expect_block = false;
    while (i_ < s_.size()) {
      // Indentation of a new logical line.
      int col = 0, alt = 0;
      while (i_ < s_.size()) {
        const char c = s_[i_];
        if (c == ' ') {
          ++col;
          ++alt;
        } else if (c == '\t') {
          // Moves to the next multiple of 8: column 3 goes to 8, and column 8 goes to 16.
          col = (col / 8 + 1) * 8;
          ++alt;
        } else if (c == '\f') {
          col = alt = 0;
        } else {
          break;
        }
        ++i_;
      }
      if (i_ >= s_.size()) break;
      // Such lines say nothing about indentation, so they neither close a block nor satisfy a
      // pending one.
      if (s_[i_] == '#' || s_[i_] == '\n' || s_[i_] == '\r') {  // blank or comment-only line
        skip_to_line_end();
        skip_newline();
        continue;
      }
      if (col > indents.back().first) {
        // A deeper line is allowed only right after a line ending in a colon, and it must be
        // deeper by both measures.
        if (!expect_block || alt <= indents.back().second) return false;
        indents.emplace_back(col, alt);
      } else {
        if (expect_block) return false;
        while (col < indents.back().first) indents.pop_back();
        // A line that steps back has to land on an open level. With levels 0, 4 and 8, a line at
        // column 6 closes 8 and then fails against 4.
        if (col != indents.back().first || alt != indents.back().second) return false;
      }
      std::vector<Tok> toks;
      if (!logical_line(toks)) return false;
      // A backslash followed by an empty line yields no tokens, and the checks below read the
      // first and last token.
      if (toks.empty()) continue;
      size_t k = 0;
      if (toks.size() > 1 && toks[0].kind == TokKind::Name && toks[0].text == "async" && toks[1].text == "def") k = 1;
      // Looks at the start of a logical line whatever its indentation, so methods and nested
      // functions are listed too.
      if (toks[k].kind == TokKind::Name && toks[k].text == "def") {
        if (k + 2 >= toks.size() || toks[k + 1].kind != TokKind::Name || PY_KEYWORDS.count(toks[k + 1].text) ||
            toks[k + 2].text != "(")
          return false;
        bool colon = false;
        // Depth 0 matters here: in "def f(a: int):" the first colon stands at depth 1 and belongs
        // to an annotation, and the second one ends the header.
        for (size_t j = k + 3; j < toks.size() && !colon; ++j) colon = toks[j].text == ":" && toks[j].depth == 0;
        if (!colon) return false;
        names.push_back(toks[k + 1].text);
      }
      // A colon at the very end opens a block on the next line, while "if x: pass" has its body on
      // the same line and expects none.
      expect_block = toks.back().text == ":" && toks.back().depth == 0;
    }
    // A source that ends right after such a colon lacks its block and is rejected.
    return !expect_block;
  }

 private:
  void skip_to_line_end() {
    while (i_ < s_.size() && s_[i_] != '\n' && s_[i_] != '\r') ++i_;
  }
  // Takes \r\n as one line end, and a lone \r or \n as one too.
  bool skip_newline() {
    if (i_ >= s_.size()) return false;
    if (s_[i_] == '\r') {
      ++i_;
      if (i_ < s_.size() && s_[i_] == '\n') ++i_;
      return true;
    }
    if (s_[i_] == '\n') {
      ++i_;
      return true;
    }
    return false;
  }

  bool string_literal(bool raw) {
    (void)raw;  // a backslash guards the next character in raw strings too
    const char q = s_[i_];
    // For the empty literal "" the third character differs, so it is read as a plain string that
    // closes at once.
    const bool triple = i_ + 2 < s_.size() && s_[i_ + 1] == q && s_[i_ + 2] == q;
    i_ += triple ? 3 : 1;
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c == '\\') {
        ++i_;
        // An escaped \r\n is two bytes long. Skipping just the first would leave the \n to end a
        // plain string as unterminated.
        if (i_ < s_.size() && s_[i_] == '\r' && i_ + 1 < s_.size() && s_[i_ + 1] == '\n') ++i_;
        ++i_;
        continue;
      }
      if (!triple && (c == '\n' || c == '\r')) return false;
      if (c == q) {
        if (!triple) {
          ++i_;
          return true;
        }
        // One or two quotes inside a triple-quoted string are content; only three in a row close
        // it.
        if (i_ + 2 < s_.size() && s_[i_ + 1] == q && s_[i_ + 2] == q) {
          i_ += 3;
          return true;
        }
      }
      ++i_;
    }
    return false;
  }

  bool logical_line(std::vector<Tok>& toks) {
    // Stack of the open brackets. Its size is the depth given to tokens, and its top is the
    // bracket that has to be closed next.
    std::string brackets;
    auto push = [&](TokKind kind, std::string text) {
      toks.push_back({kind, std::move(text), static_cast<int>(brackets.size())});
    };
    while (true) {
      // The last line needs no newline, but an open bracket at the end of the source is an error.
      if (i_ >= s_.size()) return brackets.empty();
      const unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == ' ' || c == '\t' || c == '\f') {
        ++i_;
      } else if (c == '#') {
        skip_to_line_end();
      } else if (c == '\n' || c == '\r') {
        skip_newline();
        // Inside brackets a line break does not end the logical line, so a def with its parameters
        // spread over several lines arrives as one token list.
        if (brackets.empty()) return true;
      } else if (c == '\\') {
        ++i_;
        // A continuation backslash must stand directly before the line break, and the next check
        // requires some text after it.
        if (!skip_newline()) return false;
        if (i_ >= s_.size()) return false;
      } else if (c == '"' || c == '\'') {
        if (!string_literal(false)) return false;
        // The content is dropped and a lone quote mark stands for the literal, so a string holding
        // ":" or "def" cannot look like code.
        push(TokKind::Other, "\"");
      } else if (is_name_start(c)) {
        const size_t start = i_;
        while (i_ < s_.size() && is_name_char(static_cast<unsigned char>(s_[i_]))) ++i_;
        std::string word(s_.substr(start, i_ - start));
        // Past the start a byte-order mark is a character Python refuses.
        if (contains(word, UTF8_BOM)) return false;
        // A prefix is part of the literal only when the quote follows directly, as in rb"x". In r
        // "x" the r is a name of its own.
        if (i_ < s_.size() && (s_[i_] == '"' || s_[i_] == '\'') && is_string_prefix(word)) {
          const bool raw = word.find_first_of("rR") != std::string::npos;
          if (!string_literal(raw)) return false;
          push(TokKind::Other, "\"");
        } else {
          push(TokKind::Name, std::move(word));
        }
      } else if (std::isdigit(c) ||
                 (c == '.' && i_ + 1 < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_ + 1])))) {
        const size_t start = i_;
        while (i_ < s_.size()) {
          const unsigned char d = static_cast<unsigned char>(s_[i_]);
          // A sign belongs to a number right after an exponent letter, so 1e-5 is one token. In
          // 0xe-1 the e is a hexadecimal digit and the minus is an operator, which is why numbers
          // with an x in second place are excluded.
          const bool sign = (d == '+' || d == '-') && i_ > start && (s_[i_ - 1] == 'e' || s_[i_ - 1] == 'E') &&
                            !(s_.size() > start + 1 && (s_[start + 1] == 'x' || s_[start + 1] == 'X'));
          if (!(std::isalnum(d) || d == '_' || d == '.' || sign)) break;
          ++i_;
        }
        push(TokKind::Other, std::string(s_.substr(start, i_ - start)));
      } else if (c == '(' || c == '[' || c == '{') {
        push(TokKind::Op, std::string(1, static_cast<char>(c)));
        brackets += static_cast<char>(c);
        ++i_;
      } else if (c == ')' || c == ']' || c == '}') {
        // Brackets have to close in the order they were opened, so "(]" is rejected here.
        const char open = c == ')' ? '(' : c == ']' ? '[' : '{';
        if (brackets.empty() || brackets.back() != open) return false;
        brackets.pop_back();
        push(TokKind::Op, std::string(1, static_cast<char>(c)));
        ++i_;
      } else if (c == '$' || c == '?' || c == '`' || c < 0x20 || c == 0x7f) {
        return false;
      } else if (c == '!' && !(i_ + 1 < s_.size() && s_[i_ + 1] == '=')) {
        return false;
      } else {
        // Operators; only ":" and "->" matter, so "::=" style runs need no care.
        std::string op(1, static_cast<char>(c));
        // Reads ":=" and "->" as single tokens, so the colon of an assignment expression is not
        // mistaken for the one that ends a header.
        if ((c == '-' || c == ':') && i_ + 1 < s_.size() && (s_[i_ + 1] == '>' || s_[i_ + 1] == '=')) {
          op += s_[i_ + 1];
          ++i_;
        }
        ++i_;
        push(TokKind::Op, std::move(op));
      }
    }
  }

  std::string_view s_;
  size_t i_ = 0;
};

}  // namespace

bool python_function_names(std::string_view source, std::vector<std::string>& names) {
  // Names are collected apart and handed over on success, so after a false result the caller's
  // vector is unchanged and holds no partial list.
  std::vector<std::string> found;
  if (!Scanner(source).run(found)) return false;
  names = std::move(found);
  return true;
}

}  // namespace velkin::casesheet
