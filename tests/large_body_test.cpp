// A session with one large response body, read from the store by dependency
// detection and by conversion: what they allocate grows in step with the body
// and stays a small multiple of it. Counted allocations at two body sizes,
// never a clock.
#include <gtest/gtest.h>

#include <string>

#include "analyzer/blueprinter/blueprinter.hpp"
#include "analyzer/chainfinder/chainfinder.hpp"
#include "recorder/db.hpp"
#include "support/pyjson.hpp"
#include "testkit/growth.hpp"
#include "testkit/order_page.hpp"
#include "testkit/recorded_call.hpp"
#include "testkit/scratch.hpp"

namespace velkin {
namespace {

namespace db = velkin::db;
using testkit::AllocationCount;
using testkit::allocations_of;

struct Session {
  testkit::ScratchDir dir{"large_body_test"};
  std::string db_path = (dir / "recordings.db").string();
  int64_t id = 0;
  int64_t list_call = 0;
  int64_t update_call = 0;
  size_t body_bytes = 0;
};

// The list with the large body, then a read and an update whose ids come from it.
void record_session(Session& s, int records) {
  db::Connection conn = db::init_db(s.db_path);
  s.id = db::create_session(conn, "baseline", "https://shop.example.test");
  const std::string page = testkit::order_page(records);
  s.body_bytes = page.size();
  const std::string picked = std::to_string(100000 + records / 2);
  int64_t seq = 0;
  auto add = [&](const char* method, const std::string& path, const std::string& request, const std::string& response) {
    testkit::RecordedCall c(method, path, "shop.example.test");
    c.at("2025-12-01T10:00:0" + std::to_string(seq));
    if (!request.empty()) c.row.request_body_json = request;
    c.row.response_body_json = response;
    c.row.response_body_text = response;
    return db::insert_api_call(conn, s.id, ++seq, c.row);
  };
  s.list_call = add("GET", "/api/v1/orders", "", page);
  add("GET", "/api/v1/orders/100000", "", R"({"code":0,"data":{"id":100000}})");
  s.update_call = add("PUT", "/api/v1/orders/" + picked,
                      R"({"id":)" + picked + R"(,"orderNo":"SO)" + picked + R"(","status":"SHIPPED"})",
                      R"({"code":0,"data":true})");
}

constexpr int RECORDS = 400;
constexpr int FACTOR = 8;

// Linear with room for the allocator's rounding, far below FACTOR squared.
void expect_linear(size_t small, size_t large, const char* what) {
  EXPECT_LE(static_cast<double>(large), 1.25 * FACTOR * static_cast<double>(small)) << what;
}

TEST(LargeBody, DependencyDetectionGrowsWithTheBodyOnly) {
  Session small, large;
  record_session(small, RECORDS);
  record_session(large, RECORDS * FACTOR);
  chainfinder::DetectOptions options;
  options.persist = false;
  Json small_links, large_links;
  const AllocationCount s =
      allocations_of([&] { small_links = chainfinder::detect_dependencies(small.db_path, small.id, options); });
  const AllocationCount l =
      allocations_of([&] { large_links = chainfinder::detect_dependencies(large.db_path, large.id, options); });
  // The read and the update each find their ids in the page.
  ASSERT_EQ(large_links.size(), small_links.size());
  EXPECT_GE(large_links.size(), 4u);
  expect_linear(s.blocks, l.blocks, "blocks");
  expect_linear(s.bytes, l.bytes, "bytes");
  // The parsed page and its stored texts, not a copy of every value.
  EXPECT_LT(l.peak_bytes, 9 * large.body_bytes);
}

TEST(LargeBody, ConversionGrowsWithTheBodyOnly) {
  Session small, large;
  record_session(small, RECORDS);
  record_session(large, RECORDS * FACTOR);
  // The large body is the target's own, or only a sibling's.
  for (bool target_is_list : {true, false}) {
    SCOPED_TRACE(target_is_list ? "target: the list" : "target: the update");
    auto convert = [&](const Session& session) {
      blueprinter::ConvertRequest request;
      request.session_id = session.id;
      request.target_call_id = target_is_list ? session.list_call : session.update_call;
      return allocations_of([&] { blueprinter::convert_to_analysis_json(session.db_path, request); });
    };
    const AllocationCount s = convert(small);
    const AllocationCount l = convert(large);
    expect_linear(s.blocks, l.blocks, "blocks");
    expect_linear(s.bytes, l.bytes, "bytes");
    EXPECT_LT(l.peak_bytes, 9 * large.body_bytes);
  }
}

}  // namespace
}  // namespace velkin
