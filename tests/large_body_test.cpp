// A session with one large response body, read from the store by dependency
// detection and by conversion: what they allocate grows in step with the body
// and stays a small multiple of it, with at most one copy of the body's text
// held beside its parsed value. Counted allocations at two body sizes, never
// a clock.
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
  size_t value_peak = 0;  // what loads() of the body holds at its peak
};

// The two bodies: order records, and the dense grid whose value is many times
// its text.
struct Shape {
  const char* name;
  std::string (*page)(int records);
  int records;       // at the small size
  size_t min_links;  // the read and the update find their ids in the page
};
const Shape SHAPES[] = {{"order page", testkit::order_page, 400, 4}, {"stock grid", testkit::stock_grid_page, 1000, 3}};

// The list with the large body, then a read and an update whose ids come from it.
void record_session(Session& s, const Shape& shape, int records) {
  db::Connection conn = db::init_db(s.db_path);
  s.id = db::create_session(conn, "baseline", "https://shop.example.test");
  const std::string page = shape.page(records);
  s.body_bytes = page.size();
  s.value_peak = allocations_of([&] { static_cast<void>(loads(page)); }).peak_bytes;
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

constexpr int FACTOR = 8;

// Linear with room for the allocator's rounding, far below FACTOR squared.
void expect_linear(size_t small, size_t large, const char* what) {
  EXPECT_LE(static_cast<double>(large), 1.25 * FACTOR * static_cast<double>(small)) << what;
}

// The most a command may hold at once: the body's parsed value (what loads()
// holds at its peak) and one text of the body beside it, with room for the
// rest of the session; and, whatever the shape, under nine times the body.
void expect_peak_within(const AllocationCount& count, const Session& session, const char* command) {
  EXPECT_LT(count.peak_bytes, 9 * session.body_bytes) << command;
  EXPECT_LT(count.peak_bytes, session.value_peak + session.body_bytes + session.body_bytes / 4) << command;
}

TEST(LargeBody, DependencyDetectionGrowsWithTheBodyOnly) {
  for (const Shape& shape : SHAPES) {
    SCOPED_TRACE(shape.name);
    Session small, large;
    record_session(small, shape, shape.records);
    record_session(large, shape, shape.records * FACTOR);
    chainfinder::DetectOptions options;
    options.persist = false;
    Json small_links, large_links;
    const AllocationCount s =
        allocations_of([&] { small_links = chainfinder::detect_dependencies(small.db_path, small.id, options); });
    const AllocationCount l =
        allocations_of([&] { large_links = chainfinder::detect_dependencies(large.db_path, large.id, options); });
    ASSERT_EQ(large_links.size(), small_links.size());
    EXPECT_GE(large_links.size(), shape.min_links);
    expect_linear(s.blocks, l.blocks, "blocks");
    expect_linear(s.bytes, l.bytes, "bytes");
    expect_peak_within(l, large, "analyze deps");
  }
}

TEST(LargeBody, ConversionGrowsWithTheBodyOnly) {
  for (const Shape& shape : SHAPES) {
    Session small, large;
    record_session(small, shape, shape.records);
    record_session(large, shape, shape.records * FACTOR);
    // The large body is the target's own, or only a sibling's.
    for (bool target_is_list : {true, false}) {
      SCOPED_TRACE(std::string(shape.name) + (target_is_list ? ", target: the list" : ", target: the update"));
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
      expect_peak_within(l, large, "analyze convert");
    }
  }
}

}  // namespace
}  // namespace velkin
