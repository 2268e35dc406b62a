/*
 * Pins down the schema inference, the length ladder, the merge and the response classification
 * with literal inputs and exact results. Many comparisons go through dump, so the serialized form
 * is part of what is checked. The merge tests take their schemas either from infer_body_schema or
 * from hand-built entries, which allow one field to change type between recordings. The tests
 * share no state and can run in any order.
 */
#include "analyzer/typeprobe/typeprobe.hpp"
#include "analyzer/typeprobe/parts.hpp"

#include <gtest/gtest.h>

#include "support/error.hpp"
#include "support/pyjson.hpp"

namespace velkin::typeprobe {
namespace {

// Comparing text keeps 1 and 1.0 apart, which Json's own == treats as equal.
std::string dump(const Json& v) { return dumps(v); }

TEST(InferBodySchema, FieldsInKeyOrder) {
  // "abc" has 3 characters; doubled that is 6, and the next boundary is 10.
  Json schema = infer_body_schema(Json::parse(R"({"name": "abc"})"));
  EXPECT_EQ(
      dump(schema),
      R"({"name": {"type": "string", "example": "abc", "max": 10, "max_source": "heuristic", "required": true}})");

  struct Case {
    const char* body;
    const char* expected;
  };
  // Blanks count toward the length but are stripped before the JSON probe: the padded mapping has
  // 10 characters, so its max is 20, and it is still nested_json. The three texts after "[1]" each
  // fail that probe: one has no closing bracket, one isn't valid JSON, one has text after the
  // list. The Chinese text has 6 characters, giving 12 and then 20; its 18 bytes would have given
  // 50.
  const std::vector<Case> cases = {
      {R"({"s": ""})", R"({"s": {"type": "string", "example": "", "required": true}})"},
      {R"({"s": "   "})",
       R"({"s": {"type": "string", "example": "   ", "max": 10, "max_source": "heuristic", "required": true}})"},
      {R"({"b": true, "f": false})",
       R"({"b": {"type": "boolean", "example": true, "required": true}, "f": {"type": "boolean", "example": false, "required": true}})"},
      {R"({"d": 1.0, "i": 12345678901})",
       R"({"d": {"type": "double", "example": 1.0, "required": true}, "i": {"type": "int", "example": 12345678901, "required": true}})"},
      {R"({"n": null})", R"({"n": {"type": "object", "required": true}})"},
      {R"({"o": {"a": 1}, "l": [1, {"b": 2}]})",
       R"({"o": {"type": "object", "example": {"a": 1}, "required": true}, "l": {"type": "array", "example": [1, {"b": 2}], "required": true}})"},
      {R"({"j": " {\"a\": 1} "})",
       R"({"j": {"type": "string", "example": " {\"a\": 1} ", "max": 20, "max_source": "heuristic", "nested_json": true, "required": true}})"},
      {R"({"j": "[1]"})",
       R"({"j": {"type": "string", "example": "[1]", "max": 10, "max_source": "heuristic", "nested_json": true, "required": true}})"},
      {R"({"j": "{\"a\": 1"})",
       R"({"j": {"type": "string", "example": "{\"a\": 1", "max": 20, "max_source": "heuristic", "required": true}})"},
      {R"({"j": "{oops}"})",
       R"({"j": {"type": "string", "example": "{oops}", "max": 20, "max_source": "heuristic", "required": true}})"},
      {R"({"j": "[1] x"})",
       R"({"j": {"type": "string", "example": "[1] x", "max": 10, "max_source": "heuristic", "required": true}})"},
      // Lengths count code points, not bytes.
      {R"({"c": "中文中文中文"})",
       R"({"c": {"type": "string", "example": "中文中文中文", "max": 20, "max_source": "heuristic", "required": true}})"},
  };
  for (const Case& c : cases) EXPECT_EQ(dump(infer_body_schema(Json::parse(c.body))), c.expected) << c.body;

  // The empty mapping belongs here too: a body without members has no schema, not an empty one.
  for (const char* none : {"[1, 2]", "\"text\"", "null", "{}", "0", "true"})
    EXPECT_TRUE(infer_body_schema(Json::parse(none)).is_null()) << none;
}

TEST(InferBodySchema, DeeplyNestedTextIsNoJson) {
  // The brackets balance, so this is valid JSON, and only the depth limit keeps it from being
  // marked as nested. The text has 200000 characters; twice that lies above the ladder and is
  // returned as it is.
  std::string deep(100000, '[');
  deep += std::string(100000, ']');
  Json body = Json::object();
  body["t"] = deep;
  Json schema = infer_body_schema(body);
  EXPECT_FALSE(schema["t"].contains("nested_json"));
  EXPECT_EQ(schema["t"]["max"], 400000);
}

TEST(RoundUpMax, Ladder) {
  // Pairs sit on both sides of a boundary: 64 stays 64, while 65 moves on to 100. Zero takes the
  // lowest step, and from 5001 on the number itself comes back.
  const std::vector<std::pair<int64_t, int64_t>> cases = {
      {0, 10},    {10, 10},   {11, 20},     {64, 64},     {65, 100},    {254, 255},
      {255, 255}, {256, 500}, {4999, 5000}, {5000, 5000}, {5001, 5001}, {5002, 5002},
  };
  for (const auto& [n, expected] : cases) EXPECT_EQ(round_up_max(n), expected) << n;
  // By text length: 127 -> 255, 128 -> 500, 2501 -> 5002.
  for (const auto& [len, expected] : std::vector<std::pair<size_t, int64_t>>{{127, 255}, {128, 500}, {2501, 5002}})
    EXPECT_EQ(infer_field(Json(std::string(len, 'x')))["max"], expected) << len;
}

TEST(MergeSchemas, RequiredAndEnums) {
  EXPECT_EQ(dump(merge_schemas({})), "{}");
  // "required" is false although the field is in the only schema. A real merge would set it to
  // true, so equality shows that the early return was taken.
  Json single = Json::parse(R"({"a": {"type": "int", "example": 1, "required": false}})");
  EXPECT_EQ(merge_schemas({single}), single);

  // "only2" is missing from the third body, so 2 of 3 schemas have it and it isn't required, yet
  // its two examples still form an enum.
  std::vector<Json> three = {
      infer_body_schema(Json::parse(R"({"k": 1, "s": "x", "b": true, "only2": "p", "many": 1})")),
      infer_body_schema(Json::parse(R"({"k": 10, "s": "x", "b": false, "only2": "q", "many": 2})")),
      infer_body_schema(Json::parse(R"({"k": 2, "s": "x", "b": true})")),
  };
  Json merged = merge_schemas(three);
  // Sorted by text, which puts 10 before 2; the example is still that of the first recording.
  EXPECT_EQ(dump(merged["k"]), R"({"type": "int", "example": 1, "required": true, "enum_values": [1, 10, 2]})");
  EXPECT_FALSE(merged["s"].contains("enum_values"));  // one distinct example
  EXPECT_FALSE(merged["b"].contains("enum_values"));  // booleans never
  EXPECT_EQ(merged["only2"]["required"], false);
  EXPECT_EQ(dump(merged["only2"]["enum_values"]), R"(["p", "q"])");
}

TEST(MergeSchemas, PythonEqualityAndLimits) {
  // Builds a one-field schema by hand, so type and example can be combined freely.
  auto schema_with = [](const Json& example, const char* type) {
    Json s = Json::object();
    s["f"] = {{"type", type}, {"example", example}, {"required", true}};
    return s;
  };
  // 1, 1.0 and true collapse into one example; "1" stays apart.
  Json merged = merge_schemas({schema_with(1, "int"), schema_with(1.0, "double"), schema_with(true, "boolean")});
  EXPECT_FALSE(merged["f"].contains("enum_values"));
  // Both examples have the text form "1", so the sort can't separate them and the order of the
  // recordings decides.
  merged = merge_schemas({schema_with(1, "int"), schema_with("1", "string")});
  EXPECT_EQ(dump(merged["f"]["enum_values"]), R"([1, "1"])");

  // Nulls, mappings and lists are not examples.
  merged = merge_schemas({schema_with(nullptr, "string"), schema_with(Json::object(), "string"),
                          schema_with(Json::array(), "string"), schema_with("a", "string")});
  // Only "a" is left as an example, one short of the two an enum needs.
  EXPECT_FALSE(merged["f"].contains("enum_values"));

  // The examples are 0 to 9 in ten and 0 to 10 in eleven, one set on each side of the enum limit.
  std::vector<Json> ten, eleven;
  for (int i = 0; i < 11; ++i) {
    Json s = schema_with(i, "int");
    if (i < 10) ten.push_back(s);
    eleven.push_back(s);
  }
  EXPECT_EQ(merge_schemas(ten)["f"]["enum_values"].size(), 10u);
  EXPECT_FALSE(merge_schemas(eleven)["f"].contains("enum_values"));

  // The first recording's entry wins, later ones only vote.
  merged = merge_schemas({schema_with("x", "string"), schema_with(5, "int")});
  EXPECT_EQ(merged["f"]["type"], "string");
  // The enum is allowed because the first entry is a string; the later 5 joins it as a number and
  // sorts first, since "5" comes before "x".
  EXPECT_EQ(dump(merged["f"]["enum_values"]), R"([5, "x"])");

  Json valid = schema_with(1, "int");
  // The valid second schema is needed: with a single element the early return would skip the type
  // checks. This case fails on the schema itself, the next one on an entry that is a number.
  EXPECT_THROW(merge_schemas({Json(nullptr), valid}), Error);
  EXPECT_THROW(merge_schemas({Json::parse(R"({"a": 1})"), valid}), Error);
  // A single element is returned as it is, whatever it holds.
  EXPECT_TRUE(merge_schemas({Json(nullptr)}).is_null());
}

TEST(ResponseShape, DataTypeAndWrapper) {
  // "result" counts for the wrapper but not for the data type, so {"code": 0, "result": true} is a
  // CommonResult of type Void. With "code" alone the type is also Void, but the wrapper is
  // Unknown. Key names are matched by case, as the "Code" row shows.
  const std::vector<std::tuple<const char*, const char*, const char*>> cases = {
      // body, data type, wrapper
      {R"({"code": 0, "data": 12345678901234})", "Long", "CommonResult"},
      {R"({"code": 0, "data": null})", "Void", "CommonResult"},
      {R"({"code": 0})", "Void", "Unknown"},
      {R"({"code": 0, "result": true})", "Void", "CommonResult"},
      {R"({"data": true})", "Boolean", "Unknown"},
      {R"({"Code": 0, "data": 1.5})", "Double", "Unknown"},
      {R"({"code": 0, "data": "x"})", "String", "CommonResult"},
      {R"({"code": 0, "data": []})", "List", "CommonResult"},
      {R"({"code": 0, "data": {}})", "Object", "CommonResult"},
      {R"([1])", "Object", "Unknown"},
      {R"("text")", "Object", "Unknown"},
      {R"({})", "Object", "Unknown"},
      {R"(null)", "Object", "Unknown"},
  };
  // Each body goes through both functions, as neither depends on the other's answer.
  for (const auto& [body, type, wrapper] : cases) {
    EXPECT_EQ(infer_response_data_type(Json::parse(body)), type) << body;
    EXPECT_EQ(infer_response_wrapper(Json::parse(body)), wrapper) << body;
  }
}

}  // namespace
}  // namespace velkin::typeprobe
