// Quality review of case blueprints and the expectation lint.
#include <algorithm>
#include <array>
#include <string_view>

#include "analyzer/planning/planning.hpp"
#include "analyzer/planning/parts.hpp"
#include "support/pyfmt.hpp"
#include "support/regex.hpp"
#include "support/text.hpp"

namespace velkin::planning {
namespace {
// Compared with the whole expectation after stripping and lowering, so entries must be lower case.
// "OK" matches as "ok", while "ok, code == 0" does not and goes on to the anchor checks.
constexpr std::array<std::string_view, 11> VAGUE_EXACT = {
    "success", "failure", "success response", "error response", "ok", "pass", "passed", "通过", "成功", "失败", ""};

// Searched as substrings, unlike the exact list above: "操作失败" is hit through "失败". The order here
// is the order in which hits appear in the review message.
constexpr std::array<std::string_view, 11> REDLINE_TOKENS = {
    "正确", "正常", "成功", "失败", "美观", "相关", "稍后", "等待片刻", "success", "failure", "error response"};

// Type names are matched exactly, letter case included, which is why both "Double" and "double"
// are listed.
constexpr std::array<std::string_view, 7> NUMERIC_TYPES = {"Long",  "Integer", "int",  "Double",
                                                           "Float", "double",  "float"};

// Built once on first call and shared afterwards, so the regexes are not recompiled for each
// expectation. One match from the list is enough to make an expectation concrete.
const std::vector<Regex>& ANCHOR_PATTERNS() {
  static const std::vector<Regex> patterns = [] {
    std::vector<Regex> p;
    p.emplace_back(R"(\bhttp\s*\d{3}\b)", RE_IGNORECASE);
    p.emplace_back(R"(\b[1-5]\d{2}\b)");
    // Covers comparisons such as "code != 0" and "code >= 1", which the general name/value pattern
    // further down misses because it accepts just ":" or "=" right after the name.
    p.emplace_back(R"(\bcode\s*[=!<>]=?\s*\S+)", RE_IGNORECASE);
    p.emplace_back(R"(\bbusiness\s+code\b)", RE_IGNORECASE);
    p.emplace_back(R"(\bstatus\s+code\b)", RE_IGNORECASE);
    p.emplace_back(R"(\b(return|returns|rejects?|reports?|echoes?|leaks?)\b)", RE_IGNORECASE);
    p.emplace_back(R"([a-zA-Z_][a-zA-Z0-9_]*\s*[:=]\s*\S+)");
    p.emplace_back("`[^`]+`");
    // Chinese wording for the same anchors. "返回401" is caught by the last alternative, which needs
    // no word boundary between the text and the digit.
    p.emplace_back(R"(业务码|状态码|字段|错误码|不等于|等于|返回\s*\d)");
    return p;
  }();
  return patterns;
}

// `str(value or "")`

template <size_t N>
bool any_in(const std::string& text, const std::array<std::string_view, N>& needles) {
  // Does no case folding of its own; callers pass lowered text and the word lists are lower case.
  return std::any_of(needles.begin(), needles.end(), [&](std::string_view n) { return contains(text, n); });
}

}  // namespace

bool is_vague_case_expectation(const Json& case_blueprint) { return assess_expectation_quality(case_blueprint).first; }

bool has_anchor(const std::string& text) {
  const auto& patterns = ANCHOR_PATTERNS();
  return std::any_of(patterns.begin(), patterns.end(), [&](const Regex& re) { return re.test(text); });
}

// Tests the original and the lowered text, so "Success" is found under the token "success". Each
// token is reported at most once, in list order, and an empty result means no vague word occurs.
std::vector<std::string> contains_redline(const std::string& text) {
  std::string lowered = py_lower(text);
  std::vector<std::string> found;
  for (std::string_view token : REDLINE_TOKENS) {
    if (contains(text, token) || contains(lowered, token)) found.emplace_back(token);
  }
  return found;
}

int count_sentences(const std::string& text) {
  // The full-width marks take several bytes in UTF-8. Turning them into one-byte separators first
  // lets the loop below scan byte by byte without splitting a character.
  std::string normalized = replace_all(replace_all(text, "；", ";"), "。", ".");
  int count = 0;
  size_t start = 0;
  auto is_separator = [](char c) { return c == '.' || c == ';' || c == '\n'; };
  // Runs one step past the last byte so that text after the final separator is counted too. Blank
  // pieces are dropped: "a;; b." gives "a", "", " b" and "", hence 2.
  for (size_t i = 0; i <= normalized.size(); ++i) {
    if (i == normalized.size() || is_separator(normalized[i])) {
      if (!py_strip(std::string_view(normalized).substr(start, i - start)).empty()) ++count;
      start = i + 1;
    }
  }
  return count;
}

// An explicit category wins and is returned lowered but otherwise unchanged. Without one, the test
// type decides, with "positive" folded into "happy"; if both are blank the result is "unknown",
// which satisfies none of the coverage checks in review_endpoint.
std::string case_category(const Json& case_blueprint) {
  std::string category = py_lower(py_strip(py_str_or_empty(jget(case_blueprint, "case_category"))));
  if (!category.empty()) return category;
  std::string test_type = py_lower(py_strip(py_str_or_empty(jget(case_blueprint, "test_type"))));
  if (test_type == "positive" || test_type == "happy") return "happy";
  return test_type.empty() ? "unknown" : test_type;
}

bool has_specific_case_data(const Json& case_blueprint) {
  const Json& data = jget(case_blueprint, "test_data");
  if (!data.is_object()) return false;
  for (const char* key : {"params", "body"}) {
    auto it = data.find(key);
    if (it == data.end() || it->is_null()) continue;
    if ((it->is_object() || it->is_array()) && it->empty()) continue;
    return true;
  }
  return false;
}

bool has_invalid_token_case(const Json& cases) {
  static constexpr std::array<std::string_view, 4> INVALID_WORDS = {"无效", "过期", "invalid", "expired"};
  static constexpr std::array<std::string_view, 3> TOKEN_WORDS = {"token", "认证", "auth"};
  return std::any_of(cases.begin(), cases.end(), [](const Json& c) {
    const Json& precondition = jget(c, "precondition");
    // The older-or-alternate key is read just when "precondition" is falsy. Joining with the
    // testpoint lets the two required words come from different fields: "token 无效" plus "未登录访问"
    // qualifies by its precondition alone.
    std::string text = py_str_or_empty(py_truthy(precondition) ? precondition : jget(c, "case_precondition"));
    text = py_lower(text + " " + py_str_or_empty(jget(c, "testpoint")));
    return any_in(text, INVALID_WORDS) && any_in(text, TOKEN_WORDS);
  });
}

bool has_pagination_boundary_case(const Json& cases) {
  return std::any_of(cases.begin(), cases.end(), [](const Json& c) {
    std::string testpoint = py_str_or_empty(jget(c, "testpoint"));
    return contains(testpoint, "分页字段") || contains(py_lower(testpoint), "pagination");
  });
}

// Sorts findings into three severities that build_quality_review weighs differently: must_fix
// costs 25 points, should_fix 10, suggested nothing. An endpoint without cases gets the three
// missing-category entries but no design_method or request-data entry, since those need a case to
// complain about.
Json review_endpoint(const Json& document, const Json& api, const Json& cases) {
  const std::string id = endpoint_id(api);
  bool happy = false, negative = false, security = false, missing_method = false;
  bool has_boundary = false, has_decision = false, has_state = false;
  for (const Json& c : cases) {
    std::string category = case_category(c);
    happy = happy || category == "happy";
    negative = negative || category == "negative";
    security = security || category == "security";
    const Json& method = jget(c, "design_method");
    missing_method = missing_method || !py_truthy(method);
    has_boundary = has_boundary || method == "boundary_value";
    has_decision = has_decision || method == "decision_table";
    has_state = has_state || method == "state_transition";
  }

  Json must_fix = Json::array(), should_fix = Json::array(), suggested = Json::array();
  if (!happy) must_fix.push_back(id + ": missing happy-path case.");
  if (!negative) must_fix.push_back(id + ": missing negative case.");
  if (!security) must_fix.push_back(id + ": missing security/unauthenticated case.");
  if (missing_method) must_fix.push_back(id + ": at least one case is missing design_method.");

  for (const Json& c : cases) {
    auto [vague, reasons] = assess_expectation_quality(c);
    if (!vague) continue;
    // Ids may be numbers or text, so they are formatted rather than read as one type: 2 gives
    // "case#2" and "c1" gives "case#c1".
    std::string label = id + " case#" + py_str(jget(c, "id"));
    for (const std::string& reason : reasons) should_fix.push_back(label + ": " + reason);
  }
  // Adds one entry per endpoint however many cases lack data, so the score drops by 10 once.
  // Security cases are exempt and may carry an empty test_data.
  if (std::any_of(cases.begin(), cases.end(),
                  [](const Json& c) { return case_category(c) != "security" && !has_specific_case_data(c); })) {
    should_fix.push_back(id + ": add concrete request data instead of placeholders.");
  }

  bool numeric = for_each_api_field(api, [](const Json&, const Json& type, const char*, const Json&) {
    // The string check must come first, because get_ref throws on a value of another type.
    return type.is_string() && std::find(NUMERIC_TYPES.begin(), NUMERIC_TYPES.end(),
                                         type.get_ref<const std::string&>()) != NUMERIC_TYPES.end();
  });
  if (numeric && !has_boundary) suggested.push_back(id + ": add a numeric boundary-value case.");
  if (py_truthy(jget(api, "body_schema")) && !has_decision) {
    suggested.push_back(id + ": add a missing-required-field or combination case.");
  }
  if (py_truthy(jget(api, "dependencies")) && !has_state) {
    suggested.push_back(id + ": add a dependency sequencing case.");
  }
  if (!has_invalid_token_case(cases)) suggested.push_back(id + ": add an invalid-or-expired-token case (auth depth).");
  if (has_pagination_input(api) && !has_pagination_boundary_case(cases)) {
    suggested.push_back(id + ": add a pagination boundary case (page/size).");
  }

  Json review = Json::object();
  review["endpoint_id"] = id;
  review["api_name"] = jget(api, "name");
  review["module"] = jget(api, "module");
  review["must_fix"] = std::move(must_fix);
  review["should_fix"] = std::move(should_fix);
  review["suggested_cases"] = std::move(suggested);
  review["source_session_id"] = jget(mapping_member(document, "_meta"), "session_id");
  return review;
}

// The flag is true exactly when the list holds a reason. Empty and generic texts return early with
// a single reason; other texts can collect two, one about anchors and one about length.
std::pair<bool, std::vector<std::string>> assess_expectation_quality(const Json& case_blueprint) {
  const std::string text = py_strip(py_str_or_empty(jget(case_blueprint, "expectation")));
  if (text.empty()) return {true, {"expectation is empty"}};
  const std::string lowered = py_lower(text);
  if (std::find(VAGUE_EXACT.begin(), VAGUE_EXACT.end(), lowered) != VAGUE_EXACT.end()) {
    return {true, {"expectation is the generic word `" + text + "`"}};
  }

  std::vector<std::string> reasons;
  bool anchored = has_anchor(text);
  std::vector<std::string> redlines = contains_redline(text);
  // A concrete anchor excuses vague words: "HTTP 200 成功" passes, "操作失败" does not.
  if (!redlines.empty() && !anchored) {
    std::string listed;
    for (const std::string& token : redlines) {
      if (!listed.empty()) listed += ", ";
      listed += "'" + token + "'";
    }
    reasons.push_back("expectation uses vague words (" + listed +
                      ") without any concrete anchor (HTTP code / field name / assertion verb)");
  } else if (!anchored) {
    reasons.push_back(
        "expectation has no concrete anchor; add a HTTP status code, a business code comparison, or a named "
        "field assertion");
  }
  // Checked regardless of anchors, so a concrete expectation with three clauses is still flagged.
  if (count_sentences(text) >= 3) {
    reasons.push_back(
        "expectation packs ≥3 clauses into a single case; split into one assertion-per-case so failures point "
        "to a single cause");
  }
  return {!reasons.empty(), reasons};
}

Json build_quality_review(const std::vector<Json>& documents) {
  ModuleGroups<Json> groups;
  for_each_api(documents, [&](const Json& document, const Json& api, const Json& cases) {
    require_mapping(api, "API entry");
    // The group key differs from the module shown in the endpoint review: an API without a module
    // is grouped as "default" while its review keeps null.
    Json module = module_key(jget(api, "module"));
    Json review = review_endpoint(document, api, cases);
    groups.at(module).push_back(std::move(review));
  });

  Json modules = Json::array();
  size_t blocking = 0, warnings = 0;
  for (auto& group : std::move(groups).sorted()) {
    Json must_fix = Json::array(), should_fix = Json::array(), suggested = Json::array();
    for (const Json& review : group.members) {
      for (const Json& m : review["must_fix"]) must_fix.push_back(m);
      for (const Json& m : review["should_fix"]) should_fix.push_back(m);
      for (const Json& m : review["suggested_cases"]) suggested.push_back(m);
    }
    // The sizes are cast to signed so the score can go below zero before it is clamped. Four
    // must_fix and two should_fix give 100 - 100 - 20 = -20, stored as 0; three and two give 5.
    long long score =
        100 - 25 * static_cast<long long>(must_fix.size()) - 10 * static_cast<long long>(should_fix.size());
    // Sizes are added to the totals before the lists are moved into the entry below.
    blocking += must_fix.size();
    warnings += should_fix.size();

    Json entry = Json::object();
    entry["module"] = group.module;
    entry["score"] = std::max(0LL, score);
    entry["must_fix"] = std::move(must_fix);
    entry["should_fix"] = std::move(should_fix);
    // Just the suggestions are deduplicated. The other two lists keep repeats, so their lengths
    // agree with the score and the summary counts.
    entry["suggested_cases"] = unique_preserve_order(suggested);
    entry["endpoint_reviews"] = Json::array();
    // Moves the reviews out, which has to wait until their messages have been copied into the
    // module lists above.
    for (Json& review : group.members) entry["endpoint_reviews"].push_back(std::move(review));
    modules.push_back(std::move(entry));
  }

  Json summary = Json::object();
  // Must be read before modules is moved into the review.
  summary["module_count"] = static_cast<long long>(modules.size());
  summary["blocking_count"] = static_cast<long long>(blocking);
  summary["warning_count"] = static_cast<long long>(warnings);
  Json review = Json::object();
  review["version"] = 1;
  review["summary"] = std::move(summary);
  review["modules"] = std::move(modules);
  return review;
}

}  // namespace velkin::planning
