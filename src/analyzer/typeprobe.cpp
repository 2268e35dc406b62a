/*
 * Gives fixed answers whatever the input: null, empty mappings, "Object" or "Unknown"; only
 * round_up_max uses its argument, returning it unchanged.
 */
#include "analyzer/typeprobe.hpp"

namespace velkin::typeprobe {

Json infer_body_schema(const Json&) { return nullptr; }
Json infer_field(const Json&) { return Json::object(); }
int64_t round_up_max(int64_t n) { return n; }
Json merge_schemas(const std::vector<Json>&) { return Json::object(); }
std::string infer_response_data_type(const Json&) { return "Object"; }
std::string infer_response_wrapper(const Json&) { return "Unknown"; }

}  // namespace velkin::typeprobe
