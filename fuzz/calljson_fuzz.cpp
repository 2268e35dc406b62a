// Call records of any JSON shape through the run-versus-baseline diff and
// dependency detection. The diff never raises and its report dumps to text
// that loads back to the same report; detection raises nothing but
// velkin::Error, and its links keep the confidence range and name calls of
// the list. Input: a JSON value; a list is the calls, anything else one call.
#include <set>
#include <string>

#include "analyzer/chainfinder/chainfinder.hpp"
#include "analyzer/skewglass/parts.hpp"
#include "analyzer/skewglass/skewglass.hpp"
#include "fuzz_check.hpp"
#include "support/pyjson.hpp"

using namespace velkin;

namespace {

void check_dumps_round_trip(const Json& value) {
  const std::string text = dumps(value);
  Json loaded;
  FUZZ_CHECK(try_loads(text, loaded));
  FUZZ_CHECK(dumps(loaded) == text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Json value;
  if (!try_loads(fuzz::as_text(data, size), value)) return 0;
  const Json calls = value.is_array() ? value : Json::array({value});

  // The baseline and the run: every call on both sides, and the list cut in two.
  Json first = Json::array(), second = Json::array();
  for (size_t i = 0; i < calls.size(); ++i) (i < calls.size() / 2 ? first : second).push_back(calls[i]);
  const Json contracts[][2] = {{"code", 0}, {"data.code", "0"}, {nullptr, nullptr}, {"", true}, {"code.", 200}};
  for (const auto& contract : contracts) {
    check_dumps_round_trip(skewglass::build_report(calls, calls, contract[0], contract[1]));
    check_dumps_round_trip(skewglass::build_report(first, second, contract[0], contract[1]));
  }

  // A call without an integer id is linked as call 0.
  std::set<std::string> ids;
  for (const Json& call : calls) {
    const bool has_id = call.is_object() && call.contains("id") && call["id"].is_number_integer();
    ids.insert(has_id ? dumps(call["id"]) : "0");
  }
  chainfinder::DetectOptions options;
  options.explain = true;
  Json links;
  try {
    links = chainfinder::find_dependencies(calls, options);
  } catch (const Error&) {
    return 0;
  }
  FUZZ_CHECK(links.is_array());
  for (const Json& link : links) {
    FUZZ_CHECK(ids.count(dumps(link["target_call_id"])) && ids.count(dumps(link["source_call_id"])));
    const double confidence = link["confidence"].get<double>();
    FUZZ_CHECK(confidence >= options.confidence_threshold && confidence <= 1.0);
  }
  check_dumps_round_trip(links);
  return 0;
}
