/*
 * Pins down leaf paths, their order, the depth limit, the trivial-value test and the reading of
 * field names from paths. Expected leaves are built with the leaves helper and compared through
 * JsonLeaf's own equality, so the type of a value counts as well as its text.
 */
#include "common/leafroll.hpp"

#include <gtest/gtest.h>

#include "support/error.hpp"

namespace velkin::leafroll {
namespace {

// Builds the expected list from path and value pairs, in the order the leaves should come.
std::vector<JsonLeaf> leaves(std::initializer_list<std::pair<const char*, Json>> items) {
  std::vector<JsonLeaf> out;
  for (const auto& [p, v] : items) out.push_back({p, v});
  return out;
}

TEST(FlattenJson, AddressesAndOrder) {
  struct Case {
    const char* doc;
    std::vector<JsonLeaf> expected;
  };
  // Empty containers add no leaf, but null does. A bare scalar gives nothing here because the
  // prefix is empty.
  const std::vector<Case> cases = {
      {R"({"code": 0, "data": {"id": 42, "name": "test"}})",
       leaves({{"code", 0}, {"data.id", 42}, {"data.name", "test"}})},
      {R"({"data": [1, 2]})", leaves({{"data[0]", 1}, {"data[1]", 2}})},
      {R"([1, "x"])", leaves({{"[0]", 1}, {"[1]", "x"}})},
      {R"([{"id": 7}])", leaves({{"[0].id", 7}})},
      {R"({"m": [[1], [2, 3]]})", leaves({{"m[0][0]", 1}, {"m[1][0]", 2}, {"m[1][1]", 3}})},
      {R"({"a": {}, "b": [], "c": null})", leaves({{"c", nullptr}})},
      {R"(5)", {}},
      // Keys are not escaped: two documents can give one path.
      {R"({"a.b": 1, "a": {"b": 2}})", leaves({{"a.b", 1}, {"a.b", 2}})},
      {R"({"": 1, "x": {"": 2}})", leaves({{"", 1}, {"x.", 2}})},
      // Types are kept: 42 and "42" differ, duplicates stay.
      {R"({"a": 42, "b": "42", "c": 42})", leaves({{"a", 42}, {"b", "42"}, {"c", 42}})},
  };
  for (const Case& c : cases) EXPECT_EQ(flatten_json(Json::parse(c.doc)), c.expected) << c.doc;
}

TEST(FlattenJson, PrefixAndDepth) {
  // With a prefix, even a top-level scalar has an address and so becomes a leaf.
  EXPECT_EQ(flatten_json(Json(5), "req"), leaves({{"req", 5}}));
  EXPECT_EQ(flatten_json(Json::parse(R"({"id": 1})"), "req"), leaves({{"req.id", 1}}));
  EXPECT_EQ(flatten_json(Json::parse(R"([3])"), "req"), leaves({{"req[0]", 3}}));
  // The depth is checked before anything else, so zero or less drops even a prefixed scalar.
  EXPECT_TRUE(flatten_json(Json(5), "req", 0).empty());
  EXPECT_TRUE(flatten_json(Json(5), "req", -1).empty());
  // One step reaches "a"; the containers at "b" and "d" would need a second step and are dropped
  // whole.
  EXPECT_EQ(flatten_json(Json::parse(R"({"a": 1, "b": {"c": 2}, "d": [3]})"), "", 1), leaves({{"a", 1}}));

  // Six steps are kept with the default depth, seven are dropped.
  Json six = Json::parse(R"({"a": {"b": {"c": {"d": {"e": {"f": 6}}}}}, "z": 0})");
  EXPECT_EQ(flatten_json(six), leaves({{"a.b.c.d.e.f", 6}, {"z", 0}}));
  Json seven = Json::parse(R"({"a": {"b": {"c": {"d": {"e": {"f": {"g": 7}}}}}}, "z": 0})");
  EXPECT_EQ(flatten_json(seven), leaves({{"z", 0}}));
  // The 1 lies seven lists deep and is dropped; the 2 lies six deep and stays, with six indexes in
  // its path.
  Json list_seven = Json::parse(R"([[[[[[[1]]]]]], [[[[[2]]]]]])");
  EXPECT_EQ(flatten_json(list_seven), leaves({{"[1][0][0][0][0][0]", 2}}));
}

TEST(IsTrivial, Values) {
  // Text length is counted in code points: three UTF-8 bytes forming one character are trivial,
  // two such characters are not. Words match with exact case, so "OK" is not trivial. The largest
  // uint64_t guards against reading it as a signed -1.
  const std::vector<std::pair<Json, bool>> cases = {
      {0, true},
      {1, true},
      {-1, true},
      {1.0, true},
      {-1.0, true},
      {0.0, true},
      {true, true},
      {false, true},
      {nullptr, true},
      {"", true},
      {"0", true},
      {"1", true},
      {"ok", true},
      {"error", true},
      {"success", true},
      {"null", true},
      {"true", true},
      {"false", true},
      {"x", true},
      {"\xe4\xb8\xad", true},
      {2, false},
      {1.5, false},
      {-2, false},
      {"OK", false},
      {"00", false},
      {"True", false},
      {"ab", false},
      {"\xe4\xb8\xad\xe6\x96\x87", false},
      {Json(static_cast<uint64_t>(1)), true},
      {Json(static_cast<uint64_t>(18446744073709551615ull)), false},
  };
  for (const auto& [v, expected] : cases) EXPECT_EQ(is_trivial(v), expected) << v.dump();
  // Containers are refused even when empty, rather than counted as trivial.
  EXPECT_THROW(is_trivial(Json::array()), Error);
  EXPECT_THROW(is_trivial(Json::object()), Error);
}

TEST(LeafName, Paths) {
  // Trailing dots leave empty parts, which are skipped: "a.." gives "a". With no name at all the
  // input comes back, as for "[0][1]" and "".
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"data.items[0].name", "name"},
      {"data.id", "id"},
      {"data", "data"},
      {"data.items[0]", "items"},
      {"[0][1]", "[0][1]"},
      {"data.", "data"},
      {"", ""},
      {"req.list[2]", "list"},
      {"[0].id", "id"},
      {"a..", "a"},
  };
  for (const auto& [path, name] : cases) EXPECT_EQ(leaf_name(path), name) << path;
}

TEST(AnyFieldName, WholeTextOrAnyFieldAlongThePath) {
  // The lambda captures nothing, so it converts to the plain function pointer that any_field_name
  // takes.
  const auto is_token = [](std::string_view name) { return name == "token"; };
  const std::vector<std::pair<const char*, bool>> cases = {
      {"token", true},
      {"data.token", true},
      {"data.token.value", true},  // below the field
      {"data.token[0].id", true},
      {"data.tokens", false},
      {"user[token]", false},  // a field "user" indexed, as a path reads it
      {"", false},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(any_field_name(path, is_token), want) << path;
  // The whole text counts too: a form or query name may hold "." or "[".
  EXPECT_TRUE(any_field_name("a.b[c]", [](std::string_view name) { return name == "a.b[c]"; }));
}

}  // namespace
}  // namespace velkin::leafroll
