// Conversions side by side, as agents run them: eight `velkin analyze convert`
// processes at once into a folder that already holds many documents, round
// after round. Each rebuilds the planning sidecars from the documents it
// finds; afterwards every sidecar must list every document's endpoint once.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "analyzer/planning/planning.hpp"
#include "recorder/db.hpp"
#include "support/files.hpp"
#include "support/process.hpp"
#include "support/pyjson.hpp"
#include "testkit/cli_run.hpp"
#include "testkit/recorded_call.hpp"
#include "testkit/scratch.hpp"

namespace velkin {
namespace {

// Starts eight converter processes at a time on one output folder and checks after each round that
// no endpoint was lost or doubled in the planning sidecars. SetUp() records one call per
// conversion, and fill_folder() turns one converted document into a hundred more. Each round then
// converts its own slice of calls, and the three *_endpoints() helpers reduce the sidecars to
// endpoint counts, compared with the documents on disk.
constexpr int RUNS = 8;
constexpr int ROUNDS = 20;
constexpr int FILLED = 100;  // documents in the folder before the first round

// Endpoint id -> how often a sidecar lists it.
using Listed = std::map<std::string, int>;

// Counts instead of collecting a set, so an endpoint listed twice shows up as 2 and fails the
// comparison.
Listed matrix_endpoints(const Json& matrix) {
  Listed out;
  for (const Json& item : matrix["items"]) ++out[item["endpoint_id"].get<std::string>()];
  return out;
}

Listed strategy_endpoints(const Json& strategy) {
  Listed out;
  for (const Json& module : strategy["modules"])
    for (const Json& id : module["endpoint_ids"]) ++out[id.get<std::string>()];
  return out;
}

Listed review_endpoints(const Json& review) {
  Listed out;
  for (const Json& module : review["modules"])
    for (const Json& endpoint : module["endpoint_reviews"]) ++out[endpoint["endpoint_id"].get<std::string>()];
  return out;
}

class ParallelConvert : public ::testing::Test {
 protected:
  void SetUp() override {
    testkit::SeededStore store(db_);
    session_ = store.session("baseline", "http://shop.example");
    // The bound is inclusive: calls 0 to 159 serve the 20 rounds of 8, and the extra one, number
    // 160, is the template for fill_folder().
    for (int k = 0; k <= RUNS * ROUNDS; ++k) {
      const std::string path = "/admin-api/mod" + std::to_string(k) + "/item/page";
      calls_.push_back(store.add(testkit::RecordedCall("GET", path, "shop.example")
                                     .response(Json{{"code", 0}, {"data", {{"list", Json::array()}, {"total", 0}}}})));
    }
  }

  std::vector<std::string> convert_args(int64_t call) const {
    std::vector<std::string> args = {"analyze", "convert", "--db", db_, "-s", std::to_string(session_)};
    args.insert(args.end(), {"--call-id", std::to_string(call), "-o", out_});
    return args;
  }

  // The folder filled with copies of one converted document, each its own endpoint.
  void fill_folder() {
    const testkit::CliResult r = testkit::run_cli(convert_args(calls_.back()));
    ASSERT_EQ(r.status, 0) << r.err;
    // What follows the prefix is the path and a line break, which the next line cuts off.
    const std::string written = r.out.substr(std::string("Written to: ").size());
    Json doc = loads(read_file_bytes(written.substr(0, written.size() - 1)));
    for (int i = 0; i < FILLED; ++i) {
      const std::string name = "fill" + std::to_string(i);
      // A new path gives each copy its own endpoint id; the rest of the document stays the same.
      doc["apis"][0]["path"] = "/admin-api/fill/" + name + "/page";
      write_file_atomic(out_ + "/fill_page_" + name + ".json", dumps_pretty(doc));
    }
  }

  testkit::ScratchDir scratch_{"velkin-parallel"};
  const std::string db_ = scratch_.str() + "/rec.db";
  const std::string out_ = scratch_.str() + "/.velkin";
  int64_t session_ = 0;
  std::vector<int64_t> calls_;
};

TEST_F(ParallelConvert, EverySidecarListsEveryEndpoint) {
  fill_folder();
  for (int round = 0; round < ROUNDS; ++round) {
    // Sized in advance so that each thread writes only its own element, without a lock or a
    // reallocation.
    std::vector<ProcessResult> results(RUNS);
    std::vector<std::thread> runs;
    for (int i = 0; i < RUNS; ++i) {
      // The index is copied because the loop changes it while threads run; the rest may be shared
      // by reference, as the threads are joined within the round.
      runs.emplace_back([&, i] {
        std::vector<std::string> args = convert_args(calls_[round * RUNS + i]);
        args.insert(args.begin(), VELKIN_BINARY);
        ProcessOptions opt;
        opt.timeout_seconds = 300;  // a hang only
        results[i] = run_process(args, opt);
      });
    }
    for (std::thread& t : runs) t.join();
    for (const ProcessResult& r : results) ASSERT_EQ(r.exit_code, 0) << r.err;

    const std::vector<Json> documents = load_analysis_documents(out_);
    // The filled copies, their template and the rounds so far: 100 + 1 + 8 = 109 after the first
    // round, 261 after the last.
    ASSERT_EQ(documents.size(), static_cast<size_t>(FILLED + 1 + RUNS * (round + 1)));
    Listed expected;
    for (const Json& doc : documents) expected[planning_detail::endpoint_id(doc["apis"][0])] = 1;
    // Two documents with one id would collapse into a single map entry, so the sizes must agree
    // before the map can serve as the expectation.
    ASSERT_EQ(expected.size(), documents.size());

    const Json matrix = loads(read_file_bytes(out_ + "/plans/requirement_matrix.json"));
    const Json strategy = loads(read_file_bytes(out_ + "/plans/test_strategy.json"));
    const Json review = loads(read_file_bytes(out_ + "/plans/quality_review.json"));
    EXPECT_EQ(matrix_endpoints(matrix), expected) << "round " << round;
    EXPECT_EQ(strategy_endpoints(strategy), expected) << "round " << round;
    EXPECT_EQ(review_endpoints(review), expected) << "round " << round;
    // The EXPECT checks do not end the test, and later rounds would only repeat the failure on the
    // same folder.
    if (HasFailure()) break;
  }
}

}  // namespace
}  // namespace velkin
