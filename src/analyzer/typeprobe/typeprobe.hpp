#pragma once
// Request-body schemas and response wrapper/data type of recorded JSON bodies.
// Pure functions; inputs are never changed.
//
// body_schema: mapping field name -> BodySchemaField, in body order.
// BodySchemaField keys, in this order, each only under its condition:
//   type (always: "string", "int", "double", "boolean", "array", "object"),
//   example (unless the value was null), max and max_source "heuristic"
//   (non-empty texts), nested_json true (texts holding a JSON object/array),
//   required, and enum_values in merged schemas.
#include <cstdint>
#include <string>
#include <vector>

#include "support/value.hpp"

namespace velkin::typeprobe {

// The body_schema of a recorded request body (every field required), or null
// when the body is not a mapping with at least one member.
Json infer_body_schema(const Json& body);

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

// Java-style type of the body's "data" member: "Void", "Boolean", "Long",
// "Double", "String", "List" or "Object" ("Object" for a body that is not a
// non-empty mapping).
std::string infer_response_data_type(const Json& response_body);

// "CommonResult" for a non-empty mapping with "code" and "data" or "result";
// else "Unknown".
std::string infer_response_wrapper(const Json& response_body);

}  // namespace velkin::typeprobe
