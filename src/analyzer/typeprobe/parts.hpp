#pragma once
// Building blocks of the body schema (one field, the length ladder) and the
// merge of several recordings' schemas, for typeprobe.cpp and the tests.
// Callers use typeprobe.hpp.
#include <cstdint>
#include <vector>

#include "analyzer/typeprobe/typeprobe.hpp"
#include "support/value.hpp"

namespace velkin::typeprobe {

// The BodySchemaField of one value, without "required".
Json infer_field(const Json& value);

// First boundary of 10, 20, 30, 50, 64, 100, 128, 200, 255, 500, 1000, 2000,
// 5000 that is >= n; n itself above 5000.
int64_t round_up_max(int64_t n);

// Merge the schemas of several recordings of one endpoint: entries of the
// first recording that has a field, "required" when every schema has it,
// "enum_values" for int/string fields with 2..10 distinct examples (sorted by
// text form). Empty input gives {}; a single schema is returned unchanged.
// Throws velkin::Error when (with two or more) a schema or an entry is not a
// mapping.
Json merge_schemas(const std::vector<Json>& schemas);

}  // namespace velkin::typeprobe
