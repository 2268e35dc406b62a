/*
 * Loads the YAML test cases of a project into flat records and judges how well they are written.
 * Files are taken from testdata directories, each case becomes one record with an export id, and
 * the checks then work on those records alone. The report lists vague expectations, generic data
 * and repeated case ids per case, and missing negative or security cases per suite. Loading fills
 * in defaults and normalises test_type, which the checks and the summary build on. A suite is
 * identified by module and file stem together.
 */
#include "analyzer/caseharvest/caseharvest.hpp"
#include "analyzer/caseharvest/parts.hpp"

#include <array>
#include <map>
#include <set>
#include <utility>

#include "support/error.hpp"
#include "support/files.hpp"
#include "support/paths.hpp"
#include "support/pyfmt.hpp"
#include "support/text.hpp"
#include "support/yaml.hpp"

namespace velkin::caseharvest {

namespace {

// Compared with a whole value after stripping and lowercasing, so entries must be lower case: "
// Success " matches, "success: 3 rows" does not.
const std::set<std::string> GENERIC_EXPECTATION_TOKENS = {
    "success",        "successful", "failure", "failed", "error", "ok",       "normal",   "success response",
    "error response", "成功",       "失败",    "错误",   "正常",  "成功响应", "错误响应",
};

// These too must equal the whole value, unlike the placeholders below, which may stand anywhere in
// it.
const std::set<std::string> GENERIC_DATA_TOKENS = {
    "valid data", "invalid data", "test data", "boundary value", "legal value", "illegal value",
    "有效数据",   "无效数据",     "测试数据",  "边界值",         "合法值",      "非法值",
};

const std::array<std::string_view, 4> PLACEHOLDER_TOKENS = {"__TODO", "<TODO", "{TODO", "todo"};

// An expectation needs at least one of these as a top-level key to count as asserting something;
// the names are compared exactly, case included.
const std::set<std::string> EXPECTATION_ASSERTION_KEYS = {
    "status_code",
    "status_code_not",
    "status_code_in",
    "status_code_not_in",
    "code",
    "code_not",
    "data",
    "data_truthy",
    "data_fields",
    "data_field_types",
    "data_contains_keys",
    "data_matches",
    "body_contains",
    "skip_schema",
};

// Searched for inside the lowercased description, so the entries must be lower case themselves.
const std::array<std::string_view, 5> SECURITY_TOKENS = {"unauth", "unauthorized", "未登录", "未授权", "security"};

// The part of `path` below `base`, both in normalised form as the glob gives them.
std::string_view below(std::string_view base, std::string_view path) {
  // With "." as base the paths are taken as already relative, so there is no prefix to cut.
  if (base == ".") return path;
  if (starts_with(path, base)) {
    std::string_view rest = path.substr(base.size());
    if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    return rest;
  }
  return path;
}

// Walks depth first and collects values only, never mapping keys; nulls are dropped. {"a": [1,
// null, "x"]} gives "1" and "x".
void collect_scalars(const Json& value, std::vector<std::string>& out) {
  if (value.is_null()) return;
  if (value.is_object() || value.is_array()) {
    for (const Json& item : value) collect_scalars(item, out);
    return;
  }
  out.push_back(text_form(value));
}

// Joining the module keeps suites of the same name in different modules apart, such as
// "user/login" and "admin/login".
std::string suite_key(const Json& record) {
  return text_form(jget(record, "module")) + "/" + text_form(jget(record, "suite"));
}

Json located_entry(const Json& record, const std::string& suite) {
  Json entry = Json::object();
  entry["file"] = jget(record, "source_file");
  entry["suite"] = suite;
  entry["case_id"] = jget(record, "case_id");
  entry["export_id"] = jget(record, "export_id");
  entry["desc"] = jget(record, "desc");
  return entry;
}

// The std::map hands its keys over in sorted order, so the counts come out the same whatever order
// the cases were read in.
Json sorted_counts(const std::map<std::string, long long>& counts) {
  Json out = Json::object();
  for (const auto& [key, n] : counts) out[key] = n;
  return out;
}

}  // namespace

std::string text_form(const Json& v) { return py_str(v); }

// Keeps ASCII letters and digits in upper case and turns each run of other bytes into one
// underscore: "user-list (v2)" gives "USER_LIST_V2". A text with nothing to keep, such as "部门",
// gives "CASE", so different names can share a slug.
std::string slug(const Json& text) {
  const std::string s = text_form(text);
  std::string out;
  bool pending_gap = false;
  for (unsigned char c : s) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (keep) {
      // The gap is written only when another kept character follows, so no underscore leads or
      // trails.
      if (pending_gap && !out.empty()) out += '_';
      pending_gap = false;
      out += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    } else {
      pending_gap = true;
    }
  }
  return out.empty() ? "CASE" : out;
}

std::vector<std::string> flatten_scalars(const Json& value) {
  std::vector<std::string> out;
  collect_scalars(value, out);
  return out;
}

// Ignores case but not surrounding blanks; loaded records have had those stripped already.
bool is_negative_case(const Json& case_record) {
  const Json& t = jget(case_record, "test_type");
  return py_truthy(t) && py_lower(text_form(t)) == "negative";
}

bool is_security_case(const Json& case_record) {
  // A record without requires_auth counts as a security case here, while loading sets the key to
  // true when the YAML leaves it out.
  if (!py_truthy(jget(case_record, "requires_auth"))) return true;
  const Json& d = jget(case_record, "desc");
  const std::string desc = py_truthy(d) ? py_lower(text_form(d)) : std::string();
  for (std::string_view token : SECURITY_TOKENS)
    if (contains(desc, token)) return true;
  return false;
}

// Vague means no mapping, no asserting key, or a generic word among the values. {"status_code":
// 200} passes, but adding "message": "success" makes it vague, because one generic value is
// enough.
bool is_vague_expected(const Json& expected) {
  if (!expected.is_object()) return true;
  bool asserts = false;
  for (const auto& item : expected.items()) asserts = asserts || EXPECTATION_ASSERTION_KEYS.count(item.key());
  if (!asserts) return true;
  for (const std::string& text : flatten_scalars(expected))
    if (GENERIC_EXPECTATION_TOKENS.count(py_lower(py_strip(text)))) return true;
  return false;
}

bool has_generic_test_data(const Json& case_record) {
  // Lowercased once on the first call, since the values below are lowercased before the search.
  static const std::vector<std::string> placeholders = [] {
    std::vector<std::string> lowered;
    for (std::string_view p : PLACEHOLDER_TOKENS) lowered.push_back(py_lower(p));
    return lowered;
  }();
  for (const char* key : {"params", "body"}) {
    for (const std::string& raw : flatten_scalars(jget(case_record, key))) {
      const std::string text = py_lower(py_strip(raw));
      // Blank values are not reported; an empty field may be just what a case tests.
      if (text.empty()) continue;
      if (GENERIC_DATA_TOKENS.count(text)) return true;
      for (const std::string& p : placeholders)
        if (contains(text, p)) return true;
    }
  }
  return false;
}

std::vector<std::string> iter_testdata_files(std::string_view project_dir) {
  const std::string base = path_normalize(project_dir);
  std::vector<std::string> out;
  // The glob's order survives the filter, so no second sort is needed.
  for (std::string& path : glob_files_recursive(base, "*.yaml")) {
    // Only the part below the project is examined, so a project directory itself named testdata
    // does not qualify the files directly inside it.
    const std::string_view rel = below(base, path);
    const size_t last = rel.rfind('/');
    if (last == std::string_view::npos) continue;
    const std::string_view dir = rel.substr(0, last);
    const size_t prev = dir.rfind('/');
    // The file's immediate parent must be testdata: "user/testdata/login.yaml" is taken,
    // "user/testdata/old/login.yaml" is not. The views point into `path`, so it may be moved only
    // after this comparison.
    if (dir.substr(prev == std::string_view::npos ? 0 : prev + 1) == "testdata") out.push_back(std::move(path));
  }
  return out;
}

// Pads the index to at least three digits, so user, login and 7 give "TC-USER-LOGIN-007"; 1234
// stays whole and -5 becomes "-005".
std::string build_export_case_id(const Json& module, const Json& suite, long long index) {
  std::string digits = std::to_string(index < 0 ? -index : index);
  while (digits.size() < 3) digits.insert(digits.begin(), '0');
  if (index < 0) digits.insert(digits.begin(), '-');
  return "TC-" + slug(module) + "-" + slug(suite) + "-" + digits;
}

Json load_project_cases(std::string_view project_dir) {
  Json records = Json::array();
  for (const std::string& path : iter_testdata_files(project_dir)) {
    Json data;
    // Only YAML errors are skipped. Other exceptions from reading end the load, as do the shape
    // errors thrown below.
    try {
      data = yaml_safe_load(read_text_file(path));
    } catch (const YamlError&) {
      continue;  // reported by the validator's catalog check
    }
    // An empty file loads as null and counts as a list without cases. Other falsy content, such as
    // an empty mapping, is treated the same way and escapes the list check below.
    if (!py_truthy(data)) data = Json::array();
    const std::string shown_path = native_path_text(path);
    if (!data.is_array()) throw Error(shown_path + " must contain a YAML list of cases.");
    // The module is the directory above testdata and the suite is the file name without extension:
    // "shop/user/testdata/login.yaml" gives "user" and "login".
    const std::string module = path_name(path_parent(path_parent(path)));
    const std::string suite = path_stem(path);
    long long index = 0;
    for (const Json& item : data) {
      // Counting starts at 1, so the index matches the case's position in error texts, in the
      // export id and in the fallback case_id.
      ++index;
      if (!item.is_object()) throw Error(shown_path + " case #" + std::to_string(index) + " must be a mapping.");
      Json record = Json::object();
      record["export_id"] = build_export_case_id(module, suite, index);
      record["module"] = module;
      record["suite"] = suite;
      record["source_file"] = shown_path;
      record["index"] = index;
      // The position stands in only when the key is absent; an explicit null is kept as null.
      record["case_id"] = item.contains("case_id") ? item["case_id"] : Json(index);
      const Json& desc = jget(item, "desc");
      record["desc"] = py_truthy(desc) ? text_form(desc) : std::string();
      const Json& test_type = jget(item, "test_type");
      record["test_type"] = py_truthy(test_type) ? py_lower(py_strip(text_form(test_type))) : std::string();
      // Absent means that authentication is required, but an explicit null or false means it is
      // not.
      record["requires_auth"] = item.contains("requires_auth") ? py_truthy(item["requires_auth"]) : true;
      record["params"] = jget(item, "params");
      record["body"] = jget(item, "body");
      const Json& expected = jget(item, "expected");
      record["expected"] = py_truthy(expected) ? expected : Json::object();
      record["raw_case"] = item;
      records.push_back(std::move(record));
    }
  }
  return records;
}

// Each case is counted once in each of the three splits, so every split adds up to total_cases. An
// empty test_type is counted as "unknown".
Json summarize_project_cases(const Json& cases) {
  std::map<std::string, long long> modules, test_types, auth_split;
  for (const Json& record : cases) {
    ++modules[text_form(jget(record, "module"))];
    const Json& t = jget(record, "test_type");
    ++test_types[py_truthy(t) ? text_form(t) : "unknown"];
    ++auth_split[py_truthy(jget(record, "requires_auth")) ? "auth" : "unauth"];
  }
  Json summary = Json::object();
  summary["total_cases"] = static_cast<long long>(cases.size());
  summary["modules"] = sorted_counts(modules);
  summary["test_types"] = sorted_counts(test_types);
  summary["auth_split"] = sorted_counts(auth_split);
  return summary;
}

// The report for a project on disk; a malformed case file makes this throw instead of appearing in
// the report.
Json scan_case_methodology(std::string_view project_dir) {
  return case_methodology_of(load_project_cases(project_dir));
}

Json case_methodology_of(const Json& records) {
  Json vague = Json::array(), generic = Json::array(), duplicates = Json::array();
  Json missing_negative = Json::array(), missing_security = Json::array();

  // Suites are reported in key order; case-id pairs in order of first use.
  std::map<std::string, std::vector<const Json*>> by_suite;
  std::vector<std::pair<std::string, std::string>> pair_order;
  // The groups point into `records`, which is only read here and outlives them.
  std::map<std::pair<std::string, std::string>, std::vector<const Json*>> by_pair;

  for (const Json& record : records) {
    const std::string suite = suite_key(record);
    by_suite[suite].push_back(&record);
    // Ids are compared as text, so 3 and "3" in one suite collide. A third case without an id also
    // collides with an explicit id 3, because loading gave it its position.
    std::pair<std::string, std::string> pair{suite, text_form(jget(record, "case_id"))};
    // try_emplace leaves an existing group alone and reports whether the pair is new, which is
    // what builds the order of first use.
    auto [it, fresh] = by_pair.try_emplace(pair);
    if (fresh) pair_order.push_back(pair);
    it->second.push_back(&record);

    if (is_vague_expected(jget(record, "expected"))) {
      Json entry = located_entry(record, suite);
      entry["expected"] = jget(record, "expected");
      vague.push_back(std::move(entry));
    }
    // Independent of the check above, so one case can appear in both lists.
    if (has_generic_test_data(record)) generic.push_back(located_entry(record, suite));
  }

  for (const auto& pair : pair_order) {
    const std::vector<const Json*>& group = by_pair[pair];
    if (group.size() < 2) continue;
    Json export_ids = Json::array();
    // The case id is the same across the group, so the export ids are what tells the repeated
    // cases apart.
    for (const Json* r : group) export_ids.push_back(jget(*r, "export_id"));
    Json entry = Json::object();
    entry["suite"] = pair.first;
    entry["case_id"] = pair.second;
    entry["file"] = jget(*group.front(), "source_file");
    entry["export_ids"] = std::move(export_ids);
    duplicates.push_back(std::move(entry));
  }

  // One negative and one security case per suite are enough, and a single case may serve as both.
  for (const auto& [suite, group] : by_suite) {
    bool has_negative = false, has_security = false;
    for (const Json* r : group) {
      has_negative = has_negative || is_negative_case(*r);
      has_security = has_security || is_security_case(*r);
    }
    const Json& file = jget(*group.front(), "source_file");
    if (!has_negative)
      missing_negative.push_back({{"suite", suite}, {"file", file}, {"message", "Add at least one negative case."}});
    if (!has_security)
      missing_security.push_back(
          {{"suite", suite}, {"file", file}, {"message", "Add at least one unauthenticated/security case."}});
  }

  Json report = Json::object();
  // True only when all five lists are empty, which also holds for a project without cases. It must
  // be worked out before the lists are moved into the report below.
  report["ok"] =
      vague.empty() && generic.empty() && duplicates.empty() && missing_negative.empty() && missing_security.empty();
  report["summary"] = summarize_project_cases(records);
  report["vague_expectations"] = std::move(vague);
  report["generic_test_data"] = std::move(generic);
  report["duplicate_case_ids"] = std::move(duplicates);
  report["missing_negative_cases"] = std::move(missing_negative);
  report["missing_security_cases"] = std::move(missing_security);
  return report;
}

}  // namespace velkin::caseharvest
