/*
 * Runs the case generator on hand-made recorded calls and compares the resulting case lists,
 * mostly as serialized text so that member order counts too. The tests go from whole lists through
 * strategy switches and the env.yaml and database route down to single builders and the simpler
 * legacy generator. Most whole-list tests go through `plan` and reduce the result to short kind
 * names with `kind_of`, so the Chinese testpoint prefixes are what ties a case to its kind.
 * Several tests also compare their input with a copy taken beforehand, because the generators must
 * leave recorded calls and request examples unchanged.
 */
#include "analyzer/blueprinter/cases.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "analyzer/blueprinter/blueprinter.hpp"
#include "analyzer/blueprinter/parts.hpp"
#include "analyzer/typeprobe/typeprobe.hpp"
#include "recorder/db.hpp"
#include "support/pyfmt.hpp"
#include "support/pyjson.hpp"
#include "testkit/recorded_call.hpp"
#include "testkit/scratch.hpp"

namespace velkin::blueprinter {
namespace {

namespace fs = std::filesystem;

Json J(const char* text) { return loads(text); }

// A recorded call as the store hands it out; `extra` members override.
Json call(int64_t id, const std::string& method, const std::string& path, const Json& extra = Json::object()) {
  return testkit::RecordedCall(method, path, "shop.example").json(id, extra);
}

// The generator run as the document assembly runs it for a lone target.
Json plan(const Json& target, const Json& dependencies = Json::array(), CaseGenerationContext context = {}) {
  // Filled in only when null, so a test can pass an empty object to act as if no parameter record
  // existed. The context is a by-value copy, so the caller's object keeps its null.
  if (context.api_params.is_null()) context.api_params = build_params(target);
  return generate_analysis_test_cases(target, typeprobe::infer_body_schema(jget(target, "request_body")), "the api",
                                      "system", dependencies, context);
}

// Short names of the case kinds, told apart by their testpoints.
std::string kind_of(const Json& blueprint) {
  // No entry is the beginning of another, so the order of the table does not matter. A change to
  // the opening words of a testpoint has to be repeated here, or its cases turn up as unknown
  // kinds.
  static const std::vector<std::pair<std::string, std::string>> prefixes = {
      {"使用录制到的合法请求数据", "happy"},
      {"提交请求时缺失必填字段", "missing"},
      {"决策表组合", "decision"},
      {"使用非法路径参数", "invalid_path"},
      {"使用非法查询参数", "invalid_query"},
      {"数值字段", "boundary"},
      {"向字符串字段", "injection"},
      {"不携带已认证会话", "no_session"},
      {"使用无效或过期的 token", "invalid_token"},
      {"分页字段", "pagination"},
      {"以 `", "cross_role"},
      {"用相同请求体连续提交两次", "repeat"},
      {"先调用 `DELETE", "post_delete"},
      {"未执行上游依赖", "upstream"},
  };
  const std::string tp = blueprint["testpoint"].get<std::string>();
  for (const auto& [prefix, kind] : prefixes) {
    // rfind with position 0 can match only at the start, so this is a starts-with test that does
    // not search the rest of the text.
    if (tp.rfind(prefix, 0) == 0) return kind;
  }
  // An unknown testpoint comes back with a leading question mark and its full text, so a failed
  // list comparison shows which case was not recognised.
  return "?" + tp;
}

std::vector<std::string> kinds(const Json& cases) {
  std::vector<std::string> out;
  for (const Json& c : cases) out.push_back(kind_of(c));
  return out;
}

// Ids "1", "2", ... in list order.
void expect_consecutive_ids(const Json& cases) {
  // Ids are texts counted from one: index 0 must hold "1". Run on lists with kinds switched off,
  // this shows that numbering happens after the selection and leaves no gaps.
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(cases[i]["id"], std::to_string(i + 1));
}

using Kinds = std::vector<std::string>;

// ---- whole case lists -----------------------------------------------------------------------

TEST(CaseLists, PostCreateWithBody) {
  // The field order matters for the expected list: `password` is the first required and first text
  // field, `username` the second required one, and `age` the only number.
  const Json target = call(3, "POST", "/admin-api/system/user/create",
                           J(R"({"request_body": {"password": "Secret1", "username": "alice", "age": 30},
                                 "response_body": {"code": 0, "data": 12, "msg": ""}})"));
  // A delete of another resource stands first in the sibling list, so the expected setup step
  // shows that `role` was passed over and `user` chosen by resource name.
  const Json role_delete = call(1, "DELETE", "/admin-api/system/role/delete", J(R"({"query_params": {"id": "9"}})"));
  const Json user_delete = call(2, "DELETE", "/admin-api/system/user/delete", J(R"({"query_params": {"id": "5"}})"));
  // Kept to show at the end that planning did not write into the recorded call, although several
  // cases are made by removing or replacing its fields.
  const Json recorded = target;
  CaseGenerationContext context;
  context.sibling_calls = {&role_delete, &user_delete};

  const Json cases = plan(target, Json::array(), context);
  // Nine cases: `password` is dropped in case 2 and kept in case 3, where `username` goes; `age`
  // turns from 30 into 0; the payload goes into `password`. Paging and cross-role cases are absent
  // because no field has a paging name and no accounts are declared.
  const Json expected = J(R"([
  {"id": "1", "module": "system", "apiname": "the api", "precondition": "无额外前置",
   "testpoint": "使用录制到的合法请求数据调用接口。",
   "expectation": "HTTP 200 且响应业务码等于配置的成功值；响应体结构匹配录制基线。",
   "test_type": "positive", "case_category": "happy", "design_method": "scenario", "priority": "P1",
   "test_data": {"params": {}, "body": {"password": "Secret1", "username": "alice", "age": 30}},
   "assertion_hints": {"data_path": "data", "data_truthy": true}},
  {"id": "2", "module": "system", "apiname": "the api", "precondition": "无额外前置",
   "testpoint": "提交请求时缺失必填字段 `password`。",
   "expectation": "响应返回字段 `password` 的校验错误；业务码不等于成功值。",
   "test_type": "negative", "case_category": "negative", "design_method": "decision_table", "priority": "P1",
   "test_data": {"params": {}, "body": {"username": "alice", "age": 30}}},
  {"id": "3", "module": "system", "apiname": "the api", "precondition": "无额外前置",
   "testpoint": "决策表组合：保留 `password`，删除必填字段 `username`。",
   "expectation": "响应返回字段 `username` 的校验错误；业务码不等于成功值。",
   "test_type": "negative", "case_category": "negative", "design_method": "decision_table", "priority": "P1",
   "test_data": {"params": {}, "body": {"password": "Secret1", "age": 30}}},
  {"id": "4", "module": "system", "apiname": "the api", "precondition": "无额外前置",
   "testpoint": "数值字段 `age` 取边界值 0。",
   "expectation": "响应要么接受该边界值并返回成功业务码，要么返回确定性的校验错误码；请断言该边界上观测到的具体响应码。",
   "test_type": "positive", "case_category": "boundary", "design_method": "boundary_value", "priority": "P2",
   "test_data": {"params": {}, "body": {"password": "Secret1", "username": "alice", "age": 0}}},
  {"id": "5", "module": "system", "apiname": "the api", "precondition": "无额外前置",
   "testpoint": "向字符串字段 `password` 注入攻击载荷 \"' OR '1'='1\"。",
   "expectation": "服务端拒绝或清洗该载荷；响应不得原样回显、不得执行内嵌脚本，业务码不得等于成功值。",
   "test_type": "negative", "case_category": "security", "design_method": "error_guessing", "priority": "P0",
   "test_data": {"params": {}, "body": {"password": "' OR '1'='1", "username": "alice", "age": 30}}},
  {"id": "6", "module": "system", "apiname": "the api", "precondition": "无已认证会话",
   "testpoint": "不携带已认证会话调用接口。",
   "expectation": "返回 HTTP 401/403 或非成功业务码，指示未认证；响应不得泄露资源数据。",
   "test_type": "negative", "case_category": "security", "design_method": "error_guessing", "priority": "P0",
   "test_data": {"params": {}, "body": {"password": "Secret1", "username": "alice", "age": 30}}},
  {"id": "7", "module": "system", "apiname": "the api",
   "precondition": "持有无效或过期的 token；将 Authorization 头部替换为 \"Bearer __INVALID_TOKEN__\"",
   "testpoint": "使用无效或过期的 token 调用接口。",
   "expectation": "返回 HTTP 401/403 或非成功业务码；响应不得返回受保护的资源数据。",
   "test_type": "negative", "case_category": "security", "design_method": "error_guessing", "priority": "P0",
   "test_data": {"params": {}, "body": {"password": "Secret1", "username": "alice", "age": 30}}},
  {"id": "8", "module": "system", "apiname": "the api",
   "precondition": "首次调用预期成功创建资源；本用例验证再次调用的行为。",
   "testpoint": "用相同请求体连续提交两次（验证幂等性 / 重复创建保护）。",
   "expectation": "首次返回成功；第二次要么返回相同 ID（幂等），要么返回 HTTP 409 / 业务「已存在」错误码（拒绝重复）。任一行为都可接受，但**不得**两次都创建出副作用资源；请按业务实际收紧 expected。",
   "test_type": "negative", "case_category": "negative", "design_method": "state_transition", "priority": "P1",
   "test_data": {"params": {}, "body": {"password": "Secret1", "username": "alice", "age": 30}, "repeat_count": 2}},
  {"id": "9", "module": "system", "apiname": "the api", "precondition": "目标资源已被前置 DELETE 步骤删除。",
   "testpoint": "先调用 `DELETE /admin-api/system/user/delete` 删除资源，再调用本接口。",
   "expectation": "返回 HTTP 404 / 410 或指示「资源不存在」的业务错误码；响应不得返回已删除资源的数据。",
   "test_type": "negative", "case_category": "negative", "design_method": "state_transition", "priority": "P1",
   "test_data": {"params": {}, "body": {"password": "Secret1", "username": "alice", "age": 30},
                 "setup_steps": [{"method": "DELETE", "path": "/admin-api/system/user/delete",
                                  "params": {"id": "5"}, "body": null}]}}
  ])");
  // The pretty form also pins the order of the members and gives a line-by-line difference when
  // one text changes.
  EXPECT_EQ(dumps_pretty(cases), dumps_pretty(expected));
  EXPECT_EQ(target, recorded);
}

TEST(CaseLists, PaginatedGetHasPagingCasesButNoBoundaryOrInjection) {
  // Query values are recorded as text, as they come from a URL. Both look numeric, which leaves no
  // text field to inject into, and both have paging names, which keeps the boundary builder away.
  const Json target =
      call(1, "GET", "/admin-api/system/user/page", J(R"({"query_params": {"pageNo": "1", "pageSize": "10"},
                                 "response_body": {"code": 0, "data": {"list": [{"id": 1}], "total": 1}}})"));
  const Json cases = plan(target);
  // Two paging fields times three values give the six cases at the end; the invalid-query case
  // still takes `pageNo`, since the paging names are excluded only from the boundary case.
  EXPECT_EQ(kinds(cases), (Kinds{"happy", "invalid_query", "no_session", "invalid_token", "pagination", "pagination",
                                 "pagination", "pagination", "pagination", "pagination"}));
  expect_consecutive_ids(cases);
  EXPECT_EQ(
      dumps(cases[0]["assertion_hints"]),
      R"({"data_path": "data", "stable_keys": ["list", "total"], "field_types": {"list": "array", "total": "integer"}, "data_truthy": true})");

  // In each row one parameter at most differs from the recording. The replacement is a JSON number
  // while the untouched parameter stays text, so `pageNo` 0 goes with `pageSize` "10".
  struct Row {
    const char* testpoint;
    const char* params;
  } rows[] = {
      {"使用录制到的合法请求数据调用接口。", R"({"pageNo": "1", "pageSize": "10"})"},
      {"使用非法查询参数 `pageNo` = -1 调用接口。", R"({"pageNo": -1, "pageSize": "10"})"},
      {"不携带已认证会话调用接口。", R"({"pageNo": "1", "pageSize": "10"})"},
      {"使用无效或过期的 token 调用接口。", R"({"pageNo": "1", "pageSize": "10"})"},
      {"分页字段 `pageNo` 取边界值 0（页码取 0（小于最小合法值））。", R"({"pageNo": 0, "pageSize": "10"})"},
      {"分页字段 `pageNo` 取边界值 -1（页码取负数）。", R"({"pageNo": -1, "pageSize": "10"})"},
      {"分页字段 `pageNo` 取边界值 999999（页码远超末页）。", R"({"pageNo": 999999, "pageSize": "10"})"},
      {"分页字段 `pageSize` 取边界值 0（页长取 0）。", R"({"pageNo": "1", "pageSize": 0})"},
      {"分页字段 `pageSize` 取边界值 -1（页长取负数）。", R"({"pageNo": "1", "pageSize": -1})"},
      {"分页字段 `pageSize` 取边界值 10000（页长过大（疑似拒绝服务边界））。", R"({"pageNo": "1", "pageSize": 10000})"},
  };
  // Has to stop the test on a mismatch, because the loop below indexes `rows` by the number of
  // cases.
  ASSERT_EQ(cases.size(), std::size(rows));
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(cases[i]["testpoint"], rows[i].testpoint);
    EXPECT_EQ(dumps(cases[i]["test_data"]), std::string(R"({"params": )") + rows[i].params + R"(, "body": null})");
  }
  // The first paging case comes after the happy, invalid-query and two authentication cases. Its
  // builder sets no precondition of its own, so the default text is expected.
  const Json& paging = cases[4];
  EXPECT_EQ(paging["precondition"], "无额外前置");
  EXPECT_EQ(paging["expectation"],
            "越界 / 异常分页输入：期望返回 HTTP 400 或明确的参数校验错误码，或 HTTP 200 且 data "
            "数组为空（后端容忍时）；请按业务约定收紧具体期望。");
  EXPECT_EQ(
      dumps(Json::array({paging["test_type"], paging["case_category"], paging["design_method"], paging["priority"]})),
      R"(["negative", "boundary", "boundary_value", "P2"])");
  // An invalid query value is filed under equivalence partitioning, whereas an invalid path value
  // is filed under boundary value, as DeleteWithPathId shows.
  EXPECT_EQ(cases[1]["design_method"], "equivalence_partitioning");
  EXPECT_EQ(cases[1]["expectation"], "响应返回字段 `pageNo` 的校验错误；业务码不等于成功值。");
}

TEST(CaseLists, DeleteWithPathId) {
  const Json target =
      call(1, "DELETE", "/admin-api/system/post/delete/12345", J(R"({"response_body": {"code": 0, "data": true}})"));
  // Would qualify as the delete step for this resource, but the target is itself a DELETE, so no
  // post-delete case may appear in the list.
  const Json same_resource_delete = call(2, "DELETE", "/admin-api/system/post/delete/777");
  CaseGenerationContext context;
  context.sibling_calls = {&same_resource_delete};
  const Json cases = plan(target, Json::array(), context);
  EXPECT_EQ(kinds(cases), (Kinds{"happy", "invalid_path", "no_session", "invalid_token"}));
  expect_consecutive_ids(cases);
  // The name of a path parameter is derived by build_params and is not part of the recorded path,
  // so the test asks for it instead of fixing a spelling.
  const std::string name = build_params(target)["path"][0]["name"].get<std::string>();
  EXPECT_EQ(dumps(cases[0]["test_data"]), R"({"params": {")" + name + R"(": "12345"}, "body": null})");
  // A boolean data slot gives no hints.
  EXPECT_FALSE(cases[0].contains("assertion_hints"));
  EXPECT_EQ(cases[1]["testpoint"], "使用非法路径参数 `" + name + "` = -1 调用接口。");
  EXPECT_EQ(cases[1]["expectation"],
            "返回 HTTP 400/404 或非成功业务码，指示 `" + name + "` 无效；响应不得命中成功契约。");
  EXPECT_EQ(cases[1]["design_method"], "boundary_value");
  // The recorded text "12345" is replaced by the number -1 under the same name, and the body stays
  // null.
  EXPECT_EQ(dumps(cases[1]["test_data"]), R"({"params": {")" + name + R"(": -1}, "body": null})");
}

TEST(CaseLists, BoundUpstreamDependency) {
  // The create answers with 42 and the later GET sends "42". The link below states this relation
  // by hand, so the test does not depend on how links are discovered.
  const Json create = call(1, "POST", "/admin-api/system/user/create",
                           J(R"({"request_body": {"name": "a"}, "response_body": {"code": 0, "data": 42}})"));
  const Json target = call(2, "GET", "/admin-api/system/user/get",
                           J(R"({"query_params": {"id": "42"}, "response_body": {"code": 0, "data": {"id": 42}}})"));
  // `source_call_id` 1 refers to the id given to `create`; the target location and field say that
  // the value goes into the query parameter `id`.
  const Json links = Json::array({Json{{"source_call_id", 1},
                                       {"target_location", "query_param"},
                                       {"target_field", "id"},
                                       {"source_field", "data"},
                                       {"matched_value", "42"},
                                       {"confidence", 0.9}}});
  // Builds the whole document instead of calling `plan`, so the dependency record is the one made
  // from the link and the call index. The index holds the create call too, which is where the
  // method and path in the upstream testpoint come from.
  const Json doc = build_json(target, links, CallIndex(std::vector<Json>{create, target}), std::nullopt);
  const Json& deps = doc["apis"][0]["dependencies"];
  ASSERT_EQ(deps.size(), 1u);
  // Checked before the cases, since the replaced `id` expected at the end relies on the dependency
  // having a usable binding.
  ASSERT_EQ(deps[0]["binding_supported"], true) << dumps(deps[0]);
  const Json& cases = doc["test_cases"];
  EXPECT_EQ(kinds(cases), (Kinds{"happy", "invalid_query", "boundary", "no_session", "invalid_token", "upstream"}));
  // With a dependency the happy case has priority P0; BareGetWithoutInputs expects P1 without one.
  EXPECT_EQ(cases[0]["priority"], "P0");
  for (const Json& c : cases) {
    // No-session and upstream cases replace the shared dependency precondition with their own. The
    // invalid-token text is left out here, as PostCreateWithBody already spells it out in full.
    const char* own = kind_of(c) == "no_session"      ? "无已认证会话"
                      : kind_of(c) == "invalid_token" ? nullptr
                      : kind_of(c) == "upstream"      ? "未创建上游依赖"
                                                      : "已准备依赖 fixture";
    if (own) {
      EXPECT_EQ(c["precondition"], own) << c["id"];
    }
  }
  const Json& upstream = cases.back();
  EXPECT_EQ(upstream["testpoint"], "未执行上游依赖 `POST /admin-api/system/user/create` 就调用接口（无前置状态）。");
  EXPECT_EQ(upstream["expectation"], "返回 HTTP 404 或指示资源不存在的业务错误码；响应不得命中成功契约。");
  EXPECT_EQ(upstream["design_method"], "state_transition");
  // Only the bound parameter changes: "42" gives way to 999999999, a value the upstream call did
  // not return, which stands for a resource that was not created.
  EXPECT_EQ(dumps(upstream["test_data"]), R"({"params": {"id": 999999999}, "body": null})");
  // The document's recording stays as recorded.
  EXPECT_EQ(cases[0]["test_data"]["params"]["id"], "42");
}

TEST(CaseLists, MissingUpstreamCaseByBindability) {
  // `tenant` stands before `id` on purpose. The fallback replaces the first params key whatever it
  // means, and with `id` in front that choice would look like a choice by name.
  const Json target =
      call(1, "PUT", "/admin-api/system/user/update",
           J(R"({"query_params": {"tenant": "t1", "id": "7"}, "request_body": {"deptId": 3, "name": "x"}})"));
  struct Case {
    const char* dependencies;
    const char* data;  // null: no case
  } cases[] = {
      // prior-call guess without a binding: nothing to withhold
      {R"([{"method": "POST", "path": "/p", "source": "prior_call", "binding_supported": false}])", nullptr},
      // a stored link is withheld even when its binding is unsupported: first params key replaced
      {R"([{"method": "POST", "path": "/p", "source": "param_link", "binding_supported": false}])",
       R"({"params": {"tenant": 999999999, "id": "7"}, "body": {"deptId": 3, "name": "x"}})"},
      // the first bindable record in list order wins
      {R"([{"method": "GET", "path": "/a", "source": "prior_call", "binding_supported": false},
           {"method": "POST", "path": "/p", "source": "prior_call", "binding_supported": true,
            "target_location": "body_field", "binding_strategy": "array_singleton", "binding_field": "deptId"}])",
       R"({"params": {"tenant": "t1", "id": "7"}, "body": {"deptId": [999999999], "name": "x"}})"},
      // a supported binding that cannot be applied falls back too
      {R"([{"method": "POST", "path": "/p", "source": "param_link", "binding_supported": true,
            "target_location": "header", "binding_strategy": "scalar", "binding_field": "X"}])",
       R"({"params": {"tenant": 999999999, "id": "7"}, "body": {"deptId": 3, "name": "x"}})"},
  };
  // The upstream case closes the list, so looking at the last element is enough both to find it
  // and to show that it is absent.
  for (const Case& c : cases) {
    const Json list = plan(target, J(c.dependencies));
    const Json& last = list.back();
    if (!c.data) {
      EXPECT_NE(kind_of(last), "upstream") << c.dependencies;
      continue;
    }
    ASSERT_EQ(kind_of(last), "upstream") << c.dependencies;
    EXPECT_EQ(dumps(last["test_data"]), c.data) << c.dependencies;
    EXPECT_EQ(last["precondition"], "未创建上游依赖");
  }
  // Without params the fallback keeps them empty.
  const Json bare = call(1, "PUT", "/admin-api/system/user/update", J(R"({"request_body": {"name": "x"}})"));
  // The dependency has no `binding_supported` member at all, yet the case is still planned because
  // its source is a stored link. With no params key to replace, the test data equals the recorded
  // request.
  const Json list = plan(bare, J(R"([{"method": "POST", "path": "/p", "source": "param_link"}])"));
  EXPECT_EQ(dumps(list.back()["test_data"]), R"({"params": {}, "body": {"name": "x"}})");
  EXPECT_EQ(list.back()["testpoint"], "未执行上游依赖 `POST /p` 就调用接口（无前置状态）。");
}

TEST(CaseLists, BareGetWithoutInputs) {
  // The smallest input: no params, body, response or dependency. What is left are the three kinds
  // that need no recorded field.
  const Json target = call(1, "GET", "/admin-api/system/tenant/list");
  const Json cases = plan(target);
  EXPECT_EQ(kinds(cases), (Kinds{"happy", "no_session", "invalid_token"}));
  EXPECT_EQ(cases[0]["priority"], "P1");
  EXPECT_EQ(cases[0]["precondition"], "无额外前置");
  EXPECT_EQ(dumps(cases[0]["test_data"]), R"({"params": {}, "body": null})");
}

// ---- strategy switches ----------------------------------------------------------------------

// One target that plans every switched kind (paging from the body, a
// declared other role, a recorded DELETE of the resource).
Json full_target() {
  // `pageNo` gives three paging cases, `age` the boundary case and `nickname` the injection case.
  // A body with fields on a POST also allows the missing, decision and repeat cases.
  return call(1, "POST", "/admin-api/system/user/create",
              J(R"({"request_body": {"pageNo": 1, "age": 3, "nickname": "n"}, "actor": "admin"})"));
}

TEST(StrategySwitches, EachSwitchDropsOnlyItsKind) {
  const Json target = full_target();
  const Json deleter = call(2, "DELETE", "/admin-api/system/user/delete");
  CaseGenerationContext context;
  // Set by hand, because `plan` does not take the actor from the recorded call. Two accounts are
  // the minimum for a cross-role case, and only `auditor` differs from the actor.
  context.api_actor = "admin";
  context.auth_accounts = {"admin", "auditor"};
  context.sibling_calls = {&deleter};
  // The full list in planning order. The expectations below are made by removing kinds from it, so
  // an error in the order would show in each round.
  const Kinds all = {"happy",      "missing",    "decision",   "boundary",   "injection", "no_session", "invalid_token",
                     "pagination", "pagination", "pagination", "cross_role", "repeat",    "post_delete"};
  EXPECT_EQ(kinds(plan(target, Json::array(), context)), all);

  struct Case {
    const char* section;
    const char* name;
    const char* kind;
  } switches[] = {
      {"validation", "boundary_numeric", "boundary"},
      {"validation", "injection_string", "injection"},
      {"auth", "invalid_token", "invalid_token"},
      {"lifecycle", "pagination_boundary", "pagination"},
      {"auth", "cross_role", "cross_role"},
      {"lifecycle", "repeat_create", "repeat"},
      {"lifecycle", "post_delete_access", "post_delete"},
  };
  for (const Case& s : switches) {
    // These are the values Python treats as false. Each has to switch a kind off just as a plain
    // false does, since the strategy may come from a file with any of them.
    for (const Json& off : {Json(false), Json(0), Json(nullptr), Json(""), Json::array(), Json::object()}) {
      // Starts from the defaults in each round. Without this, the switches turned off earlier
      // would stay off and later rounds would lack more than one kind.
      context.strategy = default_test_strategy();
      context.strategy[s.section][s.name] = off;
      Kinds expected;
      for (const std::string& k : all) {
        // Drops each occurrence of the kind, so turning paging off removes three cases and leaves
        // ten of the thirteen.
        if (k != s.kind) expected.push_back(k);
      }
      const Json cases = plan(target, Json::array(), context);
      EXPECT_EQ(kinds(cases), expected) << s.name << " = " << dumps(off);
      // Shows that ids close up: without the boundary case, injection moves from "5" to "4".
      expect_consecutive_ids(cases);
    }
  }
  // Missing switches and sections count as on; a non-empty text is on.
  for (const char* strategy :
       {R"({})", R"({"validation": {}, "auth": null})", R"({"auth": {"invalid_token": "false"}, "lifecycle": [1]})"}) {
    // Covers an empty strategy, a null section, a section that is a list, and the text "false",
    // which is non-empty and therefore on. None of them may drop a case.
    context.strategy = J(strategy);
    EXPECT_EQ(kinds(plan(target, Json::array(), context)), all) << strategy;
  }
}

TEST(StrategySwitches, AllOffKeepsTheUnswitchedKinds) {
  Json strategy = default_test_strategy();
  // Walks over the default strategy instead of naming the switches, so a switch added to the
  // defaults is turned off here too.
  for (auto& [section, switches] : strategy.items()) {
    for (auto& [name, value] : switches.items()) value = false;
  }
  CaseGenerationContext context;
  context.strategy = strategy;
  // Chosen so that the switches have something to suppress: `size` is a paging name, `id` a number
  // and `name` a text. The `{id}` in the path provides the invalid-path case.
  const Json target =
      call(1, "PUT", "/admin-api/system/user/update/{id}", J(R"({"request_body": {"id": 1, "name": "x", "size": 2}})"));
  const Json cases = plan(target, J(R"([{"method": "POST", "path": "/p", "source": "param_link"}])"), context);
  // None of the six remaining kinds belongs to a switch, so they have to survive whatever the
  // strategy says.
  EXPECT_EQ(kinds(cases), (Kinds{"happy", "missing", "decision", "invalid_path", "no_session", "upstream"}));
}

TEST(StrategySwitches, MissingRequiredPerFieldPlansOneCasePerField) {
  const Json target =
      call(1, "POST", "/admin-api/system/user/create", J(R"({"request_body": {"a": 1, "b": 2, "c": 3}})"));
  CaseGenerationContext context;
  context.strategy = default_test_strategy();
  // Captures by reference and plans anew on each call, so the change to the strategy between the
  // two checks takes effect. A row joins the testpoint with the body, which shows both the named
  // field and what was really removed.
  auto required_cases = [&] {
    std::vector<std::string> rows;
    for (const Json& c : plan(target, Json::array(), context)) {
      const std::string kind = kind_of(c);
      if (kind == "missing" || kind == "decision")
        rows.push_back(c["testpoint"].get<std::string>() + " " + dumps(c["test_data"]["body"]));
    }
    return rows;
  };
  // Off by default: the first required field only, then keep a / drop b; nothing for c.
  EXPECT_EQ(required_cases(),
            (std::vector<std::string>{R"(提交请求时缺失必填字段 `a`。 {"b": 2, "c": 3})",
                                      R"(决策表组合：保留 `a`，删除必填字段 `b`。 {"a": 1, "c": 3})"}));
  // The switch widens only the missing-field cases, from one to three. The decision case stays
  // single and still keeps `a` and drops `b`.
  context.strategy["validation"]["missing_required_per_field"] = true;
  EXPECT_EQ(required_cases(),
            (std::vector<std::string>{R"(提交请求时缺失必填字段 `a`。 {"b": 2, "c": 3})",
                                      R"(提交请求时缺失必填字段 `b`。 {"a": 1, "c": 3})",
                                      R"(提交请求时缺失必填字段 `c`。 {"a": 1, "b": 2})",
                                      R"(决策表组合：保留 `a`，删除必填字段 `b`。 {"a": 1, "c": 3})"}));
}

// ---- through the driver: env.yaml and the store -----------------------------------------------

class ConvertWithEnv : public ::testing::Test {
 protected:
  // Stores one call with a fixed successful response and returns its database id. A null actor
  // leaves the actor of the recorded call unset.
  int64_t add(db::Connection& conn, int64_t session, int64_t seq, const std::string& method, const std::string& path,
              const Json& body, const char* actor) {
    testkit::RecordedCall call(method, path, "shop.example");
    call.request(body).response(J(R"({"code": 0, "data": 1})"));
    if (actor) call.actor(actor);
    return db::insert_api_call(conn, session, seq, call.row);
  }

  // Session of a create (recorded under the given actors) and a delete.
  int64_t record(const std::vector<const char*>& actors) {
    // Opened on the path that `convert` later passes on, so the conversion reads from the same
    // database file what is stored here.
    db::Connection conn = db::get_connection(db_);
    session_ = db::create_session(conn, "baseline");
    int64_t seq = 0;
    int64_t target = 0;
    // Each actor records the same create request. The id of the first one is returned as the
    // target, with 0 meaning that none has been stored yet; `actors` must not be empty, because
    // the delete below takes its first entry.
    for (const char* actor : actors) {
      int64_t id = add(conn, session_, ++seq, "POST", "/admin-api/system/user/create",
                       J(R"({"pageNo": 1, "age": 3, "nickname": "n"})"), actor);
      if (!target) target = id;
    }
    // Stored in the same session and on the same resource as the create, which is what makes the
    // post-delete case possible in the tests below.
    add(conn, session_, ++seq, "DELETE", "/admin-api/system/user/delete", nullptr, actors.front());
    return target;
  }

  // Needs `record` to have run, as it uses the session id set there. The env text is written to
  // the scratch directory for each conversion, so one recording can be converted under many
  // settings.
  Json convert(int64_t target, const std::string& env_text) {
    const std::string env = dir_ + "/env.yaml";
    testkit::write_file(env, env_text);
    ConvertRequest request;
    request.session_id = session_;
    request.target_call_id = target;
    request.env_yaml_path = env;
    return convert_to_analysis_json(db_, request)["test_cases"];
  }

  // The order of these members matters: `dir_` is initialised from the scratch directory and `db_`
  // from `dir_`. Being first, the scratch directory is also destroyed last.
  testkit::ScratchDir scratch_{"blueprinter_cases"};
  std::string dir_ = scratch_.str();
  std::string db_ = dir_ + "/rec.db";
  int64_t session_ = 0;
};

TEST_F(ConvertWithEnv, SwitchesReadWithYamlTyping) {
  const int64_t target = record({"admin"});
  // Has no strategy section, so the first conversion runs on the defaults. The actor is not
  // configured here: it comes from the recorded call, unlike in EachSwitchDropsOnlyItsKind.
  const std::string accounts = "auth:\n  accounts:\n    - {role: admin}\n    - {role: auditor}\n";
  const Kinds all = {"happy",      "missing",    "decision",   "boundary",   "injection", "no_session", "invalid_token",
                     "pagination", "pagination", "pagination", "cross_role", "repeat",    "post_delete"};
  EXPECT_EQ(kinds(convert(target, accounts)), all);

  struct Case {
    const char* section;
    const char* name;
    const char* kind;
  } switches[] = {
      {"validation", "boundary_numeric", "boundary"},
      {"validation", "injection_string", "injection"},
      {"auth", "invalid_token", "invalid_token"},
      {"lifecycle", "pagination_boundary", "pagination"},
      {"auth", "cross_role", "cross_role"},
      {"lifecycle", "repeat_create", "repeat"},
      {"lifecycle", "post_delete_access", "post_delete"},
  };
  // The loader must type bare words as YAML 1.1 does: `off` and `no` are false and `yes` is true.
  // Quoted words are plain text, so "false" and 'off' are non-empty and leave the switch on.
  struct Spelling {
    const char* yaml;
    bool on;
  } spellings[] = {{"off", false}, {"\"false\"", true}, {"0", false}, {"no", false}, {"'off'", true}, {"yes", true}};
  for (const Case& s : switches) {
    for (const Spelling& sp : spellings) {
      // Indentation carries the structure: two spaces put the section under `test_strategy`, four
      // put the switch under the section.
      const std::string env = accounts + "test_strategy:\n  " + s.section + ":\n    " + s.name + ": " + sp.yaml + "\n";
      Kinds expected;
      for (const std::string& k : all) {
        // An `on` spelling keeps the full list, so the same loop checks that a switch is not
        // merely ignored and that quoted words do not turn it off.
        if (sp.on || k != s.kind) expected.push_back(k);
      }
      EXPECT_EQ(kinds(convert(target, env)), expected) << s.name << ": " << sp.yaml;
    }
  }
}

TEST_F(ConvertWithEnv, CrossRoleFromDeclaredRoles) {
  const int64_t target = record({"admin"});
  // Of seven accounts two remain. ' admin ' is trimmed and equals the actor, as does the plain
  // `admin`; the number 7, the blank role and the account without a role are not usable as roles.
  const Json cases = convert(target,
                             "auth:\n  accounts:\n    - role: ' admin '\n    - role: auditor\n    - role: admin\n"
                             "    - role: 7\n    - role: '  '\n    - role: guest\n    - username: x\n");
  std::vector<std::string> roles;
  for (const Json& c : cases) {
    if (kind_of(c) == "cross_role") roles.push_back(c["test_data"]["actor_override"]);
  }
  EXPECT_EQ(roles, (std::vector<std::string>{"auditor", "guest"}));

  // Cases follow the order of the accounts, so the first cross-role case belongs to `auditor`,
  // which is declared before `guest`.
  const Json& auditor =
      *std::find_if(cases.begin(), cases.end(), [](const Json& c) { return kind_of(c) == "cross_role"; });
  EXPECT_EQ(auditor["testpoint"], "以 `auditor` 角色调用本接口（合法目标角色为 `admin`）。");
  EXPECT_EQ(
      auditor["expectation"],
      "返回 HTTP 401/403 或非成功业务码；响应不得返回受保护的资源数据，亦不得越权代替 `admin` 完成本接口的副作用。");
  EXPECT_EQ(auditor["precondition"], "已登录角色 `auditor`；该角色不应具备调用本接口的权限。");
  EXPECT_EQ(dumps(Json::array(
                {auditor["test_type"], auditor["case_category"], auditor["design_method"], auditor["priority"]})),
            R"(["negative", "security", "decision_table", "P1"])");
  // The role stands beside the request and does not alter it: params and body are the recorded
  // ones.
  EXPECT_EQ(dumps(auditor["test_data"]),
            R"({"params": {}, "body": {"pageNo": 1, "age": 3, "nickname": "n"}, "actor_override": "auditor"})");
}

TEST_F(ConvertWithEnv, NoCrossRoleWhenRecordedUnderSeveralActors) {
  // The same create is recorded once as `admin` and once as `auditor`. Both roles are thus seen
  // using the endpoint, and two declared accounts are not enough to plan a case that expects one
  // of them to be refused.
  const int64_t target = record({"admin", "auditor"});
  const Json cases = convert(target, "auth:\n  accounts:\n    - {role: admin}\n    - {role: auditor}\n");
  for (const Json& c : cases) EXPECT_NE(kind_of(c), "cross_role");
}

// ---- request example, hints, binding, invalid values ----------------------------------------------

TEST(RequestExample, QueryThenPathValuesAndCopies) {
  // A null, an empty and a plain text query lead to the same empty params object, so the builders
  // can add fields to it without checking its type.
  struct Case {
    const char* path;
    const char* query;
    const char* example;
  } cases[] = {
      {"/admin-api/system/tenant/list", "null", R"({"params": {}, "body": null})"},
      {"/admin-api/system/tenant/list", "{}", R"({"params": {}, "body": null})"},
      {"/admin-api/system/tenant/list", R"("a=1")", R"({"params": {}, "body": null})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dumps(build_request_example(call(1, "GET", c.path, Json{{"query_params", J(c.query)}}))), c.example);
  }
  // A path parameter named like a query parameter takes its value in place.
  const Json target = call(1, "GET", "/admin-api/system/post/get/12345",
                           J(R"({"query_params": {"a": "1", "b": "2"}, "request_body": [1, {"k": "v"}]})"));
  const std::string name = build_params(target)["path"][0]["name"].get<std::string>();
  Json with_clash = target;
  // The clashing name is put between `a` and `b`, which makes its position visible: "old" becomes
  // "12345" in the middle. Without a clash the path value is added after the query values.
  with_clash["query_params"] = Json{{"a", "1"}, {name, "old"}, {"b", "2"}};
  EXPECT_EQ(dumps(build_request_example(with_clash)),
            R"({"params": {"a": "1", ")" + name + R"(": "12345", "b": "2"}, "body": [1, {"k": "v"}]})");
  // The list body is carried over whole; only builders that need named fields treat a list
  // differently.
  EXPECT_EQ(dumps(build_request_example(target)),
            R"({"params": {"a": "1", "b": "2", ")" + name + R"(": "12345"}, "body": [1, {"k": "v"}]})");
}

TEST(AssertionHints, ShapesOfTheRecordedResponse) {
  // The status is JSON rather than an integer, so that a null status and the text "200" can be
  // tried as well. Neither of them gives hints.
  struct Case {
    Json status;
    const char* response;
    const char* hints;  // "null": no hints
  } cases[] = {
      {200, R"({"code": 0, "msg": "ok", "data": {"id": 7, "name": "a", "remark": null, "tags": []}})",
       R"({"data_path": "data", "stable_keys": ["id", "name", "tags"], "field_types": {"id": "integer", "name": "string", "tags": "array"}, "data_truthy": true})"},
      {200, R"({"code": 0, "data": {"on": true, "r": 1.5, "o": {}}})",
       R"({"data_path": "data", "stable_keys": ["on", "r", "o"], "field_types": {"on": "boolean", "r": "number", "o": "object"}, "data_truthy": true})"},
      {200, R"({"code": 0, "data": null})", "null"},
      {200, R"({"code": 0, "data": 5})", R"({"data_path": "data", "data_truthy": true})"},
      {200, R"({"code": 0, "data": 0})", R"({"data_path": "data", "data_truthy": false})"},
      {200, R"({"code": 0, "data": ""})", R"({"data_path": "data", "data_truthy": false})"},
      {200, R"({"code": 0, "data": false})", "null"},
      {200, R"({"code": 0, "data": {}})", "null"},
      {200, R"({"code": 0, "data": []})", R"({"data_path": "data", "data_truthy": false})"},
      {201, R"({"status": 1, "result": [1]})", R"({"data_path": "result", "data_truthy": true})"},
      {200, R"({"id": 1, "name": "x"})",
       R"({"data_path": "", "stable_keys": ["id", "name"], "field_types": {"id": "integer", "name": "string"}, "data_truthy": true})"},
      {200, R"({"result": [1, 2]})",
       R"({"data_path": "", "stable_keys": ["result"], "field_types": {"result": "array"}, "data_truthy": true})"},
      {200, R"({"payload": 3, "content": {"x": 1}})",
       R"({"data_path": "content", "stable_keys": ["x"], "field_types": {"x": "integer"}, "data_truthy": true})"},
      {200, R"({"msg": "", "content": 3, "data": {"x": 1}})",
       R"({"data_path": "data", "stable_keys": ["x"], "field_types": {"x": "integer"}, "data_truthy": true})"},
      {200, R"({"data": {"a": null}})", R"({"data_path": "data", "data_truthy": true})"},
      {204, R"([])", R"({"data_path": "", "data_truthy": false})"},
      {200, R"([0])", R"({"data_path": "", "data_truthy": true})"},
      {200, R"("text")", R"({"data_path": "", "data_truthy": true})"},
      {200, "null", "null"},
      {199, R"({"code": 0, "data": 5})", "null"},
      {300, R"({"code": 0, "data": 5})", "null"},
      {404, R"({"code": 0, "data": 5})", "null"},
      {nullptr, R"({"code": 0, "data": 5})", "null"},
      {"200", R"({"code": 0, "data": 5})", "null"},
  };
  // The table fixes these rules. Status 200, 201 and 204 qualify, 199 and 300 do not. Null members
  // such as `remark` are left out of keys and types, while an empty list stays in. A null, boolean
  // or empty-object slot gives no hints, yet an empty list gives `data_truthy` false. An empty
  // `data_path` means that the response as a whole is the payload.
  for (const Case& c : cases) {
    const Json target = call(1, "GET", "/x", Json{{"status_code", c.status}, {"response_body", J(c.response)}});
    EXPECT_EQ(dumps(build_assertion_hints(target)), c.hints) << c.response << " " << dumps(c.status);
  }
}

TEST(DependencyBinding, WhereTheValueGoes) {
  // Three bodies, because a body binding depends on the kind: an object takes the field, null is
  // turned into a new object, and a list cannot hold a named field.
  const Json example = J(R"({"params": {"q": "1"}, "body": {"name": "x"}})");
  const Json null_body = J(R"({"params": {}, "body": null})");
  const Json list_body = J(R"({"params": {}, "body": [1]})");
  // A result of "null" means that the binding could not be applied. The reasons covered are an
  // unsupported binding, an empty field name, an unknown strategy, an unknown location and a list
  // body.
  struct Case {
    const Json* example;
    const char* dependency;
    const char* result;
  } cases[] = {
      {&example,
       R"({"binding_supported": true, "target_location": "query_param", "binding_strategy": "scalar", "binding_field": "id"})",
       R"({"params": {"q": "1", "id": 999999999}, "body": {"name": "x"}})"},
      {&example,
       R"({"binding_supported": true, "target_location": "path_segment", "binding_strategy": "scalar", "binding_field": "q"})",
       R"({"params": {"q": 999999999}, "body": {"name": "x"}})"},
      {&example,
       R"({"binding_supported": true, "target_location": "body_field", "binding_strategy": "array_singleton", "binding_field": "ids"})",
       R"({"params": {"q": "1"}, "body": {"name": "x", "ids": [999999999]}})"},
      {&null_body,
       R"({"binding_supported": true, "target_location": "body_field", "binding_strategy": "scalar", "binding_field": "id"})",
       R"({"params": {}, "body": {"id": 999999999}})"},
      {&list_body,
       R"({"binding_supported": true, "target_location": "body_field", "binding_strategy": "scalar", "binding_field": "id"})",
       "null"},
      {&example,
       R"({"binding_supported": false, "target_location": "query_param", "binding_strategy": "scalar", "binding_field": "id"})",
       "null"},
      {&example,
       R"({"binding_supported": 1, "target_location": "query_param", "binding_strategy": "scalar", "binding_field": ""})",
       "null"},
      {&example,
       R"({"binding_supported": true, "target_location": "query_param", "binding_strategy": "nested", "binding_field": "id"})",
       "null"},
      {&example,
       R"({"binding_supported": true, "target_location": "header", "binding_strategy": "scalar", "binding_field": "id"})",
       "null"},
  };
  // Query and path bindings both write into `params`: a new `id` is added after `q`, while an
  // existing `q` is overwritten in place. The singleton strategy wraps the value, giving
  // [999999999].
  for (const Case& c : cases) {
    const Json before = *c.example;
    EXPECT_EQ(dumps(apply_dependency_binding(*c.example, J(c.dependency), 999999999)), c.result) << c.dependency;
    // The binding has to work on a copy, because one request example is shared by all rows that
    // point to it.
    EXPECT_EQ(*c.example, before);
  }
}

TEST(InvalidValues, ByTypeAndByRecordedValue) {
  // Case is ignored here, so "INTEGER" counts as numeric, although the boundary builder accepts
  // only exact spellings.
  for (const char* t : {"Long", "Double", "INTEGER", "int", "float"}) EXPECT_EQ(invalid_value_for_type(t), "abc") << t;
  // "number" falls on the text side here, while NUMERIC_TYPES in the boundary builder includes it;
  // the two lists are separate and do not move together.
  for (const char* t : {"String", "number", "Boolean", ""}) EXPECT_EQ(invalid_value_for_type(t), "") << t;
  struct Case {
    Json value;
    const char* invalid;
  } cases[] = {
      {true, "not-a-bool"}, {false, "not-a-bool"}, {12, "abc"}, {1.5, "abc"},  {"123", "abc"},         {"١٢", "abc"},
      {"12a", ""},          {"abc", ""},           {"", ""},    {nullptr, ""}, {Json::array({1}), ""},
  };
  // Digit-only text counts as a number, including non-ASCII digits, so "123" gives "abc". "12a",
  // empty text, null and lists give an empty text instead.
  for (const Case& c : cases) EXPECT_EQ(invalid_value_for_value(c.value), c.invalid) << dumps(c.value);
}

TEST(InvalidParameterCase, FallbacksAndLiteralForm) {
  // Query values: the catalog's invalid sample first, the recorded value's fallback otherwise.
  struct Case {
    // The expected texts show values as Python literals: -1 stands bare, while texts have single
    // quotes, so an empty text is visible as ''.
    const char* query;
    const char* testpoint;
  } cases[] = {
      {R"({"id": "123"})", "使用非法查询参数 `id` = -1 调用接口。"},
      {R"({"name": "abc"})", "使用非法查询参数 `name` = '' 调用接口。"},
      {R"({"enabled": true})", "使用非法查询参数 `enabled` = 'true' 调用接口。"},
      {R"({"email": "a@b.cn"})", "使用非法查询参数 `email` = 'not-an-email' 调用接口。"},
  };
  for (const Case& c : cases) {
    const Json cases_list = plan(call(1, "GET", "/admin-api/system/user/page", Json{{"query_params", J(c.query)}}));
    // Index 1 is the place right after the happy case. A GET without body and path parameter has
    // no missing-field or path case that could come in between.
    EXPECT_EQ(cases_list[1]["testpoint"], c.testpoint) << c.query;
  }
  // Without a catalog entry (params record absent) the type fallback applies.
  struct PathCase {
    const char* path;
    const char* value;
  } path_cases[] = {
      {"/admin-api/system/post/get/12345", "'abc'"},
      {"/admin-api/system/post/get/ab12cd34ef", "''"},
  };
  // The two paths differ in the form of the id: digits only give 'abc', a mix of letters and
  // digits gives an empty text.
  for (const PathCase& c : path_cases) {
    CaseGenerationContext context;
    // Empty but not null, so `plan` does not fill it in and the catalog has no entry for the path
    // parameter.
    context.api_params = Json::object();
    const Json target = call(1, "GET", c.path);
    const Json list = plan(target, Json::array(), context);
    ASSERT_EQ(kind_of(list[1]), "invalid_path") << c.path;
    // Only the part after the parameter name is compared, because that name is derived from the
    // path and is not fixed by this test.
    EXPECT_THAT(list[1]["testpoint"].get<std::string>(),
                ::testing::HasSubstr(std::string("` = ") + c.value + " 调用接口"))
        << c.path;
  }
  // A path parameter wins over query parameters (the numeric query value
  // still gets its boundary case).
  const Json both = call(1, "GET", "/admin-api/system/post/get/12345", J(R"({"query_params": {"x": "1"}})"));
  // One invalid-parameter case is planned, not two: the path value takes it, and `x` shows up only
  // in the boundary case.
  EXPECT_EQ(kinds(plan(both)), (Kinds{"happy", "invalid_path", "boundary", "no_session", "invalid_token"}));
}

TEST(MissingRequired, RecordedBodyShapes) {
  // Written by hand, since a schema inferred from the bodies below could not require fields that
  // those bodies lack.
  const Json schema = J(R"({"a": {"type": "int", "required": true}, "b": {"type": "int", "required": true}})");
  // In a list there is nothing to remove, so the body stays and no decision case follows. A null
  // body counts as an empty object. When `a` is absent already, removing it leaves {"b": 2}
  // unchanged, yet both cases are planned.
  struct Case {
    const char* body;
    const char* missing_body;
    bool decision;
  } cases[] = {
      {"[1, 2]", "[1, 2]", false},
      {"null", "{}", true},
      {R"({"b": 2})", R"({"b": 2})", true},
  };
  for (const Case& c : cases) {
    const Json target = call(1, "POST", "/admin-api/system/user/create", Json{{"request_body", J(c.body)}});
    // Calls the generator directly, because `plan` would infer the schema from the recorded body
    // and ignore the one above.
    const Json list = generate_analysis_test_cases(target, schema, "n", "m", Json::array());
    ASSERT_EQ(kind_of(list[1]), "missing") << c.body;
    EXPECT_EQ(dumps(list[1]["test_data"]["body"]), c.missing_body) << c.body;
    // Reading index 2 is possible without a decision case too, as the authentication cases then
    // move up into that place.
    EXPECT_EQ(kind_of(list[2]) == "decision", c.decision) << c.body;
    // The happy case has to send what was recorded, so a null body stays null here even where the
    // missing-field case turns it into {}.
    EXPECT_EQ(list[0]["test_data"]["body"], J(c.body));
  }
  // Optional fields only: no case.
  const Json optional = J(R"({"a": {"type": "int", "required": false}})");
  const Json list = generate_analysis_test_cases(call(1, "POST", "/p/x", J(R"({"request_body": {"a": 1}})")), optional,
                                                 "n", "m", Json::array());
  for (const Json& c : list) EXPECT_NE(kind_of(c), "missing");
}

// ---- catalog, boundary, injection, paging ---------------------------------------------------------

TEST(FieldCatalog, OrderSourcesAndLaterEntriesWin) {
  // `id` occurs in path and query, `q` in query and body, which gives each later source something
  // to replace.
  const Json params =
      J(R"({"path": [{"name": "id", "type": "Long"}], "query": [{"name": "q"}, {"name": "id", "type": "String"}]})");
  const Json schema = J(R"({"q": {"type": "int"}, "t": {}})");
  const Json catalog = build_field_catalog(params, schema);
  std::vector<std::string> rows;
  for (const auto& [name, entry] : catalog.items())
    rows.push_back(name + ":" + entry["source"].get<std::string>() + ":" + entry["type"].get<std::string>());
  // A replaced entry keeps its first position: `id` stays in front though it now comes from the
  // query, and `q` stays second with the body's type. `t` has no type and falls back to string.
  EXPECT_EQ(rows, (std::vector<std::string>{"id:query:String", "q:body:int", "t:body:string"}));
  EXPECT_EQ(build_field_catalog(nullptr, nullptr), Json::object());

  // The sample depends on the type of the winning entry: `q` is an int through the body, hence -1,
  // and the string `t` gives an empty text.
  EXPECT_EQ(pick_catalog_tier(catalog, "q", "invalid"), -1);
  EXPECT_EQ(pick_catalog_tier(catalog, "t", "invalid"), "");
  EXPECT_EQ(pick_catalog_tier(catalog, "nope", "invalid"), nullptr);
  // The first sample that is not null is taken. For [null, false] that is false, which shows that
  // the test is for null and not for truth; an all-null list, a missing tier and an unknown field
  // give null alike.
  const Json handmade = J(R"({"a": {"boundary": [null, null]}, "b": {}, "c": {"boundary": [null, false]}})");
  EXPECT_EQ(pick_catalog_tier(handmade, "a", "boundary"), nullptr);
  EXPECT_EQ(pick_catalog_tier(handmade, "b", "boundary"), nullptr);
  EXPECT_EQ(pick_catalog_tier(handmade, "c", "boundary"), false);
  EXPECT_EQ(pick_catalog_tier(handmade, "c", "attack"), nullptr);
}

TEST(VariedFields, BoundaryAndInjectionChoices) {
  // Fills in all six members of a catalog entry, so a row has to state only the source, the type
  // and the two tiers these builders read.
  auto entry = [](const char* source, const char* type, const Json& boundary, const Json& attack) {
    return Json{{"source", source},         {"type", type},    {"valid", Json::array()}, {"boundary", boundary},
                {"invalid", Json::array()}, {"attack", attack}};
  };
  const Json none = Json::array();
  // `dup` occurs in params and body with different values, so the output shows which side was
  // changed. The other names are there to be skipped or matched by the rows below.
  const Json example = J(
      R"({"params": {"id": "5", "pageNo": "1", "dup": "p", "s": "q"}, "body": {"dup": "b", "page_size": 20, "n": 1}})");
  const Json before = example;

  struct Case {
    const char* what;
    Json catalog;
    // Each row runs through both builders, and one expected "none" is as much a part of the check
    // as the other result.
    const char* boundary;  // field=value|test_data, or "none"
    const char* injection;
  } cases[] = {
      {"path numerics and paging names are passed over",
       Json{{"id", entry("path", "Long", Json::array({0}), none)},
            {"pageNo", entry("query", "Long", Json::array({0}), none)},
            {"PageSize", entry("query", "Integer", Json::array({0}), none)},
            {"page_size", entry("body", "int", Json::array({0}), none)}},
       R"(page_size=0|{"params": {"id": "5", "pageNo": "1", "dup": "p", "s": "q"}, "body": {"dup": "b", "page_size": 0, "n": 1}})",
       "none"},
      {"samples missing or null: next field",
       Json{{"n", entry("body", "Long", Json::array({nullptr}), none)},
            {"dup", entry("query", "int", Json::array({7}), none)}},
       R"(dup=7|{"params": {"id": "5", "pageNo": "1", "dup": 7, "s": "q"}, "body": {"dup": "b", "page_size": 20, "n": 1}})",
       "none"},
      {"upper-case type names are not numeric; absent fields passed over",
       Json{{"n", entry("body", "LONG", Json::array({0}), none)},
            {"gone", entry("body", "Long", Json::array({0}), none)}},
       "none", "none"},
      {"text fields: body before params, path allowed",
       Json{{"id", entry("path", "String", none, Json::array({"' OR '1'='1"}))},
            {"dup", entry("query", "str", none, Json::array({"x"}))}},
       "none",
       R"(id="' OR '1'='1"|{"params": {"id": "' OR '1'='1", "pageNo": "1", "dup": "p", "s": "q"}, "body": {"dup": "b", "page_size": 20, "n": 1}})"},
      {"text field in both places changes the body",
       Json{{"x", entry("body", "string", none, Json::array({nullptr}))},
            {"dup", entry("body", "string", none, Json::array({"<s>"}))}},
       "none",
       R"(dup='<s>'|{"params": {"id": "5", "pageNo": "1", "dup": "p", "s": "q"}, "body": {"dup": "<s>", "page_size": 20, "n": 1}})"},
      {"numeric field in both places changes params", Json{{"dup", entry("body", "double", Json::array({0.5}), none)}},
       R"(dup=0.5|{"params": {"id": "5", "pageNo": "1", "dup": 0.5, "s": "q"}, "body": {"dup": "b", "page_size": 20, "n": 1}})",
       "none"},
  };
  // Puts field, value and test data into one line. The value is in Python form and the data is
  // JSON, so a payload is in single or double quotes before the bar depending on the quotes it
  // contains.
  auto show = [](const std::optional<VariedField>& v) {
    return v ? v->field + "=" + py_repr(v->value) + "|" + dumps(v->test_data) : std::string("none");
  };
  // Both builders see the same catalog in each round. The row on paging names shows the exact
  // match: `PageSize` is skipped after lower-casing, but `page_size` still gets the value 0.
  for (const Case& c : cases) {
    EXPECT_EQ(show(build_boundary_case(example, c.catalog)), c.boundary) << c.what;
    EXPECT_EQ(show(build_injection_case(example, c.catalog)), c.injection) << c.what;
  }
  // Both builders ran on this example once per row, so a change that reached the original would
  // also have distorted the later rows.
  EXPECT_EQ(example, before);
  // A list body carries no body field.
  const Json list_body = J(R"({"params": {}, "body": [{"n": 1}]})");
  EXPECT_FALSE(build_boundary_case(list_body, Json{{"n", entry("body", "int", Json::array({0}), none)}}));
}

TEST(Pagination, FieldKindsAndTargets) {
  struct Case {
    // JSON rather than text, because the classifier takes a number or null as well and has to
    // answer with no kind.
    Json name;
    const char* kind;
  } cases[] = {
      {"pageNo", "page"},    {"page_no", "page"},
      {"Page-Num", "page"},  {"currentPage", "page"},
      {"current", "page"},   {"pageSize", "size"},
      {"page_size", "size"}, {"per_page", "size"},
      {"limit", "size"},     {"rows", "size"},
      {"pages", ""},         {"offset", ""},
      {"pageToken", ""},     {1, ""},
      {nullptr, ""},
  };
  // No kind is mapped to an empty text to fit the table. `pages` and `pageToken` show that the
  // whole normalised name must match, not only its beginning.
  for (const Case& c : cases) EXPECT_EQ(classify_pagination_field(c.name).value_or(""), c.kind) << dumps(c.name);

  using T = PaginationTarget;
  // Within a holder the recorded key order is kept, so `size` comes before `pageNo`; params come
  // before the body. The same name in both places gives two targets.
  EXPECT_EQ(
      iter_pagination_targets(J(R"({"params": {"size": 1, "q": 2, "pageNo": 3}, "body": {"pageNo": 1, "rows": 2}})")),
      (std::vector<T>{{"params", "size", "size"},
                      {"params", "pageNo", "page"},
                      {"body", "pageNo", "page"},
                      {"body", "rows", "size"}}));
  // A list holding an object with a `page` key is not searched, and a text equal to a key name is
  // not taken for a field.
  for (const char* body : {"[{\"page\": 1}]", "\"page\"", "null"}) {
    EXPECT_EQ(iter_pagination_targets(Json{{"params", Json::object()}, {"body", J(body)}}), std::vector<T>{}) << body;
  }
  EXPECT_EQ(build_pagination_cases(J(R"({"params": {"q": 1}, "body": null})")), Json::array());

  // Body paging fields change the body; the other value stays as recorded.
  const Json example = J(R"({"params": {"k": "v"}, "body": {"current": 2, "size": 5}})");
  const Json cases_list = build_pagination_cases(example);
  // Two fields with three values each. Index 2 is the last value for `current` and index 5 the
  // last for `size`; stopping here keeps those accesses within the list.
  ASSERT_EQ(cases_list.size(), 6u);
  EXPECT_EQ(dumps(cases_list[2]["test_data"]), R"({"params": {"k": "v"}, "body": {"current": 999999, "size": 5}})");
  EXPECT_EQ(dumps(cases_list[5]["test_data"]), R"({"params": {"k": "v"}, "body": {"current": 2, "size": 10000}})");
  // Without this member the final case falls back to the general precondition, as
  // PaginatedGetHasPagingCasesButNoBoundaryOrInjection shows.
  EXPECT_FALSE(cases_list[0].contains("case_precondition"));
}

// ---- lifecycle and roles --------------------------------------------------------------------------

TEST(CrossRole, WhichRolesGetACase) {
  const Json example = J(R"({"params": {"a": 1}, "body": {"b": [1]}})");
  using Roles = std::vector<std::string>;
  struct Case {
    // An actor that is not declared, such as `manager`, makes each declared role a foreign one. A
    // null or empty actor leaves nothing to compare with and gives no cases.
    Roles declared;
    Json actor;
    Roles expected;
  } cases[] = {
      {{"admin"}, "admin", {}},
      {{"admin", "auditor"}, "admin", {"auditor"}},
      {{"admin", "auditor", "guest"}, "manager", {"admin", "auditor", "guest"}},
      {{"admin", "auditor"}, nullptr, {}},
      {{"admin", "auditor"}, "", {}},
      {{"Admin", "auditor"}, "admin", {"Admin", "auditor"}},
      {{}, "admin", {}},
  };
  for (const Case& c : cases) {
    Roles got;
    for (const Json& args : build_cross_role_cases(example, c.actor, c.declared))
      got.push_back(args["test_data"]["actor_override"]);
    EXPECT_EQ(got, c.expected) << dumps(c.actor);
  }
  // Each case holds its own copies.
  Json list = build_cross_role_cases(example, "manager", {"a", "b"});
  // Changes a list nested inside the body, because a copy of the top level alone would pass a
  // check on a plain member. Neither the second case nor the example may see the new element.
  list[0]["test_data"]["body"]["b"].push_back(2);
  EXPECT_EQ(dumps(list[1]["test_data"]["body"]), R"({"b": [1]})");
  EXPECT_EQ(dumps(example), R"({"params": {"a": 1}, "body": {"b": [1]}})");
}

TEST(Lifecycle, LoginPathsAndRepeatCreate) {
  struct Path {
    // Number and null stand for calls without a usable path and are no login paths. The singular
    // `/x/session` marks the limit of the substring match.
    Json path;
    bool login;
  } paths[] = {
      {"/api/user/registerInfo", true},
      {"/auth/Login", true},
      {"/api/sessions", true},
      {"/x/SIGN-IN", true},
      {"/x/sms-code/send", true},
      {"/x/captchaImage", true},
      {"/x/oauth2/token", true},
      {"/x/logout", true},
      {"/admin-api/system/user/create", false},
      {"/x/session", false},
      {nullptr, false},
      {5, false},
  };
  for (const Path& p : paths) EXPECT_EQ(looks_like_login_path(p.path), p.login) << dumps(p.path);

  struct Case {
    const char* method;
    const char* path;
    const char* body;
    // Each row with false breaks one condition: the method is not POST, the body is not an object
    // with fields, or the path is a login path. Lower-case "post" is accepted.
    bool planned;
  } cases[] = {
      {"POST", "/a/user/create", R"({"n": 1})", true},
      {"post", "/a/user/create", R"({"n": 1})", true},
      {"PUT", "/a/user/update", R"({"n": 1})", false},
      {"PATCH", "/a/user", R"({"n": 1})", false},
      {"POST", "/a/user/create", "null", false},
      {"POST", "/a/user/create", "[1]", false},
      {"POST", "/a/user/create", R"("t")", false},
      {"POST", "/a/user/create", "{}", false},
      {"POST", "/api/user/registerInfo", R"({"n": 1})", false},
  };
  for (const Case& c : cases) {
    const Json target = call(1, c.method, c.path, Json{{"request_body", J(c.body)}});
    // The body goes through build_request_example first, as it does in planning, so the builder
    // sees the same form for null, list and text bodies. A null result means that no case is
    // planned.
    const Json args = build_repeat_create_case(target, build_request_example(target));
    EXPECT_EQ(!args.is_null(), c.planned) << c.method << " " << c.path << " " << c.body;
  }
}

TEST(Lifecycle, AccessAfterDelete) {
  // The first three siblings fail one condition each: the module, the resource and the method.
  // They stand before the matching calls, so a check that was left out would pick one of them.
  const Json other_module = call(2, "DELETE", "/admin-api/infra/post/delete");
  const Json other_resource = call(3, "DELETE", "/admin-api/system/dept/delete");
  const Json get_same = call(4, "GET", "/admin-api/system/post/get");
  const Json first = call(5, "delete", "/admin-api/system/post/delete",
                          J(R"({"query_params": {"id": "12"}, "request_body": {"r": 1}})"));
  // Matches as well as `first` and differs only in its id, so the result shows that the earlier
  // call in the list is taken.
  const Json second = call(6, "DELETE", "/admin-api/system/post/delete", J(R"({"query_params": {"id": "13"}})"));
  const std::vector<const Json*> siblings = {&other_module, &other_resource, &get_same, &first, &second};

  const Json target = call(1, "GET", "/admin-api/system/post/get", J(R"({"query_params": {"id": "12"}})"));
  // Compares addresses, not contents: the function has to return the entry of the list itself and
  // not a copy.
  EXPECT_EQ(find_sibling_delete(target, siblings), &first);
  const Json args = build_post_delete_access_case(target, build_request_example(target), siblings);
  EXPECT_EQ(args["testpoint"], "先调用 `DELETE /admin-api/system/post/delete` 删除资源，再调用本接口。");
  // The step has the method in upper case although it was recorded as "delete". It takes its own
  // params and body from the delete call, while the outer body stays null as in the target.
  EXPECT_EQ(
      dumps(args["test_data"]),
      R"({"params": {"id": "12"}, "body": null, "setup_steps": [{"method": "DELETE", "path": "/admin-api/system/post/delete", "params": {"id": "12"}, "body": {"r": 1}}]})");
  EXPECT_EQ(args["case_precondition"], "目标资源已被前置 DELETE 步骤删除。");

  // The step keeps the concrete recorded path.
  const Json concrete = call(7, "DELETE", "/admin-api/system/post/delete/12345");
  const Json with_id = build_post_delete_access_case(target, build_request_example(target), {&concrete});
  EXPECT_EQ(with_id["test_data"]["setup_steps"][0]["path"], "/admin-api/system/post/delete/12345");
  // Nothing was recorded as query for this call, and the step then holds an empty object rather
  // than null.
  EXPECT_EQ(dumps(with_id["test_data"]["setup_steps"][0]["params"]), "{}");

  // No case: DELETE targets, login paths, nothing recorded.
  const Json delete_target = call(1, "DELETE", "/admin-api/system/post/delete");
  EXPECT_TRUE(build_post_delete_access_case(delete_target, build_request_example(delete_target), siblings).is_null());
  const Json login = call(1, "POST", "/admin-api/system/auth/login");
  // Has the same path as the login call, so module and resource cannot differ. The missing case is
  // therefore due to the login path check.
  const Json login_delete = call(2, "DELETE", "/admin-api/system/auth/login");
  EXPECT_TRUE(build_post_delete_access_case(login, build_request_example(login), {&login_delete}).is_null());
  EXPECT_TRUE(build_post_delete_access_case(target, build_request_example(target), {}).is_null());
  EXPECT_TRUE(
      build_post_delete_access_case(target, build_request_example(target), {&other_module, &other_resource}).is_null());
}

// ---- the simpler legacy generator -------------------------------------------------------------

// Each case as "precondition | testpoint | expectation | test_type".
std::vector<std::string> legacy_rows(const Json& cases) {
  // Also checks what the rows leave out: the numbering, the module, the name and the exact list of
  // members in order. Extra members such as test data would fail here.
  std::vector<std::string> rows;
  for (size_t i = 0; i < cases.size(); ++i) {
    const Json& c = cases[i];
    EXPECT_EQ(c["id"], std::to_string(i + 1));
    EXPECT_EQ(c["module"], "system");
    EXPECT_EQ(c["apiname"], "the api");
    std::vector<std::string> keys;
    for (const auto& [key, _] : c.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "module", "apiname", "precondition", "testpoint", "expectation",
                                              "test_type"}));
    rows.push_back(c["precondition"].get<std::string>() + " | " + c["testpoint"].get<std::string>() + " | " +
                   c["expectation"].get<std::string>() + " | " + c["test_type"].get<std::string>());
  }
  return rows;
}

TEST(LegacyCases, KindsByRecordedInputs) {
  // Begins with the separator because the precondition in front varies: the rows below put either
  // the plain or the dependency wording before it.
  const std::string positive = " | 使用有效参数调用 | 返回成功响应 | positive";
  const std::string missing_id = "无 | 使用不存在的 id 调用 | 返回错误响应 | negative";
  const std::string no_login = "无 | 未登录调用接口 | 返回未授权错误 | negative";
  // The parameter name is filled in by each row, since the case names whichever query value was
  // picked.
  auto wrong_type = [](const std::string& name) {
    return "无 | " + name + " 传入非法类型(字符串) | 返回错误响应,提示参数类型错误 | negative";
  };
  struct Case {
    const char* query;  // the target's query_params
    const char* body_schema;
    const char* dependencies;
    std::vector<std::string> rows;
  } cases[] = {
      // Nothing recorded: the positive case and the no-login case.
      {"null", "null", "[]", {"无" + positive, no_login}},
      // A dependency changes the precondition of the positive and the missing-field case only.
      {"{}",
       R"({"a": {"required": false}, "b": {"required": true}, "c": {"required": true}})",
       R"([{"method": "GET"}])",
       {"依赖资源已创建" + positive, "依赖资源已创建 | 缺失必填字段 b | 返回错误响应,提示参数缺失 | negative",
        no_login}},
      // "id" in the query; the first digit-only integer or text value, whatever its name.
      {R"({"name": "x", "flag": true, "neg": -1, "ratio": 1.0, "id": "42", "page": 3})",
       "{}",
       "[]",
       {"无" + positive, missing_id, wrong_type("id"), no_login}},
      {R"({"pageNo": 2, "id": "abc"})", "null", "[]", {"无" + positive, missing_id, wrong_type("pageNo"), no_login}},
      // Unicode digits count as digits; an empty text and signed numbers do not.
      {R"({"q": "", "n": "-5", "u": "١٢"})", "null", "[]", {"无" + positive, wrong_type("u"), no_login}},
      // A query that is no mapping gives neither query case.
      {R"([["id", "1"]])", "null", "[]", {"无" + positive, no_login}},
  };
  for (const Case& c : cases) {
    const Json target = call(1, "GET", "/admin-api/system/user/page", {{"query_params", J(c.query)}});
    const Json dependencies = J(c.dependencies);
    const Json before = target;
    // In the row with `id` "42", the values "x", true, -1 and 1.0 are passed over before `id` is
    // picked. In the row with `id` "abc", `pageNo` 2 is picked for the wrong type, while `id`
    // still gives the missing-resource case by its name alone.
    EXPECT_EQ(legacy_rows(generate_legacy_test_cases(target, J(c.body_schema), "the api", "system", dependencies)),
              c.rows)
        << c.query << " " << c.body_schema;
    // The legacy generator is held to the same rule as the others: the recorded call is read only.
    EXPECT_EQ(target, before);
  }
}

}  // namespace
}  // namespace velkin::blueprinter
