#include "common/leafroll.hpp"

namespace velkin::leafroll {

std::vector<JsonLeaf> flatten_json(const Json&, std::string_view, int) { return {}; }
bool is_trivial(const Json&) { return false; }
std::string leaf_name(std::string_view p) { return std::string(p); }

}  // namespace velkin::leafroll
