#pragma once
// Test planning: the per-field test-data catalogue used by case generation,
// and the three planning sidecars (requirement matrix, module test strategy,
// quality review) rebuilt from every analysis document of a directory.
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "support/value.hpp"

namespace velkin {

// The analysis documents of `output_root`: every "*.json" directly inside it
// (sorted by name) that holds a JSON object with an `apis` list. Unreadable
// files, invalid JSON and a leading byte-order mark are passed over; a file
// that is not valid UTF-8 raises Error. A missing directory gives [].
std::vector<Json> load_analysis_documents(const std::string& output_root);

// Field data catalog entry {source, type, valid, boundary, invalid, attack}
// for one request field. `field_type` null/empty counts as "String"; `schema`
// null means no schema, otherwise it must be a mapping (its `example` goes in
// front of `valid`). Pure; never fails for any name or type.
Json build_field_data_catalog(const Json& field_name, const Json& field_type, const Json& source,
                              const Json& schema = nullptr);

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

// Rebuilds "requirement_matrix.json", "test_strategy.json" and
// "quality_review.json" in `output_root`/plans from every analysis document
// there. All three contents are built before any file is written; each file
// is replaced atomically. Reading the documents and writing the sidecars hold
// an exclusive lock on "plans/.sidecars.lock", so that rebuilds in parallel
// processes follow one another and none loses another's document. Returns {requirement_matrix, test_strategy,
// quality_review} holding the three paths. Errors reach the caller.
Json write_plan_sidecars(const std::string& output_root, const std::string& strategy_name = "balanced");

// Building blocks, exposed for the tests.
namespace planning_detail {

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

std::string endpoint_id(const Json& api);

// First occurrence kept; items are the same when of the same kind and with
// the same canonical JSON text (keys sorted), so 1, 1.0, "1" and true differ.
Json unique_preserve_order(const Json& items);

std::pair<std::string, std::string> infer_priority_and_risk(const Json& api);
Json infer_design_methods(const Json& api);
bool has_pagination_input(const Json& api);

Json review_endpoint(const Json& document, const Json& api, const Json& cases);
std::string case_category(const Json& case_blueprint);
bool has_specific_case_data(const Json& case_blueprint);
bool has_invalid_token_case(const Json& cases);
bool has_pagination_boundary_case(const Json& cases);

// The is_vague half of assess_expectation_quality.
bool is_vague_case_expectation(const Json& case_blueprint);
bool has_anchor(const std::string& text);
std::vector<std::string> contains_redline(const std::string& text);
int count_sentences(const std::string& text);

Json with_example(const Json& values, const Json& example);

}  // namespace planning_detail
}  // namespace velkin
