#pragma once
// Test planning: the per-field test-data catalogue used by case generation,
// and the three planning sidecars (requirement matrix, module test strategy,
// quality review) rebuilt from every analysis document of a directory.
#include <string>

#include "support/value.hpp"

namespace velkin::planning {

// Field data catalog entry {source, type, valid, boundary, invalid, attack}
// for one request field. `field_type` null/empty counts as "String"; `schema`
// null means no schema, otherwise it must be a mapping (its `example` goes in
// front of `valid`). Pure; never fails for any name or type.
Json build_field_data_catalog(const Json& field_name, const Json& field_type, const Json& source,
                              const Json& schema = nullptr);

// Rebuilds "requirement_matrix.json", "test_strategy.json" and
// "quality_review.json" in `output_root`/plans from every analysis document
// there. All three contents are built before any file is written; each file
// is replaced atomically. Reading the documents and writing the sidecars hold
// an exclusive lock on "plans/.sidecars.lock", so that rebuilds in parallel
// processes follow one another and none loses another's document. Returns {requirement_matrix, test_strategy,
// quality_review} holding the three paths. Errors reach the caller.
Json write_plan_sidecars(const std::string& output_root, const std::string& strategy_name = "balanced");

}  // namespace velkin::planning
