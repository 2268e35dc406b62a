// Field data catalog, requirement matrix and module test strategy.
#include <algorithm>
#include <array>
#include <string_view>
#include <unordered_set>

#include "analyzer/planning/planning.hpp"
#include "analyzer/planning/parts.hpp"
#include "support/error.hpp"
#include "support/pyfmt.hpp"
#include "support/pyjson.hpp"
#include "support/text.hpp"

namespace velkin::planning {
namespace {

constexpr std::array<std::string_view, 3> CONTACT_HINTS = {"email", "mobile", "phone"};
constexpr std::array<std::string_view, 4> SECRET_HINTS = {"password", "passwd", "pwd", "secret"};
constexpr std::array<std::string_view, 8> NUMBER_TYPE_NAMES = {"Long",   "Integer", "int",    "long",
                                                               "Double", "Float",   "double", "float"};
constexpr std::array<std::string_view, 3> BOOLEAN_TYPE_NAMES = {"Boolean", "boolean", "bool"};

const std::unordered_set<std::string_view> PAGINATION_FIELD_KEYS = {
    "pageno", "pagenum", "page", "pageindex", "current", "currentpage", "pagesize", "size", "limit", "perpage", "rows"};

constexpr std::array<std::string_view, 4> WRITE_METHODS = {"POST", "PUT", "PATCH", "DELETE"};

constexpr std::string_view CLARIFY_NO_BODY =
    "Mutation endpoint has no request body schema; review whether request examples are complete.";
constexpr std::string_view CLARIFY_NO_CASES = "No generated analysis test cases found for this endpoint.";

constexpr std::array<const char*, 11> DEPENDENCY_DETAIL_KEYS = {"method",           "path",
                                                                "source",           "source_label",
                                                                "ref_field",        "target_location",
                                                                "target_field",     "binding_supported",
                                                                "binding_strategy", "binding_field",
                                                                "binding_error"};

struct Tiers {
  Json valid, boundary, invalid, attack;
};

const Tiers& CONTACT_TIERS() {
  static const Tiers t{{"qa.user@example.com", "13800138000"},
                       {"a@b.cn", "10000000000", "19999999999"},
                       {"not-an-email", "+8613800138000", nullptr},
                       {"\"><script>alert(1)</script>@x.io", "' OR '1'='1"}};
  return t;
}
const Tiers& SECRET_TIERS() {
  static const Tiers t{{"Qe719284#", "BrightOtter4kz"},
                       {"Zt7%", std::string(64, 'A')},
                       {"", "907315", nullptr},
                       {"' OR '1'='1", "<script>alert(1)</script>"}};
  return t;
}
const Tiers& NUMBER_TIERS() {
  static const Tiers t{{1, 42}, {0, 1, 2147483647}, {-1, "abc", nullptr}, Json::array({"1 OR 1=1"})};
  return t;
}
const Tiers& BOOLEAN_TIERS() {
  static const Tiers t{{true, false}, Json::array(), {"true", 1, nullptr}, Json::array()};
  return t;
}
const Tiers& TEXT_TIERS() {
  static const Tiers t{{"sample-text", "edge-case"},
                       {"a", std::string(64, 'x')},
                       {"", nullptr, 123},
                       {"<script>alert(1)</script>", "' OR '1'='1"}};
  return t;
}

template <size_t N>
bool any_substring(const std::string& text, const std::array<std::string_view, N>& hints) {
  return std::any_of(hints.begin(), hints.end(), [&](std::string_view h) { return contains(text, h); });
}

template <size_t N>
bool is_one_of(std::string_view text, const std::array<std::string_view, N>& names) {
  return std::find(names.begin(), names.end(), text) != names.end();
}

bool is_text_in(const Json& v, std::initializer_list<std::string_view> names) {
  if (!v.is_string()) return false;
  const std::string& s = v.get_ref<const std::string&>();
  return std::find(names.begin(), names.end(), s) != names.end();
}

bool is_write_method(const Json& api) {
  const Json& method = jget(api, "method");
  if (!py_truthy(method)) return false;
  return is_one_of(py_upper(py_str(method)), WRITE_METHODS);
}

// The text a name takes as a JSON object key (as json.dumps writes dict keys).
std::string catalog_key(const Json& name) {
  if (name.is_string()) return name.get<std::string>();
  if (name.is_array() || name.is_object()) throw Error("field name must be a scalar, got " + py_type_name(name));
  return dumps(name);
}

Json build_strategy_entry(const Json& module, const std::vector<const Json*>& items, const std::string& strategy_name);

}  // namespace

Json with_example(const Json& values, const Json& example) {
  if (example.is_null() || (example.is_string() && example.get_ref<const std::string&>().empty()) ||
      (example.is_array() && example.empty()) || (example.is_object() && example.empty())) {
    return values;
  }
  Json combined = Json::array({example});
  for (const Json& v : values) combined.push_back(v);
  return unique_preserve_order(combined);
}

std::pair<std::string, std::string> infer_priority_and_risk(const Json& api) {
  require_mapping(api, "API entry");
  int score = 0;
  if (is_write_method(api)) score += 2;
  if (py_truthy(jget(api, "dependencies"))) score += 2;
  const Json& params = mapping_member(api, "params");
  if (py_truthy(jget(params, "path"))) score += 1;
  if (py_truthy(jget(params, "query"))) score += 1;
  if (py_truthy(jget(api, "body_schema"))) score += 1;
  if (score >= 5) return {"P0", "high"};
  if (score >= 3) return {"P1", "medium"};
  return {"P2", "low"};
}

Json infer_design_methods(const Json& api) {
  require_mapping(api, "API entry");
  Json methods = Json::array({"scenario", "error_guessing"});
  const Json& params = mapping_member(api, "params");
  const Json& path_params = list_member(params, "path");
  const Json& query_params = list_member(params, "query");
  const Json& body_schema = mapping_member(api, "body_schema");
  if (!path_params.empty() || !query_params.empty() || !body_schema.empty()) {
    methods.push_back("equivalence_partitioning");
  }
  auto numeric_param = [](const Json& p) {
    return is_text_in(jget(require_mapping(p, "parameter record"), "type"),
                      {"Long", "Integer", "int", "Double", "Float"});
  };
  if (std::any_of(path_params.begin(), path_params.end(), numeric_param) ||
      std::any_of(query_params.begin(), query_params.end(), numeric_param)) {
    methods.push_back("boundary_value");
  }
  if (std::any_of(body_schema.begin(), body_schema.end(), [](const Json& f) {
        return is_text_in(jget(require_mapping(f, "body_schema field"), "type"), {"int", "double", "string"});
      })) {
    methods.push_back("boundary_value");
  }
  if (body_schema.size() > 1 || query_params.size() > 1) methods.push_back("decision_table");
  if (py_truthy(jget(api, "dependencies")) || is_write_method(api)) methods.push_back("state_transition");
  return unique_preserve_order(methods);
}

bool has_pagination_input(const Json& api) {
  return for_each_api_field(api, [](const Json& name, const Json&, const char* source, const Json&) {
    if (std::string_view(source) == "path") return false;
    std::string key = replace_all(replace_all(py_lower(py_str(name)), "_", ""), "-", "");
    return PAGINATION_FIELD_KEYS.count(key) > 0;
  });
}

Json build_test_strategy_from_matrix(const Json& matrix, const std::string& strategy_name) {
  ModuleGroups<const Json*> groups;
  for (const Json& item : matrix["items"]) groups.at(module_key(jget(item, "module"))).push_back(&item);
  Json modules = Json::array();
  for (const auto& group : std::move(groups).sorted()) {
    modules.push_back(build_strategy_entry(group.module, group.members, strategy_name));
  }
  Json strategy = Json::object();
  strategy["version"] = 1;
  strategy["strategy_name"] = strategy_name;
  strategy["modules"] = std::move(modules);
  return strategy;
}

Json build_field_data_catalog(const Json& field_name, const Json& field_type, const Json& source, const Json& schema) {
  Json example;
  if (!schema.is_null()) example = jget(require_mapping(schema, "field schema"), "example");
  std::string normalized = py_lower(py_str(field_name));
  std::string type_text = py_truthy(field_type) ? py_str(field_type) : std::string("String");

  const Tiers* tiers = &TEXT_TIERS();
  if (any_substring(normalized, CONTACT_HINTS)) {
    tiers = &CONTACT_TIERS();
  } else if (any_substring(normalized, SECRET_HINTS)) {
    tiers = &SECRET_TIERS();
  } else if (is_one_of(type_text, NUMBER_TYPE_NAMES)) {
    tiers = &NUMBER_TIERS();
  } else if (is_one_of(type_text, BOOLEAN_TYPE_NAMES)) {
    tiers = &BOOLEAN_TIERS();
  }

  Json entry = Json::object();
  entry["source"] = source;
  entry["type"] = type_text;
  entry["valid"] = with_example(tiers->valid, example);
  entry["boundary"] = tiers->boundary;
  entry["invalid"] = tiers->invalid;
  entry["attack"] = tiers->attack;
  return entry;
}

Json build_requirement_matrix(const std::vector<Json>& documents) {
  static const Json OUT_OF_SCOPE =
      Json::array({"Manual UI verification", "Cross-browser compatibility", "Performance and load testing"});

  std::vector<Json> items;
  for_each_api(documents, [&](const Json& document, const Json& api, const Json& cases) {
    auto [priority, risk] = infer_priority_and_risk(api);
    Json design_methods = infer_design_methods(api);
    std::string id = endpoint_id(api);

    const Json& dependency_records = list_member(api, "dependencies");
    Json dependencies = Json::array();
    Json dependency_details = Json::array();
    for (const Json& dep : dependency_records) {
      require_mapping(dep, "dependency record");
      const Json& method = jget(dep, "method");
      const Json& path = jget(dep, "path");
      dependencies.push_back(py_strip((py_truthy(method) ? py_str(method) : std::string()) + " " +
                                      (py_truthy(path) ? py_str(path) : std::string())));
      Json detail = Json::object();
      for (const char* key : DEPENDENCY_DETAIL_KEYS) detail[key] = jget(dep, key);
      dependency_details.push_back(std::move(detail));
    }

    Json catalog = Json::object();
    for_each_api_field(api, [&](const Json& name, const Json& type, const char* source, const Json& schema) {
      catalog[catalog_key(name)] = build_field_data_catalog(name, type, source, schema);
      return false;
    });

    Json test_types = Json::array({"functional", "negative", "security"});
    if (!catalog.empty()) test_types.push_back("boundary");
    if (!dependencies.empty()) test_types.push_back("stateful");
    test_types.push_back("auth_depth");
    if (has_pagination_input(api)) test_types.push_back("lifecycle");

    Json clarifications = Json::array();
    const Json& method = jget(api, "method");
    std::string upper_method = py_truthy(method) ? py_upper(py_str(method)) : std::string();
    if ((upper_method == "POST" || upper_method == "PUT" || upper_method == "PATCH") &&
        !py_truthy(jget(api, "body_schema"))) {
      clarifications.push_back(CLARIFY_NO_BODY);
    }
    if (cases.empty()) clarifications.push_back(CLARIFY_NO_CASES);

    Json in_scope =
        Json::array({"HTTP contract for " + id, "Positive functional flow", "Input validation and negative responses",
                     "Authentication and authorization guardrails"});
    if (!dependencies.empty()) in_scope.push_back("Dependency setup and cleanup sequencing");
    Json scope = Json::object();
    scope["in"] = std::move(in_scope);
    scope["out"] = OUT_OF_SCOPE;

    Json item = Json::object();
    item["endpoint_id"] = id;
    item["api_name"] = jget(api, "name");
    item["module"] = jget(api, "module");
    item["feature"] = jget(api, "name");
    item["priority"] = priority;
    item["risk_level"] = risk;
    item["required_test_types"] = std::move(test_types);
    item["design_methods"] = std::move(design_methods);
    item["field_data_catalog"] = std::move(catalog);
    item["scope"] = std::move(scope);
    item["clarifications"] = std::move(clarifications);
    item["dependencies"] = std::move(dependencies);
    item["dependency_details"] = std::move(dependency_details);
    item["source_session_id"] = jget(mapping_member(document, "_meta"), "session_id");
    items.push_back(std::move(item));
  });

  std::stable_sort(items.begin(), items.end(), [](const Json& a, const Json& b) {
    return a["endpoint_id"].get_ref<const std::string&>() < b["endpoint_id"].get_ref<const std::string&>();
  });
  Json matrix = Json::object();
  matrix["version"] = 1;
  matrix["strategy_source"] = "analysis_sidecar";
  matrix["items"] = Json::array();
  for (Json& item : items) matrix["items"].push_back(std::move(item));
  return matrix;
}

Json build_test_strategy(const std::vector<Json>& documents, const std::string& strategy_name) {
  return build_test_strategy_from_matrix(build_requirement_matrix(documents), strategy_name);
}

namespace {

int rank_of(const Json& value, std::initializer_list<std::string_view> table) {
  if (!value.is_string()) return 99;
  const std::string& s = value.get_ref<const std::string&>();
  auto it = std::find(table.begin(), table.end(), s);
  return it == table.end() ? 99 : static_cast<int>(it - table.begin());
}

// The value of lowest rank; the first one wins among equal ranks.
Json pick_highest(const std::vector<const Json*>& items, const char* key,
                  std::initializer_list<std::string_view> table) {
  const Json* best = nullptr;
  int best_rank = 0;
  for (const Json* item : items) {
    const Json& value = (*item)[key];
    int rank = rank_of(value, table);
    if (!best || rank < best_rank) {
      best = &value;
      best_rank = rank;
    }
  }
  return *best;
}

const char* regression_policy(const Json& priority) {
  if (priority == "P0") return "Run on every release and every impacted change.";
  if (priority == "P1") return "Run on every impacted module change and before release.";
  return "Run in scheduled regression or when risk increases.";
}

Json build_strategy_entry(const Json& module, const std::vector<const Json*>& items, const std::string& strategy_name) {
  Json priority = pick_highest(items, "priority", {"P0", "P1", "P2", "P3"});
  Json risk = pick_highest(items, "risk_level", {"high", "medium", "low"});
  const char* depth = risk == "high" ? "deep" : risk == "medium" ? "focused" : "smoke";

  bool stateful = false;
  Json endpoint_ids = Json::array();
  Json smoke_suite = Json::array();
  Json data_preconditions = Json::array();
  for (const Json* item : items) {
    const Json& types = (*item)["required_test_types"];
    stateful = stateful || std::find(types.begin(), types.end(), Json("stateful")) != types.end();
    endpoint_ids.push_back((*item)["endpoint_id"]);
    if ((*item)["priority"] == "P0") smoke_suite.push_back((*item)["endpoint_id"]);
    if (!(*item)["field_data_catalog"].empty()) {
      data_preconditions.push_back("Concrete path/query/body samples are available from the data catalog.");
    }
    if (!(*item)["dependencies"].empty()) {
      data_preconditions.push_back("Dependency fixtures can create prerequisite state before execution.");
    }
  }

  Json entry = Json::object();
  entry["module"] = module;
  entry["strategy_name"] = strategy_name;
  entry["priority"] = priority;
  entry["risk_level"] = risk;
  entry["test_depth"] = depth;
  entry["case_density"] =
      stateful ? "happy + negative + security + boundary + stateful" : "happy + negative + security + boundary";
  entry["endpoint_ids"] = std::move(endpoint_ids);
  entry["smoke_suite"] = std::move(smoke_suite);
  entry["regression_policy"] = regression_policy(priority);
  entry["environment_preconditions"] = Json::array(
      {"Authenticated session configured in api_tests/env.yaml", "Pytest runtime and fixtures generated successfully"});
  entry["data_preconditions"] = unique_preserve_order(data_preconditions);
  return entry;
}

}  // namespace
}  // namespace velkin::planning
