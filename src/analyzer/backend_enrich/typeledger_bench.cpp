// Class index build over generated backends of growing size: each file holds
// a commented controller-, service- or DTO-like class with imports, fields,
// annotated methods with bodies, string literals holding braces, and two
// nested types, spread over module packages like a real repository.
#include <benchmark/benchmark.h>

#include <string>

#include "analyzer/backend_enrich/typeledger.hpp"
#include "analyzer/backend_enrich/typeledger_parts.hpp"
#include "testkit/generated_backend.hpp"

namespace {

using velkin::typeledger::build_typeledger;

// Yields three records per source: the type itself, Item and Status. Names are unique by k, while
// sources k and k + 40 share a package. Item and Status recur in each source, so their by_simple
// lists grow with the file count.
std::string java_source(size_t k) {
  const std::string module = "m" + std::to_string(k % 40);
  const std::string name = "Type" + std::to_string(k);
  std::string s;
  s += "/*\n * Copyright header 版权所有\n */\npackage com.acme." + module + ";\n\n";
  s += "import java.util.List;\nimport java.util.Map;\nimport com.acme.common.*;\n";
  s += "import static com.acme.common.Util.check;\n\n";
  s += "/** " + name + " 的说明 */\n@RestController\n@RequestMapping(\"/api/" + module + "/{id}\")\n";
  s += "public class " + name + " extends BaseController implements Api<" + name + "> {\n";
  // The "}{" values and the braces in the messages would upset a depth count that did not skip
  // literals.
  for (int f = 0; f < 12; ++f)
    s += "    @NotNull(message = \"字段 {" + std::to_string(f) + "} 不能为空\")\n    private String field" +
         std::to_string(f) + " = \"}{\"; // trailing\n";
  for (int m = 0; m < 10; ++m) {
    s += "    @GetMapping(\"/item/{id}\")\n    public Map<String, List<Integer>> get" + std::to_string(m) +
         "(@PathVariable Long id) {\n";
    s += "        if (id == null) { throw exception(ITEM_NOT_FOUND); }\n";
    // A brace in a character literal and a class head inside a string must both be passed over.
    s += "        char c = '{'; String s = \"class Fake {}\";\n";
    // Local sits inside a method body, so it gives no record.
    s += "        Runnable r = new Runnable() { public void run() { class Local {} } };\n";
    s += "        return Map.of(\"k\", List.of(1, 2, 3));\n    }\n";
  }
  // TooDeep is two levels down and is passed over with Item's body.
  s += "    public static class Item { private Long id; class TooDeep {} }\n";
  s += "    public enum Status { ON, OFF }\n}\n";
  return s;
}

void BM_BuildTypeledger(benchmark::State& state) {
  const size_t files = static_cast<size_t>(state.range(0));
  // The sources are prepared outside the timed loop, which leaves only the build to be measured.
  const auto& r = velkin::testkit::generated_repo<java_source>(files);
  size_t records = 0;
  for (auto _ : state) {
    const auto index = build_typeledger(r.path());
    records = index.size();
    benchmark::DoNotOptimize(records);
  }
  state.counters["records"] = static_cast<double>(records);
  // Gives Complexity() the input size, so it can fit the growth over the four file counts.
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_BuildTypeledger)->Arg(500)->Arg(1000)->Arg(2000)->Arg(5000)->Unit(benchmark::kMillisecond)->Complexity();

}  // namespace
