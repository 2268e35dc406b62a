// Dependency detection over generated admin sessions of growing length:
// CRUD chains whose created ids flow into get/update/delete calls, paginated
// lists that repeat many ids, dictionary lookups by type, a tenant id in every
// response (sent back as a path segment) and low-entropy status values.
#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

#include "analyzer/chainfinder/chainfinder.hpp"
#include "analyzer/chainfinder/parts.hpp"
#include "testkit/recorded_call.hpp"
#include "testkit/scratch.hpp"

namespace {

using velkin::Json;
using velkin::testkit::RecordedCall;
namespace chainfinder = velkin::chainfinder;

const char* const RESOURCES[] = {"user", "role", "dept", "post", "notice", "menu"};
const char* const DICT_TYPES[] = {"sys_user_sex", "sys_common_status", "sys_notice_type", "sys_job_group"};

class SessionGenerator {
 public:
  explicit SessionGenerator(size_t n) : n_(n) {}

  std::vector<RecordedCall> generate() {
    while (calls_.size() < n_) episode();
    while (calls_.size() > n_) calls_.erase(calls_.end() - 1);
    return calls_;
  }

 private:
  uint64_t next_random() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return state_;
  }
  size_t pick(size_t n) { return static_cast<size_t>(next_random() % n); }

  void add(const std::string& method, const std::string& path, Json query, Json body, Json response) {
    RecordedCall call(method, path, "admin.example.com");
    call.scheme("https").query(std::move(query)).request(std::move(body)).response(std::move(response));
    call.row.commit = false;  // a session is stored in one transaction
    calls_.push_back(std::move(call));
  }

  static Json envelope(Json data) {
    return Json::object({{"code", 0}, {"data", std::move(data)}, {"msg", ""}, {"tenantId", 880001}});
  }

  Json record(int64_t id, const std::string& resource) {
    return Json::object({{"id", id},
                         {"name", resource + "-" + std::to_string(id)},
                         {"deptId", 100 + static_cast<int64_t>(pick(12))},
                         {"status", static_cast<int64_t>(pick(3))},
                         {"visible", pick(2) ? "Y" : "N"},
                         {"dictType", DICT_TYPES[pick(4)]},
                         {"createTime", 1714500000000 + id}});
  }

  void episode() {
    const std::string resource = RESOURCES[pick(6)];
    const std::string base = "/admin-api/system/" + resource;
    // A page of existing records: the same ids come back page after page.
    Json list = Json::array();
    for (int i = 0; i < 20 && !ids_.empty(); ++i) list.push_back(record(ids_[pick(ids_.size())], resource));
    add("GET", base + "/page", Json::object({{"pageNo", "1"}, {"pageSize", "20"}}), nullptr,
        envelope(Json::object({{"total", static_cast<int64_t>(ids_.size())}, {"list", std::move(list)}})));
    // Dictionary lookup by a type that only requests and list rows carry.
    const std::string dict_type = DICT_TYPES[pick(4)];
    Json items = Json::array();
    for (int i = 0; i < 4; ++i)
      items.push_back(
          Json::object({{"label", "L" + std::to_string(i)}, {"value", std::to_string(i)}, {"dictType", dict_type}}));
    add("GET", "/admin-api/system/dict-data/list", Json::object({{"dictType", dict_type}}), nullptr,
        envelope(std::move(items)));
    // The CRUD chain of one new record.
    const int64_t id = next_id_++;
    ids_.push_back(id);
    Json created = record(id, resource);
    Json body = created;
    body.erase("id");
    add("POST", base + "/create", nullptr, body, envelope(id));
    add("GET", base + "/get", Json::object({{"id", std::to_string(id)}}), nullptr, envelope(created));
    Json update = created;
    update["remark"] = "updated " + std::to_string(id);
    add("PUT", base + "/update", nullptr, update, envelope(true));
    add("GET", base + "/" + std::to_string(id), nullptr, nullptr, envelope(created));
    if (pick(3) == 0) add("GET", "/admin-api/system/tenant/880001/info", nullptr, nullptr, envelope(nullptr));
    if (pick(2) == 0)
      add("DELETE", base + "/delete", Json::object({{"id", std::to_string(id)}}), nullptr, envelope(true));
  }

  size_t n_;
  uint64_t state_ = 0x9E3779B97F4A7C15u;
  int64_t next_id_ = 1024;
  std::vector<int64_t> ids_;
  std::vector<RecordedCall> calls_;
};

const std::vector<RecordedCall>& session_of(size_t n) {
  static std::map<size_t, std::vector<RecordedCall>> cache;
  auto it = cache.find(n);
  if (it == cache.end()) it = cache.emplace(n, SessionGenerator(n).generate()).first;
  return it->second;
}

// The session as the store hands it out: call ids and seqs from 1.
const Json& records_of(size_t n) {
  static std::map<size_t, Json> cache;
  auto it = cache.find(n);
  if (it == cache.end()) {
    Json records = Json::array();
    int64_t id = 0;
    for (const RecordedCall& call : session_of(n)) records.push_back(call.json(++id));
    it = cache.emplace(n, std::move(records)).first;
  }
  return it->second;
}

void BM_FindDependencies(benchmark::State& state) {
  const Json& calls = records_of(static_cast<size_t>(state.range(0)));
  size_t links = 0;
  for (auto _ : state) {
    Json kept = chainfinder::find_dependencies(calls);
    links = kept.size();
    benchmark::DoNotOptimize(kept);
  }
  state.counters["links"] = static_cast<double>(links);
  // Time per call: flat across the sizes when the detection grows linearly.
  state.counters["per_call"] = benchmark::Counter(
      static_cast<double>(state.range(0)), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_FindDependencies)->Arg(2000)->Arg(10000)->Arg(40000)->Unit(benchmark::kMillisecond)->Complexity();

// The whole command path: store read, detection and the replacement write.
void BM_DetectDependenciesThroughStore(benchmark::State& state) {
  const velkin::testkit::ScratchDir dir("velkin-chainfinder-bench");
  const std::string db_path = (dir / "rec.db").string();
  int64_t session = 0;
  {
    velkin::testkit::SeededStore store(db_path);
    session = store.session("bench");
    for (const RecordedCall& call : session_of(static_cast<size_t>(state.range(0)))) store.add(call);
    store.conn().commit();
  }
  for (auto _ : state) {
    Json kept = chainfinder::detect_dependencies(db_path, session);
    benchmark::DoNotOptimize(kept);
  }
}
BENCHMARK(BM_DetectDependenciesThroughStore)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
