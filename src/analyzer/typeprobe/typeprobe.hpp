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
#include <string>

#include "support/value.hpp"

namespace velkin::typeprobe {

// The body_schema of a recorded request body (every field required), or null
// when the body is not a mapping with at least one member.
Json infer_body_schema(const Json& body);

// Java-style type of the body's "data" member: "Void", "Boolean", "Long",
// "Double", "String", "List" or "Object" ("Object" for a body that is not a
// non-empty mapping).
std::string infer_response_data_type(const Json& response_body);

// "CommonResult" for a non-empty mapping with "code" and "data" or "result";
// else "Unknown".
std::string infer_response_wrapper(const Json& response_body);

}  // namespace velkin::typeprobe
