// Case builders that vary one request value (numeric boundary, injection,
// paging) or the circumstances of the call (another role, a repeated create,
// an access after the resource was deleted).
#include <array>
#include <unordered_set>

#include "analyzer/blueprinter/cases.hpp"
#include "analyzer/blueprinter/parts.hpp"
#include "common/slugsmith.hpp"
#include "support/pyfmt.hpp"
#include "support/text.hpp"

namespace velkin::blueprinter {

namespace {

// Looked up by exact spelling, so `LONG` or `INTEGER` does not count as numeric and such a field
// gets no boundary case.
const std::unordered_set<std::string_view> NUMERIC_TYPES = {"Long",  "Integer", "int",   "long",  "Double",
                                                            "Float", "double",  "float", "number"};
const std::unordered_set<std::string_view> STRING_TYPES = {"String", "string", "str"};
// Entries have to be lower-case and free of `_` and `-`, because classify_pagination_field strips
// those from a name before the lookup; an entry such as `page_no` would not match there.
const std::unordered_set<std::string_view> PAGINATION_PAGE_KEYS = {"pageno",    "pagenum", "page",
                                                                   "pageindex", "current", "currentpage"};
const std::unordered_set<std::string_view> PAGINATION_SIZE_KEYS = {"pagesize", "size", "limit", "perpage", "rows"};

struct PageValue {
  int value;
  const char* label;
};
constexpr std::array<PageValue, 3> PAGE_VALUES = {{
    {0, "页码取 0（小于最小合法值）"},
    {-1, "页码取负数"},
    {999999, "页码远超末页"},
}};
constexpr std::array<PageValue, 3> SIZE_VALUES = {{
    {0, "页长取 0"},
    {-1, "页长取负数"},
    {10000, "页长过大（疑似拒绝服务边界）"},
}};

// Fragments of login, sign-up, token, captcha and logout paths, whose
// replay or post-delete access means nothing.
constexpr std::array<std::string_view, 10> F2_LOGIN_PATH_HINTS = {
    "login", "signin", "sign-in", "oauth", "authenticate", "/sessions", "register", "captcha", "sms-code", "logout"};

// The is_string check has to come first, since get_ref throws on a JSON value of another type. A
// missing type is thus simply no match.
bool type_in(const Json& type, const std::unordered_set<std::string_view>& names) {
  return type.is_string() && names.count(type.get_ref<const std::string&>()) > 0;
}

// `value` as upper-case text; "" when missing or empty.
std::string upper_text(const Json& value) { return py_truthy(value) ? py_upper(py_str(value)) : std::string(); }

std::string path_or_empty(const Json& call) {
  const Json& path = jget(call, "path");
  return path.is_null() ? std::string() : py_str(path);
}

// Builds the members the builders here have in common. `case_precondition` is not among them: a
// builder that needs one adds it to the result, and the paging cases go without.
Json case_args(std::string testpoint, std::string expectation, const char* test_type, const char* category,
               const char* design_method, const char* priority, Json test_data) {
  Json args = Json::object();
  args["testpoint"] = std::move(testpoint);
  args["expectation"] = std::move(expectation);
  args["test_type"] = test_type;
  args["case_category"] = category;
  args["design_method"] = design_method;
  args["priority"] = priority;
  args["test_data"] = std::move(test_data);
  return args;
}

}  // namespace

// ---- one value varied -------------------------------------------------------------------------

std::optional<VariedField> build_boundary_case(const Json& request_example, const Json& catalog) {
  if (!catalog.is_object()) return std::nullopt;
  const Json& params = jget(request_example, "params");
  const Json& body = jget(request_example, "body");
  // Catalog order decides: the first field that passes the filters, has a sample and occurs in the
  // request gives the only case. With `n` sampled as null and `dup` as 7, the result is dup=7.
  for (const auto& [field, entry] : catalog.items()) {
    if (!type_in(jget(entry, "type"), NUMERIC_TYPES)) continue;
    const Json& source = jget(entry, "source");
    // Numeric path values are passed over here; the injection builder has no such filter, so a
    // text path id can still carry its payload.
    if (source.is_string() && source == "path") continue;
    // Only the exact lower-cased name: page_size is no paging key here.
    const std::string lowered = py_lower(field);
    if (PAGINATION_PAGE_KEYS.count(lowered) || PAGINATION_SIZE_KEYS.count(lowered)) continue;
    Json value = pick_catalog_tier(catalog, field, "boundary");
    if (value.is_null()) continue;
    // Params are tried before the body, so a field present in both changes only in params. The
    // edit goes to a copy, which keeps the recorded example intact for the other builders.
    if (params.is_object() && params.contains(field)) {
      Json varied = params;
      varied[field] = value;
      return VariedField{field, value, test_data_of(std::move(varied), body)};
    }
    if (body.is_object() && body.contains(field)) {
      Json varied = body;
      varied[field] = value;
      return VariedField{field, value, test_data_of(params_copy(request_example), std::move(varied))};
    }
  }
  return std::nullopt;
}

std::optional<VariedField> build_injection_case(const Json& request_example, const Json& catalog) {
  if (!catalog.is_object()) return std::nullopt;
  const Json& params = jget(request_example, "params");
  const Json& body = jget(request_example, "body");
  for (const auto& [field, entry] : catalog.items()) {
    if (!type_in(jget(entry, "type"), STRING_TYPES)) continue;
    Json payload = pick_catalog_tier(catalog, field, "attack");
    if (payload.is_null()) continue;
    // The reverse of the boundary builder: the body is tried first, so a text field present in
    // both places is changed in the body and the params stay as recorded.
    if (body.is_object() && body.contains(field)) {
      Json varied = body;
      varied[field] = payload;
      return VariedField{field, payload, test_data_of(params_copy(request_example), std::move(varied))};
    }
    if (params.is_object() && params.contains(field)) {
      Json varied = params;
      varied[field] = payload;
      return VariedField{field, payload, test_data_of(std::move(varied), body)};
    }
  }
  return std::nullopt;
}

// ---- paging -----------------------------------------------------------------------------------

std::optional<std::string> classify_pagination_field(const Json& name) {
  if (!name.is_string()) return std::nullopt;
  // `Page-Num` becomes `page-num` and then `pagenum`, which is a page key; `per_page` becomes
  // `perpage`, a size key.
  const std::string key = replace_all(replace_all(py_lower(name.get_ref<const std::string&>()), "_", ""), "-", "");
  if (PAGINATION_PAGE_KEYS.count(key)) return "page";
  if (PAGINATION_SIZE_KEYS.count(key)) return "size";
  return std::nullopt;
}

std::vector<PaginationTarget> iter_pagination_targets(const Json& request_example) {
  std::vector<PaginationTarget> targets;
  // Looks at the top-level keys of one holder only. A null, text or list holder adds nothing, so a
  // body such as [{"page": 1}] has no paging target.
  auto scan = [&targets](const Json& holder, const char* location) {
    if (!holder.is_object()) return;
    for (const auto& [key, value] : holder.items()) {
      if (auto kind = classify_pagination_field(key)) targets.push_back({location, key, *kind});
    }
  };
  scan(jget(request_example, "params"), "params");
  scan(jget(request_example, "body"), "body");
  return targets;
}

Json build_pagination_cases(const Json& request_example) {
  Json cases = Json::array();
  for (const PaginationTarget& target : iter_pagination_targets(request_example)) {
    // A page field and a size field give three cases each, so a request with `current` and `size`
    // ends up with six, grouped by field.
    for (const PageValue& pv : target.kind == "page" ? PAGE_VALUES : SIZE_VALUES) {
      // Both copies are made anew for each value. Otherwise the value set for one case would still
      // be there in the next, and more than one field would differ from the recording.
      Json params = params_copy(request_example);
      Json body = jget(request_example, "body");
      (target.location == "params" ? params : body)[target.field] = pv.value;
      cases.push_back(
          case_args("分页字段 `" + target.field + "` 取边界值 " + std::to_string(pv.value) + "（" + pv.label + "）。",
                    "越界 / 异常分页输入：期望返回 HTTP 400 或明确的参数校验错误码，或 HTTP 200 且 data "
                    "数组为空（后端容忍时）；请按业务约定收紧具体期望。",
                    "negative", "boundary", "boundary_value", "P2", test_data_of(std::move(params), std::move(body))));
    }
  }
  return cases;
}

// ---- roles and lifecycle ----------------------------------------------------------------------

bool looks_like_login_path(const Json& path) {
  if (!path.is_string()) return false;
  const std::string lowered = py_lower(path.get_ref<const std::string&>());
  // A substring test on the lower-cased path: `/api/user/registerInfo` matches through `register`,
  // while `/x/session` does not, because the hint is `/sessions`.
  for (std::string_view hint : F2_LOGIN_PATH_HINTS) {
    if (contains(lowered, hint)) return true;
  }
  return false;
}

// Returns the first recorded DELETE on the same module and resource, or null. The pointer is one
// of those in `sibling_calls`, so it is valid only as long as the caller keeps that call.
const Json* find_sibling_delete(const Json& target, const std::vector<const Json*>& sibling_calls) {
  const std::string target_path = path_or_empty(target);
  const std::string module = slugsmith::extract_module(target_path);
  const std::string resource = slugsmith::extract_resource_name(target_path);
  // Two paths without a recognisable module or resource would compare equal on empty text, and an
  // unrelated DELETE would be taken as the match.
  if (module.empty() || resource.empty()) return nullptr;
  for (const Json* call : sibling_calls) {
    // Null entries are skipped, and a method recorded as `delete` counts because it is upper-cased
    // first.
    if (!call || upper_text(jget(*call, "method")) != "DELETE") continue;
    const std::string path = path_or_empty(*call);
    if (slugsmith::extract_module(path) == module && slugsmith::extract_resource_name(path) == resource) {
      return call;
    }
  }
  return nullptr;
}

Json build_cross_role_cases(const Json& request_example, const Json& api_actor,
                            const std::vector<std::string>& auth_accounts) {
  Json cases = Json::array();
  // A case needs a legitimate role to contrast with and at least two declared accounts. Without
  // them the result is an empty array, not null.
  if (auth_accounts.size() < 2 || !py_truthy(api_actor)) return cases;
  const std::string actor = py_str(api_actor);
  for (const std::string& role : auth_accounts) {
    // Compared with exact case, so a declared `Admin` still gets a case when the actor is `admin`.
    if (role == actor) continue;
    Json data = test_data_of(params_copy(request_example), jget(request_example, "body"));
    data["actor_override"] = role;
    Json args = case_args("以 `" + role + "` 角色调用本接口（合法目标角色为 `" + actor + "`）。",
                          "返回 HTTP 401/403 或非成功业务码；响应不得返回受保护的资源数据，亦不得越权代替 `" + actor +
                              "` 完成本接口的副作用。",
                          "negative", "security", "decision_table", "P1", std::move(data));
    args["case_precondition"] = "已登录角色 `" + role + "`；该角色不应具备调用本接口的权限。";
    cases.push_back(std::move(args));
  }
  return cases;
}

Json build_repeat_create_case(const Json& target, const Json& request_example) {
  if (upper_text(jget(target, "method")) != "POST") return nullptr;
  const Json& body = jget(request_example, "body");
  // Null, list, text and empty bodies are ruled out: the case needs a body with fields to submit
  // twice.
  if (!body.is_object() || body.empty()) return nullptr;
  if (looks_like_login_path(jget(target, "path"))) return nullptr;
  Json data = test_data_of(params_copy(request_example), body);
  // Stands beside `params` and `body`, so the request itself stays exactly as recorded.
  data["repeat_count"] = 2;
  Json args = case_args("用相同请求体连续提交两次（验证幂等性 / 重复创建保护）。",
                        "首次返回成功；第二次要么返回相同 ID（幂等），要么返回 HTTP 409 / 业务「已存在」错误码"
                        "（拒绝重复）。任一行为都可接受，但**不得**两次都创建出副作用资源；请按业务实际收紧 "
                        "expected。",
                        "negative", "negative", "state_transition", "P1", std::move(data));
  args["case_precondition"] = "首次调用预期成功创建资源；本用例验证再次调用的行为。";
  return args;
}

Json build_post_delete_access_case(const Json& target, const Json& request_example,
                                   const std::vector<const Json*>& sibling_calls) {
  // A DELETE target would otherwise find deletes of its own resource and plan a delete followed by
  // a delete.
  if (upper_text(jget(target, "method")) == "DELETE") return nullptr;
  if (looks_like_login_path(jget(target, "path"))) return nullptr;
  const Json* deleter = find_sibling_delete(target, sibling_calls);
  if (!deleter) return nullptr;

  const Json& delete_query = jget(*deleter, "query_params");
  Json step = Json::object();
  // Written out in upper case whatever the spelling of the recorded method, which
  // find_sibling_delete accepts in any case.
  step["method"] = "DELETE";
  step["path"] = jget(*deleter, "path");
  // A missing or empty query becomes {}, while a missing body below stays null, the same form the
  // request example uses for a call without inputs.
  step["params"] = py_truthy(delete_query) ? delete_query : Json::object();
  step["body"] = jget(*deleter, "request_body");

  Json data = test_data_of(params_copy(request_example), jget(request_example, "body"));
  data["setup_steps"] = Json::array({std::move(step)});
  Json args = case_args("先调用 `DELETE " + path_or_empty(*deleter) + "` 删除资源，再调用本接口。",
                        "返回 HTTP 404 / 410 或指示「资源不存在」的业务错误码；响应不得返回已删除资源的数据。",
                        "negative", "negative", "state_transition", "P1", std::move(data));
  args["case_precondition"] = "目标资源已被前置 DELETE 步骤删除。";
  return args;
}

}  // namespace velkin::blueprinter
