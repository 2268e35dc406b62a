// yaml_safe_load raises only YamlError, never recurses past its nesting cap
// and never hands out a value deeper than it; the value always has a JSON form.
#include <string>
#include <utility>
#include <vector>

#include "fuzz_check.hpp"
#include "support/pyjson.hpp"
#include "support/yaml.hpp"

using namespace velkin;

namespace {

// Nesting levels of a value, counted without recursion.
size_t depth_of(const Json& root) {
  size_t deepest = 0;
  std::vector<std::pair<const Json*, size_t>> todo{{&root, 1}};
  while (!todo.empty()) {
    auto [v, d] = todo.back();
    todo.pop_back();
    deepest = std::max(deepest, d);
    if (v->is_structured()) {
      for (const Json& child : *v) todo.emplace_back(&child, d + 1);
    }
  }
  return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Json value;
  try {
    value = yaml_safe_load(fuzz::as_text(data, size));
  } catch (const YamlError& e) {
    FUZZ_CHECK(e.line >= 1 && e.column >= 1);
    return 0;
  }
  // The root is level 0 of the cap, so 1,001 levels at most.
  FUZZ_CHECK(depth_of(value) <= 1001);
  const std::string text = dumps(value);
  FUZZ_CHECK(dumps(loads(text)) == text);
  return 0;
}
