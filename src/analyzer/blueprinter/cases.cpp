// The case generator, the field catalog, the request example, assertion
// hints, dependency binding and the fallback invalid values.
#include "analyzer/blueprinter/cases.hpp"

#include <array>

#include "analyzer/blueprinter/blueprinter.hpp"
#include "analyzer/blueprinter/parts.hpp"
#include "analyzer/planning/planning.hpp"
#include "common/slugsmith.hpp"
#include "support/pyfmt.hpp"
#include "support/text.hpp"

namespace velkin::blueprinter {

namespace {

// Order is precedence: extract_data_container tries these names from left to right and stops at
// the first acceptable member, so a body with both "data" and "result" normally resolves to
// "data".
constexpr std::array<std::string_view, 4> DATA_KEY_CANDIDATES = {"data", "result", "payload", "content"};
// Only the presence of one of these keys counts, never its value. It marks the body as an
// envelope, which lets a data member of any kind be taken as the payload.
constexpr std::array<std::string_view, 8> WRAPPER_CODE_KEYS = {"code",  "msg",     "message", "status",
                                                               "errno", "errcode", "ret",     "success"};

// The JSON type name of a value's exact kind; nullptr for null.
const char* hint_type_name(const Json& v) {
  if (v.is_boolean()) return "boolean";
  // Signed and unsigned whole numbers both land here, while 1.0 is held as a float and reads as
  // "number".
  if (v.is_number_integer()) return "integer";
  if (v.is_number_float()) return "number";
  if (v.is_string()) return "string";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return nullptr;
}

// A section of the strategy; missing, empty or not a mapping reads as {}.
const Json& strategy_section(const Json& strategy, std::string_view name) {
  // Static because the function returns a reference, which must stay valid after the call. The
  // generator keeps these references for its whole run.
  static const Json empty = Json::object();
  const Json& section = jget(strategy, name);
  return section.is_object() ? section : empty;
}

// A missing name reads as on, so the {} that strategy_section gives for an absent section leaves
// its switches on. A name that is present counts by its truthiness, so an explicit false turns it
// off.
bool switch_on(const Json& section, std::string_view name) {
  auto it = section.find(name);
  return it == section.end() || py_truthy(*it);
}

// `add_case` of the generator: numbering, module, default precondition.
class CaseList {
 public:
  // The module and API name are held by reference, so the caller's strings must outlive the list.
  // The default precondition is owned here and may come from a temporary.
  CaseList(const std::string& module, const std::string& api_name, std::string default_precondition)
      : module_(module), api_name_(api_name), default_precondition_(std::move(default_precondition)) {}

  // Views only, valid for the length of one add call. Temporaries such as the result of backticked
  // may be passed inline because they live until the full call expression ends, and add copies the
  // text into the blueprint.
  struct Args {
    std::string_view testpoint;
    std::string_view expectation;
    std::string_view test_type;
    std::string_view case_category;
    std::string_view design_method;
    std::string_view priority;
  };

  void add(const Args& a, Json test_data, const Json& case_precondition = nullptr,
           const Json& assertion_hints = nullptr) {
    Json blueprint = Json::object();
    // The id is the position in the list, counted from "1" and stored as text. It is taken before
    // the append, so a case that is not planned leaves no gap in the numbering.
    blueprint["id"] = std::to_string(cases_.size() + 1);
    blueprint["module"] = module_;
    blueprint["apiname"] = api_name_;
    // A null or empty precondition falls back to the list's default, so callers pass one only when
    // a case needs its own starting state.
    blueprint["precondition"] = py_truthy(case_precondition) ? case_precondition : Json(default_precondition_);
    blueprint["testpoint"] = a.testpoint;
    blueprint["expectation"] = a.expectation;
    blueprint["test_type"] = a.test_type;
    blueprint["case_category"] = a.case_category;
    blueprint["design_method"] = a.design_method;
    blueprint["priority"] = a.priority;
    // Falsy test data is replaced by empty params and a null body, so a blueprint has both keys
    // even if a builder supplied nothing.
    blueprint["test_data"] = py_truthy(test_data) ? std::move(test_data) : test_data_of(Json::object(), nullptr);
    // The key is left out altogether when there are no hints, rather than written as null.
    if (py_truthy(assertion_hints)) blueprint["assertion_hints"] = assertion_hints;
    cases_.push_back(std::move(blueprint));
  }

  // A whole case handed back by a builder as add_case keyword arguments.
  void add_from(const Json& args) {
    // The views point into args, which outlives the add call below. A value that is not text
    // becomes an empty string instead of raising an error.
    auto text = [&args](const char* key) -> std::string_view {
      const Json& v = jget(args, key);
      return v.is_string() ? std::string_view(v.get_ref<const std::string&>()) : std::string_view();
    };
    add({text("testpoint"), text("expectation"), text("test_type"), text("case_category"), text("design_method"),
         text("priority")},
        jget(args, "test_data"), jget(args, "case_precondition"), jget(args, "assertion_hints"));
  }

  // Moves the list out, so this has to be the last use of the object: a later add would number
  // from the emptied list.
  Json take() { return std::move(cases_); }

 private:
  const std::string& module_;
  const std::string& api_name_;
  std::string default_precondition_;
  Json cases_ = Json::array();
};

std::string backticked(std::string_view before, std::string_view name, std::string_view after) {
  std::string out(before);
  out += "`";
  out += name;
  out += "`";
  out += after;
  return out;
}

// Kind 13: the first dependency whose value the case can withhold.
const Json* first_bindable(const Json& dependencies) {
  // The result points into dependencies and is valid only as long as that value is. A null pointer
  // means no entry qualifies, or the input is no list.
  if (!dependencies.is_array()) return nullptr;
  for (const Json& dep : dependencies) {
    const Json& source = jget(dep, "source");
    // A "param_link" entry qualifies even without binding_supported. apply_dependency_binding then
    // refuses it, and the generator falls back to overwriting a parameter itself.
    if ((source.is_string() && source == "param_link") || py_truthy(jget(dep, "binding_supported"))) return &dep;
  }
  return nullptr;
}

}  // namespace

Json params_copy(const Json& request_example) {
  // Returns by value, so a case may change its params without touching the shared example. Params
  // that are not a mapping become {}, which keeps later writes by key valid.
  const Json& params = jget(request_example, "params");
  return params.is_object() ? params : Json::object();
}

Json test_data_of(Json params, Json body) {
  Json data = Json::object();
  data["params"] = std::move(params);
  data["body"] = std::move(body);
  return data;
}

// ---- field catalog ---------------------------------------------------------------------------

Json build_field_catalog(const Json& api_params, const Json& body_schema) {
  Json catalog = Json::object();
  auto add_params = [&](std::string_view group, const char* source) {
    const Json& records = jget(api_params, group);
    // A group that is absent or is not a list adds no entries.
    if (!records.is_array()) return;
    for (const Json& record : records) {
      const Json& name = jget(record, "name");
      const Json& type = jget(record, "type");
      // Entries are keyed by field name alone, so a repeated name replaces the earlier entry. A
      // record without a type is catalogued as "String".
      catalog[py_str(name)] = planning::build_field_data_catalog(name, py_truthy(type) ? type : Json("String"), source);
    }
  };
  // The order of the groups settles name clashes: path, then query, then body. With "id" in both
  // the path and the body, the body entry is the one that remains.
  add_params("path", "path");
  add_params("query", "query");
  if (body_schema.is_object()) {
    for (const auto& [name, field] : body_schema.items()) {
      const Json& type = jget(field, "type");
      // Unlike the parameters, a body field also passes its whole schema record to the catalog
      // builder, and its default type is the lower-case "string".
      catalog[name] = planning::build_field_data_catalog(name, py_truthy(type) ? type : Json("string"), "body", field);
    }
  }
  return catalog;
}

// Gives the first non-null sample of a tier, or null if the field, the tier or a usable sample is
// absent. For [null, ""] the result is "": an empty sample still counts, and only null sends the
// caller to its fallback value.
Json pick_catalog_tier(const Json& catalog, std::string_view name, std::string_view tier) {
  const Json& entry = jget(catalog, name);
  if (!py_truthy(entry)) return nullptr;
  const Json& samples = jget(entry, tier);
  if (!samples.is_array()) return nullptr;
  for (const Json& sample : samples) {
    if (!sample.is_null()) return sample;
  }
  return nullptr;
}

// ---- request example, hints, binding, invalid values --------------------------------------------

Json build_request_example(const Json& call) {
  const Json& query = jget(call, "query_params");
  // The store gives a mapping or null; anything else carries no parameters.
  Json params = query.is_object() ? query : Json::object();
  Json path_values = call_path_param_values(call);
  // Path values share one mapping with the query parameters and win on equal names. They can be
  // moved because path_values is a local value that is not read again.
  for (auto& [name, value] : path_values.items()) params[name] = std::move(value);
  return test_data_of(std::move(params), jget(call, "request_body"));
}

// Finds the payload in a response and the key it sits under; an empty path means the body itself.
// {"code": 0, "data": [1, 2]} gives the list and "data", but {"data": [1, 2]} has no envelope key
// and a non-object member, so the whole body is returned. The pointer refers into response_body,
// which must outlive it.
std::pair<const Json*, std::string> extract_data_container(const Json& response_body) {
  if (!response_body.is_object()) return {&response_body, ""};
  bool wrapped = false;
  for (std::string_view key : WRAPPER_CODE_KEYS) wrapped = wrapped || response_body.contains(key);
  for (std::string_view key : DATA_KEY_CANDIDATES) {
    auto it = response_body.find(key);
    if (it == response_body.end()) continue;
    // An object is accepted with or without an envelope; other kinds need one. In an envelope even
    // a null "data" ends the search, so a later "result" is not looked at.
    if (it->is_object() || wrapped) return {&*it, std::string(key)};
  }
  return {&response_body, ""};
}

Json build_assertion_hints(const Json& target) {
  const Json& status = jget(target, "status_code");
  // A status that is no whole number (the store never gives one) gets no hints.
  if (!status.is_null() && !status.is_number_integer()) return nullptr;
  // A null status becomes 0, which the range test on the next line rejects, so only recorded 2xx
  // responses produce hints.
  const int64_t code = status.is_null() ? 0 : status.get<int64_t>();
  if (code < 200 || code >= 300) return nullptr;

  // data_member points into target's response body, so no payload is copied while the hints are
  // built.
  const auto [data_member, data_path] = extract_data_container(jget(target, "response_body"));
  const Json& data = *data_member;
  Json hints = Json::object();
  hints["data_path"] = data_path;
  // With status 200 and {"code": 0, "data": {"id": 7, "name": "a", "note": null}}, the hints are
  // data_path "data", stable_keys ["id", "name"], field_types integer and string, and data_truthy
  // true. An empty object fails this test and the next one, and so yields no hints.
  if (data.is_object() && !data.empty()) {
    Json stable_keys = Json::array();
    Json field_types = Json::object();
    for (const auto& [name, value] : data.items()) {
      const char* type = hint_type_name(value);
      // A null member shows no type to assert, so it is left out of both the keys and the types.
      if (!type) continue;
      stable_keys.push_back(name);
      field_types[name] = type;
    }
    // If every member was null, both entries are omitted and only the path and truthiness remain.
    if (!stable_keys.empty()) {
      hints["stable_keys"] = std::move(stable_keys);
      hints["field_types"] = std::move(field_types);
    }
    hints["data_truthy"] = true;
    return hints;
  }
  // Lists and scalars have no member names to list, so only truthiness is recorded: [] gives false
  // and [1] gives true. Boolean or null payloads get no hints at all.
  if (data.is_array() || data.is_string() || data.is_number()) {
    hints["data_truthy"] = py_truthy(data);
    return hints;
  }
  return nullptr;
}

// Writes value into a copy of the example at the place the dependency names. Null means the
// binding could not be applied: unsupported, no field name, an unknown strategy or location, or a
// body that cannot hold a field. Success is always an object, so callers can test for null.
Json apply_dependency_binding(const Json& request_example, const Json& dependency, const Json& value) {
  if (!py_truthy(jget(dependency, "binding_supported"))) return nullptr;
  const Json& field_value = jget(dependency, "binding_field");
  const Json& strategy = jget(dependency, "binding_strategy");
  const Json& location = jget(dependency, "target_location");
  if (!py_truthy(field_value)) return nullptr;
  if (!strategy.is_string() || (strategy != "scalar" && strategy != "array_singleton")) return nullptr;
  const std::string field = py_str(field_value);
  // For "array_singleton" the value 5 is written as [5]; for "scalar" it is written as 5.
  Json to_write = strategy == "array_singleton" ? Json::array({value}) : value;

  Json params = params_copy(request_example);
  Json body = jget(request_example, "body");
  // Both locations write to the same mapping because build_request_example merges path and query
  // values into params.
  if (location.is_string() && (location == "query_param" || location == "path_segment")) {
    params[field] = std::move(to_write);
  } else if (location.is_string() && location == "body_field") {
    // A request recorded without a body gets an empty object to hold the field. Any other
    // non-object body, such as a list, cannot take a named field and is refused below.
    if (body.is_null()) body = Json::object();
    if (!body.is_object()) return nullptr;
    body[field] = std::move(to_write);
  } else {
    return nullptr;
  }
  return test_data_of(std::move(params), std::move(body));
}

std::string invalid_value_for_type(const Json& param_type) {
  const std::string lowered = py_lower(py_str(param_type));
  // The whole type name must match, ignoring case: "Long" gives "abc", while "long[]" matches
  // nothing and gives an empty string like every other type.
  for (std::string_view numeric : {"long", "int", "integer", "double", "float"}) {
    if (lowered == numeric) return "abc";
  }
  return "";
}

std::string invalid_value_for_value(const Json& value) {
  // Booleans need their own branch: their text form is not made of digits, so they would otherwise
  // end with the empty string.
  if (value.is_boolean()) return "not-a-bool";
  if (value.is_number()) return "abc";
  const std::string text = py_str(value);
  // Digit-only text is treated like a number, so "42" gives "abc". "4.2" contains a dot and gives
  // the empty string.
  return (!text.empty() && py_isdigit(text)) ? "abc" : "";
}

// ---- the generator ------------------------------------------------------------------------------

Json generate_analysis_test_cases(const Json& target, const Json& body_schema, const std::string& api_name,
                                  const std::string& module, const Json& dependencies,
                                  const CaseGenerationContext& context) {
  // Only null selects the defaults. An empty mapping is used as given, and its missing sections
  // then leave the switches read through switch_on turned on. The section references below point
  // into this value.
  const Json& strategy = context.strategy.is_null() ? default_test_strategy() : context.strategy;
  const Json& auth = strategy_section(strategy, "auth");
  const Json& lifecycle = strategy_section(strategy, "lifecycle");
  const Json& validation = strategy_section(strategy, "validation");

  // Decides two things: the default precondition of the cases, and whether the happy path is
  // ranked P0 or P1.
  const bool has_dependencies = py_truthy(dependencies);
  CaseList cases(module, api_name, has_dependencies ? "已准备依赖 fixture" : "无额外前置");

  // The shared base of the cases. It is const, so a case that varies a value works on params_copy
  // or its own body copy, and no change leaks into the next case.
  const Json example = build_request_example(target);
  const Json catalog =
      build_field_catalog(py_truthy(context.api_params) ? context.api_params : Json::object(), body_schema);
  // Passed to the happy path only, since the hints describe the recorded successful response.
  const Json hints = build_assertion_hints(target);

  // 1. happy path
  cases.add({"使用录制到的合法请求数据调用接口。", "HTTP 200 且响应业务码等于配置的成功值；响应体结构匹配录制基线。",
             "positive", "happy", "scenario", has_dependencies ? "P0" : "P1"},
            example, nullptr, hints);

  // 2-3. missing required field, decision-table combination
  std::vector<std::string> required;
  if (py_truthy(body_schema) && body_schema.is_object()) {
    for (const auto& [name, field] : body_schema.items()) {
      // Names are collected in the schema's iteration order, which decides which field counts as
      // first below.
      if (py_truthy(jget(field, "required"))) required.push_back(name);
    }
  }
  if (!required.empty()) {
    const Json& recorded = jget(target, "request_body");
    // A null or empty recorded body becomes {}, so the erase and the object test below work on a
    // mapping.
    const Json recorded_or_empty = py_truthy(recorded) ? recorded : Json::object();
    // The switch is off by default: one case for the first required field.
    const size_t missing_count =
        validation.contains("missing_required_per_field") && py_truthy(validation["missing_required_per_field"])
            ? required.size()
            : 1;
    for (size_t i = 0; i < missing_count; ++i) {
      const std::string& field = required[i];
      // A fresh copy on each pass means a case lacks exactly one field. With required a, b and c,
      // the switch gives three cases lacking a, b and c in turn; without it only a is dropped.
      Json body = recorded_or_empty;
      if (body.is_object()) body.erase(field);
      cases.add({backticked("提交请求时缺失必填字段 ", field, "。"),
                 backticked("响应返回字段 ", field, " 的校验错误；业务码不等于成功值。"), "negative", "negative",
                 "decision_table", "P1"},
                test_data_of(params_copy(example), std::move(body)));
    }
    // The combination needs one field to keep and another to drop. For required a and b it removes
    // b and names both in the test point.
    if (required.size() >= 2 && recorded_or_empty.is_object()) {
      const std::string& kept = required[0];
      const std::string& dropped = required[1];
      Json body = recorded_or_empty;
      body.erase(dropped);
      cases.add({"决策表组合：保留 `" + kept + "`，删除必填字段 `" + dropped + "`。",
                 backticked("响应返回字段 ", dropped, " 的校验错误；业务码不等于成功值。"), "negative", "negative",
                 "decision_table", "P1"},
                test_data_of(params_copy(example), std::move(body)));
    }
  }

  // 4. invalid path parameter, else invalid query parameter
  const Json& raw_path = jget(target, "path");
  // A path that is not text is treated as empty, which yields no path parameters and leads to the
  // query branch.
  const std::vector<slugsmith::RecordedPathParam> path_params =
      slugsmith::extract_path_params(raw_path.is_string() ? raw_path.get_ref<const std::string&>() : "");
  const Json& query = jget(target, "query_params");
  // At most one of the two branches adds a case, and it varies only the first parameter. The
  // others keep their recorded values, so a rejection can be traced to the one that changed.
  if (!path_params.empty()) {
    const slugsmith::RecordedPathParam& param = path_params.front();
    Json value = pick_catalog_tier(catalog, param.name, "invalid");
    // The catalog's own invalid sample has priority; the type decides only if there is none. A
    // "Long" parameter falls back to "abc", and an untyped one is read as "String" and gets an
    // empty string.
    if (value.is_null()) value = invalid_value_for_type(param.type.empty() ? "String" : param.type);
    Json params = params_copy(example);
    // Copied rather than moved, because the test point below still prints the value.
    params[param.name] = value;
    cases.add({"使用非法路径参数 `" + param.name + "` = " + py_repr(value) + " 调用接口。",
               backticked("返回 HTTP 400/404 或非成功业务码，指示 ", param.name, " 无效；响应不得命中成功契约。"),
               "negative", "negative", "boundary_value", "P1"},
              test_data_of(std::move(params), example["body"]));
  } else if (query.is_object() && !query.empty()) {
    // The reference is to the key stored inside query, not to the temporary iterator, so it stays
    // valid through this branch.
    const std::string& key = query.begin().key();
    Json value = pick_catalog_tier(catalog, key, "invalid");
    // Here the fallback follows the recorded value instead of a declared type: a recorded page of
    // 2 becomes "abc".
    if (value.is_null()) value = invalid_value_for_value(query.begin().value());
    Json params = params_copy(example);
    params[key] = value;
    cases.add({"使用非法查询参数 `" + key + "` = " + py_repr(value) + " 调用接口。",
               backticked("响应返回字段 ", key, " 的校验错误；业务码不等于成功值。"), "negative", "negative",
               "equivalence_partitioning", "P1"},
              test_data_of(std::move(params), example["body"]));
  }

  // 5. numeric boundary
  if (switch_on(validation, "boundary_numeric")) {
    // An empty result means the builder found nothing to vary, and the case is skipped without
    // using up an id.
    if (auto varied = build_boundary_case(example, catalog)) {
      // Moving test_data in the same call that reads field and value is fine: they are separate
      // members, and the move leaves them intact.
      cases.add({"数值字段 `" + varied->field + "` 取边界值 " + py_repr(varied->value) + "。",
                 "响应要么接受该边界值并返回成功业务码，要么返回确定性的校验错误码；请断言该边界上观测到的具体响应码。",
                 "positive", "boundary", "boundary_value", "P2"},
                std::move(varied->test_data));
    }
  }
  // 6. text injection
  if (switch_on(validation, "injection_string")) {
    if (auto varied = build_injection_case(example, catalog)) {
      cases.add({"向字符串字段 `" + varied->field + "` 注入攻击载荷 " + py_repr(varied->value) + "。",
                 "服务端拒绝或清洗该载荷；响应不得原样回显、不得执行内嵌脚本，业务码不得等于成功值。", "negative",
                 "security", "error_guessing", "P0"},
                std::move(varied->test_data));
    }
  }

  // 7. no authenticated session (no switch)
  cases.add({"不携带已认证会话调用接口。", "返回 HTTP 401/403 或非成功业务码，指示未认证；响应不得泄露资源数据。",
             "negative", "security", "error_guessing", "P0"},
            example, "无已认证会话");
  // 8. invalid token
  if (switch_on(auth, "invalid_token")) {
    // The request data is the unchanged example, as in the case before it. What sets the two apart
    // is the precondition, which tells the runner which session state or header to use.
    cases.add({"使用无效或过期的 token 调用接口。", "返回 HTTP 401/403 或非成功业务码；响应不得返回受保护的资源数据。",
               "negative", "security", "error_guessing", "P0"},
              example, "持有无效或过期的 token；将 Authorization 头部替换为 \"Bearer __INVALID_TOKEN__\"");
  }

  // 9-12. builder cases
  if (switch_on(lifecycle, "pagination_boundary")) {
    // The builder returns a list of add_case arguments, so one switch may add several cases, or
    // none if the list is empty.
    for (const Json& args : build_pagination_cases(example)) cases.add_from(args);
  }
  if (switch_on(auth, "cross_role")) {
    for (const Json& args : build_cross_role_cases(example, context.api_actor, context.auth_accounts)) {
      cases.add_from(args);
    }
  }
  if (switch_on(lifecycle, "repeat_create")) {
    // The single-case builders signal "not applicable" with null, which must be tested before
    // add_from, or a blank case would be added.
    const Json args = build_repeat_create_case(target, example);
    if (!args.is_null()) cases.add_from(args);
  }
  if (switch_on(lifecycle, "post_delete_access")) {
    const Json args = build_post_delete_access_case(target, example, context.sibling_calls);
    if (!args.is_null()) cases.add_from(args);
  }

  // 13. missing upstream dependency
  if (const Json* dep = first_bindable(dependencies)) {
    const std::string label = py_str(jget(*dep, "method")) + " " + py_str(jget(*dep, "path"));
    Json data = apply_dependency_binding(example, *dep, 999999999);
    // Reached when the dependency qualified as a link but its binding could not be applied. The
    // first parameter is overwritten instead: {"id": 5} becomes {"id": 999999999}. With no
    // parameters the data stays as recorded.
    if (data.is_null()) {
      Json params = params_copy(example);
      if (!params.empty()) params.begin().value() = 999999999;
      data = test_data_of(std::move(params), example["body"]);
    }
    cases.add({backticked("未执行上游依赖 ", label, " 就调用接口（无前置状态）。"),
               "返回 HTTP 404 或指示资源不存在的业务错误码；响应不得命中成功契约。", "negative", "negative",
               "state_transition", "P1"},
              std::move(data), "未创建上游依赖");
  }

  return cases.take();
}

Json generate_legacy_test_cases(const Json& target, const Json& body_schema, const std::string& api_name,
                                const std::string& module, const Json& dependencies) {
  Json cases = Json::array();
  // Builds a shorter blueprint than CaseList::add, with seven keys and no category, priority or
  // test data. The id again comes from the list size before the append.
  auto add = [&](std::string_view precondition, std::string testpoint, std::string_view expectation,
                 std::string_view test_type) {
    Json blueprint = Json::object();
    blueprint["id"] = std::to_string(cases.size() + 1);
    blueprint["module"] = module;
    blueprint["apiname"] = api_name;
    blueprint["precondition"] = precondition;
    blueprint["testpoint"] = std::move(testpoint);
    blueprint["expectation"] = expectation;
    blueprint["test_type"] = test_type;
    cases.push_back(std::move(blueprint));
  };
  const std::string_view with_dependencies = py_truthy(dependencies) ? "依赖资源已创建" : "无";
  const Json& query = jget(target, "query_params");

  add(with_dependencies, "使用有效参数调用", "返回成功响应", "positive");
  // Looks at the recorded query only, so an id that is part of the path does not trigger this
  // case.
  if (query.is_object() && query.contains("id")) add("无", "使用不存在的 id 调用", "返回错误响应", "negative");
  if (py_truthy(body_schema) && body_schema.is_object()) {
    for (const auto& [name, field] : body_schema.items()) {
      if (!py_truthy(jget(field, "required"))) continue;
      add(with_dependencies, "缺失必填字段 " + name, "返回错误响应,提示参数缺失", "negative");
      // Stops after the first required field, so at most one missing-field case is planned however
      // many fields are required.
      break;
    }
  }
  if (query.is_object()) {
    for (const auto& [name, value] : query.items()) {
      // A boolean never qualifies: its text form ("True") holds no digit.
      if (!value.is_number_integer() && !value.is_string()) continue;
      const std::string text = py_str(value);
      // The first query value written wholly in digits is used, whether stored as a number or as
      // text. For {"name": "bob", "page": 2} that is page; -5 is passed over because the minus
      // sign is no digit.
      if (text.empty() || !py_isdigit(text)) continue;
      add("无", name + " 传入非法类型(字符串)", "返回错误响应,提示参数类型错误", "negative");
      break;
    }
  }
  // Added without a condition, like the valid call at the start, so the list has at least these
  // two cases.
  add("无", "未登录调用接口", "返回未授权错误", "negative");
  return cases;
}

}  // namespace velkin::blueprinter
