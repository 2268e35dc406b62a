// Controller scan over generated backends of growing size (controllers with
// annotated endpoint methods, long bodies, literals holding braces, and plain
// service classes that are skipped), plus lookup over a large endpoint list.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "analyzer/backend_enrich/routemap.hpp"
#include "testkit/generated_backend.hpp"

namespace {

namespace rm = velkin::routemap;

// The text depends only on k: even values give a controller, odd ones a service with the same
// annotated methods. As 40 is even, controllers fall only in even-numbered modules: k = 42 gives
// Type42 in m2.
std::string java_source(size_t k) {
  const std::string module = "m" + std::to_string(k % 40);
  const std::string name = "Type" + std::to_string(k);
  const bool controller = k % 2 == 0;
  std::string s;
  s += "/*\n * 版权所有\n */\npackage com.acme." + module + ";\n\nimport java.util.*;\n\n";
  if (controller) {
    s += "@Tag(name = \"模块 " + name + "\")\n@RestController\n@RequestMapping(\"/api/" + module + "/" + name + "\")\n";
  } else {
    s += "@Service\n";
  }
  s += "public class " + name + " {\n";
  // The literal closes a brace before opening one, so a scanner counting braces inside strings
  // would end the class body here.
  for (int f = 0; f < 8; ++f) s += "    private final String field" + std::to_string(f) + " = \"}{;\";\n";
  for (int m = 0; m < 12; ++m) {
    const std::string ms = std::to_string(m);
    s += "    @Operation(summary = \"操作 " + ms + "\")\n";
    s += "    @PreAuthorize(\"@ss.hasPermission('" + module + ":item:" + ms + "')\")\n";
    s += "    @PostMapping(value = {\"/item/{id}/" + ms + "\", \"/alt/" + ms + "\"})\n";
    s += "    public CommonResult<Map<String, List<Integer>>> op" + ms +
         "(@PathVariable(\"id\") Long id, @Validated({Create.class}) @RequestBody ItemReq req) throws IOException {\n";
    // Each line holds an unmatched brace in a char literal and an unmatched parenthesis in a
    // string; counted as code, they would leave the method body unclosed.
    for (int line = 0; line < 15; ++line)
      s += "        if (id == null) { throw exception(ITEM_NOT_FOUND); } char c = '{'; String t = \"x(\";\n";
    s += "        return success(Map.of(\"k\", List.of(1, 2, 3)));\n    }\n";
  }
  // This mapping sits one level below the class body's top level, where iter_method_signatures
  // does not look.
  s += "    static class Inner { @GetMapping(\"/no\") void no() {} }\n}\n";
  return s;
}

void BM_ScanRepo(benchmark::State& state) {
  const size_t files = static_cast<size_t>(state.range(0));
  const auto& r = velkin::testkit::generated_repo<java_source>(files);
  size_t endpoints = 0;
  for (auto _ : state) {
    const auto eps = rm::scan_repo(r.path());
    endpoints = eps.size();
    benchmark::DoNotOptimize(endpoints);
  }
  state.counters["endpoints"] = static_cast<double>(endpoints);
  // N is the number of files, half of them controllers, not the number of endpoints.
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ScanRepo)->Arg(500)->Arg(1000)->Arg(2000)->Arg(5000)->Unit(benchmark::kMillisecond)->Complexity();

// One lookup walks the list at most twice; the suffix pass is the slow path.
void BM_LookupSuffix(benchmark::State& state) {
  std::vector<rm::ControllerEndpoint> eps;
  for (long k = 0; k < state.range(0); ++k) {
    rm::ControllerEndpoint e;
    e.http_method = "GET";
    e.path_template = "/m" + std::to_string(k) + "/item/{id}";
    // Lookup compares keys, so a hand-built endpoint needs one: "/m3/item/{id}" becomes
    // "/m3/item/{*}".
    e.position_key = rm::to_position_key(e.path_template);
    eps.push_back(std::move(e));
  }
  // The extra prefix rules out an equal key. With 1000 endpoints, only "/m500/item/{*}" ends the
  // recorded key, so the suffix match is unique.
  const std::string recorded = "/gateway/m" + std::to_string(state.range(0) / 2) + "/item/{id}";
  for (auto _ : state) benchmark::DoNotOptimize(rm::lookup(eps, "get", recorded));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_LookupSuffix)->Arg(1000)->Arg(10000)->Arg(60000)->Complexity();

}  // namespace
