/*
 * Feeds hand-built recorded calls through the conversion steps and compares the resulting JSON,
 * mostly as dumped text so that key order and number formatting count too. The checks climb from
 * small pieces (params, headers, response, bindings) to dependency records, the guess of a prior
 * write call, target and actor selection, env.yaml settings and finally the whole document. Calls
 * come from one builder and evidence links from another, and the calls are gathered into an
 * ordered index whose order decides ties and session precedence. Cases that read settings write a
 * small YAML file into a scratch directory first.
 */
#include "analyzer/blueprinter/blueprinter.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/error.hpp"
#include "support/pyjson.hpp"
#include "testkit/recorded_call.hpp"
#include "testkit/scratch.hpp"

namespace velkin::blueprinter {
namespace {

namespace fs = std::filesystem;

// A recorded call to the backend on port 8080 as the store hands it out;
// `extra` members override.
Json backend_call(int64_t id, const std::string& method, const std::string& path, const Json& extra = Json::object()) {
  // The prior-call cases lean on the defaults set here: a smaller id also means an earlier `seq`,
  // the status counts as successful, and no actor is recorded. A case that needs something else
  // overrides it through `extra`.
  return testkit::RecordedCall(method, path, "shop.example:8080").json(id, extra);
}

// Arguments name the source side first (call, confidence, field) and then the target side, while
// the record lists them in another order. Several arguments are plain strings, so swapping
// `source_field` and `location` would still compile.
Json link(int64_t source, double confidence, const std::string& source_field, const std::string& location,
          const std::string& field, const Json& value = "v") {
  return Json{{"source_call_id", source},     {"target_location", location}, {"target_field", field},
              {"source_field", source_field}, {"matched_value", value},      {"confidence", confidence}};
}

// The order of `calls` is the load order and therefore part of what a case checks: it settles
// equal scores and tells which session came first.
CallMap map_of(std::vector<Json> calls) { return CallMap(std::move(calls)); }

class TempDir : public ::testing::Test {
 protected:
  // Writing the same name again replaces the earlier text, which lets the table loops reuse
  // "env.yaml" for each case. The returned path goes straight into the loader.
  std::string write(const std::string& name, const std::string& text) {
    std::string p = dir_ + "/" + name;
    testkit::write_file(p, text);
    return p;
  }
  // Must stay declared before `dir_`, whose initialiser calls `scratch_.str()`; members are
  // initialised in declaration order, so swapping the two would read an object that is not built
  // yet.
  testkit::ScratchDir scratch_{"blueprinter_test"};
  std::string dir_ = scratch_.str();
};

// ---- params, headers, response ----------------------------------------------------------

TEST(BuildParams, QueryTypesAndRequiredness) {
  struct Case {
    Json value;
    const char* type;
    bool required;
  };
  // Text becomes Long when it is a signed whole number once outer spaces are gone, so " -7 " and
  // "+42" qualify. The text "3.5" stays String, whereas the JSON number 2.5 is Double. Blank text
  // makes a parameter optional; a null value does not.
  const std::vector<Case> cases = {
      {"1", "Long", true},       {" -7 ", "Long", true},  {"+42", "Long", true},    {"3.5", "String", true},
      {"abc", "String", true},   {"", "String", false},   {"   ", "String", false}, {Json::array({1}), "String", true},
      {nullptr, "String", true}, {true, "Boolean", true}, {7, "Long", true},        {2.5, "Double", true},
  };
  // The twelve keys p0 to p11 are later compared by position, so the mapping has to keep insertion
  // order. Sorted keys would put p10 ahead of p2 and shift the results.
  Json query = Json::object();
  for (size_t i = 0; i < cases.size(); ++i) query["p" + std::to_string(i)] = cases[i].value;
  Json params = build_params(backend_call(1, "GET", "/admin-api/system/user/page", {{"query_params", query}}));
  ASSERT_EQ(params["query"].size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(dumps(cases[i].value));
    const Json& q = params["query"][i];
    EXPECT_EQ(dumps(q),
              dumps(Json{{"name", "p" + std::to_string(i)}, {"type", cases[i].type}, {"required", cases[i].required}}));
  }
}

TEST(BuildParams, KeysPathAndQueryNotAMapping) {
  // Query data that is text instead of a mapping is not parsed: "a=1&b" yields an empty list, and
  // the four keys are still present. The path parameter takes its name from the segment before it,
  // so 1024 after `user` becomes `user_id`.
  Json params = build_params(backend_call(1, "GET", "/admin-api/system/user/1024", {{"query_params", "a=1&b"}}));
  EXPECT_EQ(
      dumps(params),
      R"({"query": [], "path": [{"name": "user_id", "type": "Long", "required": true}], "body": null, "header": []})");
}

TEST(BuildParams, RequestDtoName) {
  struct Case {
    const char* path;
    Json body;
    Json dto;
  };
  // The name joins resource and action in capitalised words and adds ReqVO; without an action in
  // the path, as in file-config, that word is simply absent. The module is dropped once, so
  // system/system/create still leaves "System". Just a null body gives no name.
  const std::vector<Case> cases = {
      {"/admin-api/system/user-role/create", Json{{"a", 1}}, "UserRoleCreateReqVO"},
      {"/system/user/update", Json{{"a", 1}}, "UserUpdateReqVO"},           // module prefix removed
      {"/admin-api/infra/file-config", Json::object(), "FileConfigReqVO"},  // empty body still named
      {"/admin-api/system/post/create", Json::array(), "PostCreateReqVO"},
      {"/admin-api/system/post/create", "", "PostCreateReqVO"},
      {"/admin-api/system/system/create", Json{{"a", 1}}, "SystemCreateReqVO"},
      {"/admin-api/system/user/page", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(build_params(backend_call(1, "POST", c.path, {{"request_body", c.body}}))["body"], c.dto);
  }
}

TEST(LooksLikeTokenValue, Table) {
  struct Case {
    std::string value;
    bool token;
  };
  // The first two cases fix the length limit: 23 letters plus a digit make 24 characters and pass,
  // one fewer fails. A letter and a digit are both required, hence the failure of 24 equal letters
  // or digits. The timestamp is long enough and has both, so its "+" alone rules it out.
  const std::vector<Case> cases = {
      {std::string(23, 'a') + "1", true},
      {std::string(22, 'a') + "1", false},
      {std::string(24, 'a'), false},
      {std::string(24, '7'), false},
      {"abcdefghijklmn 0123456789abcde", false},
      {"eyJhbGciOi.JIUzI1-NiJ9_xx=:y1", true},
      {"Bearer eyJhbGciOiJIUzI1NiJ9abc", false},
      {"令牌令牌令牌令牌令牌令牌令牌令牌令牌令牌令牌令1", true},  // CJK letters count as letters
      {"2024-05-01T09:30:00+08:00:00", false},                    // "+" is not allowed
      {"0123-4567-89ab-cdef-0123-4567", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(looks_like_token_value(c.value), c.token);
  }
}

// Credential names are matched after trimming and without regard to case, which is why "
// AUTHORIZATION " disappears as well. "X-CSRF-Token" carries just "abc", far too short for the
// token check on values, so it has to be dropped by name.
TEST(BuildRequestHeaders, SkipsCredentialsTransportTokensAndLongValues) {
  Json headers = Json::object();
  headers["Authorization"] = "Bearer x";
  headers[" AUTHORIZATION "] = "Bearer y";
  headers["cookie"] = "a=b";
  headers["Referer"] = "http://x";
  headers["X-CSRF-Token"] = "abc";
  headers["tenant-id"] = "1";
  // 256 characters is the longest value kept, and 257 is dropped. Both values consist of one
  // repeated letter without a digit, so the token check cannot be what removes the longer one.
  headers["X-Exact"] = std::string(256, 'x');
  headers["X-Long"] = std::string(257, 'x');
  headers["X-Null"] = nullptr;
  headers["X-Empty"] = "";
  headers["X-List"] = Json::array({"first", "second"});
  headers["X-Token"] = std::string(23, 'a') + "1";
  headers["X-Num"] = 42;
  // These two names differ until they are trimmed, then both become "X-Dup" and the later value
  // "two" wins. The blank name between them trims to nothing and is left out.
  headers[" X-Dup"] = "one";
  headers["   "] = "blank name";
  headers["X-Dup "] = "two";
  Json out = build_request_headers(backend_call(1, "GET", "/a", {{"request_headers", headers}}));
  // Kept values come out as text: a list contributes its first element and the number 42 turns
  // into "42". The comparison below is on dumped text, so the order of the recorded headers must
  // survive too.
  Json expected = Json::object();
  expected["tenant-id"] = "1";
  expected["X-Exact"] = std::string(256, 'x');
  expected["X-List"] = "first";
  expected["X-Num"] = "42";
  expected["X-Dup"] = "two";
  EXPECT_EQ(dumps(out), dumps(expected));
}

TEST(BuildRequestHeaders, NotAMappingGivesEmpty) {
  // Text, null and a list are legal recorded shapes for headers, and each gives an empty mapping
  // instead of an error.
  for (const Json& v : {Json("Host: x"), Json(nullptr), Json::object(), Json::array({"a"})}) {
    EXPECT_EQ(dumps(build_request_headers(backend_call(1, "GET", "/a", {{"request_headers", v}}))), "{}");
  }
}

TEST(BuildResponse, Table) {
  struct Case {
    Json status;
    Json body;
    Json text;
    const char* wrapper;
    const char* data_type;
  };
  // Body recognised as a wrapped result; the data type is then taken from `data`, here 5 and
  // therefore Long. A later case has just `code` and `data` and is still recognised, so `msg` is
  // not needed.
  const Json envelope = Json{{"code", 0}, {"data", 5}, {"msg", ""}};
  // The status is looked at first: 204 gives Void even with a full body, and the text "204" counts
  // the same. Otherwise a body decides, and without one the raw text does: blank or null text
  // means Void, while text such as "<html>" means Object with an unknown wrapper.
  const std::vector<Case> cases = {
      {204, envelope, "{...}", "Unknown", "Void"},
      {200, nullptr, "  \n", "Unknown", "Void"},
      {200, nullptr, nullptr, "Unknown", "Void"},
      {200, nullptr, "<html>", "Unknown", "Object"},
      {200, envelope, "{...}", "CommonResult", "Long"},
      {"204", envelope, "x", "Unknown", "Void"},
      {nullptr, Json{{"code", 0}, {"data", Json::array()}}, "x", "CommonResult", "List"},
      // Statuses past 64 bits are no 204 (and no out-of-range conversion).
      {1e300, envelope, "{...}", "CommonResult", "Long"},
      {18446744073709551615ULL, envelope, "{...}", "CommonResult", "Long"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(dumps(c.status) + " " + dumps(c.body));
    Json r = build_response(backend_call(
        1, "GET", "/a", {{"status_code", c.status}, {"response_body", c.body}, {"response_body_text", c.text}}));
    EXPECT_EQ(dumps(r), dumps(Json{{"wrapper", c.wrapper}, {"data_type", c.data_type}}));
  }
  // A status given as text has to be a number; "OK" raises an error, unlike a null status, which
  // merely lets the body decide.
  EXPECT_THROW(build_response(backend_call(1, "GET", "/a", {{"status_code", "OK"}})), Error);
}

// ---- bindings ------------------------------------------------------------------------------

TEST(NormalizeDependencyBinding, Table) {
  // Path segments are counted from zero with the prefix included: admin-api 0, system 1, user 2,
  // 1024 3. So `path[3]` maps to `user_id`, while `path[2]` is a fixed word with no parameter
  // behind it.
  const Json target = backend_call(1, "PUT", "/admin-api/system/user/1024");
  struct Case {
    const char* location;
    const char* field;
    const char* expected;
  };
  // Field names must match as a whole, so a trailing line break, a leading digit or a dot is
  // refused. Index 0 binds the list field itself, `roleIds[0]` to `roleIds`, and index 1 is
  // unsupported. An index too large for an integer reports the same error as a segment beyond the
  // end of the path instead of throwing.
  const std::vector<Case> cases = {
      {"query_param", "deptId",
       R"({"target_location": "query_param", "target_field": "deptId", "binding_supported": true, "binding_strategy": "scalar", "binding_field": "deptId"})"},
      {"body_field", "user-name",
       R"({"target_location": "body_field", "target_field": "user-name", "binding_supported": true, "binding_strategy": "scalar", "binding_field": "user-name"})"},
      {"body_field", "roleIds[0]",
       R"({"target_location": "body_field", "target_field": "roleIds[0]", "binding_supported": true, "binding_strategy": "array_singleton", "binding_field": "roleIds"})"},
      {"body_field", "roleIds[1]",
       R"({"target_location": "body_field", "target_field": "roleIds[1]", "binding_supported": false, "binding_error": "nested object/array binding is not supported automatically"})"},
      {"body_field", "dept.id", nullptr},
      {"query_param", "items[0].id", nullptr},
      {"body_field", "1st", nullptr},
      {"body_field", "", nullptr},
      {"body_field", "deptId\n", nullptr},
      {"path_segment", "path[3]",
       R"({"target_location": "path_segment", "target_field": "path[3]", "binding_supported": true, "binding_strategy": "scalar", "binding_field": "user_id"})"},
      {"path_segment", "path[2]",
       R"({"target_location": "path_segment", "target_field": "path[2]", "binding_supported": false, "binding_error": "path segment could not be mapped to a path param name"})"},
      {"path_segment", "path[9]",
       R"({"target_location": "path_segment", "target_field": "path[9]", "binding_supported": false, "binding_error": "path segment could not be mapped to a path param name"})"},
      {"path_segment", "path[99999999999999999999999]",
       R"({"target_location": "path_segment", "target_field": "path[99999999999999999999999]", "binding_supported": false, "binding_error": "path segment could not be mapped to a path param name"})"},
      {"path_segment", "path[x]",
       R"({"target_location": "path_segment", "target_field": "path[x]", "binding_supported": false, "binding_error": "unrecognized path segment format"})"},
      {"path_segment", "3",
       R"({"target_location": "path_segment", "target_field": "3", "binding_supported": false, "binding_error": "unrecognized path segment format"})"},
      {"header", "X-Id",
       R"({"target_location": "header", "target_field": "X-Id", "binding_supported": false, "binding_error": "unsupported target location: header"})"},
      {"", "X-Id",
       R"({"target_location": "", "target_field": "X-Id", "binding_supported": false, "binding_error": "unsupported target location: "})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.location) + " " + c.field);
    Json b = normalize_dependency_binding(target, c.location, c.field);
    // Rows without expected text share one error message, so the message alone is compared; the
    // other rows pin the full record with its key order.
    if (c.expected) {
      EXPECT_EQ(dumps(b), c.expected);
    } else {
      EXPECT_EQ(b["binding_error"], "nested object/array binding is not supported automatically");
    }
  }
  // A path without parameters maps no segment.
  EXPECT_EQ(normalize_dependency_binding(backend_call(1, "GET", "/admin-api/system/user/page"), "path_segment",
                                         "path[3]")["binding_error"],
            "path segment could not be mapped to a path param name");
}

TEST(CallPathParamValues, PlaceholderAndPlain) {
  // Each value is named after the segment before it, with a plural brought to the singular: `dept`
  // gives `dept_id` and `users` gives `user_id`.
  EXPECT_EQ(dumps(call_path_param_values(backend_call(1, "GET", "/admin-api/system/dept/100234/users/200345"))),
            R"({"dept_id": "100234", "user_id": "200345"})");
  // A templated path keeps the placeholder's inner text as its value, without the braces, while
  // the parameter name still comes from `user`.
  EXPECT_EQ(dumps(call_path_param_values(backend_call(1, "GET", "/admin-api/system/user/{id}"))),
            R"({"user_id": "id"})");
  EXPECT_EQ(dumps(call_path_param_values(backend_call(1, "GET", "/admin-api/system/user/page"))), "{}");
}

// ---- dependency records -------------------------------------------------------------------------

TEST(BuildDependencies, GroupsEvidenceAndBindingLink) {
  const Json target = backend_call(30, "PUT", "/admin-api/system/user/1024", {{"request_body", Json{{"deptId", 7}}}});
  // Holds both source calls and the target. Call 12 is a write with a body, so its record gains a
  // body schema; call 7 is a GET without one and its record must lack that key.
  CallMap map = map_of(
      {backend_call(7, "GET", "/admin-api/system/dept/page", {{"actor", "admin"}}),
       backend_call(12, "POST", "/admin-api/system/user/create",
                    {{"request_body", Json{{"username", "a"}}}, {"response_body", Json{{"code", 0}, {"data", 1024}}}}),
       target});
  // Order as the store gives it: highest confidence first.
  Json links = Json::array({link(12, 0.95, "data.id", "body_field", "dept.id", "1024"),
                            link(7, 0.9, "req.deptId", "query_param", "deptId", "7"),
                            link(12, 0.9, "data", "path_segment", "path[3]", "1024")});
  // Three links from two sources give two records, one for each source call, placed by the first
  // link of that source. Call 12 comes first because its 0.95 link leads the list.
  Json deps = build_dependencies(target, links, map);
  ASSERT_EQ(deps.size(), 2u);
  // The two links of call 12 play different roles. The 0.95 link supplies the reference, `data.id`
  // to `id`, but its target `dept.id` is nested and cannot be bound. The 0.9 link therefore
  // supplies the binding. The description joins both: the bound `path[3]` with the source field
  // and confidence of the stronger link.
  EXPECT_EQ(
      dumps(deps[0]),
      R"({"name": "create user", "method": "POST", "path": "/admin-api/system/user/create", )"
      R"("controller_method": "createUser", "resource_name": "user", "ref_field": "id", "source_call_id": 12, )"
      R"("source": "param_link", "source_label": "matched from param_link", )"
      R"j("description": "proxy recording: path[3] matched data.id (value=1024, confidence=0.95)", "actor": null, )j"
      R"("target_location": "path_segment", "target_field": "path[3]", "binding_supported": true, )"
      R"("binding_strategy": "scalar", "binding_field": "user_id", )"
      R"("body_schema": {"username": {"type": "string", "example": "a", "max": 10, "max_source": "heuristic", "required": true}}, )"
      R"("response_data_type": "Long"})");
  EXPECT_EQ(deps[1]["ref_field"], "deptId");
  EXPECT_EQ(deps[1]["name"], "page dept");
  EXPECT_EQ(deps[1]["actor"], "admin");
  EXPECT_FALSE(deps[1].contains("body_schema"));
  // The "req." in front of a source field marks where the value was found and is removed for
  // display, so `req.deptId` reads as `deptId` here.
  EXPECT_EQ(deps[1]["description"], "proxy recording: deptId matched deptId (value=7, confidence=0.9)");
}

TEST(BuildDependencies, RefFieldAndConfidenceText) {
  struct Case {
    const char* source_field;
    double confidence;
    const char* ref_field;
    const char* description_tail;
  };
  // The reference is the last part of the source field without its index, so `data.items[0]` gives
  // `items`; a bare `data` stands for the id. One "req." is removed and no more, leaving `req.id`
  // from `req.req.id`. Confidence prints in the shortest form that reads back exactly, hence the
  // long digits for 0.1 + 0.2 and the ".0" after 1.
  const std::vector<Case> cases = {
      {"data", 1.0, "id", "matched data (value=v, confidence=1.0)"},
      {"req.data", 0.85, "id", "matched data (value=v, confidence=0.85)"},
      {"data.items[0]", 0.5, "items", "matched data.items[0] (value=v, confidence=0.5)"},
      {"data.items[0].name", 0.1 + 0.2, "name", "matched data.items[0].name (value=v, confidence=0.30000000000000004)"},
      {"req.req.id", 0.7, "id", "matched req.id (value=v, confidence=0.7)"},
  };
  const Json target = backend_call(2, "GET", "/admin-api/system/user/get");
  CallMap map = map_of({backend_call(1, "POST", "/admin-api/system/user/create"), target});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source_field);
    Json deps =
        build_dependencies(target, Json::array({link(1, c.confidence, c.source_field, "query_param", "id")}), map);
    ASSERT_EQ(deps.size(), 1u);
    EXPECT_EQ(deps[0]["ref_field"], c.ref_field);
    EXPECT_EQ(deps[0]["description"], std::string("proxy recording: id ") + c.description_tail);
  }
}

TEST(BuildDependencies, SupportedBindingBeatsHigherConfidence) {
  const Json target = backend_call(2, "GET", "/admin-api/system/user/get");
  CallMap map = map_of({backend_call(1, "POST", "/admin-api/system/user/create"), target});
  // The stronger link targets the nested `a.b`, which cannot be bound, and the weaker one targets
  // a plain query parameter. Had the binding link supplied the reference as well, `ref_field`
  // would be "uid" instead of "id".
  Json links =
      Json::array({link(1, 1.0, "data.id", "body_field", "a.b"), link(1, 0.5, "data.uid", "query_param", "id")});
  Json deps = build_dependencies(target, links, map);
  ASSERT_EQ(deps.size(), 1u);
  EXPECT_EQ(deps[0]["ref_field"], "id");      // evidence: the 1.0 link
  EXPECT_EQ(deps[0]["binding_field"], "id");  // binding: the supported 0.5 link
  EXPECT_EQ(deps[0]["description"], "proxy recording: id matched data.id (value=v, confidence=1.0)");
}

TEST(BuildDependencies, EqualConfidenceFirstLinkWins) {
  const Json target = backend_call(2, "GET", "/admin-api/system/user/get");
  CallMap map = map_of({backend_call(1, "POST", "/admin-api/system/user/create"), target});
  // With 0.8 on both sides, a later link must be strictly better to replace the one already held.
  // This applies to the reference and to the binding, so both come from the first link.
  Json links =
      Json::array({link(1, 0.8, "data.first", "query_param", "a"), link(1, 0.8, "data.second", "query_param", "b")});
  Json deps = build_dependencies(target, links, map);
  EXPECT_EQ(deps[0]["ref_field"], "first");
  EXPECT_EQ(deps[0]["binding_field"], "a");
}

TEST(BuildDependencies, UnknownSourcesFallBackToPriorCall) {
  const Json target = backend_call(5, "DELETE", "/admin-api/system/dept/100234/users/200345");
  CallMap map = map_of({backend_call(1, "POST", "/admin-api/system/dept/100234/users"), target});
  // Call 99 is not in the index, so its link yields no record. With nothing left from the links,
  // the guess of a prior write call takes over and finds the POST under the same department.
  Json deps = build_dependencies(target, Json::array({link(99, 0.9, "data", "query_param", "id")}), map);
  ASSERT_EQ(deps.size(), 1u);
  EXPECT_EQ(deps[0]["source"], "prior_call");
  // With neither links nor an earlier call the result is an empty list, not null and not a list
  // holding a null record.
  EXPECT_EQ(dumps(build_dependencies(target, Json::array(), map_of({target}))), "[]");
}

TEST(BuildDependencyPayload, NameLabelAndOptionalKeys) {
  // The path has no action word, so the lower-cased method opens the name, and underscores turn
  // into spaces. An unknown source such as "custom" is its own label, and without a link no
  // binding keys are added.
  Json rec = build_dependency_payload(backend_call(3, "POST", "/admin-api/system/user-profile"), "user_profile",
                                      "user_profile", "id", "custom", "d");
  EXPECT_EQ(rec["name"], "post user profile");
  EXPECT_EQ(rec["source_label"], "custom");
  EXPECT_FALSE(rec.contains("binding_supported"));
  EXPECT_FALSE(rec.contains("body_schema"));
  Json no_id = backend_call(3, "POST", "/a");
  // Dropping both keys shows that an incomplete call still gives a record of full shape, with
  // nulls in place of the id and the actor.
  no_id.erase("id");
  no_id.erase("actor");
  Json rec2 = build_dependency_payload(no_id, "a", "a", "id", "prior_call", "d");
  EXPECT_TRUE(rec2["source_call_id"].is_null());
  EXPECT_TRUE(rec2["actor"].is_null());
  EXPECT_EQ(rec2["source_label"], "inferred from prior_call");
}

// ---- prior-state guess ------------------------------------------------------------------------------

TEST(CommonSuffixLength, Table) {
  using V = std::vector<std::string>;
  // Tokens are compared from the end and as whole words. {user, role} and {dept, role} share one,
  // but "role" against "roles" stops the count at once, even though the tokens before them are
  // equal.
  EXPECT_EQ(common_suffix_length(V{"dict", "type"}, V{"type"}), 1u);
  EXPECT_EQ(common_suffix_length(V{"user", "role"}, V{"dept", "role"}), 1u);
  EXPECT_EQ(common_suffix_length(V{"user", "role"}, V{"user", "roles"}), 0u);
  EXPECT_EQ(common_suffix_length(V{}, V{"a"}), 0u);
  EXPECT_EQ(common_suffix_length(V{"a", "b"}, V{"a", "b"}), 2u);
  // Prefix, module and action are left out and hyphens split words, so the suffix comparison sees
  // resource words alone.
  EXPECT_EQ(resource_tokens("/admin-api/system/dict-type/page"), (V{"dict", "type"}));
}

class PriorCall : public ::testing::Test {
 protected:
  // DELETE of a member below a department: tokens dept, users; parameters
  // dept_id 100234 and user_id 200345.
  Json target = backend_call(10, "DELETE", "/admin-api/system/dept/100234/users/200345");
  // Shares both tokens and the department value 100234 with the target, but not the user value. It
  // is the baseline that the cases below vary.
  Json create = backend_call(3, "POST", "/admin-api/system/dept/100234/users");
};

TEST_F(PriorCall, ScoresAndDescription) {
  Json dep = infer_stateful_dependency(target, map_of({create, target}));
  ASSERT_FALSE(dep.is_null());
  // The recorded department number is replaced by `{dept_id}` in the path and description, and
  // that shared parameter becomes the reference. The controller method says "create" although the
  // name, for want of an action word, starts with "post".
  EXPECT_EQ(dumps(dep),
            R"({"name": "post dept users", "method": "POST", "path": "/admin-api/system/dept/{dept_id}/users", )"
            R"("controller_method": "createDeptUsers", "resource_name": "dept_users", "ref_field": "dept_id", )"
            R"("source_call_id": 3, "source": "prior_call", "source_label": "inferred from prior_call", )"
            R"("description": "requires prior state from POST /admin-api/system/dept/{dept_id}/users", "actor": null, )"
            R"("response_data_type": "Void"})");
}

TEST_F(PriorCall, FiltersAndThresholds) {
  struct Case {
    const char* what;
    Json candidate;
    bool chosen;
  };
  // Each row changes the baseline in one respect. A status below 400 or a missing one counts as
  // success, and the method is compared without regard to case. The candidate must come strictly
  // before the target, so an equal `seq` of 10 fails. The row with department 100999 matches in
  // words but shares no parameter value, so it is refused.
  const std::vector<Case> cases = {
      {"GET never", backend_call(3, "GET", "/admin-api/system/dept/100234/users"), false},
      {"DELETE never", backend_call(3, "DELETE", "/admin-api/system/dept/100234/users"), false},
      {"status 400", backend_call(3, "POST", "/admin-api/system/dept/100234/users", {{"status_code", 400}}), false},
      {"status 399", backend_call(3, "POST", "/admin-api/system/dept/100234/users", {{"status_code", 399}}), true},
      {"no status", backend_call(3, "POST", "/admin-api/system/dept/100234/users", {{"status_code", nullptr}}), true},
      {"same seq", backend_call(3, "POST", "/admin-api/system/dept/100234/users", {{"seq", 10}}), false},
      {"later seq", backend_call(3, "POST", "/admin-api/system/dept/100234/users", {{"seq", 11}}), false},
      {"lower-case method", backend_call(3, "post", "/admin-api/system/dept/100234/users"), true},
      {"PATCH", backend_call(3, "PATCH", "/admin-api/system/dept/100234/users"), true},
      {"other parent value", backend_call(3, "POST", "/admin-api/system/dept/100999/users"), false},
      // One matching token and one shared parameter: 10 + 5 + 3 < 25.
      {"one token", backend_call(3, "POST", "/admin-api/system/users/200345"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(infer_stateful_dependency(target, map_of({c.candidate, target})).is_null(), !c.chosen);
  }
  // 25 exactly still qualifies for a GET target (no bonus).
  Json get = backend_call(10, "GET", "/admin-api/system/dept/100234/users/200345");
  // Two matching tokens and one shared parameter make 10 + 10 + 5 = 25, exactly the limit. Any
  // change to these weights would show up here first.
  EXPECT_FALSE(infer_stateful_dependency(get, map_of({create, get})).is_null());
  // A PUT gets no DELETE bonus; a GET target with a PUT candidate is 25 too.
  Json put = backend_call(3, "PUT", "/admin-api/system/dept/100234/users");
  EXPECT_FALSE(infer_stateful_dependency(get, map_of({put, get})).is_null());
}

TEST_F(PriorCall, HigherScoreWinsTiesKeepEarlier) {
  // Matches the user value as well as the department, so it outscores the baseline, which stands
  // earlier in the index.
  Json both = backend_call(4, "POST", "/admin-api/system/dept/100234/users/200345");  // shares two parameters
  EXPECT_EQ(infer_stateful_dependency(target, map_of({create, both, target}))["source_call_id"], 4);
  // Scores the same as the baseline, so position decides. The two calls below swap the order, and
  // each time the first one listed wins, even when its `seq` is the higher of the two.
  Json twin = backend_call(5, "POST", "/admin-api/system/dept/100234/users");
  EXPECT_EQ(infer_stateful_dependency(target, map_of({create, twin, target}))["source_call_id"], 3);
  EXPECT_EQ(infer_stateful_dependency(target, map_of({twin, create, target}))["source_call_id"], 5);
}

TEST_F(PriorCall, NothingToFind) {
  EXPECT_TRUE(infer_stateful_dependency(target, CallMap()).is_null());
  EXPECT_TRUE(infer_stateful_dependency(target, map_of({target})).is_null());
  // The words match the candidate here, but without a path parameter there is no value that could
  // tie the two calls together.
  Json no_params = backend_call(10, "DELETE", "/admin-api/system/dept/delete");
  EXPECT_TRUE(infer_stateful_dependency(no_params,
                                        map_of({backend_call(3, "POST", "/admin-api/system/dept/create"), no_params}))
                  .is_null());
  // Without a `seq` the target has no place in time, so no call can be called earlier and the
  // result is null.
  Json no_seq = target;
  no_seq.erase("seq");
  EXPECT_TRUE(infer_stateful_dependency(no_seq, map_of({create, no_seq})).is_null());
}

TEST_F(PriorCall, SessionsCompareInListOrder) {
  // Session 8 was requested before session 9: its calls come first whatever
  // their seq, and calls of a later session never count as earlier.
  Json t = target;
  t["session_id"] = 9;
  t["seq"] = 1;
  Json c = create;
  c["session_id"] = 8;
  c["seq"] = 40;
  EXPECT_EQ(infer_stateful_dependency(t, map_of({c, t}))["source_call_id"], 3);

  // Reverses the situation: the target's session now comes first in the index. The candidate has
  // `seq` 1 against 40 and would win on `seq` alone, yet it belongs to the later session and is
  // refused.
  Json t2 = target;
  t2["session_id"] = 8;
  t2["seq"] = 40;
  Json c2 = create;
  c2["session_id"] = 9;
  c2["seq"] = 1;
  EXPECT_TRUE(infer_stateful_dependency(t2, map_of({t2, c2})).is_null());
}

// ---- driver pieces ---------------------------------------------------------------------------

TEST(FindTargetCall, ByIdElsePathAndMethod) {
  const std::vector<Json> calls = {backend_call(0, "GET", "/a/list"), backend_call(1, "GET", "/a/get"),
                                   backend_call(2, "POST", "/a/get"), backend_call(3, "POST", "/a/get/")};
  // Uses -1 for "not found" because 0 is a valid call id in this table.
  auto id_of = [](const Json* c) { return c ? c->at("id").get<int>() : -1; };
  EXPECT_EQ(id_of(find_target_call(calls, 0, std::nullopt, std::nullopt)), 0);  // zero counts
  EXPECT_EQ(id_of(find_target_call(calls, 2, "/a/list", "GET")), 2);            // id decides
  // An id that matches nothing does not fall back to the path, although "/a/get" exists in the
  // table.
  EXPECT_EQ(id_of(find_target_call(calls, 9, "/a/get", std::nullopt)), -1);
  // The method is compared without regard to case and skips the GET at the same path; the next
  // check, without a method, takes the first call of that path. Paths must match exactly,
  // including case and a trailing slash.
  EXPECT_EQ(id_of(find_target_call(calls, std::nullopt, "/a/get", "post")), 2);
  EXPECT_EQ(id_of(find_target_call(calls, std::nullopt, "/a/get", std::nullopt)), 1);
  EXPECT_EQ(id_of(find_target_call(calls, std::nullopt, "/a/get", "")), 1);
  EXPECT_EQ(id_of(find_target_call(calls, std::nullopt, "/A/get", std::nullopt)), -1);
  EXPECT_EQ(id_of(find_target_call(calls, std::nullopt, "/a/list/", std::nullopt)), -1);
  EXPECT_EQ(id_of(find_target_call(calls, std::nullopt, "", "GET")), -1);
}

TEST(CallMapAndActor, LaterDuplicateKeepsPlaceAndActors) {
  CallMap map = map_of({backend_call(1, "GET", "/u/1", {{"actor", "admin"}}), backend_call(2, "GET", "/u/2"),
                        backend_call(1, "GET", "/u/1", {{"actor", "user"}})});
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(map.records()[0]["actor"], "user");
  EXPECT_EQ(map.find(2)->at("id"), 2);
  EXPECT_EQ(map.find(3), nullptr);

  const Json target = backend_call(5, "POST", "/a/create", {{"actor", "admin"}});
  // Roles are gathered from calls with the target's method and path. The GET by "user" is another
  // endpoint and call 7 carries no actor, so "admin" is the single role. A second role at the same
  // endpoint makes the answer ambiguous, and no role at all gives null without ambiguity.
  InferredActor one = infer_actor(target, map_of({target, backend_call(6, "GET", "/a/page", {{"actor", "user"}}),
                                                  backend_call(7, "POST", "/a/create")}));
  EXPECT_FALSE(one.ambiguous);
  EXPECT_EQ(one.role, "admin");
  InferredActor two = infer_actor(target, map_of({target, backend_call(6, "POST", "/a/create", {{"actor", "user"}})}));
  EXPECT_TRUE(two.ambiguous);
  InferredActor none =
      infer_actor(backend_call(5, "POST", "/a/create"), map_of({backend_call(5, "POST", "/a/create")}));
  EXPECT_FALSE(none.ambiguous);
  EXPECT_TRUE(none.role.is_null());
}

TEST_F(TempDir, TestStrategyFromEnvYaml) {
  struct Case {
    const char* what;
    const char* yaml;
    const char* expected;  // the three sections in one line
  };
  // Every switch is on except `missing_required_per_field`. File values are laid over these, so a
  // file naming one switch leaves the others as they are here.
  const char* defaults =
      R"({"auth": {"invalid_token": true, "cross_role": true}, "lifecycle": {"pagination_boundary": true, "repeat_create": true, "post_delete_access": true}, "validation": {"missing_required_per_field": false, "boundary_numeric": true, "injection_string": true}})";
  // Values count by truthiness: null and `off` switch off, 1 switches on, and the quoted "false"
  // is non-empty text and so switches on. Unknown names are ignored. A section or block of the
  // wrong shape, or YAML that does not parse, leaves the defaults in place.
  const std::vector<Case> cases = {
      {"one switch off", "test_strategy:\n  auth:\n    invalid_token: false\n",
       R"({"auth": {"invalid_token": false, "cross_role": true}, "lifecycle": {"pagination_boundary": true, "repeat_create": true, "post_delete_access": true}, "validation": {"missing_required_per_field": false, "boundary_numeric": true, "injection_string": true}})"},
      {"null value is off", "test_strategy:\n  auth:\n    invalid_token:\n",
       R"({"auth": {"invalid_token": false, "cross_role": true}, "lifecycle": {"pagination_boundary": true, "repeat_create": true, "post_delete_access": true}, "validation": {"missing_required_per_field": false, "boundary_numeric": true, "injection_string": true}})"},
      {"quoted false is on, off is off",
       "test_strategy:\n  auth:\n    invalid_token: \"false\"\n    cross_role: off\n  validation:\n    "
       "missing_required_per_field: 1\n    unknown: false\n",
       R"({"auth": {"invalid_token": true, "cross_role": false}, "lifecycle": {"pagination_boundary": true, "repeat_create": true, "post_delete_access": true}, "validation": {"missing_required_per_field": true, "boundary_numeric": true, "injection_string": true}})"},
      {"section as a list", "test_strategy:\n  lifecycle:\n    - repeat_create\n", defaults},
      {"block not a mapping", "test_strategy: yes\n", defaults},
      {"top level is a list", "- a\n- b\n", defaults},
      {"invalid yaml", "test_strategy: [\n", defaults},
      {"empty file", "", defaults},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(dumps(load_test_strategy(write("env.yaml", c.yaml))), c.expected);
  }
  EXPECT_EQ(dumps(load_test_strategy(dir_ + "/missing.yaml")), defaults);
  EXPECT_EQ(dumps(load_test_strategy(std::nullopt)), defaults);
  // The byte 0xff cannot occur in UTF-8, so this file fails at the encoding and not at its
  // structure; it too ends in the defaults, not in an error.
  EXPECT_EQ(dumps(load_test_strategy(write("bad.yaml", "test_strategy:\n  auth: {invalid_token: \xff}\n"))), defaults);
  EXPECT_EQ(dumps(default_test_strategy()), defaults);  // never changed by a load
}

TEST_F(TempDir, AuthAccountsFromEnvYaml) {
  using V = std::vector<std::string>;
  // Roles are trimmed before duplicates are removed, so "  admin " and "admin" count once, in
  // order of first appearance. The number 5 and the bare text entry are skipped without losing the
  // "user" entry after them.
  EXPECT_EQ(load_auth_accounts(write("env.yaml",
                                     "auth:\n  accounts:\n    - role: '  admin '\n    - role: admin\n    - role: ''\n"
                                     "    - role: 5\n    - just text\n    - role: user\n")),
            (V{"admin", "user"}));
  EXPECT_EQ(load_auth_accounts(write("env.yaml", "auth: [1]\n")), V{});
  EXPECT_EQ(load_auth_accounts(write("env.yaml", "auth:\n  accounts: {role: admin}\n")), V{});
  EXPECT_EQ(load_auth_accounts(write("env.yaml", "auth:\n")), V{});
  EXPECT_EQ(load_auth_accounts(write("env.yaml", "- auth\n")), V{});
  EXPECT_EQ(load_auth_accounts(std::nullopt), V{});
}

// ---- the document ---------------------------------------------------------------------------

TEST(ControllerResource, Table) {
  // The module is removed just when an underscore follows it: "system_user" becomes "user", but
  // "systemuser" and a lone "system" stay whole, so the result never ends up empty.
  EXPECT_EQ(controller_resource("system", "system_user"), "user");
  EXPECT_EQ(controller_resource("system", "user_profile"), "user_profile");
  EXPECT_EQ(controller_resource("system", "systemuser"), "systemuser");
  EXPECT_EQ(controller_resource("system", "system"), "system");
}

TEST(BuildJson, DocumentShapeAndNaming) {
  // The resource is called "post", the same word as the HTTP method. "create post" and
  // system_create_post.json therefore take their verb from the path's action, and "post" in them
  // is the resource.
  const Json target = backend_call(4, "POST", "/admin-api/system/post/create",
                                   {{"session_id", 6},
                                    {"request_body", Json{{"name", "dev"}, {"sort", 1}}},
                                    {"request_headers", Json{{"tenant-id", "1"}, {"Authorization", "Bearer x"}}},
                                    {"response_body", Json{{"code", 0}, {"data", 9}}}});
  Json doc = build_json(target, Json::array(), map_of({target}), std::nullopt);
  EXPECT_EQ(dumps(doc["_meta"]),
            R"({"schema_version": "2.1", "backend_repo": "proxy_recording", "base_url": "http://shop.example:8080", )"
            R"("admin_api_prefix": "/admin-api", "source": "proxy_recording", "session_id": 6})");
  const Json& api = doc["apis"][0];
  std::vector<std::string> keys;
  // Walks the keys in stored order, which readers of the document may see, so adding or moving a
  // field in the entry has to be reflected in this list.
  for (const auto& [k, v] : api.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "module", "method", "path", "controller_file", "controller_method",
                                            "permission", "actor", "params", "headers", "body_schema", "response",
                                            "dependencies"}));
  EXPECT_EQ(api["name"], "create post");
  EXPECT_EQ(api["controller_method"], "createPost");
  EXPECT_EQ(dumps(api["headers"]), R"({"tenant-id": "1"})");
  EXPECT_EQ(dumps(api["body_schema"]["sort"]),
            R"({"type": "int", "example": 1, "required": true, "source": "recording"})");
  EXPECT_EQ(analysis_file_name(api), "system_create_post.json");
  EXPECT_TRUE(doc["test_cases"].is_array());

  // A supplied name changes the display name alone. The file name is still built from module,
  // action and resource, so naming an API does not move its file.
  Json named = build_json(target, Json::array(), map_of({target}), std::string("新增岗位"));
  EXPECT_EQ(named["apis"][0]["name"], "新增岗位");
  EXPECT_EQ(analysis_file_name(named["apis"][0]), "system_create_post.json");
}

TEST(BuildJson, NamesWithoutPrefixOrAction) {
  struct Case {
    const char* method;
    const char* path;
    const char* name;
    const char* controller_method;
    const char* file;
  };
  // Without the /admin-api prefix the module stays in the display name, "list system user", but
  // not in the controller method or file name. A path ending in an id has no action: the name
  // falls back to the method's "get", and the file is just system_user.json.
  const std::vector<Case> cases = {
      {"GET", "/system/user/list", "list system user", "listUser", "system_list_user.json"},
      {"GET", "/admin-api/system/user/page", "page user", "pageUser", "system_page_user.json"},
      {"POST", "/admin-api/system/dict-data/create", "create dict data", "createDictData",
       "system_create_dict_data.json"},
      {"DELETE", "/admin-api/system/post/delete", "delete post", "deletePost", "system_delete_post.json"},
      {"GET", "/admin-api/system/user/123456", "get user", "getUser", "system_user.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const Json target = backend_call(1, c.method, c.path);
    Json api = build_json(target, Json::array(), map_of({target}), std::nullopt)["apis"][0];
    EXPECT_EQ(api["name"], c.name);
    EXPECT_EQ(api["controller_method"], c.controller_method);
    EXPECT_EQ(analysis_file_name(api), c.file);
  }
}

TEST(BuildJson, EdgeInputs) {
  Json target = backend_call(1, "PUT", "/admin-api/system/user/update", {{"actor", "admin"}});
  // Removing scheme and host forces the fallback base address checked below.
  target.erase("scheme");
  target.erase("host");
  // No body schema is written for an empty mapping, a list or text, since none of them has named
  // fields to describe. The key is left out, not set to null.
  for (const Json& body : {Json::object(), Json::array({1}), Json("text")}) {
    target["request_body"] = body;
    Json doc = build_json(
        target, Json::array(),
        map_of({target, backend_call(2, "PUT", "/admin-api/system/user/update", {{"actor", "user"}})}), std::nullopt);
    EXPECT_EQ(doc["_meta"]["base_url"], "http://127.0.0.1");
    EXPECT_FALSE(doc["apis"][0].contains("body_schema"));
    EXPECT_TRUE(doc["apis"][0]["actor"].is_null());  // recorded under two roles
  }
  // The target's own actor when no call of the endpoint carries one.
  Json lone = backend_call(1, "GET", "/a/page", {{"actor", ""}});
  EXPECT_EQ(build_json(lone, Json::array(), map_of({lone}), std::nullopt)["apis"][0]["actor"], "");
}

// ---- env.yaml skeleton ----------------------------------------------------------------------------

TEST(RenderEnvSkeleton, ByteForByte) {
  EnvSkeleton facts;
  facts.base_url = "http://shop.example:8080";
  facts.login_path = "/admin-api/system/auth/login";
  // Rendered as nested YAML below the auth block, with text in quotes and the success value 0 bare
  // so that it stays a number.
  facts.response_contract =
      Json{{"success", Json{{"type", "business_code"}, {"code_path", "code"}, {"success_value", 0}}},
           {"data_path", "data"},
           {"token_path", "data.accessToken"}};
  facts.tenant_id = "1";
  const std::string expected =
      "base_url: \"http://shop.example:8080\"\n"
      "\n"
      "common_headers: {}\n"
      "\n"
      "request:\n"
      "  verify_ssl: false\n"
      "  proxy:\n"
      "    enabled: false\n"
      "    scheme: \"http\"\n"
      "    host: \"127.0.0.1\"\n"
      "    port: 8080\n"
      "\n"
      "auth:\n"
      "  type: multi_step\n"
      "  token_ttl_seconds: 1800\n"
      "  # TODO: detect-login 未识别到登录链，请按下面骨架填写真实路径 / 字段\n"
      "  steps:\n"
      "    - name: login\n"
      "      method: POST\n"
      "      path: \"/admin-api/system/auth/login\"\n"
      "      body:\n"
      "        username: \"\"\n"
      "        password: \"\"\n"
      "\n"
      "response_contract:\n"
      "  success:\n"
      "    type: business_code\n"
      "    code_path: \"code\"\n"
      "    success_value: 0\n"
      "  data_path: \"data\"\n"
      "  token_path: \"data.accessToken\"\n"
      "\n"
      "test_data:\n"
      "  tenant_id: 1\n";
  EXPECT_EQ(render_env_skeleton(facts), expected);
}

TEST(RenderEnvSkeleton, RecordedTextIsQuoted) {
  EnvSkeleton facts;
  // Holds a quote and a real line break to show that recorded text cannot end the string early or
  // start a new YAML line. Login path and response contract stay unset, which the loop below
  // relies on.
  facts.base_url = "http://a\"b\nc";
  struct Case {
    Json tenant;
    const char* last_line;
  };
  // A null tenant falls back to 1, and plain whole numbers, negative ones included, are written
  // bare. "007" is quoted because a bare form could be read as a number and lose its zeros. "a: b"
  // would otherwise become a mapping, and true is written as the text "True".
  const std::vector<Case> cases = {
      {nullptr, "  tenant_id: 1"},        {"42", "  tenant_id: 42"},       {7, "  tenant_id: 7"},
      {"-3", "  tenant_id: -3"},          {"007", "  tenant_id: \"007\""}, {"a: b", "  tenant_id: \"a: b\""},
      {"1\n2", "  tenant_id: \"1\\n2\""}, {true, "  tenant_id: \"True\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(dumps(c.tenant));
    facts.tenant_id = c.tenant;
    const std::string text = render_env_skeleton(facts);
    // Searches for a real line break, so the match shows that the one inside the address was
    // escaped and the first line is still complete.
    EXPECT_EQ(text.substr(0, text.find('\n')), "base_url: \"http://a\\\"b\\nc\"");
    EXPECT_TRUE(text.ends_with("\n\ntest_data:\n" + std::string(c.last_line) + "\n")) << text;
    // An unset login path leaves a visible marker to fill in, while an unset response contract
    // drops its whole section.
    EXPECT_NE(text.find("      path: \"__TODO_LOGIN_PATH__\"\n"), std::string::npos);
    EXPECT_EQ(text.find("response_contract"), std::string::npos);
  }
}

}  // namespace
}  // namespace velkin::blueprinter
