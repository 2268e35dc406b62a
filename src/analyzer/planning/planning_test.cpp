// Rules of the planning module: walks, de-duplication, field catalog,
// requirement matrix, module strategy, quality review and expectation lint.
#include "analyzer/planning/parts.hpp"
#include "analyzer/planning/planning.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/error.hpp"
#include "support/pyjson.hpp"

namespace velkin {
namespace {

using namespace planning;

Json J(const std::string& text) { return Json::parse(text); }
// Takes the text of a JSON list and copies its elements out, since the parsed list is a temporary
// that ends with the loop.
std::vector<Json> docs_of(const std::string& text) {
  std::vector<Json> docs;
  for (const Json& d : J(text)) docs.push_back(d);
  return docs;
}
std::vector<std::string> texts(const Json& list) { return list.get<std::vector<std::string>>(); }
using Texts = std::vector<std::string>;

// ---- document access ----------------------------------------------------------

TEST(PlanningAccess, EndpointId) {
  // The rows without a usable method (missing, null, empty) share one id form with a leading
  // space. The path is copied as given, trailing space included, while the method gets full
  // Unicode upper-casing: `straße` grows by a letter to `STRASSE`, which a byte-by-byte conversion
  // would miss.
  struct Case {
    const char* api;
    const char* id;
  } cases[] = {
      {R"({"method": "post", "path": "/orders/{id}"})", "POST /orders/{id}"},
      {R"({"path": "/x"})", " /x"},
      {R"({"method": null, "path": "/x"})", " /x"},
      {R"({"method": "", "path": "/x"})", " /x"},
      {R"({"method": "get", "path": "/a/ "})", "GET /a/ "},
      {R"({"method": "straße", "path": "/p"})", "STRASSE /p"},
  };
  for (const auto& c : cases) EXPECT_EQ(endpoint_id(J(c.api)), c.id) << c.api;
  EXPECT_THROW(endpoint_id(J("[]")), Error);
}

// Writes one line per callback. Returning false keeps the walk going to the end, and dumps keeps a
// null type (null) distinct from a text type (quoted).
std::vector<std::string> walk(const Json& api) {
  std::vector<std::string> out;
  for_each_api_field(api, [&](const Json& name, const Json& type, const char* source, const Json& schema) {
    out.push_back(dumps(name) + " " + dumps(type) + " " + source + " " + dumps(schema));
    return false;
  });
  return out;
}

// The input lists body and query ahead of path, yet the walk answers path, query, body. `headers`
// and the `header` and `body` groups inside `params` are ignored. The age field has no type and
// gets "string", the id record gets "String", and the null type of note comes through as null.
// Body fields keep the order of the document.
TEST(PlanningAccess, FieldWalkOrderAndDefaultTypes) {
  Json api = J(R"({
    "headers": {"X-A": "1"},
    "body_schema": {"age": {}, "note": {"type": null}, "n": {"type": "int", "example": 3}},
    "params": {"header": [{"name": "X-B"}], "body": [{"name": "age"}],
               "query": [{"name": "q", "type": "Integer"}], "path": [{"name": "id"}]}})");
  EXPECT_EQ(walk(api),
            (Texts{R"("id" "String" path null)", R"("q" "Integer" query null)", R"("age" "string" body {})",
                   R"("note" null body {"type": null})", R"("n" "int" body {"type": "int", "example": 3})"}));
  EXPECT_TRUE(walk(J(R"({"params": null, "body_schema": {}})")).empty());
}

// Five shapes that must raise: a record without a name, a record that is plain text, a body field
// that is not a mapping, and a list in place of the `body_schema` or `params` mapping. The two
// lists hold an element because an empty one counts as unset and would pass.
TEST(PlanningAccess, FieldWalkRejectsMalformedRecords) {
  for (const char* api :
       {R"({"params": {"path": [{"type": "Long"}]}})", R"({"params": {"query": ["q"]}})",
        R"({"body_schema": {"a": "string"}})", R"({"body_schema": ["a"]})", R"({"params": ["path"]})"}) {
    EXPECT_THROW(walk(J(api)), Error) << api;
  }
}

// The second query record has no name and would raise if it were read. `pageNo` matches first and
// ends the walk, so the result is true and no Error appears.
TEST(PlanningAccess, FieldWalkStopsAtFirstMatchWithoutReadingLaterFields) {
  EXPECT_TRUE(has_pagination_input(J(R"({"params": {"query": [{"name": "pageNo"}, {"type": "x"}]}})")));
}

// Cases are not matched to endpoints: both entries of the first document receive its three cases.
// The second document has no `test_cases` and hands over an empty list, and the last two have no
// entries to call back for, whatever cases they carry.
TEST(PlanningAccess, EndpointWalkGivesEveryApiTheWholeCaseList) {
  std::vector<std::string> seen;
  for_each_api(docs_of(R"([
      {"apis": [{"name": "a"}, {"name": "b"}], "test_cases": [{"id": 1}, {"id": 2}, {"id": 3}]},
      {"apis": [{"name": "c"}]},
      {"apis": [], "test_cases": [{"id": 4}]},
      {"apis": null}])"),
               [&](const Json&, const Json& api, const Json& cases) {
                 seen.push_back(api["name"].get<std::string>() + ":" + std::to_string(cases.size()));
               });
  EXPECT_EQ(seen, (Texts{"a:3", "b:3", "c:0"}));
}

// Rows cover the identity rule: 1, "1", 1.0 and true stay apart, objects that differ only in key
// order are one item, and the kind difference holds inside nested lists too, so [1], [1.0] and
// [true] remain while the second [1] goes.
TEST(PlanningAccess, UniquePreserveOrderKeysByKindAndCanonicalJson) {
  struct Case {
    const char* items;
    const char* kept;
  } cases[] = {
      {R"(["b", "a", "b"])", R"(["b", "a"])"},
      {R"([1, "1", 1.0, true])", R"([1, "1", 1.0, true])"},
      {R"([{"x": 1, "y": 2}, {"y": 2, "x": 1}])", R"([{"x": 1, "y": 2}])"},
      {R"([null, null, 0, false, 0.0, false])", R"([null, 0, false, 0.0])"},
      {R"([[1], [1.0], [true], [1]])", R"([[1], [1.0], [true]])"},
      {R"(["小", "小"])", R"(["小"])"},
  };
  // Compared as text, which also shows a kept 1 that turned into 1.0 and the key order of the
  // surviving object.
  for (const auto& c : cases) EXPECT_EQ(dumps(unique_preserve_order(J(c.items))), dumps(J(c.kept))) << c.items;
}

// ---- field data catalog ----------------------------------------------------------

// The rule that chose the tiers, told by the first valid sample (no example given).
std::string rule_of(const Json& entry) {
  const Json& first = entry["valid"][0];
  if (first == "qa.user@example.com") return "contact";
  if (first == "Qe719284#") return "secret";
  if (first == 1) return "number";
  if (first == true) return "boolean";
  if (first == "sample-text") return "text";
  return "?";
}

// Names are matched as parts, ignoring case, and win over the type: `pageEmail` of type Integer is
// a contact. Between name rules contact comes before secret, as `emailPassword` shows. Types are
// matched by exact spelling, so `long` and `Long` are numbers but `integer`, `Number` and ` Long `
// with spaces fall back to text. An `id` or `pageSize` has no name rule and follows its type.
TEST(PlanningCatalog, NameRulesComeBeforeTypeRules) {
  struct Case {
    const char* name;
    Json type;
    const char* rule;
    const char* type_text;
  } cases[] = {
      {"userEmail", "String", "contact", "String"},
      {"USER_EMAIL", "String", "contact", "String"},
      {"telephone", "String", "contact", "String"},
      {"mobileNo", "Long", "contact", "Long"},
      {"pageEmail", "Integer", "contact", "Integer"},
      {"emailPassword", "String", "contact", "String"},
      {"pwdConfirm", "String", "secret", "String"},
      {"secretKey", "String", "secret", "String"},
      {"Password", "Integer", "secret", "Integer"},
      {"id", "Long", "number", "Long"},
      {"pageSize", "Long", "number", "Long"},
      {"amount", "long", "number", "long"},
      {"ratio", "float", "number", "float"},
      {"id", "String", "text", "String"},
      {"pageSize", "String", "text", "String"},
      {"count", "integer", "text", "integer"},
      {"count", "Number", "text", "Number"},
      {"count", "Short", "text", "Short"},
      {"price", "BigDecimal", "text", "BigDecimal"},
      {"count", " Long ", "text", " Long "},
      {"flag", "Boolean", "boolean", "Boolean"},
      {"flag", "bool", "boolean", "bool"},
      {"flag", "BOOLEAN", "text", "BOOLEAN"},
      {"name", nullptr, "text", "String"},
      {"name", "", "text", "String"},
  };
  for (const auto& c : cases) {
    Json entry = build_field_data_catalog(c.name, c.type, "query");
    EXPECT_EQ(rule_of(entry), c.rule) << c.name << " " << dumps(c.type);
    // The type is stored as given, spaces included; null and empty text become "String".
    EXPECT_EQ(entry["type"], c.type_text) << c.name;
  }
}

// Compares the full JSON text, so tier order, value order and value kinds are fixed. For a boolean
// the text "true" and the number 1 belong to the invalid values, and boundary and attack stay as
// empty lists instead of being left out.
TEST(PlanningCatalog, TiersOfEachRule) {
  std::string a64(64, 'A'), x64(64, 'x');
  struct Case {
    const char* name;
    const char* type;
    std::string entry;
  } cases[] = {
      {"email", "String",
       R"({"source": "body", "type": "String", "valid": ["qa.user@example.com", "13800138000"], "boundary": ["a@b.cn", "10000000000", "19999999999"], "invalid": ["not-an-email", "+8613800138000", null], "attack": ["\"><script>alert(1)</script>@x.io", "' OR '1'='1"]})"},
      {"password", "String",
       R"({"source": "body", "type": "String", "valid": ["Qe719284#", "BrightOtter4kz"], "boundary": ["Zt7%", ")" +
           a64 + R"("], "invalid": ["", "907315", null], "attack": ["' OR '1'='1", "<script>alert(1)</script>"]})"},
      {"id", "Integer",
       R"({"source": "body", "type": "Integer", "valid": [1, 42], "boundary": [0, 1, 2147483647], "invalid": [-1, "abc", null], "attack": ["1 OR 1=1"]})"},
      {"on", "boolean",
       R"({"source": "body", "type": "boolean", "valid": [true, false], "boundary": [], "invalid": ["true", 1, null], "attack": []})"},
      {"title", "String",
       R"({"source": "body", "type": "String", "valid": ["sample-text", "edge-case"], "boundary": ["a", ")" + x64 +
           R"("], "invalid": ["", null, 123], "attack": ["<script>alert(1)</script>", "' OR '1'='1"]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(dumps(build_field_data_catalog(c.name, c.type, "body")), c.entry) << c.name;
  // The shortest e-mail form is six characters.
  EXPECT_EQ(build_field_data_catalog("email", "String", "body")["boundary"][0].get<std::string>().size(), 6u);
}

// An example equal to a built-in sample moves to the front and is not listed twice: 42 gives [42,
// 1]. Equality goes by kind, so "42" and 42.0 are kept beside 42. The values 0 and false are real
// examples, whereas null, empty text, an empty list and an empty mapping count as no example. A
// null schema acts like a missing one.
TEST(PlanningCatalog, SchemaExampleGoesFirstWithoutRepeats) {
  struct Case {
    const char* name;
    const char* type;
    const char* schema;
    const char* valid;
  } cases[] = {
      {"n", "Long", R"({"example": 7})", "[7, 1, 42]"},
      {"n", "Long", R"({"example": 42})", "[42, 1]"},
      {"n", "Long", R"({"example": "42"})", R"(["42", 1, 42])"},
      {"n", "Long", R"({"example": 42.0})", "[42.0, 1, 42]"},
      {"n", "Long", R"({"example": 0})", "[0, 1, 42]"},
      {"phone", "String", R"({"example": "13800138000"})", R"(["13800138000", "qa.user@example.com"])"},
      {"on", "Boolean", R"({"example": false})", "[false, true]"},
      {"on", "Boolean", R"({"example": 1})", "[1, true, false]"},
      {"s", "String", R"({"example": ""})", R"(["sample-text", "edge-case"])"},
      {"s", "String", R"({"example": null})", R"(["sample-text", "edge-case"])"},
      {"s", "String", R"({"example": []})", R"(["sample-text", "edge-case"])"},
      {"s", "String", R"({"example": {}})", R"(["sample-text", "edge-case"])"},
      {"s", "String", R"({"type": "string"})", R"(["sample-text", "edge-case"])"},
      {"s", "String", R"({"example": {"k": [1]}})", R"([{"k": [1]}, "sample-text", "edge-case"])"},
      {"s", "String", "null", R"(["sample-text", "edge-case"])"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dumps(build_field_data_catalog(c.name, c.type, "body", J(c.schema))["valid"]), c.valid) << c.schema;
  }
}

// `cookie` is not a source the field walk produces, which shows that the catalog does not check
// it. A list as schema raises.
TEST(PlanningCatalog, SourceIsStoredUnchangedAndSchemaMustBeAMapping) {
  EXPECT_EQ(build_field_data_catalog("a", "String", "cookie")["source"], "cookie");
  EXPECT_THROW(build_field_data_catalog("a", "String", "body", J("[1]")), Error);
}

// ---- requirement matrix ----------------------------------------------------------

Json only_item(const std::string& api, const std::string& extra = "") {
  // `extra` continues the document object right after the `apis` list, so it has to begin with a
  // comma, as in `, "test_cases": [{}]`.
  Json matrix = build_requirement_matrix(docs_of("[{\"apis\": [" + api + "]" + extra + "}]"));
  // EXPECT rather than ASSERT because a fatal GoogleTest assertion needs a function that returns
  // void; with a wrong count the caller therefore still runs on.
  EXPECT_EQ(matrix["items"].size(), 1u);
  return matrix["items"][0];
}

TEST(PlanningMatrix, NoDocuments) {
  EXPECT_EQ(dumps(build_requirement_matrix({})),
            R"({"version": 1, "strategy_source": "analysis_sidecar", "items": []})");
}

// The baseline item. With no fields and no dependencies, `boundary`, `stateful` and `lifecycle`
// are absent from the test types. A missing module stays null here; the name "default" appears
// when modules are grouped. The lack of cases gives the one clarification, and without `_meta` the
// session id is null.
TEST(PlanningMatrix, BareGetWithoutCases) {
  Json item = only_item(R"({"name": "list", "method": "GET", "path": "/orders"})");
  EXPECT_EQ(
      dumps(item),
      R"({"endpoint_id": "GET /orders", "api_name": "list", "module": null, "feature": "list", )"
      R"("priority": "P2", "risk_level": "low", "required_test_types": ["functional", "negative", "security", "auth_depth"], )"
      R"("design_methods": ["scenario", "error_guessing"], "field_data_catalog": {}, )"
      R"("scope": {"in": ["HTTP contract for GET /orders", "Positive functional flow", "Input validation and negative responses", "Authentication and authorization guardrails"], )"
      R"("out": ["Manual UI verification", "Cross-browser compatibility", "Performance and load testing"]}, )"
      R"("clarifications": ["No generated analysis test cases found for this endpoint."], )"
      R"("dependencies": [], "dependency_details": [], "source_session_id": null})");
}

// The rich counterpart of the bare GET: its test types go beyond that item by `boundary`,
// `stateful` and `lifecycle`. Having a case and a body schema leaves the clarifications empty, and
// the session id is taken from `_meta` of the document, not from the entry.
TEST(PlanningMatrix, FullPostEndpoint) {
  Json item = only_item(R"({"method": "POST", "path": "/o/{id}", "module": "m",
      "dependencies": [{"method": "POST", "path": "/a", "name": "mk", "body_schema": {"x": {}}, "binding_error": "none"}],
      "params": {"path": [{"name": "id", "type": "Long"}], "query": [{"name": "pageNo"}, {"name": "size"}]},
      "body_schema": {"title": {"type": "string"}, "qty": {"type": "int"}}})",
                        R"(, "test_cases": [{"id": 1}], "_meta": {"session_id": "s-1"})");
  EXPECT_EQ(item["priority"], "P0");
  EXPECT_EQ(item["risk_level"], "high");
  EXPECT_EQ(texts(item["required_test_types"]),
            (Texts{"functional", "negative", "security", "boundary", "stateful", "auth_depth", "lifecycle"}));
  EXPECT_EQ(texts(item["design_methods"]), (Texts{"scenario", "error_guessing", "equivalence_partitioning",
                                                  "boundary_value", "decision_table", "state_transition"}));
  EXPECT_EQ(texts(item["dependencies"]), Texts{"POST /a"});
  // The details have a fixed set of keys. `name` and `body_schema` of the dependency are dropped,
  // keys it does not carry are null, and the text "none" in `binding_error` is kept as it is.
  EXPECT_EQ(dumps(item["dependency_details"]),
            R"([{"method": "POST", "path": "/a", "source": null, "source_label": null, "ref_field": null, )"
            R"("target_location": null, "target_field": null, "binding_supported": null, "binding_strategy": null, )"
            R"("binding_field": null, "binding_error": "none"}])");
  EXPECT_EQ(item["scope"]["in"].size(), 5u);
  EXPECT_EQ(item["scope"]["in"][4], "Dependency setup and cleanup sequencing");
  EXPECT_TRUE(item["clarifications"].empty());
  EXPECT_EQ(item["source_session_id"], "s-1");
  Texts keys;
  for (const auto& [k, v] : item["field_data_catalog"].items()) keys.push_back(k);
  EXPECT_EQ(keys, (Texts{"id", "pageNo", "size", "title", "qty"}));
}

// The rows fit a score of 2 for a write method, 2 for dependencies and 1 each for path parameters,
// query parameters and a body schema, with P1 from 3 and P0 from 5. PUT with a query is 2 + 1 = 3,
// so P1; POST with a dependency is 4, still P1; adding a path parameter makes 5, so P0. OPTIONS
// earns nothing for its method, and an empty dependency list adds nothing.
TEST(PlanningMatrix, PriorityScore) {
  struct Case {
    const char* api;
    const char* priority;
    const char* risk;
  } cases[] = {
      {R"({"method": "PUT", "params": {"query": [{"name": "q"}]}})", "P1", "medium"},
      {R"({"method": "POST", "dependencies": [{}]})", "P1", "medium"},
      {R"({"method": "post", "dependencies": [{}], "params": {"path": [{"name": "id"}]}})", "P0", "high"},
      {R"({"method": "GET", "params": {"path": [{"name": "id"}], "query": [{"name": "q"}]}, "body_schema": {"a": {}}})",
       "P1", "medium"},
      {R"({"method": "GET", "dependencies": [{}], "params": {"path": [{"name": "id"}], "query": [{"name": "q"}]}, "body_schema": {"a": {}}})",
       "P0", "high"},
      {R"({"method": "POST"})", "P2", "low"},
      {R"({"method": "DELETE", "dependencies": []})", "P2", "low"},
      {R"({"method": "OPTIONS", "dependencies": [{}], "body_schema": {"a": {}}})", "P1", "medium"},
      {R"({})", "P2", "low"},
  };
  for (const auto& c : cases) {
    auto [priority, risk] = infer_priority_and_risk(J(c.api));
    EXPECT_EQ(priority, c.priority) << c.api;
    EXPECT_EQ(risk, c.risk) << c.api;
  }
}

// `equivalence_partitioning` appears as soon as there is a field, `decision_table` from two fields
// on, `state_transition` for a dependency or a method such as delete. `boundary_value` depends on
// the exact spelling of a type: `Double`, `int` and lower-case `string` call for it, `long` and
// `String` do not.
TEST(PlanningMatrix, DesignMethods) {
  struct Case {
    const char* api;
    Texts methods;
  } cases[] = {
      {R"({"method": "GET"})", {"scenario", "error_guessing"}},
      {R"({"method": "GET", "params": {"query": [{"name": "a", "type": "long"}]}})",
       {"scenario", "error_guessing", "equivalence_partitioning"}},
      {R"({"method": "GET", "params": {"path": [{"name": "a", "type": "Double"}]}})",
       {"scenario", "error_guessing", "equivalence_partitioning", "boundary_value"}},
      {R"({"method": "GET", "body_schema": {"a": {"type": "string"}}})",
       {"scenario", "error_guessing", "equivalence_partitioning", "boundary_value"}},
      {R"({"method": "GET", "body_schema": {"a": {"type": "String"}, "b": {"type": "boolean"}}})",
       {"scenario", "error_guessing", "equivalence_partitioning", "decision_table"}},
      {R"({"method": "GET", "params": {"query": [{"name": "a", "type": "int"}, {"name": "b"}]}, "body_schema": {"c": {"type": "double"}}})",
       {"scenario", "error_guessing", "equivalence_partitioning", "boundary_value", "decision_table"}},
      {R"({"method": "delete"})", {"scenario", "error_guessing", "state_transition"}},
      {R"({"method": "GET", "dependencies": [{}]})", {"scenario", "error_guessing", "state_transition"}},
  };
  for (const auto& c : cases) EXPECT_EQ(texts(infer_design_methods(J(c.api))), c.methods) << c.api;
}

// POST, PUT and PATCH without a body schema raise a question; DELETE does not. The document
// carries one empty case so that the clarification about missing cases stays out and the count
// reflects the body question alone.
TEST(PlanningMatrix, MutationWithoutBodyNeedsClarification) {
  struct Case {
    const char* method;
    bool asks;
  } cases[] = {{"POST", true}, {"put", true}, {"PATCH", true}, {"DELETE", false}, {"GET", false}};
  for (const auto& c : cases) {
    Json item = only_item(std::string(R"({"path": "/x", "method": ")") + c.method + "\"}", R"(, "test_cases": [{}])");
    EXPECT_EQ(item["clarifications"].size(), c.asks ? 1u : 0u) << c.method;
  }
  // DELETE is not asked for a body but still counts as a state change, so the two rules treat it
  // differently.
  Json item = only_item(R"({"path": "/x", "method": "DELETE"})", R"(, "test_cases": [{}])");
  EXPECT_EQ(item["design_methods"].back(), "state_transition");
}

// Method and path are joined by a space just when both exist, so the parts give "", "GET", "/p"
// and "get /q". The method keeps its case here, unlike in endpoint_id. An empty dependency is
// still listed, and its details hold null under each key.
TEST(PlanningMatrix, DependencySummaries) {
  Json item = only_item(R"({"method": "GET", "path": "/x",
      "dependencies": [{}, {"method": "GET"}, {"path": "/p"}, {"method": "get", "path": "/q"}]})");
  EXPECT_EQ(texts(item["dependencies"]), (Texts{"", "GET", "/p", "get /q"}));
  EXPECT_EQ(dumps(item["dependency_details"][0]),
            R"({"method": null, "path": null, "source": null, "source_label": null, "ref_field": null, )"
            R"("target_location": null, "target_field": null, "binding_supported": null, "binding_strategy": null, )"
            R"("binding_field": null, "binding_error": null})");
  EXPECT_EQ(texts(item["required_test_types"]),
            (Texts{"functional", "negative", "security", "stateful", "auth_depth"}));
  EXPECT_EQ(item["scope"]["in"].back(), "Dependency setup and cleanup sequencing");
}

// Names are compared with case, `-` and `_` ignored, and as a whole: `Page-Index` and `ROWS`
// match, `pageToken` and `per_page_count` do not. A path parameter called `page` is not pagination
// input.
TEST(PlanningMatrix, PaginationInputAddsLifecycle) {
  struct Case {
    const char* api;
    bool paged;
  } cases[] = {
      {R"({"params": {"query": [{"name": "page_size"}]}})", true},
      {R"({"params": {"query": [{"name": "Page-Index"}]}})", true},
      {R"({"params": {"query": [{"name": "ROWS"}]}})", true},
      {R"({"params": {"query": [{"name": "currentPage"}]}})", true},
      {R"({"body_schema": {"Current-Page": {}}})", true},
      {R"({"body_schema": {"limit": {}}})", true},
      {R"({"params": {"path": [{"name": "page"}]}})", false},
      {R"({"params": {"query": [{"name": "pageToken"}, {"name": "offset"}, {"name": "per_page_count"}]}})", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(has_pagination_input(J(c.api)), c.paged) << c.api;
    Json item = only_item(c.api);
    // `lifecycle` comes last in the list when present, so looking at the end is enough to tell
    // both outcomes apart.
    EXPECT_EQ(item["required_test_types"].back() == "lifecycle", c.paged) << c.api;
  }
}

// `id` is both a path parameter and a body field. The walk reaches the body last, so its entry
// replaces the earlier one, but the key keeps its first position. That leaves two keys, `id` and
// `q`.
TEST(PlanningMatrix, RepeatedFieldNameKeepsFirstPlaceAndLastEntry) {
  Json item = only_item(R"({"params": {"path": [{"name": "id", "type": "Long"}], "query": [{"name": "q"}]},
                            "body_schema": {"id": {"type": "string"}}})");
  const Json& catalog = item["field_data_catalog"];
  EXPECT_EQ(catalog.begin().key(), "id");
  EXPECT_EQ(catalog["id"]["source"], "body");
  EXPECT_EQ(catalog.size(), 2u);
}

// An entry without method has an id that starts with a space, " /z", and a space sorts before
// letters, so `z` comes first. `a1` and `a2` share the id "GET /a" and keep document order, which
// a sort that is not stable could swap.
TEST(PlanningMatrix, ItemsSortStablyByEndpointId) {
  Json matrix = build_requirement_matrix(docs_of(R"([
      {"apis": [{"name": "b", "method": "POST", "path": "/b"}, {"name": "a1", "method": "GET", "path": "/a"}]},
      {"apis": [{"name": "z", "path": "/z"}, {"name": "a2", "method": "GET", "path": "/a"}]}])"));
  Texts names;
  for (const Json& item : matrix["items"]) names.push_back(item["api_name"].get<std::string>());
  EXPECT_EQ(names, (Texts{"z", "a1", "a2", "b"}));
}

// ---- module test strategy ------------------------------------------------------------

TEST(PlanningStrategy, NoDocuments) {
  EXPECT_EQ(dumps(build_test_strategy({})), R"({"version": 1, "strategy_name": "balanced", "modules": []})");
}

// The module holds a P2 and a P0 endpoint (write method 2, dependency 2, path parameter 1) and
// takes P0, high and deep from the second. The smoke suite lists just that P0 endpoint. The ids
// follow the matrix order, "GET /low" before "POST /high", and the custom name shows at the top
// and in the module entry.
TEST(PlanningStrategy, ModuleTakesItsHighestPriorityAndRisk) {
  Json strategy = build_test_strategy(docs_of(R"([{"apis": [
      {"module": "m", "method": "GET", "path": "/low"},
      {"module": "m", "method": "POST", "path": "/high", "dependencies": [{}], "params": {"path": [{"name": "id"}]}}]}])"),
                                      "custom");
  EXPECT_EQ(
      dumps(strategy),
      R"({"version": 1, "strategy_name": "custom", "modules": [{"module": "m", "strategy_name": "custom", )"
      R"("priority": "P0", "risk_level": "high", "test_depth": "deep", )"
      R"("case_density": "happy + negative + security + boundary + stateful", )"
      R"("endpoint_ids": ["GET /low", "POST /high"], "smoke_suite": ["POST /high"], )"
      R"("regression_policy": "Run on every release and every impacted change.", )"
      R"("environment_preconditions": ["Authenticated session configured in api_tests/env.yaml", "Pytest runtime and fixtures generated successfully"], )"
      R"("data_preconditions": ["Concrete path/query/body samples are available from the data catalog.", "Dependency fixtures can create prerequisite state before execution."]}]})");
}

// P1 gives the focused depth and P2 the smoke depth, each with its own regression policy. The
// third row shows that a dependency adds `stateful` to the density without lifting the level:
// alone it stays P2.
TEST(PlanningStrategy, DepthAndPolicyFollowTheModuleLevel) {
  struct Case {
    const char* api;
    const char* depth;
    const char* policy;
    const char* density;
  } cases[] = {
      {R"({"method": "PUT", "params": {"query": [{"name": "q"}]}})", "focused",
       "Run on every impacted module change and before release.", "happy + negative + security + boundary"},
      {R"({"method": "GET"})", "smoke", "Run in scheduled regression or when risk increases.",
       "happy + negative + security + boundary"},
      {R"({"method": "GET", "dependencies": [{}]})", "smoke", "Run in scheduled regression or when risk increases.",
       "happy + negative + security + boundary + stateful"},
  };
  for (const auto& c : cases) {
    Json entry = build_test_strategy(docs_of(std::string("[{\"apis\": [") + c.api + "]}]"))["modules"][0];
    EXPECT_EQ(entry["test_depth"], c.depth) << c.api;
    EXPECT_EQ(entry["regression_policy"], c.policy) << c.api;
    EXPECT_EQ(entry["case_density"], c.density) << c.api;
    // None of the rows reaches P0, so the smoke suite is empty.
    EXPECT_TRUE(entry["smoke_suite"].empty());
  }
}

// Plain code-point order puts the capital of `Zeta` before `alpha`. A null, empty or missing
// module joins the module that is literally called `default`, so four endpoints share that one
// group.
TEST(PlanningStrategy, ModulesOrderedByCodePointWithDefaultForMissing) {
  Json strategy = build_test_strategy(docs_of(R"([{"apis": [
      {"module": "default", "path": "/d1"}, {"module": "alpha", "path": "/a"}, {"module": null, "path": "/d2"},
      {"module": "Zeta", "path": "/z"}, {"module": "", "path": "/d3"}, {"path": "/d4"}]}])"));
  Texts modules;
  for (const Json& m : strategy["modules"]) modules.push_back(m["module"].get<std::string>());
  EXPECT_EQ(modules, (Texts{"Zeta", "alpha", "default"}));
  EXPECT_EQ(texts(strategy["modules"][2]["endpoint_ids"]), (Texts{" /d1", " /d2", " /d3", " /d4"}));
}

// The number 5 and the text "5" are separate groups with the same sort text. The tie goes to the
// one seen first, the number, whose endpoint " /a" leads the matrix. As text "10" sorts before
// "5", which gives "10", 5, "5".
TEST(PlanningStrategy, NonTextModulesSortByTextForm) {
  Json strategy = build_test_strategy(docs_of(R"([{"apis": [
      {"module": 5, "path": "/a"}, {"module": "5", "path": "/b"}, {"module": "10", "path": "/c"}, {"module": 5, "path": "/d"}]}])"));
  EXPECT_EQ(dumps(strategy["modules"][0]["module"]), R"("10")");
  EXPECT_EQ(dumps(strategy["modules"][1]["module"]), "5");
  EXPECT_EQ(texts(strategy["modules"][1]["endpoint_ids"]), (Texts{" /a", " /d"}));
  EXPECT_EQ(dumps(strategy["modules"][2]["module"]), R"("5")");
}

// The order follows the endpoints, not a fixed list: " /a" brings the dependency sentence before "
// /b" brings the data sentence. An endpoint with neither parameters nor dependencies adds nothing.
TEST(PlanningStrategy, DataPreconditionsFollowFirstOccurrence) {
  Json deps_first = build_test_strategy(docs_of(R"([{"apis": [
      {"module": "m", "path": "/a", "dependencies": [{}]},
      {"module": "m", "path": "/b", "params": {"query": [{"name": "q"}]}}]}])"))["modules"][0];
  EXPECT_EQ(texts(deps_first["data_preconditions"]),
            (Texts{"Dependency fixtures can create prerequisite state before execution.",
                   "Concrete path/query/body samples are available from the data catalog."}));
  Json none = build_test_strategy(docs_of(R"([{"apis": [{"module": "m", "path": "/a"}]}])"))["modules"][0];
  EXPECT_TRUE(none["data_preconditions"].empty());
}

// ---- quality review ------------------------------------------------------------------

TEST(PlanningReview, CaseCategory) {
  // An unset `case_category` (missing, empty or null) hands over to `test_type`, and a set one
  // wins over it. The text is trimmed and lower-cased, the wide space U+3000 included, so "
  // Positive " ends as "happy". False in `test_type` counts as unset.
  struct Case {
    const char* c;
    const char* category;
  } cases[] = {
      {R"({"case_category": "", "test_type": " Positive "})", "happy"},
      {R"({"test_type": "happy"})", "happy"},
      {R"({"test_type": "Boundary"})", "boundary"},
      {R"({"case_category": "Security", "test_type": "positive"})", "security"},
      {R"({"case_category": "\u3000Negative "})", "negative"},
      {R"({})", "unknown"},
      {R"({"case_category": null, "test_type": false})", "unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(case_category(J(c.c)), c.category) << c.c;
}

// Empty here means null, an empty list or an empty mapping. The values "", 0 and false do count as
// data, so a plain truthiness test would give wrong answers for the last three rows. A `test_data`
// that is not a mapping reads as no data and does not raise.
TEST(PlanningReview, SpecificCaseData) {
  struct Case {
    const char* c;
    bool specific;
  } cases[] = {
      {R"({})", false},
      {R"({"test_data": null})", false},
      {R"({"test_data": [1]})", false},
      {R"({"test_data": "x"})", false},
      {R"({"test_data": {}})", false},
      {R"({"test_data": {"params": {}, "body": null}})", false},
      {R"({"test_data": {"params": [], "body": {}}})", false},
      {R"({"test_data": {"params": {"id": 1}}})", true},
      {R"({"test_data": {"body": ""}})", true},
      {R"({"test_data": {"body": 0}})", true},
      {R"({"test_data": {"body": false}})", true},
  };
  for (const auto& c : cases) EXPECT_EQ(has_specific_case_data(J(c.c)), c.specific) << c.c;
}

// A token case needs both a word for invalid or expired and a word for token or auth; "expired
// session" lacks the second. The two may come from different fields, as the row with "invalid" in
// the precondition and "token" in the testpoint shows. `case_precondition` counts when
// `precondition` is unset: in the third row "已登录" hides it. Pagination is found by its name, in
// Chinese or English, not by "page size".
TEST(PlanningReview, InvalidTokenAndPaginationBoundaryCases) {
  struct Case {
    const char* c;
    bool invalid_token;
    bool pagination;
  } cases[] = {
      {R"({"precondition": "token 无效"})", true, false},
      {R"({"case_precondition": "过期的认证"})", true, false},
      {R"({"precondition": "已登录", "case_precondition": "invalid token"})", false, false},
      {R"({"testpoint": "Expired AUTH header"})", true, false},
      {R"({"testpoint": "expired session"})", false, false},
      {R"({"precondition": "invalid", "testpoint": "token"})", true, false},
      {R"({"testpoint": "分页字段越界"})", false, true},
      {R"({"testpoint": "PAGINATION limits"})", false, true},
      {R"({"testpoint": "page size 0"})", false, false},
  };
  for (const auto& c : cases) {
    Json cases_list = Json::array({J(c.c)});
    EXPECT_EQ(has_invalid_token_case(cases_list), c.invalid_token) << c.c;
    EXPECT_EQ(has_pagination_boundary_case(cases_list), c.pagination) << c.c;
  }
  EXPECT_FALSE(has_invalid_token_case(Json::array()));
}

// The three lists are the exact findings expected, by severity. `cases` is a std::string because
// several rows are joined from the shared good cases.
struct ReviewCase {
  const char* name;
  const char* api;
  std::string cases;
  Texts must_fix;
  Texts should_fix;
  Texts suggested;
};

TEST(PlanningReview, EndpointRules) {
  // Three cases that satisfy the basic rules: happy, negative and security, with a design method,
  // an anchored expectation and request data or, for security, an invalid token. The text has no
  // brackets so that rows can append cases to it.
  const std::string kGood =
      R"({"id": 1, "case_category": "happy", "design_method": "scenario", "expectation": "HTTP 200", "test_data": {"params": {"a": 1}}},
         {"id": 2, "case_category": "negative", "design_method": "scenario", "expectation": "returns 400", "test_data": {"body": {"a": ""}}},
         {"id": 3, "case_category": "security", "design_method": "scenario", "expectation": "HTTP 401", "precondition": "token 无效"})";
  const std::string kGoodCases = "[" + kGood + "]";
  // In the third row the expired token cancels the token suggestion although three categories are
  // missing. The extra cases of the vague row are security cases, which may go without request
  // data, so just the lint speaks; a missing id is labelled None, and the vague words come in list
  // order, not in text order. In the suggestion rows a design method such as `boundary_value`, or
  // "Pagination" in a testpoint, makes the matching suggestion disappear.
  ReviewCase cases[] = {
      {"no cases",
       R"({"method": "GET", "path": "/r"})",
       "[]",
       {"GET /r: missing happy-path case.", "GET /r: missing negative case.",
        "GET /r: missing security/unauthenticated case."},
       {},
       {"GET /r: add an invalid-or-expired-token case (auth depth)."}},
      {"complete", R"({"method": "GET", "path": "/r"})", kGoodCases, {}, {}, {}},
      {"unknown category and missing method",
       R"({"method": "GET", "path": "/r"})",
       R"([{"id": 9, "expectation": "HTTP 200", "test_data": {"params": {"a": 1}}, "precondition": "expired token"}])",
       {"GET /r: missing happy-path case.", "GET /r: missing negative case.",
        "GET /r: missing security/unauthenticated case.", "GET /r: at least one case is missing design_method."},
       {},
       {}},
      {"vague expectations, labelled by id",
       R"({"method": "GET", "path": "/r"})",
       "[" + kGood + R"(, {"id": 4, "case_category": "security", "design_method": "x", "expectation": "成功"},
                         {"case_category": "security", "design_method": "x", "expectation": "操作成功。正常。相关"},
                         {"id": 2.5, "case_category": "security", "design_method": "x"}])",
       {},
       {"GET /r case#4: expectation is the generic word `成功`",
        "GET /r case#None: expectation uses vague words ('正常', '成功', '相关') without any concrete anchor (HTTP "
        "code / field name / assertion verb)",
        "GET /r case#None: expectation packs ≥3 clauses into a single case; split into one assertion-per-case so "
        "failures point to a single cause",
        "GET /r case#2.5: expectation is empty"},
       {}},
      {"placeholder data outside security cases",
       R"({"method": "GET", "path": "/r"})",
       "[" + kGood +
           R"(, {"id": 5, "case_category": "boundary", "design_method": "x", "expectation": "HTTP 400", "test_data": {"params": {}}}])",
       {},
       {"GET /r: add concrete request data instead of placeholders."},
       {}},
      {"numeric, body, dependency and pagination suggestions",
       R"({"method": "POST", "path": "/r", "params": {"query": [{"name": "pageSize", "type": "Integer"}]},
           "body_schema": {"a": {"type": "long"}}, "dependencies": [{}]})",
       kGoodCases,
       {},
       {},
       {"POST /r: add a numeric boundary-value case.", "POST /r: add a missing-required-field or combination case.",
        "POST /r: add a dependency sequencing case.", "POST /r: add a pagination boundary case (page/size)."}},
      {"design methods and testpoints satisfy the suggestions",
       R"({"method": "POST", "path": "/r", "params": {"query": [{"name": "pageSize", "type": "Integer"}]},
           "body_schema": {"a": {}}, "dependencies": [{}]})",
       "[" + kGood +
           R"(, {"id": 6, "case_category": "security", "design_method": "boundary_value", "expectation": "HTTP 400", "testpoint": "Pagination"},
                         {"id": 7, "case_category": "security", "design_method": "decision_table", "expectation": "HTTP 400"},
                         {"id": 8, "case_category": "security", "design_method": "state_transition", "expectation": "HTTP 400"}])",
       {},
       {},
       {}},
      {"lower-case long and Number are not numeric",
       R"({"method": "GET", "path": "/r", "params": {"query": [{"name": "n", "type": "long"}]},
                                                        "body_schema": {"m": {"type": "Number"}}})",
       kGoodCases,
       {},
       {},
       {"GET /r: add a missing-required-field or combination case."}},
      {"body Integer is numeric",
       R"({"method": "GET", "path": "/r", "body_schema": {"n": {"type": "Integer"}}})",
       "[" + kGood +
           R"(, {"id": 7, "case_category": "security", "design_method": "decision_table", "expectation": "HTTP 400"}])",
       {},
       {},
       {"GET /r: add a numeric boundary-value case."}},
  };
  for (const auto& c : cases) {
    Json review = review_endpoint(J(R"({"_meta": {"session_id": 3}})"), J(c.api), J(c.cases));
    // Whole lists are compared, so an additional finding fails the row as well as a missing one.
    EXPECT_EQ(texts(review["must_fix"]), c.must_fix) << c.name;
    EXPECT_EQ(texts(review["should_fix"]), c.should_fix) << c.name;
    EXPECT_EQ(texts(review["suggested_cases"]), c.suggested) << c.name;
    EXPECT_EQ(review["source_session_id"], 3) << c.name;
  }
}

// A document with cases but no endpoints reviews the same as having no documents: modules come
// from the endpoints, not from the cases.
TEST(PlanningReview, NoDocuments) {
  for (const char* docs : {"[]", R"([{"apis": []}, {"apis": null, "test_cases": [{}]}])"}) {
    EXPECT_EQ(
        dumps(build_quality_review(docs_of(docs))),
        R"({"version": 1, "summary": {"module_count": 0, "blocking_count": 0, "warning_count": 0}, "modules": []})");
  }
}

// The scores fit 100 less 25 for a must-fix and 10 for a should-fix: three must-fix give 100 - 75
// = 25, one must-fix with two should-fix gives 100 - 25 - 20 = 55. Suggestions cost nothing, since
// the first row has one too. Four must-fix reach exactly 0.
TEST(PlanningReview, ModuleScoreNeverNegative) {
  struct Case {
    const char* cases;
    long long score;
  } cases[] = {
      {"[]", 25},
      {R"([{"id": 1, "expectation": "HTTP 200", "test_data": {"body": 1}}])", 0},  // four must-fix
      {R"([{"id": 1, "case_category": "happy", "design_method": "x", "expectation": "ok"},
          {"id": 2, "case_category": "negative", "design_method": "x", "expectation": "HTTP 400", "test_data": {"body": 1}}])",
       55},  // one must-fix, two should-fix
  };
  for (const auto& c : cases) {
    Json review = build_quality_review(
        docs_of(std::string(R"([{"apis": [{"method": "GET", "path": "/r"}], "test_cases": )") + c.cases + "}]"));
    EXPECT_EQ(review["modules"][0]["score"], c.score) << c.cases;
  }
}

// Modules are sorted by name, while inside `alpha` the reviews stay in the order read, /a2 before
// /a1; the matrix would sort them by id. An endpoint that occurs twice is reviewed twice.
TEST(PlanningReview, ModulesGroupAndSortWhileReviewsKeepDocumentOrder) {
  Json review = build_quality_review(docs_of(R"([
      {"apis": [{"module": "zeta", "method": "GET", "path": "/z"}]},
      {"apis": [{"module": null, "method": "GET", "path": "/n"}, {"module": "alpha", "method": "GET", "path": "/a2"}]},
      {"apis": [{"module": "alpha", "method": "GET", "path": "/a1"}]},
      {"apis": [{"module": "alpha", "method": "GET", "path": "/a1"}]}])"));
  Texts order;
  for (const Json& m : review["modules"]) {
    for (const Json& r : m["endpoint_reviews"])
      order.push_back(m["module"].get<std::string>() + " " + r["endpoint_id"].get<std::string>());
  }
  EXPECT_EQ(order, (Texts{"alpha GET /a2", "alpha GET /a1", "alpha GET /a1", "default GET /n", "zeta GET /z"}));
  // The group is called default, but the review keeps the module as the entry had it.
  EXPECT_TRUE(review["modules"][1]["endpoint_reviews"][0]["module"].is_null());
  // Repeated endpoints count twice in findings but suggest once.
  const Json& alpha = review["modules"][0];
  EXPECT_EQ(alpha["must_fix"].size(), 9u);
  EXPECT_EQ(texts(alpha["suggested_cases"]), (Texts{"GET /a2: add an invalid-or-expired-token case (auth depth).",
                                                    "GET /a1: add an invalid-or-expired-token case (auth depth)."}));
  // Five reviews with three must-fix findings each make 15.
  EXPECT_EQ(dumps(review["summary"]), R"({"module_count": 3, "blocking_count": 15, "warning_count": 0})");
}

// ---- expectation lint ------------------------------------------------------------------

constexpr const char* kNoAnchor =
    "expectation has no concrete anchor; add a HTTP status code, a business code comparison, or a named field "
    "assertion";
constexpr const char* kThreeClauses =
    "expectation packs ≥3 clauses into a single case; split into one assertion-per-case so failures point to a single "
    "cause";
std::string vague(const std::string& tokens) {
  return "expectation uses vague words (" + tokens +
         ") without any concrete anchor (HTTP code / field name / assertion verb)";
}

// Blank text and a lone generic word end the lint with one reason; the generic word is matched
// trimmed and without regard to case, but quoted as written. "OK." is no longer that word and
// lacks an anchor instead. Vague words count inside longer ones, so `不成功` reports `成功`, unless an
// anchor is present. The clause reason is added on top: "status code 200. data.id equals 1" splits
// at both dots into three, even though it has an anchor. Verb forms matter: "rejects" anchors,
// "rejected" does not.
TEST(PlanningLint, Expectations) {
  struct Case {
    const char* c;
    Texts reasons;
  } cases[] = {
      {R"({})", {"expectation is empty"}},
      {R"({"expectation": null})", {"expectation is empty"}},
      {R"({"expectation": " \u3000 "})", {"expectation is empty"}},
      {R"({"expectation": 0})", {"expectation is empty"}},
      {R"({"expectation": "OK"})", {"expectation is the generic word `OK`"}},
      {R"({"expectation": " ok "})", {"expectation is the generic word `ok`"}},
      {R"({"expectation": "Passed"})", {"expectation is the generic word `Passed`"}},
      {R"({"expectation": "通过"})", {"expectation is the generic word `通过`"}},
      {R"({"expectation": " Success Response "})", {"expectation is the generic word `Success Response`"}},
      {R"({"expectation": "OK."})", {kNoAnchor}},
      {R"({"expectation": "操作成功"})", {vague("'成功'")}},
      {R"({"expectation": "Successful login"})", {vague("'success'")}},
      {R"({"expectation": "不成功"})", {vague("'成功'")}},
      {R"({"expectation": "success then 失败 then 成功"})", {vague("'成功', '失败', 'success'")}},
      {R"({"expectation": "Error Response shown"})", {vague("'error response'")}},
      {R"({"expectation": "返回成功，字段 token 不为空"})", {}},
      {R"({"expectation": "返回200"})", {}},
      {R"({"expectation": "HTTP200成功"})", {vague("'成功'")}},
      {R"({"expectation": "HTTP 404"})", {}},
      {R"({"expectation": "http404"})", {}},
      {R"({"expectation": "Return 400 when name is missing"})", {}},
      {R"({"expectation": "the API rejects it"})", {}},
      {R"({"expectation": "the API rejected it"})", {kNoAnchor}},
      {R"({"expectation": "code!=200"})", {}},
      {R"({"expectation": "Code == 0"})", {}},
      {R"({"expectation": "errcode=1"})", {}},
      {R"({"expectation": "total: 10"})", {}},
      {R"({"expectation": "message `用户不存在`"})", {}},
      {R"({"expectation": "Business   Code mismatch"})", {}},
      {R"({"expectation": "状态码正确"})", {}},
      {R"({"expectation": "600 items"})", {kNoAnchor}},
      {R"({"expectation": "正常显示"})", {vague("'正常'")}},
      {R"({"expectation": "HTTP 200；业务码等于 0；返回数据非空"})", {kThreeClauses}},
      {R"({"expectation": "status code 200. data.id equals 1"})", {kThreeClauses}},
      {R"({"expectation": "HTTP 200. code == 0"})", {}},
      {R"({"expectation": "HTTP 200\ncode == 0\ndata: 1"})", {kThreeClauses}},
      {R"({"expectation": "HTTP 200, code == 0，data: 1? yes! x: 2"})", {}},
      {R"({"expectation": "页面正常。 数据相关。稍后刷新"})", {vague("'正常', '相关', '稍后'"), kThreeClauses}},
      {R"({"expectation": "等待片刻 ok"})", {vague("'等待片刻'")}},
  };
  for (const auto& c : cases) {
    auto [is_vague, reasons] = assess_expectation_quality(J(c.c));
    EXPECT_EQ(reasons, c.reasons) << c.c;
    // Vague means that there is at least one reason; the short form has to agree with that too.
    EXPECT_EQ(is_vague, !c.reasons.empty()) << c.c;
    EXPECT_EQ(is_vague_case_expectation(J(c.c)), is_vague) << c.c;
  }
}

// Blank pieces are skipped, so "a..;\n.b" counts 2 and " . ; " counts 0. Commas, question marks,
// exclamation marks and colons do not split, which leaves one break, the line feed, in the long
// row. The dot in "data.id" splits like a full stop.
TEST(PlanningLint, SentenceCount) {
  struct Case {
    const char* text;
    int count;
  } cases[] = {
      {"a", 1}, {"a.b", 2}, {"a..;\n.b", 2}, {" . ; ", 0}, {"a；b。c", 3}, {"a,b，c?d!e:f\r\ng", 2}, {"data.id", 2},
  };
  for (const auto& c : cases) EXPECT_EQ(count_sentences(c.text), c.count) << c.text;
}

}  // namespace
}  // namespace velkin
