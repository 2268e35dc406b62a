/*
 * Collects the scalar leaves of a JSON document, tells trivial values from telling ones, and reads
 * field names out of leaf paths. flatten_json gathers what for_each_leaf visits; the name
 * functions take such paths apart at "." and "[" again.
 */
#include "common/leafroll.hpp"

#include <unordered_set>

#include "support/error.hpp"
#include "support/text.hpp"

namespace velkin::leafroll {
namespace {

// Text members of TRIVIAL_VALUES; the numeric members (0, 1, -1, true,
// false) and null are tested by value below, since they compare equal across
// int, float and bool.
const std::unordered_set<std::string> TRIVIAL_TEXTS = {
    "", "true", "false", "null", "success", "ok", "error", "0", "1",
};

}  // namespace

std::vector<JsonLeaf> flatten_json(const Json& obj, std::string_view prefix, int max_depth) {
  std::vector<JsonLeaf> out;
  std::string path(prefix);
  for_each_leaf(obj, path, max_depth, [&out](const std::string& leaf_path, const Json& value) {
    // Copies both, because the visited path is a shared buffer that changes after the call.
    out.push_back({leaf_path, value});
  });
  return out;
}

bool is_trivial(const Json& value) {
  if (value.is_object() || value.is_array()) throw Error("unhashable type: '" + py_type_name(value) + "'");
  if (value.is_null() || value.is_boolean()) return true;
  if (value.is_number()) {
    if (value.is_number_float()) {
      double d = value.get<double>();
      return d == 0.0 || d == 1.0 || d == -1.0;
    }
    // Unsigned values are compared as such: read as int64_t, the largest uint64_t would become -1
    // and pass as trivial.
    if (value.is_number_unsigned()) return value.get<uint64_t>() <= 1;
    int64_t i = value.get<int64_t>();
    return i == 0 || i == 1 || i == -1;
  }
  if (value.is_string()) {
    const std::string& s = value.get_ref<const std::string&>();
    return TRIVIAL_TEXTS.count(s) > 0 || cp_len(s) <= 1;
  }
  return false;
}

std::string leaf_name(std::string_view json_path) {
  std::vector<std::string> parts = py_split(json_path, ".");
  // Walks from the end past parts without a name: "data.items[0]" gives "items", while "[0][1]"
  // has no name and comes back whole.
  for (size_t i = parts.size(); i-- > 0;) {
    const std::string& part = parts[i];
    std::string head = part.substr(0, part.find('['));
    if (!head.empty()) return head;
  }
  return std::string(json_path);
}

bool any_field_name(std::string_view json_path, bool (*holds)(std::string_view name)) {
  if (holds(json_path)) return true;
  // The views point into the split parts, so holds must not keep them.
  for (const std::string& part : py_split(json_path, "."))
    if (holds(std::string_view(part).substr(0, part.find('[')))) return true;
  return false;
}

}  // namespace velkin::leafroll
