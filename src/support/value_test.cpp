/*
 * Exercises the Python-style value helpers, chiefly with tables of operands and expected results.
 * The tables build values straight from C++ literals, whose types pick the stored kind, and from
 * parsed JSON text for nested data. Equality is also run on a large mapping, and the last test
 * pins the key order of the Json type itself.
 */
#include "support/value.hpp"
#include "support/value_parts.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace velkin {
namespace {

TEST(PyTruthy, FollowsPython) {
  struct Case {
    Json v;
    bool truthy;
  };
  // Strings and containers go by length alone: "0", [0] and {"a": null} are true whatever they
  // hold. 0 and 0u cover the signed and unsigned storage kinds.
  const std::vector<Case> cases = {
      {nullptr, false},
      {false, false},
      {true, true},
      {0, false},
      {0u, false},
      {-1, true},
      {0.0, false},
      {-0.0, false},
      {std::nan(""), true},
      {"", false},
      {" ", true},
      {"0", true},
      {Json::array(), false},
      {Json::array({0}), true},
      {Json::object(), false},
      {Json::parse(R"({"a": null})"), true},
  };
  // dump() writes NaN as null, so a failing NaN case is reported as null.
  for (const Case& c : cases) EXPECT_EQ(py_truthy(c.v), c.truthy) << c.v.dump();
}

TEST(PyEqual, NumbersCompareAcrossKindsAndContainersMemberwise) {
  struct Case {
    Json a, b;
    bool equal;
  };
  const std::vector<Case> cases = {
      {true, 1, true},
      {true, 1.0, true},
      {false, 0, true},
      {1, 1.0, true},
      {1, 1.5, false},
      {"1", 1, false},
      {nullptr, false, false},
      {nullptr, nullptr, true},
      {std::nan(""), std::nan(""), false},
      // exact: 2**53 + 1 is not the float 2**53, although a cast to double says so
      {9007199254740993LL, 9007199254740992.0, false},
      {9007199254740992LL, 9007199254740992.0, true},
      {18446744073709551615ULL, 18446744073709551616.0, false},
      {9223372036854775808ULL, 9223372036854775808.0, true},
      {-1, 18446744073709551615ULL, false},
      {Json::parse("[1, true]"), Json::parse("[1.0, 1]"), true},
      {Json::parse("[1, 2]"), Json::parse("[2, 1]"), false},
      {Json::parse(R"({"a": 1, "b": [true]})"), Json::parse(R"({"b": [1.0], "a": true})"), true},
      {Json::parse(R"({"a": 1})"), Json::parse(R"({"a": 1, "b": 2})"), false},
      {Json::parse(R"({"a": null})"), Json::parse(R"({"b": null})"), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(py_equal(c.a, c.b), c.equal) << c.a.dump() << " == " << c.b.dump();
    // Swapped as well, because py_equal handles a float on the left and on the right in separate
    // branches and walks the members of its first argument.
    EXPECT_EQ(py_equal(c.b, c.a), c.equal) << c.b.dump() << " == " << c.a.dump();
  }
}

// Large mappings in the same key order compare without a lookup per key.
TEST(PyEqual, LargeMappingsStayLinear) {
  Json a = Json::object();
  auto& members = a.get_ref<Json::object_t&>();
  // Appends to the underlying vector directly: m[key] would search all earlier members, about 800
  // million key comparisons for 40000 keys. The keys are distinct by construction.
  for (int i = 0; i < 40000; ++i) members.emplace_back("k" + std::to_string(i), i);
  Json b = a;
  EXPECT_TRUE(py_equal(a, b));
  // Only the last member changes, from 39999 to 1.5, so the walk must reach the end to find the
  // difference.
  b.get_ref<Json::object_t&>().back().second = 1.5;
  EXPECT_FALSE(py_equal(a, b));
}

TEST(ValueKinds, BoolIsNotAnIntButIsIntLike) {
  const Json t = true;
  EXPECT_FALSE(is_int(t));
  EXPECT_TRUE(is_int_like(t));
  EXPECT_FALSE(is_number(t));
  EXPECT_EQ(py_type_name(t), "bool");
  // 3u is stored as unsigned and must still be named "int".
  EXPECT_EQ(py_type_name(Json(3u)), "int");
  EXPECT_EQ(py_type_name(Json(nullptr)), "NoneType");
  EXPECT_EQ(py_type_name(Json::object()), "dict");
}

TEST(Jget, AbsentAndNonMappingGiveNullOrFallback) {
  const Json m = Json::parse(R"({"a": null, "b": 2})");
  EXPECT_TRUE(jget(m, "a").is_null());
  EXPECT_EQ(jget(m, "b"), 2);
  // Same answer as for the present null under "a"; the jget_or checks below separate the two
  // cases.
  EXPECT_TRUE(jget(m, "zz").is_null());
  EXPECT_TRUE(jget(Json::array({1}), "a").is_null());
  EXPECT_TRUE(jget_or(m, "a", 5).is_null());  // present null stays null
  EXPECT_EQ(jget_or(m, "zz", 5), 5);
  EXPECT_EQ(jget_or(Json("text"), "a", 5), 5);
}

TEST(OrderedJson, ResettingAKeyKeepsItsPlace) {
  Json m = Json::object();
  m["b"] = 1;
  m["a"] = 2;
  m["b"] = 3;
  // A type that sorts its keys would put "a" first, and one that re-appended on assignment would
  // too.
  EXPECT_EQ(m.begin().key(), "b");
  EXPECT_EQ(m["b"], 3);
}

}  // namespace
}  // namespace velkin
