/*
 * Checks dependency detection from its smallest helpers up to the links kept in a database. Test
 * calls begin as CallSpec values, which make_call turns into stored-style records, and match_last
 * runs index, frequencies, call map and matcher over them in that order, with the last call as
 * target. The middle tests pin normalisation, host grouping, indexing, confidence rules and source
 * choice; later ones run find_dependencies and compare it with that direct route. The Review
 * fixture feeds typed answers through string streams, and StoredLinks seeds a scratch database
 * with two sessions, so that a run can be seen to replace the links of one and leave the other
 * alone.
 */
#include "analyzer/chainfinder/chainfinder.hpp"
#include "analyzer/chainfinder/parts.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "support/pyjson.hpp"
#include "testkit/growth.hpp"
#include "testkit/order_page.hpp"
#include "testkit/recorded_call.hpp"
#include "testkit/scratch.hpp"

namespace velkin::chainfinder {
namespace {

namespace fs = std::filesystem;

// Serves both as the host of a call that names none and as the business host given to the index
// and the matcher, so such calls count as business calls. A test that needs a third-party call
// sets another host.
constexpr const char* HOST = "admin.example.com";

// A recorded call as the store hands it out.
struct CallSpec {
  // Also gives the call its place in the session: a source must come before its target in this
  // order, wherever the record stands in the list.
  int64_t id;
  std::string method = "GET";
  std::string path = "/admin-api/system/user/get";
  Json response = nullptr;
  Json query = nullptr;
  Json body = nullptr;
  // Host, status and timestamp are Json rather than typed members so that a test can pass null, a
  // number or a text for the same member.
  Json host = HOST;
  Json status = 200;
  Json timestamp = "2024-05-01T09:30:00";
};

// The members a test may give any shape are put over the stored record as given.
Json make_call(const CallSpec& s) {
  // Method and path go through the constructor, while the members in the braces replace what the
  // builder would have written. A null body or a numeric timestamp therefore reaches the code
  // under test unchanged.
  return testkit::RecordedCall(s.method, s.path)
      .scheme("https")
      .json(s.id, {{"timestamp", s.timestamp},
                   {"host", s.host},
                   {"query_params", s.query},
                   {"request_body", s.body},
                   {"status_code", s.status},
                   {"response_body", s.response}});
}

Json calls_of(const std::vector<CallSpec>& specs) {
  Json calls = Json::array();
  for (const CallSpec& s : specs) calls.push_back(make_call(s));
  return calls;
}

// Matches the last call against all of them, as the driver does.
Json match_last(const Json& calls, bool explain = false, double window = 0, double high_freq = 0.5) {
  // The limit passed on is a count of calls, not a share: 40 calls at 0.5 give 20.0. The target
  // itself is part of that total. Tests in which a value repeats in a short session pass 1.0 to
  // keep the limit out of the way.
  ValueIndex index = build_value_index(calls, HOST);
  ValueFreq freq = compute_value_frequency(index);
  CallMap map = build_call_map(calls);
  return match_call_params(calls.back(), index, freq, static_cast<double>(calls.size()) * high_freq, map, window,
                           explain, HOST);
}

// Works for keys that hold texts only. Ids and confidences need a comparison of their own, because
// get<std::string>() does not convert numbers.
std::vector<std::string> fields_of(const Json& links, const char* key) {
  std::vector<std::string> out;
  for (const Json& l : links) out.push_back(l[key].get<std::string>());
  return out;
}

// Takes the digits as text so that an expected key can lie beyond 64 bits, as
// 123456789012345678901234567890 does below.
ValueKey integer(const char* digits) { return ValueKey::integer(digits); }

// ---- normalisation and coercions ---------------------------------------------------

TEST(NormalizeValue, EqualNumbersAreOneKeyAndTextsStayTexts) {
  // Texts and numbers meet in one key when they denote the same number: "007" becomes 7, and
  // "12.0", 12 and 12.0 all become 12. Matching a query text against a number in a response
  // depends on this. Texts that give no finite number, such as "inf" or the overflowing "1e400",
  // keep their exact characters, blanks included.
  const std::vector<std::pair<Json, ValueKey>> cases = {
      {"42", integer("42")},
      {" -7 ", integer("-7")},
      {"007", integer("7")},
      {"+0", integer("0")},
      {"12.0", integer("12")},
      {"1e3", integer("1000")},
      {"1.5", ValueKey::real(1.5)},
      {"-0.25", ValueKey::real(-0.25)},
      {12, integer("12")},
      {12.0, integer("12")},
      {-0.0, integer("0")},
      {1.5, ValueKey::real(1.5)},
      {uint64_t{18446744073709551615u}, integer("18446744073709551615")},
      // Beyond 64 bits the key is the exact decimal integer.
      {"1e20", integer("100000000000000000000")},
      {1e20, integer("100000000000000000000")},
      {"123456789012345678901234567890", integer("123456789012345678901234567890")},
      // A text with an exponent is read as a float first, as 1e23 is.
      {"1e23", integer("99999999999999991611392")},
      {"inf", ValueKey::str("inf")},
      {"-Infinity", ValueKey::str("-Infinity")},
      {"nan", ValueKey::str("nan")},
      {"1e400", ValueKey::str("1e400")},
      {"abc", ValueKey::str("abc")},
      {"12a", ValueKey::str("12a")},
      {"", ValueKey::str("")},
      {"  ", ValueKey::str("  ")},
      // Digits and spaces outside ASCII are read as Python reads them.
      {"١٢", integer("12")},
      {"\u3000٣.5\u3000", ValueKey::real(3.5)},
      {"张三丰 12", ValueKey::str("张三丰 12")},
      {"x١", ValueKey::str("x١")},
      {true, integer("1")},
  };
  // The input is printed as JSON on failure, which tells the text "12" from the number 12.
  for (const auto& [in, expected] : cases) EXPECT_EQ(normalize_value(in), expected) << dumps(in);

  // Null and containers have no comparable value. They get a kind of their own instead of a text
  // such as "null", which a real text could equal.
  EXPECT_EQ(normalize_value(nullptr).kind, ValueKey::Kind::Other);
  EXPECT_EQ(normalize_value(Json::array({1})).kind, ValueKey::Kind::Other);
  // A text is never a number, even when it reads like the number's repr.
  EXPECT_NE(normalize_value(Json(std::numeric_limits<double>::infinity())), normalize_value("inf"));
  // The whole text must read as a number; a numeric beginning is not enough.
  EXPECT_NE(normalize_value("1.5x"), normalize_value(1.5));
}

TEST(Coercions, IntAndFloat) {
  // Fractions are cut towards zero, so "3.7" gives 3 and -2.5 gives -2. Unreadable, null,
  // container and infinite input gives 0 instead of an error, so a caller cannot tell such input
  // from a real 0.
  const std::vector<std::pair<Json, int64_t>> ints = {
      {"12", 12}, {" 12 ", 12},
      {"3.7", 3}, {"1e3", 1000},
      {-2.5, -2}, {true, 1},
      {false, 0}, {nullptr, 0},
      {"abc", 0}, {"inf", 0},
      {"", 0},    {Json::array(), 0},
      {7, 7},     {std::numeric_limits<double>::infinity(), 0},
  };
  for (const auto& [in, expected] : ints) EXPECT_EQ(coerce_int(in), expected) << dumps(in);

  // An ISO timestamp is not a number and gives 0.0. EntryTimes and TimeWindow below build on that
  // result.
  const std::vector<std::pair<Json, double>> floats = {
      {"1.5", 1.5},          {3, 3.0}, {true, 1.0}, {nullptr, 0.0}, {"2024-05-01T09:30:00", 0.0}, {" 100 ", 100.0},
      {Json::object(), 0.0},
  };
  for (const auto& [in, expected] : floats) EXPECT_EQ(coerce_float(in), expected) << dumps(in);
  // Infinity survives as a float although coerce_int turns it into 0.
  EXPECT_TRUE(std::isinf(coerce_float("-Infinity")));
}

TEST(PaginationParam, NameAndRange) {
  struct Case {
    const char* field;
    Json value;
    bool expected;
  };
  // Only the last part of a dotted path is compared, so data.pageSize and body.list[0].per_page
  // both qualify. The value must also lie in 0 to 1000, both ends included: 1000 passes, 1001 and
  // -1 do not. A fractional number such as 2.9 passes while the text "2.5" fails, and a boolean is
  // refused although it would coerce to 1. pageNo is refused even with the in-range value 1.
  const std::vector<Case> cases = {
      {"data.pageSize", "20", true},
      {"pageSize", 1001, false},
      {"pageSize", true, false},
      {"pageSize", "2.5", false},
      {"pageSize", -1, false},
      {"pageSize", 2.9, true},
      {"pageNo", 1, false},
      {"rows", 0, true},
      {"page_size", 1000, true},
      {"PageSize", "abc", false},
      {"limit", nullptr, false},
      {"offset", Json::array({1}), false},
      {"body.list[0].per_page", 5, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(is_pagination_param(c.field, c.value), c.expected) << c.field << " " << dumps(c.value);
}

TEST(LowEntropy, Membership) {
  // The numbers tested here go up to 3, and 2.0 counts like 2. Texts are compared by exact
  // spelling: "TRUE" belongs to the set while "True", in the second loop, does not.
  for (const Json& v : {Json(true), Json(false), Json(0), Json(3), Json(2.0), Json("Y"), Json("n"), Json("TRUE")})
    EXPECT_TRUE(is_low_entropy_value(v)) << dumps(v);
  // The text "2" is outside the set although normalize_value would give it the same key as the
  // number 2. This check therefore has to see the raw value, before normalisation.
  for (const Json& v : {Json(4), Json(2.5), Json("2"), Json("True"), Json("yes"), Json(nullptr)})
    EXPECT_FALSE(is_low_entropy_value(v)) << dumps(v);
}

// ---- hosts ----------------------------------------------------------------------------

TEST(BusinessCluster, TokensClustersAndBusinessCalls) {
  // Tokens are lower-cased parts split at dots and hyphens, without the port and without general
  // parts such as www, api and com. An address made of digits yields no token at all.
  EXPECT_EQ(host_tokens("Admin.Shop-Example.com:8080"), (std::set<std::string>{"admin", "shop", "example"}));
  EXPECT_TRUE(host_tokens("www.api.com").empty());
  EXPECT_TRUE(host_tokens("10.0.0.5:8080").empty());
  EXPECT_TRUE(host_tokens("").empty());

  // Two different hosts belong together when they share a token with the business host, here
  // "example", and the order of the two does not matter. b.other.com shares none and fails.
  EXPECT_TRUE(same_business_cluster("a.example.com", "b.example.com", "admin.example.com"));
  EXPECT_TRUE(same_business_cluster("b.example.com", "a.example.com", "admin.example.com"));
  EXPECT_FALSE(same_business_cluster("a.example.com", "b.other.com", "admin.example.com"));
  EXPECT_FALSE(same_business_cluster("a.example.com", "", "admin.example.com"));
  EXPECT_TRUE(same_business_cluster("10.0.0.5:80", "10.0.0.5:80", "10.0.0.5:80"));
  EXPECT_FALSE(same_business_cluster("10.0.0.5:80", "10.0.0.6:80", "10.0.0.5:80"));
  // Equal hosts match without regard to case, even when no business host is known.
  EXPECT_TRUE(same_business_cluster("Admin.Example.com", "admin.example.com", ""));

  // With an empty business host the check falls back to refusing missing hosts and known third
  // parties, so anything.org passes. Once a business host is given, an unrelated host such as
  // cdn.other.net is refused too.
  auto with_host = [](Json host) { return make_call({.id = 1, .host = std::move(host)}); };
  EXPECT_FALSE(is_business_call(with_host(nullptr), ""));
  EXPECT_FALSE(is_business_call(with_host(""), ""));
  EXPECT_FALSE(is_business_call(with_host("www.google-analytics.com"), ""));
  EXPECT_TRUE(is_business_call(with_host("anything.org"), ""));
  EXPECT_TRUE(is_business_call(with_host("admin.shop.example.com"), "shop.example.com:443"));
  EXPECT_FALSE(is_business_call(with_host("cdn.other.net"), "shop.example.com:443"));

  // The result is lower-cased and keeps an explicit port, while scheme, path and query are
  // dropped.
  EXPECT_EQ(business_host_of("https://Admin.Example.com:8443"), "admin.example.com:8443");
  EXPECT_EQ(business_host_of("http://h/x?y"), "h");
  EXPECT_EQ(business_host_of(""), "");
}

// ---- value index and frequencies -------------------------------------------------------

TEST(ValueIndex, WhatIsIndexed) {
  // Each call carries numbers of its own, so the presence of a number tells which rule let it in.
  // Calls 1 to 5 probe the edges of the success range: 200 to 299 is indexed, 199 and 300 are not.
  Json calls = calls_of({
      {.id = 1, .response = loads(R"({"data": {"id": 5001}})"), .status = 199},
      {.id = 2, .response = loads(R"({"data": {"id": 5002}})"), .status = 200},
      {.id = 3, .response = loads(R"({"data": {"id": 5003}})"), .status = 201},
      {.id = 4, .response = loads(R"({"data": {"id": 5004}})"), .status = 299},
      {.id = 5, .response = loads(R"({"data": {"id": 5005}})"), .status = 300},
      {.id = 6,
       .response = loads(R"({"data": {"total": 7001, "page": {"pages": 7002}, "x": 7003}})"),
       .body = loads(R"({"total": 7004})")},
      {.id = 7, .response = loads(R"({"data": {"v": 7005}})"), .body = loads(R"([7006])")},
      {.id = 8, .response = loads(R"({"data": {"v": 7007}})"), .host = "www.google-analytics.com"},
      {.id = 9, .response = loads(R"({"ok": true, "code": 0, "msg": "", "id": 7008})")},
  });
  ValueIndex index = build_value_index(calls, HOST);
  // The number is normalised first because the index is keyed by ValueKey, not by the raw Json.
  auto has = [&](int64_t v) { return index.count(normalize_value(v)) > 0; };
  EXPECT_FALSE(has(5001));
  EXPECT_TRUE(has(5002));
  EXPECT_TRUE(has(5003));
  EXPECT_TRUE(has(5004));
  EXPECT_FALSE(has(5005));
  EXPECT_FALSE(has(7001));  // paginator leaves
  EXPECT_FALSE(has(7002));
  EXPECT_TRUE(has(7003));
  ASSERT_TRUE(has(7004));  // a request leaf named total is no paginator
  // Leaves of a request body carry the prefix "req.", which sets them apart from response leaves
  // of the same name.
  EXPECT_EQ(index.at(normalize_value(7004)).entries()[0].json_path, "req.total");
  EXPECT_TRUE(has(7005));
  EXPECT_FALSE(has(7006));  // list request bodies are not indexed
  EXPECT_FALSE(has(7007));  // third-party host
  EXPECT_TRUE(has(7008));
  // The seven keys are 5002, 5003, 5004, 7003, 7004, 7005 and 7008. An exact size also catches a
  // stray key that no line above asks for.
  EXPECT_EQ(index.size(), 7u);  // trivial values (true, 0, "") are left out
}

TEST(ValueIndex, FrequenciesCountResponsesOfDistinctCalls) {
  // The value 42 appears in several forms and places. Call 1 holds it three times, calls 2 and 3
  // once each in their responses, and call 4 once in its request: six entries, but only three
  // calls whose responses hold it.
  Json calls = calls_of({
      {.id = 1, .response = loads(R"({"a": 42, "b": [42, "42"]})")},
      {.id = 2, .response = loads(R"({"a": 42.0})"), .body = loads(R"({"x": 99})")},
      {.id = 3, .response = loads(R"({"a": "42"})"), .body = loads(R"({"x": 99})")},
      {.id = 4, .body = loads(R"({"x": 42})")},
      {.id = 5, .response = loads(R"({"req": {"k": 77}})")},
  });
  ValueIndex index = build_value_index(calls, HOST);
  ValueFreq freq = compute_value_frequency(index);
  const ValueSlot& slot = index.at(integer("42"));
  // Entries follow the order of the calls and, within a call, the order of the body. The fixed
  // positions read below depend on that.
  ASSERT_EQ(slot.entries().size(), 6u);
  EXPECT_EQ(slot.entries()[1].json_path, "b[0]");
  EXPECT_EQ(slot.entries()[5].json_path, "req.x");
  EXPECT_EQ(frequency_of(freq, integer("42")), 3);
  // Found in two request bodies and in no response, so the count is 0 although the index has
  // entries for it.
  EXPECT_EQ(frequency_of(freq, integer("99")), 0);
  // A response member named "req" reads like a request path and is not counted.
  EXPECT_EQ(frequency_of(freq, integer("77")), 0);
  EXPECT_EQ(frequency_of(freq, ValueKey::str("never")), 0);
}

TEST(ValueIndex, EntryTimes) {
  // The four timestamps are an ISO text, a number, a numeric text and null. Numbers and numeric
  // texts are kept as they read; the other two become 0.0.
  Json calls = calls_of({
      {.id = 1, .response = loads(R"({"a": 501})")},
      {.id = 2, .response = loads(R"({"a": 502})"), .timestamp = 1700000000.5},
      {.id = 3, .response = loads(R"({"a": 503})"), .timestamp = "160"},
      {.id = 4, .response = loads(R"({"a": 504})"), .timestamp = nullptr},
  });
  ValueIndex index = build_value_index(calls, HOST);
  EXPECT_EQ(index.at(integer("501")).entries()[0].call_ts, 0.0);
  EXPECT_EQ(index.at(integer("502")).entries()[0].call_ts, 1700000000.5);
  EXPECT_EQ(index.at(integer("503")).entries()[0].call_ts, 160.0);
  EXPECT_EQ(index.at(integer("504")).entries()[0].call_ts, 0.0);
}

// ---- confidence rules -------------------------------------------------------------------

TEST(ConfidenceRules, OneRowPerRule) {
  // Targets have id 9 and sources id 1. What the rules react to is method, resource and host: user
  // against user lets the same-resource rules fire, user against dept keeps them silent.
  const Json delete_user = make_call({.id = 9, .method = "DELETE", .path = "/admin-api/system/user/delete"});
  const Json post_user = make_call({.id = 1, .method = "POST", .path = "/admin-api/system/user/create"});
  const Json put_user = make_call({.id = 9, .method = "PUT", .path = "/admin-api/system/user/update"});
  const Json get_user = make_call({.id = 1, .path = "/admin-api/system/user/get"});
  const Json get_user_42 = make_call({.id = 9, .path = "/admin-api/system/user/1024"});
  const Json get_dept = make_call({.id = 1, .path = "/admin-api/system/dept/get"});
  // This call and post_pay sit on two different subdomains of example.com, which the cross-service
  // rule needs. The other calls here share HOST, so that rule stays silent for them.
  const Json get_orders =
      make_call({.id = 9, .method = "PUT", .path = "/admin-api/trade/order/update", .host = "a.example.com"});
  const Json post_pay =
      make_call({.id = 1, .method = "POST", .path = "/admin-api/pay/record/create", .host = "b.example.com"});

  // Target and source are references to the records above, which must outlive the table. The count
  // is handed in directly, so a row can test the candidate rules without building an index.
  struct Case {
    const char* name;
    const char* target_field;
    const char* source_field;
    Json value;
    int64_t count;
    const Json& target;
    const Json& source;
    const char* location;
    double expected;
    std::vector<std::string> lines;
  };
  // Rules run in a fixed order and each works on the value left by the one before, so the order
  // decides the result. For dictType, 0.6 rises to 1.0 for the equal name, falls to 0.5 because
  // four candidates are more than three, and rises to 0.85 as a string foreign key. For the status
  // row, 1.0 falls to 0.5 and then to 0.3, since the low-entropy cap comes later. A line is
  // expected even where its max or min leaves the value unchanged.
  const std::vector<Case> cases = {
      {"post then delete by data",
       "id",
       "data",
       "1024",
       1,
       delete_user,
       post_user,
       "query_param",
       1.0,
       {"base=0.6", "field_name_related('id', 'data') → 0.9", "target_ends_id + source_is_data/id → 1.0",
        "source==data + target_ends_id → 1.0", "value_count==1 → max(cur, 0.8)",
        "same_resource POST→DELETE/PUT/GET → max(cur, 1.0)"}},
      {"low entropy status",
       "status",
       "data.status",
       2,
       5,
       put_user,
       get_dept,
       "body_field",
       0.3,
       {"base=0.6", "field_name_exact_match → 1.0", "value_count==5>3 → min(cur, 0.5)",
        "low_entropy_value(2) → min(cur, 0.3)"}},
      {"path segment from id",
       "path[3]",
       "data.id",
       1024,
       2,
       get_user_42,
       get_dept,
       "path_segment",
       0.9,
       {"base=0.6", "field_name_related('path', 'id') → 0.9", "path_segment ← 前驱响应值（资源 id）→ max(cur, 0.85)"}},
      {"path segment from data",
       "path[3]",
       "data",
       1024,
       2,
       get_user_42,
       get_dept,
       "path_segment",
       0.85,
       {"base=0.6", "path_segment ← 前驱响应值（资源 id）→ max(cur, 0.85)"}},
      {"string foreign key",
       "dictType",
       "data.list[0].dictType",
       "sys_common_status",
       4,
       put_user,
       get_dept,
       "query_param",
       0.85,
       {"base=0.6", "field_name_exact_match → 1.0", "value_count==4>3 → min(cur, 0.5)",
        "string_fk 同名外键 ← 前驱响应值 → max(cur, 0.85)"}},
      {"short int",
       "deptId",
       "data.list[3].id",
       42,
       1,
       put_user,
       get_dept,
       "body_field",
       0.3,
       {"base=0.6", "field_name_related('deptId', 'id') → 0.9", "target_ends_id + source_is_data/id → 1.0",
        "value_count==1 → max(cur, 0.8)", "short_int(42) → min(cur, 0.3)"}},
      {"text for an id field",
       "userId",
       "data.userId",
       "abc123",
       2,
       put_user,
       get_dept,
       "query_param",
       0.4,
       {"base=0.6", "field_name_exact_match → 1.0", "string_fk 同名外键 ← 前驱响应值 → max(cur, 0.85)",
        "str_value_for_id_field → min(cur, 0.4)"}},
      {"cross service",
       "orderNo",
       "data.orderNo",
       "NO20240501",
       1,
       get_orders,
       post_pay,
       "body_field",
       1.0,
       {"base=0.6", "field_name_exact_match → 1.0", "value_count==1 → max(cur, 0.8)",
        "string_fk 同名外键 ← 前驱响应值 → max(cur, 0.85)", "cross-service same_business_cluster → max(cur, 0.7)"}},
      {"unrelated fields of one resource",
       "remark",
       "data.name",
       "hello there",
       1,
       put_user,
       get_user,
       "body_field",
       0.45,
       {"base=0.6", "value_count==1 → max(cur, 0.8)", "same_host+same_resource+unrelated_fields → min(cur, 0.45)"}},
      {"request source of a post",
       "deptId",
       "req.deptId",
       105,
       2,
       put_user,
       post_user,
       "body_field",
       1.0,
       {"base=0.6", "field_name_exact_match → 1.0", "same_resource POST→DELETE/PUT/GET → max(cur, 1.0)"}},
      {"three candidates fire no count rule",
       "code",
       "data.code",
       "X-77",
       3,
       put_user,
       get_dept,
       "",
       1.0,
       {"base=0.6", "field_name_exact_match → 1.0", "string_fk 同名外键 ← 前驱响应值 → max(cur, 0.85)"}},
      {"float members are low entropy",
       "size",
       "data.size",
       3.0,
       2,
       put_user,
       get_dept,
       "body_field",
       0.3,
       {"base=0.6", "field_name_exact_match → 1.0", "low_entropy_value(3.0) → min(cur, 0.3)"}},
      {"quoted leaf with a quote",
       "x'name",
       "data.name",
       "abcdef",
       2,
       put_user,
       get_dept,
       "body_field",
       0.9,
       {"base=0.6", "field_name_related(\"x'name\", 'name') → 0.9"}},
  };
  // Both the value and the full list of texts are compared. A rule that fires out of turn without
  // changing the number would still fail on the texts.
  for (const Case& c : cases) {
    Confidence got =
        compute_confidence(c.target_field, c.source_field, c.value, c.count, c.target, c.source, HOST, c.location);
    EXPECT_DOUBLE_EQ(got.value, c.expected) << c.name;
    EXPECT_EQ(got.explain, c.lines) << c.name;
  }
}

TEST(ConfidenceRules, MissingPathFails) {
  // Only the method is given. A missing path is reported as an Error instead of being taken as an
  // empty resource.
  Json no_path = Json::object({{"method", "GET"}});
  Json ok = make_call({.id = 1});
  EXPECT_THROW(compute_confidence("a", "b", "xyz", 1, no_path, ok, HOST), Error);
}

TEST(FieldNames, RelatedAndValueTypes) {
  // Case, underscores and hyphens do not separate names, so userId and user_id are related. A bare
  // id is related to a name as distant as status, but a common ending is not enough: deptId and
  // roleId stay unrelated.
  const std::vector<std::tuple<const char*, const char*, bool>> related = {
      {"userId", "user_id", true},     {"status", "id", true},
      {"unread", "read", true},        {"valid", "val", true},
      {"user_name", "username", true}, {"user-name", "user_name", true},
      {"remark", "name", false},       {"did", "x", true},
      {"deptId", "roleId", false},
  };
  for (const auto& [a, b, expected] : related) EXPECT_EQ(field_name_related(a, b), expected) << a << " " << b;

  // A boolean is its own type although normalize_value gives true the key 1, and 5.0 stays a float
  // although it shares its key with 5.
  EXPECT_EQ(infer_value_type(true), "boolean");
  EXPECT_EQ(infer_value_type(5), "integer");
  EXPECT_EQ(infer_value_type(5.0), "float");
  EXPECT_EQ(infer_value_type("5"), "string");
  EXPECT_EQ(infer_value_type(nullptr), "unknown");
}

// ---- link matching -----------------------------------------------------------------------

TEST(Matching, TargetsInOrderWithTrivialOnesSkipped) {
  // The response offers every value that call 2 sends, so a missing link can only come from a
  // skipped target. pageNo "1" and name "x" are skipped, while the one-digit numbers 3 and 7 in
  // roleIds are still matched.
  Json calls = calls_of({
      {.id = 1, .response = loads(R"({"data": {"dept": 105, "r1": 3, "r2": 7, "p": "1", "n": "x"}})")},
      {.id = 2,
       .method = "POST",
       .path = "/admin-api/system/role/assign",
       .query = loads(R"({"deptId": "105", "pageNo": "1"})"),
       .body = loads(R"({"name": "x", "roleIds": [3, 7]})")},
  });
  Json links = match_last(calls);
  // Query parameters come before body fields, and list elements follow in index order.
  EXPECT_EQ(fields_of(links, "target_field"), (std::vector<std::string>{"deptId", "roleIds[0]", "roleIds[1]"}));
  EXPECT_EQ(fields_of(links, "target_location"), (std::vector<std::string>{"query_param", "body_field", "body_field"}));
  EXPECT_EQ(links[0]["matched_value"], Json("105"));  // raw, not normalised
  EXPECT_EQ(links[1]["matched_value"], Json(3));
}

TEST(Matching, PathSegmentsKeepTheirPosition) {
  // Leading and trailing slashes do not count, but an empty segment in the middle does. In
  // "/admin-api//user/42/" the segments are admin-api, an empty one, user and 42, so 42 is again
  // at position 3.
  for (const char* path : {"/admin-api/system/user/42", "/admin-api//user/42/", "admin-api/x/y/042"}) {
    Json calls = calls_of({{.id = 1, .response = loads(R"({"data": {"id": 42}})")}, {.id = 2, .path = path}});
    Json links = match_last(calls);
    ASSERT_EQ(links.size(), 1u) << path;
    EXPECT_EQ(links[0]["target_field"], "path[3]") << path;
    // A path segment is reported as a number, unlike a query text, so "042" gives 42.
    EXPECT_EQ(links[0]["matched_value"], Json(42)) << path;
  }
  // A root path has no segment to match and must give an empty list, not an error.
  Json root = calls_of({{.id = 1, .response = loads(R"({"data": {"id": 42}})")}, {.id = 2, .path = "/"}});
  EXPECT_TRUE(match_last(root).empty());
}

TEST(Matching, LookupAcrossNumberForms) {
  // The response holds the same number in three forms. Each must be found from a query text and
  // from a float in a body, so both sides have to be normalised.
  const std::vector<std::pair<const char*, Json>> sources = {{"int", 105}, {"float", 105.0}, {"text", "105"}};
  for (const auto& [name, value] : sources) {
    Json response = Json::object({{"data", Json::object({{"deptRef", value}})}});
    Json by_query = calls_of({{.id = 1, .response = response}, {.id = 2, .query = loads(R"({"q": "105"})")}});
    EXPECT_EQ(match_last(by_query).size(), 1u) << name;
    Json by_body = calls_of({{.id = 1, .response = response}, {.id = 2, .body = loads(R"({"q": 105.0})")}});
    EXPECT_EQ(match_last(by_body).size(), 1u) << name;
  }
  // A non-finite number falls back to its text form.
  Json inf = calls_of({{.id = 1, .response = loads(R"({"data": {"v": "inf"}})")},
                       {.id = 2, .body = loads(R"({"v": Infinity})"), .status = 400}});
  Json links = match_last(inf);
  // The target has status 400 and is matched all the same: the success range limits which calls
  // can be sources, not which can be targets.
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0]["source_field"], "data.v");
}

TEST(Matching, ListQueryValuesAndOwnOrLaterCallsGiveNothing) {
  // A list in the query is not taken apart, although "5555" is in the index. Lists in a body are,
  // as roleIds shows above.
  Json list_query = calls_of({{.id = 1, .response = loads(R"({"data": {"id": "5555"}})")},
                              {.id = 2, .query = loads(R"({"ids": ["5555", "6666"]})")}});
  EXPECT_TRUE(match_last(list_query).empty());

  // The same value stands in the request and the response of one call. A call is never its own
  // source.
  Json own = calls_of({{.id = 1,
                        .method = "POST",
                        .response = loads(R"({"data": {"code": "ABC-1"}})"),
                        .body = loads(R"({"code": "ABC-1"})")}});
  EXPECT_TRUE(match_last(own).empty());

  Json calls = calls_of({{.id = 1, .query = loads(R"({"code": "ABC-1"})")},
                         {.id = 2, .response = loads(R"({"data": {"code": "ABC-1"}})")}});
  // match_last cannot be used here, since the target is the first call. The value is found only in
  // the later response, so order alone rules the link out.
  ValueIndex index = build_value_index(calls, HOST);
  CallMap map = build_call_map(calls);
  EXPECT_TRUE(match_call_params(calls[0], index, compute_value_frequency(index), 1.0, map, 0, false, HOST).empty());
}

TEST(Matching, SourceChoice) {
  struct Case {
    const char* name;
    std::vector<CallSpec> calls;
    int64_t source_id;
    const char* source_field;
  };
  // Query targets take the most recent earlier call. Path targets first prefer a field named id,
  // then one ending in id, then the rest, and use recency only between equals: call 1 with id
  // beats call 2 with userId. Within one call the first entry wins, and response entries come
  // before request entries.
  const std::vector<Case> cases = {
      {"query: the later call",
       {{.id = 1, .response = loads(R"({"data": {"id": 8080}})")},
        {.id = 2, .response = loads(R"({"data": {"id": 8080}})")},
        {.id = 3, .query = loads(R"({"ref": "8080"})")}},
       2,
       "data.id"},
      {"path: id beats a later userId",
       {{.id = 1, .response = loads(R"({"data": {"id": 8080}})")},
        {.id = 2, .response = loads(R"({"data": {"userId": 8080}})")},
        {.id = 3, .path = "/admin-api/system/user/8080"}},
       1,
       "data.id"},
      {"path: the later of two ids",
       {{.id = 1, .response = loads(R"({"data": {"id": 8080}})")},
        {.id = 2, .response = loads(R"({"list": [{"id": 8080}]})")},
        {.id = 3, .path = "/admin-api/system/user/8080"}},
       2,
       "list[0].id"},
      {"path: *id beats other names",
       {{.id = 1, .response = loads(R"({"data": {"ownerId": 8080}})")},
        {.id = 2, .response = loads(R"({"data": {"ref": 8080}})")},
        {.id = 3, .path = "/admin-api/system/user/8080"}},
       1,
       "data.ownerId"},
      {"one body: the first place",
       {{.id = 1, .response = loads(R"({"data": {"id": 8080, "list": [{"id": 8080}]}})")},
        {.id = 2, .query = loads(R"({"ref": "8080"})")}},
       1,
       "data.id"},
      {"response before request",
       {{.id = 1, .response = loads(R"({"v": 8080})"), .body = loads(R"({"ref": 8080})")},
        {.id = 2, .query = loads(R"({"ref": "8080"})")}},
       1,
       "v"},
  };
  for (const Case& c : cases) {
    // The share 1.0 keeps the frequency limit from interfering. With 0.5, three calls give 1.5,
    // and a value held by two responses would be dropped from a query before any source is chosen.
    Json links = match_last(calls_of(c.calls), true, 0, 1.0);
    ASSERT_EQ(links.size(), 1u) << c.name;
    EXPECT_EQ(links[0]["source_call_id"], c.source_id) << c.name;
    EXPECT_EQ(links[0]["source_field"], c.source_field) << c.name;
  }
  // Two candidates within one response: no value_count rule fires.
  Json links = match_last(calls_of(cases[4].calls), true, 0, 1.0);
  // One response holding the value twice gives two candidates, which is neither exactly one nor
  // more than three.
  for (const Json& line : links[0]["_explain"])
    EXPECT_EQ(line.get<std::string>().find("value_count"), std::string::npos);
}

// Long candidate lists are searched by bisection; the result must be what a
// plain scan gives, also when the calls come out of order.
TEST(Matching, LongCandidateListsChooseLikeAScan) {
  std::vector<CallSpec> specs;
  for (int i = 1; i <= 30; ++i) {
    // Call 5 alone has a field named exactly id, and holds the value twice. Calls divisible by
    // three use ownerId and the others x, so the best name and the most recent call lie far apart
    // in the list.
    Json response = i == 5 ? loads(R"({"data": {"id": 4242, "list": [{"id": 4242}]}})")
                           : (i % 3 == 0 ? loads(R"({"data": {"ownerId": 4242}})") : loads(R"({"data": {"x": 4242}})"));
    specs.push_back({.id = i, .response = response});
  }
  // One call sends the value both as a query parameter and as a path segment, so a single match
  // exercises both ways of choosing.
  specs.push_back({.id = 31, .path = "/admin-api/system/user/4242", .query = loads(R"({"ref": "4242"})")});
  specs.push_back({.id = 32, .response = loads(R"({"data": {"id": 4242}})")});  // later: never a source
  Json calls = calls_of(specs);
  // Reversing changes the order in which entries enter the index, but not the ids. The target is
  // still taken from the unreversed list, where position 30 holds call 31.
  for (bool reversed : {false, true}) {
    Json ordered = calls;
    if (reversed) std::reverse(ordered.begin(), ordered.end());
    ValueIndex index = build_value_index(ordered, HOST);
    // Confirms that each pass has the kind of list it is meant to test; if both were ordered, the
    // second pass would prove nothing new.
    ASSERT_EQ(index.at(integer("4242")).seq_ordered(), !reversed);
    CallMap map = build_call_map(ordered);
    // High-frequency limit off: only the choice is under test.
    Json links = match_call_params(calls[30], index, compute_value_frequency(index), 1.0, map, 0, true, HOST);
    ASSERT_EQ(links.size(), 2u) << reversed;
    EXPECT_EQ(links[0]["source_call_id"], 30) << reversed;  // query: most recent earlier call
    EXPECT_EQ(links[0]["source_field"], "data.ownerId") << reversed;
    EXPECT_EQ(links[1]["source_call_id"], 5) << reversed;  // path: the only id, first place
    EXPECT_EQ(links[1]["source_field"], "data.id") << reversed;
    // The 31 candidates are one from each of 29 calls and two from call 5; the entry of call 32 is
    // later than the target and is not counted. The line comes right after the base because ref
    // and ownerId fire no name rule.
    EXPECT_EQ(links[0]["_explain"][1], "value_count==31>3 → min(cur, 0.5)") << reversed;
  }
}

TEST(Matching, HighFrequencyLimit) {
  auto session = [](int holders, const char* leaf, Json target_query, const char* target_path) {
    std::vector<CallSpec> specs;
    // Builds 39 possible sources, so the target makes 40 calls and the default share gives a limit
    // of 20.
    for (int i = 1; i < 40; ++i) {
      Json response = Json::object({{"data", Json::object()}});
      if (i <= holders) response["data"][leaf] = "sys_common_status";
      // The number is planted beside the text in the same calls, so both values have the same
      // frequency.
      if (i <= holders) response["data"]["n"] = 5555;
      specs.push_back({.id = i, .response = response});
    }
    specs.push_back({.id = 40, .path = target_path, .query = std::move(target_query)});
    return calls_of(specs);
  };
  auto targets = [](const Json& links) { return fields_of(links, "target_field"); };
  using V = std::vector<std::string>;
  // Twenty holders reach the limit, and reaching it is enough to drop the query parameter. The
  // path segment is exempt.
  EXPECT_EQ(targets(match_last(session(20, "x", loads(R"({"ref": "5555"})"), "/admin-api/system/user/5555"))),
            (V{"path[3]"}));
  // One holder fewer stays below 20, and both links appear.
  EXPECT_EQ(targets(match_last(session(19, "x", loads(R"({"ref": "5555"})"), "/admin-api/system/user/5555"))),
            (V{"ref", "path[3]"}));
  // A same-named string foreign key survives; under an enumeration name it does not.
  EXPECT_EQ(targets(match_last(session(30, "dictType", loads(R"({"dictType": "sys_common_status"})"), "/a"))),
            (V{"dictType"}));
  EXPECT_TRUE(match_last(session(30, "status", loads(R"({"status": "sys_common_status"})"), "/a")).empty());
  // With two calls the limit is 1.0, which drops nothing.
  Json two = calls_of({{.id = 1, .response = loads(R"({"v": 5555})")}, {.id = 2, .query = loads(R"({"r": "5555"})")}});
  EXPECT_EQ(match_last(two).size(), 1u);
}

TEST(Matching, TimeWindow) {
  auto session = [](Json source_ts, Json target_ts) {
    return calls_of({{.id = 1, .response = loads(R"({"v": 5555})"), .timestamp = source_ts},
                     {.id = 2, .query = loads(R"({"r": "5555"})"), .timestamp = target_ts}});
  };
  // The gap is 60 seconds. A window of 60 still includes it and one of 59 does not, while 0
  // switches the check off.
  EXPECT_EQ(match_last(session(100, 160), false, 60).size(), 1u);
  EXPECT_TRUE(match_last(session(100, 160), false, 59).empty());
  EXPECT_EQ(match_last(session(100, 160), false, 0).size(), 1u);
  // Both ISO texts coerce to 0.0, so the computed gap is 0 and even a window of one second keeps
  // the link.
  EXPECT_EQ(match_last(session("2024-05-01T09:30:00", "2024-05-01T10:30:00"), false, 1).size(), 1u);
}

TEST(Matching, ExplainAddsTheEighthKey) {
  Json calls = calls_of(
      {{.id = 1, .response = loads(R"({"data": {"id": 5555}})")}, {.id = 2, .query = loads(R"({"ref": "5555"})")}});
  Json plain = match_last(calls, false)[0];
  std::vector<std::string> keys;
  for (auto it = plain.begin(); it != plain.end(); ++it) keys.push_back(it.key());
  // The keys are compared as a list, because their order is part of the format and not just their
  // presence.
  EXPECT_EQ(keys, (std::vector<std::string>{"target_call_id", "source_call_id", "target_location", "target_field",
                                            "source_field", "matched_value", "confidence"}));
  Json explained = match_last(calls, true)[0];
  ASSERT_EQ(explained.size(), 8u);
  EXPECT_EQ(explained["_explain"][0], "base=0.6");
}

// ---- the computation of a session ------------------------------------------------------------

TEST(FindDependencies, ThresholdAndBusinessCalls) {
  // DELETE of the created user: 1.0; the remark copied from a name: 0.45.
  Json calls = calls_of({
      {.id = 1, .method = "POST", .path = "/admin-api/system/user/create", .response = loads(R"({"data": 7301})")},
      {.id = 2, .path = "/admin-api/system/user/get", .response = loads(R"({"data": {"name": "Alice Smith"}})")},
      {.id = 3,
       .method = "PUT",
       .path = "/admin-api/system/user/update",
       .body = loads(R"({"remark": "Alice Smith"})")},
      {.id = 4, .method = "DELETE", .path = "/admin-api/system/user/delete", .query = loads(R"({"id": "7301"})")},
      {.id = 5, .path = "/collect", .query = loads(R"({"id": "7301"})"), .host = "www.google-analytics.com"},
  });
  auto confidences = [&](double threshold) {
    std::vector<double> out;
    for (const Json& l : find_dependencies(calls, {.confidence_threshold = threshold})) out.push_back(l["confidence"]);
    return out;
  };
  // The bound is inclusive: 0.45 keeps a link of exactly 0.45. The results follow the order of the
  // target calls, not of the scores.
  EXPECT_EQ(confidences(0.45), (std::vector<double>{0.45, 1.0}));
  EXPECT_EQ(confidences(0.5), (std::vector<double>{1.0}));
  EXPECT_EQ(confidences(1.0), (std::vector<double>{1.0}));
  // No link scores above 1.0, so a threshold beyond that empties the result.
  EXPECT_TRUE(confidences(1.01).empty());
  EXPECT_TRUE(find_dependencies(Json::array()).empty());

  Json failed = calls;
  // With every status at 500 no call can be a source, although the requests are unchanged.
  for (Json& c : failed) c["status_code"] = 500;
  EXPECT_TRUE(find_dependencies(failed).empty());
}

// Only values some call sends are indexed: the links are those of the whole
// index, including targets found through their text form and keys that
// normalise alike.
TEST(FindDependencies, SameLinksAsTheWholeIndex) {
  // A null query or body means that the call sends none, and rows without a path get one that has
  // no numeric segment.
  struct Case {
    const char* response;
    const char* query;
    const char* body;
    const char* path = "/admin-api/system/user/get";
  } cases[] = {
      {R"({"data": {"id": 7301, "name": "Alice"}})", R"({"id": "7301"})", nullptr},
      {R"({"data": {"id": "7301"}})", nullptr, R"({"userId": 7301.0})"},
      {R"({"data": [{"id": 12}, {"id": 7301}, {"id": 7301}]})", nullptr, nullptr, "/admin-api/system/user/7301"},
      {R"({"data": {"v": "nan", "w": "inf"}})", nullptr, R"({"v": NaN, "w": Infinity})"},
      {R"({"data": {"big": 1e20, "code": "ab-12"}})", R"({"big": "100000000000000000000"})", R"({"code": "ab-12"})"},
      {R"({"a": {"b": {"c": {"d": {"e": {"f": {"deep": "x-deep"}}}}}}, "top": "x-top"})", nullptr,
       R"({"deep": "x-deep", "top": "x-top"})"},
      {R"({"data": {"id": 1, "id": 7301}})", R"({"id": 7301})", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.response);
    // The first call sends no query, body or numeric segment, so all links of the session belong
    // to the second. That is why match_last, which looks only at the last call, can stand for the
    // whole result.
    Json calls = calls_of({
        {.id = 1, .path = "/admin-api/system/user/page", .response = loads(c.response)},
        {.id = 2,
         .method = "PUT",
         .path = c.path,
         .query = c.query ? loads(c.query) : Json(nullptr),
         .body = c.body ? loads(c.body) : Json(nullptr)},
    });
    const Json whole = match_last(calls);
    // Guards the comparison below, which two empty lists would also pass.
    EXPECT_FALSE(whole.empty());
    // Threshold 0 switches the confidence filter off, and comparing the dumped text also covers
    // the order of links and keys.
    EXPECT_EQ(dumps(find_dependencies(calls, {.confidence_threshold = 0})), dumps(whole));
  }
}

// A large body whose values no call sends adds nothing to the index: two
// sizes of it cost the same allocations.
TEST(FindDependencies, UnsentValuesOfALargeBodyCostNoAllocation) {
  // The second call sends one number, 100001, in its path. Raising the record count therefore adds
  // only values that nothing asks for.
  auto session = [](int records) {
    return calls_of({
        {.id = 1, .path = "/admin-api/system/order/page", .response = loads(testkit::order_page(records))},
        {.id = 2, .method = "DELETE", .path = "/admin-api/system/order/100001"},
    });
  };
  // Both sessions are built before counting starts, so parsing the pages does not enter the
  // measurement.
  const Json small = session(200);
  const Json large = session(1600);
  Json small_links, large_links;
  const testkit::AllocationCount s = testkit::allocations_of([&] { small_links = find_dependencies(small); });
  const testkit::AllocationCount l = testkit::allocations_of([&] { large_links = find_dependencies(large); });
  // Equal links must be established first; otherwise a difference in allocations could come from
  // the results instead of from the index.
  ASSERT_EQ(dumps(large_links), dumps(small_links));
  ASSERT_EQ(large_links.size(), 1u);
  // The larger page has eight times the records, yet only eight more blocks, and 1024 more bytes
  // at the peak, are tolerated. Growth with the number of records would go far beyond that.
  EXPECT_LE(l.blocks, s.blocks + 8);
  EXPECT_LE(l.peak_bytes, s.peak_bytes + 1024);
}

// ---- review --------------------------------------------------------------------------------

class Review : public ::testing::Test {
 protected:
  // The created id 7301 is sent by the DELETE and by the PUT, which gives exactly two links, each
  // with confidence 1.0. The review tests count their answers against these two.
  Json calls = calls_of({
      {.id = 1, .method = "POST", .path = "/admin-api/system/user/create", .response = loads(R"({"data": 7301})")},
      {.id = 2, .method = "DELETE", .path = "/admin-api/system/user/delete", .query = loads(R"({"id": "7301"})")},
      {.id = 3, .method = "PUT", .path = "/admin-api/system/user/update", .body = loads(R"({"id": 7301})")},
  });
  // Must stay below calls, because members are initialised in the order of their declaration.
  CallMap map = build_call_map(calls);

  struct Run {
    Json accepted;
    std::string out;
  };
  Run review(const std::string& input, bool explain = false) {
    // The links are computed anew for each review, so no answers carry over from one case to the
    // next.
    Json links = find_dependencies(calls, {.explain = explain});
    std::istringstream in(input);
    std::ostringstream out, err;
    Console io{in, out, err};
    Json accepted = interactive_confirm(links, map, io);
    return {accepted, out.str()};
  }
};

TEST_F(Review, AnswersAcceptRejectAndQuit) {
  struct Case {
    const char* input;
    size_t accepted;
  };
  // Answers are trimmed and read without regard to case, and an empty line means yes. Quitting
  // keeps what was accepted before: "y" and then "QUIT" leaves one link. Unknown answers repeat
  // the question without using up a link, so three of them followed by y and n accept one. A last
  // line without a line break still counts.
  const std::vector<Case> cases = {
      {"Y\nyes\n", 2}, {" yes \nYES\n", 2}, {"\n\n", 2},      {"N\nNo\n", 0},
      {"n\ny\n", 1},   {"Q\n", 0},          {"y\nQUIT\n", 1}, {"x\n1\nsure thing\ny\nn\n", 1},
      {"y\ny", 2},
  };
  for (const Case& c : cases) {
    Run r = review(c.input);
    EXPECT_EQ(r.accepted.size(), c.accepted) << c.input;
    for (const Json& l : r.accepted) EXPECT_EQ(l["confidence"], Json(1.0)) << c.input;
  }
}

TEST_F(Review, DialogueText) {
  // One answer of each kind: "maybe" repeats the question, "y" accepts the first link and "q" ends
  // the review at the second.
  Run r = review("maybe\ny\nq\n", true);
  // Typed input is not echoed into the stream, so whatever is printed after a prompt continues on
  // the same line. At a real terminal the user's Enter would break it.
  const std::string expected =
      "\nDetected 2 parameter links. Confirm each:\n\n"
      "  [1/2]\n"
      "    Target: DELETE /admin-api/system/user/delete → id\n"
      "    Source: POST /admin-api/system/user/create → data\n"
      "    Value:  7301  (confidence: 1.0)\n"
      "    Explain: base=0.6 | field_name_related('id', 'data') → 0.9 | target_ends_id + source_is_data/id → 1.0 | "
      "source==data + target_ends_id → 1.0 | value_count==1 → max(cur, 0.8) | "
      "same_resource POST→DELETE/PUT/GET → max(cur, 1.0)\n"
      "    Accept? [Y/n/q]     Please enter Y, n, or q.\n"
      "    Accept? [Y/n/q]   [2/2]\n"
      "    Target: PUT /admin-api/system/user/update → id\n"
      "    Source: POST /admin-api/system/user/create → data\n"
      "    Value:  7301  (confidence: 1.0)\n"
      "    Explain: base=0.6 | field_name_related('id', 'data') → 0.9 | target_ends_id + source_is_data/id → 1.0 | "
      "source==data + target_ends_id → 1.0 | value_count==1 → max(cur, 0.8) | "
      "same_resource POST→DELETE/PUT/GET → max(cur, 1.0)\n"
      "    Accept? [Y/n/q]     Skipping remaining links.\n";
  EXPECT_EQ(r.out, expected);
  EXPECT_EQ(r.accepted.size(), 1u);
}

TEST_F(Review, EndOfInputAborts) {
  // The first link was accepted, but input ends at the second question. That raises an error,
  // where a typed q would have returned the accepted link.
  EXPECT_THROW(review("y\n"), ReviewAborted);
  EXPECT_THROW(review(""), ReviewAborted);
}

// ---- the stored links -------------------------------------------------------------------------

class StoredLinks : public ::testing::Test {
 protected:
  void SetUp() override {
    db::Connection conn = db::init_db(db());
    // The other session gets a link but no calls. It thus serves both as a bystander and as the
    // case of an empty session.
    session_ = db::create_session(conn, "baseline");
    other_ = db::create_session(conn, "other");
    auto add = [&](int64_t seq, const char* method, const char* path, Json query, Json response) {
      return db::insert_api_call(conn, session_, seq,
                                 testkit::RecordedCall(method, path, HOST).query(query).response(response).row);
    };
    created_ = add(1, "POST", "/admin-api/system/user/create", nullptr, loads(R"({"data": 7301})"));
    deleted_ = add(2, "DELETE", "/admin-api/system/user/delete", loads(R"({"id": "7301"})"), nullptr);
    // The links named old and kept act as markers: the first must go when this session is
    // rewritten, the second must survive every run.
    db::insert_param_link(conn, session_, deleted_, created_, {"query_param", "old", "old", "x", 0.7});
    db::insert_param_link(conn, other_, deleted_, created_, {"query_param", "kept", "kept", "x", 0.7});
  }
  // Sharing the name of the namespace db does no harm, since the lookup of a name before ::
  // ignores functions.
  std::string db() const { return (dir_ / "rec.db").string(); }
  std::vector<std::string> stored_fields(int64_t session) {
    db::Connection conn = db::get_connection(db());
    return fields_of(db::get_param_links(conn, session), "target_field");
  }

  // Must be declared before dir_, which is initialised from it.
  testkit::ScratchDir scratch_{"velkin-chainfinder"};
  fs::path dir_ = scratch_.path();
  int64_t session_ = 0, other_ = 0, created_ = 0, deleted_ = 0;
};

TEST_F(StoredLinks, RunReplacesOnlyThisSessionsLinks) {
  // Left empty on purpose: a run that is not interactive must not read any answer, so the missing
  // input causes no ReviewAborted.
  std::istringstream in;
  std::ostringstream out, err;
  Console io{in, out, err};
  Json links = detect_dependencies(db(), session_, {.explain = true}, &io);
  ASSERT_EQ(links.size(), 1u);
  EXPECT_TRUE(links[0].contains("_explain"));
  db::Connection conn = db::get_connection(db());
  Json rows = db::get_param_links(conn, session_);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["target_call_id"], deleted_);
  EXPECT_EQ(rows[0]["source_call_id"], created_);
  EXPECT_EQ(rows[0]["target_location"], "query_param");
  EXPECT_EQ(rows[0]["target_field"], "id");
  EXPECT_EQ(rows[0]["source_field"], "data");
  // Stored as the text the query carried, not as the number found in the response.
  EXPECT_EQ(rows[0]["matched_value"], "7301");
  EXPECT_EQ(rows[0]["confidence"], 1.0);
  EXPECT_EQ(stored_fields(other_), (std::vector<std::string>{"kept"}));
  // Nothing may be printed on either stream when there is no review and the session has calls.
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(err.str(), "");
}

TEST_F(StoredLinks, WhatLeavesTheStoreAlone) {
  std::istringstream in("y\n");
  std::ostringstream out, err;
  Console io{in, out, err};
  // Without persisting (the baseline check's read).
  EXPECT_EQ(detect_dependencies(db(), session_, {.persist = false}, &io).size(), 1u);
  // The call above returned its one link, yet the stored marker is unchanged.
  EXPECT_EQ(stored_fields(session_), (std::vector<std::string>{"old"}));
  // A session without calls.
  EXPECT_TRUE(detect_dependencies(db(), other_, {}, &io).empty());
  // The exact line is checked before any further run can write to the same stream.
  EXPECT_EQ(err.str(), "Session #" + std::to_string(other_) + " has no API calls.\n");
  EXPECT_EQ(stored_fields(other_), (std::vector<std::string>{"kept"}));
  // Input ending in the review.
  std::istringstream empty;
  Console eof{empty, out, err};
  EXPECT_THROW(detect_dependencies(db(), session_, {.interactive = true}, &eof), ReviewAborted);
  // The abort comes before the replacement begins, so the earlier link is still there.
  EXPECT_EQ(stored_fields(session_), (std::vector<std::string>{"old"}));
}

TEST_F(StoredLinks, NoLinkClearsAndQuitStoresNothing) {
  std::istringstream in("q\n");
  std::ostringstream out, err;
  Console io{in, out, err};
  // Quitting at the first question is a valid answer that accepts nothing. The empty result is
  // then stored as such, unlike the end of input, which stores nothing and keeps the old links.
  EXPECT_TRUE(detect_dependencies(db(), session_, {.interactive = true}, &io).empty());
  EXPECT_TRUE(stored_fields(session_).empty());
  db::Connection conn = db::get_connection(db());
  // The first run has removed the marker, so it is planted again to give the second run something
  // to clear.
  db::insert_param_link(conn, session_, deleted_, created_, {"query_param", "old", "old", "x", 0.7});
  // No confidence reaches 2, so the kept list is empty without a review, and the stored links are
  // still replaced by it.
  EXPECT_TRUE(detect_dependencies(db(), session_, {.confidence_threshold = 2}, &io).empty());
  EXPECT_TRUE(stored_fields(session_).empty());
}

TEST_F(StoredLinks, FailedReplacementKeepsTheOldLinks) {
  db::Connection conn = db::get_connection(db());
  Json good = Json::object({{"target_call_id", deleted_},
                            {"source_call_id", created_},
                            {"target_location", "query_param"},
                            {"target_field", "new"},
                            {"source_field", "data"},
                            {"matched_value", 7301},
                            {"confidence", 1.0}});
  Json bad = good;
  bad["target_field"] = nullptr;  // cannot be stored: fails after the first insert
  // The valid link comes first, so the failure strikes in the middle of the replacement, when the
  // old links have to be brought back by a rollback.
  EXPECT_ANY_THROW(replace_param_links(conn, session_, Json::array({good, bad})));
  // The failed call must also close its transaction, because the same connection is used for
  // another replacement below.
  EXPECT_FALSE(conn.in_transaction());
  EXPECT_EQ(stored_fields(session_), (std::vector<std::string>{"old"}));
  replace_param_links(conn, session_, Json::array({good, good}));
  // Equal links are stored as given, twice here; the replacement does not merge duplicates.
  EXPECT_EQ(stored_fields(session_), (std::vector<std::string>{"new", "new"}));
}

}  // namespace
}  // namespace velkin::chainfinder
