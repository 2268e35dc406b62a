#pragma once
// Building blocks of test planning, shared by its source files and checked by
// the tests. Callers use planning.hpp.
#include <algorithm>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "analyzer/planning/planning.hpp"
#include "support/value.hpp"

namespace velkin::planning {

// The analysis documents of `output_root`: every "*.json" directly inside it
// (sorted by name) that holds a JSON object with an `apis` list. Unreadable
// files, invalid JSON and a leading byte-order mark are passed over; a file
// that is not valid UTF-8 raises Error. A missing directory gives [].
std::vector<Json> load_analysis_documents(const std::string& output_root);

// {version, strategy_source, items}: one item per endpoint of every document,
// sorted by endpoint id (stable). Raises Error on malformed entries.
Json build_requirement_matrix(const std::vector<Json>& documents);

// {version, strategy_name, modules}: the matrix items grouped by module.
Json build_test_strategy(const std::vector<Json>& documents, const std::string& strategy_name = "balanced");

// {version, summary, modules}: coverage and clarity findings per endpoint,
// grouped and scored per module.
Json build_quality_review(const std::vector<Json>& documents);

// The expectation lint of one case blueprint: (is_vague, reasons).
std::pair<bool, std::vector<std::string>> assess_expectation_quality(const Json& case_blueprint);

// Endpoint walk: fn(document, api, cases) for every entry of every document's
// `apis`; `cases` is the document's `test_cases` (empty when unset).
void for_each_api(const std::vector<Json>& documents,
                  const std::function<void(const Json& document, const Json& api, const Json& cases)>& fn);

// Field walk over path parameters, query parameters, then body fields.
// fn(name, type, source, schema) returns true to stop the walk early; schema
// is null for path and query parameters. Returns true when stopped early.
bool for_each_api_field(
    const Json& api,
    const std::function<bool(const Json& name, const Json& type, const char* source, const Json& schema)>& fn);

// "<METHOD> <path>", the method upper-cased; raises Error for a non-mapping.
std::string endpoint_id(const Json& api);

// First occurrence kept; items are the same when of the same kind and with
// the same canonical JSON text (keys sorted), so 1, 1.0, "1" and true differ.
Json unique_preserve_order(const Json& items);

// (priority, risk) from the entry's weight: write method, dependencies,
// path and query parameters, body schema.
std::pair<std::string, std::string> infer_priority_and_risk(const Json& api);
// The design methods the entry's parameters call for.
Json infer_design_methods(const Json& api);
// Does a query or body field name a page or page size?
bool has_pagination_input(const Json& api);

// The quality review entry of one endpoint over its cases.
Json review_endpoint(const Json& document, const Json& api, const Json& cases);
// case_category lower-cased, else from test_type ("positive" is "happy"),
// else "unknown".
std::string case_category(const Json& case_blueprint);
// Does the case's test_data carry non-empty params or body?
bool has_specific_case_data(const Json& case_blueprint);
// Does a case test an invalid or expired token?
bool has_invalid_token_case(const Json& cases);
// Does a case test a pagination field's bounds?
bool has_pagination_boundary_case(const Json& cases);

// The is_vague half of assess_expectation_quality.
bool is_vague_case_expectation(const Json& case_blueprint);
// Does the text anchor the expectation (a status or business code, field =
// value, quoted code, a verb such as "returns")?
bool has_anchor(const std::string& text);
// The vague words found in the text, in list order.
std::vector<std::string> contains_redline(const std::string& text);
// Non-blank pieces between ".", ";", line feeds and their CJK forms.
int count_sentences(const std::string& text);

// The example (when set and not empty) in front of `values`, repeats dropped.
Json with_example(const Json& values, const Json& example);

// Raises Error unless `v` is a mapping; `what` names it in the message.
const Json& require_mapping(const Json& v, std::string_view what);
// `owner.get(key) or []`: the member when set (it must then be a list), else
// an empty list.
const Json& list_member(const Json& owner, std::string_view key);
// `owner.get(key) or {}`: the member when set (it must then be a mapping),
// else an empty mapping.
const Json& mapping_member(const Json& owner, std::string_view key);

// Text key that identifies a value by kind and canonical JSON.
std::string identity_key(const Json& v);

// Groups by a module value in first-seen order, then orders the groups by the
// module's text form in code-point order (stable, so values of one text form
// but different kinds keep their first-seen order).
template <class T>
class ModuleGroups {
 public:
  struct Group {
    Json module;
    std::vector<T> members;
  };
  std::vector<T>& at(const Json& module) {
    auto [it, fresh] = index_.try_emplace(identity_key(module), groups_.size());
    if (fresh) groups_.push_back(Group{module, {}});
    return groups_[it->second].members;
  }
  std::vector<Group> sorted() &&;

 private:
  std::unordered_map<std::string, size_t> index_;
  std::vector<Group> groups_;
};

// `api.get("module") or "default"`.
Json module_key(const Json& module);
// The text a module group sorts by.
std::string module_sort_text(const Json& module);

template <class T>
std::vector<typename ModuleGroups<T>::Group> ModuleGroups<T>::sorted() && {
  std::vector<std::string> texts;
  std::vector<size_t> order(groups_.size());
  texts.reserve(groups_.size());
  for (size_t i = 0; i < groups_.size(); ++i) {
    texts.push_back(module_sort_text(groups_[i].module));
    order[i] = i;
  }
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return texts[a] < texts[b]; });
  std::vector<Group> out;
  out.reserve(order.size());
  for (size_t i : order) out.push_back(std::move(groups_[i]));
  return out;
}

// The strategy built from an already built requirement matrix.
Json build_test_strategy_from_matrix(const Json& matrix, const std::string& strategy_name);

}  // namespace velkin::planning
