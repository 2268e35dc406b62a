// What the recorder costs per exchange once the response is read: the
// capture on the test's thread (numbering, stamping, queueing) and the
// writer's normalising, inserting and batch commits, into a real store on
// disk. Without Python and HTTP in the loop the figure is steady enough to
// compare changes of the write path.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "recorder/inproc.hpp"
#include "testkit/scratch.hpp"

namespace {

namespace fs = std::filesystem;
using velkin::inproc::Exchange;
using velkin::inproc::InProcessRecorder;
using velkin::inproc::LogBatch;

// A page of five users in the usual envelope, as an admin backend answers it.
std::string page_body() {
  std::string body = R"({"code": 0, "msg": "success", "data": {"list": [)";
  for (int i = 0; i < 5; ++i) {
    if (i) body += ", ";
    body += R"({"id": )" + std::to_string(1000 + i) + R"(, "username": "user)" + std::to_string(i) +
            R"(", "nickname": "用户)" + std::to_string(i) +
            R"(", "deptId": 101, "status": 0, "mobile": "13900000000"})";
  }
  body += R"(], "total": 5, "pageNo": 1, "pageSize": 10}})";
  return body;
}

// The exchange goes to one of `hosts` hosts, in turn: a recording beside a
// page that calls many services.
Exchange page_exchange(int64_t i, const std::string& body, int64_t hosts) {
  Exchange ex;
  ex.method = "GET";
  const std::string host = hosts == 1 ? "127.0.0.1" : "svc" + std::to_string(i % hosts) + ".internal";
  ex.url = "http://" + host + ":48080/admin-api/system/user/page?pageNo=1&pageSize=10&deptId=" + std::to_string(i);
  ex.request_headers = {{"User-Agent", "python-requests/2.28.1"},
                        {"Accept-Encoding", "gzip, deflate"},
                        {"Accept", "*/*"},
                        {"Connection", "keep-alive"},
                        {"Authorization", "Bearer tttttttttttttttttttttttttttttttt"},
                        {"tenant-id", "1"}};
  ex.status_code = 200;
  ex.response_headers = {{"Server", "BaseHTTP/0.6 Python/3.11.2"},
                         {"Date", "Thu, 17 Dec 2026 06:00:00 GMT"},
                         {"Content-Type", "application/json;charset=UTF-8"},
                         {"Content-Length", std::to_string(body.size())}};
  ex.response_text = body;
  ex.elapsed_seconds = 0.0006;
  return ex;
}

void BM_CaptureAndStore(benchmark::State& state) {
  const velkin::testkit::ScratchDir scratch("velkin-inproc-bench");
  const fs::path dir = scratch / "store";
  const std::string body = page_body();
  int64_t i = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(dir);
    InProcessRecorder rec((dir / "recordings.db").string(), "run-bench");
    LogBatch log;
    rec.start(log);
    std::vector<Exchange> exchanges;
    exchanges.reserve(static_cast<size_t>(state.range(0)));
    for (int64_t n = 0; n < state.range(0); ++n) exchanges.push_back(page_exchange(i++, body, state.range(1)));
    state.ResumeTiming();
    const std::optional<std::string> actor = "admin";
    for (Exchange& ex : exchanges) {
      // As the Python hook hands it over: admitted, then moved into the queue.
      auto target = rec.admit(ex.method, ex.url);
      rec.store(*target, ex, nullptr, actor, log);
    }
    rec.drain(log);
    state.PauseTiming();
    rec.close(log);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_CaptureAndStore)->Args({2000, 1})->Args({2000, 200})->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
