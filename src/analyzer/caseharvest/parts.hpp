#pragma once
// Building blocks of the catalog reader and its methodology lint, checked by
// the tests. Callers use caseharvest.hpp.
#include <string>
#include <vector>

#include "analyzer/caseharvest/caseharvest.hpp"
#include "support/value.hpp"

namespace velkin::caseharvest {

// "TC-" + slug(module) + "-" + slug(suite) + "-" + index with at least three
// digits. Depends only on where the case stands, never on its case_id.
std::string build_export_case_id(const Json& module, const Json& suite, long long index);

// The text form's ASCII letters (upper-cased) and digits, each gap between
// them one "_"; "CASE" when none is left.
std::string slug(const Json& text);
// Scalar texts of a value at any depth (mapping values, list items); keys
// and nulls give nothing.
std::vector<std::string> flatten_scalars(const Json& value);
// A negative case has test_type "negative"; a security case needs no login
// or names a security word in its desc.
bool is_negative_case(const Json& case_record);
bool is_security_case(const Json& case_record);
// No mapping, no assertion key, or a generic word (like "success") among the
// texts.
bool is_vague_expected(const Json& expected);
// Does a params or body value read as generic or as a placeholder?
bool has_generic_test_data(const Json& case_record);
// scan_case_methodology of case records already read.
Json case_methodology_of(const Json& records);

}  // namespace velkin::caseharvest
