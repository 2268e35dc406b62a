// The conversion driver, the analysis document and its saving.
#include "analyzer/blueprinter/blueprinter.hpp"

#include <algorithm>
#include <exception>
#include <ostream>

#include "analyzer/blueprinter/cases.hpp"
#include "analyzer/blueprinter/parts.hpp"
#include "analyzer/planning/planning.hpp"
#include "analyzer/typeprobe/typeprobe.hpp"
#include "common/slugsmith.hpp"
#include "recorder/db.hpp"
#include "support/error.hpp"
#include "support/files.hpp"
#include "support/paths.hpp"
#include "support/pyfmt.hpp"
#include "support/pyjson.hpp"
#include "support/text.hpp"
#include "support/textfmt.hpp"
#include "support/yaml.hpp"

namespace velkin::blueprinter {

namespace {

// Integer ids become their decimal text; anything else is its JSON form behind a \x01 byte. The
// number 7 and the text "7" therefore get different keys and cannot overwrite each other in the
// index.
std::string id_key(const Json& id) {
  return id.is_number_integer() ? std::to_string(id.get<int64_t>()) : "\x01" + dumps(id);
}

// The result refers into v, or to one shared empty string when v is not text, so v has to outlive
// it.
const std::string& text_ref(const Json& v) {
  static const std::string empty;
  return v.is_string() ? v.get_ref<const std::string&>() : empty;
}

// The env.yaml document as a mapping, or null when it is absent, unreadable,
// not valid YAML or not a mapping. An empty document is an empty mapping.
Json read_env_mapping(const std::optional<std::string>& env_yaml_path) {
  if (!env_yaml_path || env_yaml_path->empty() || !file_exists(*env_yaml_path)) return nullptr;
  Json doc;
  try {
    doc = yaml_safe_load(read_text_file(*env_yaml_path));
  } catch (const std::exception&) {
    // A broken env.yaml must not stop a conversion: the defaults apply.
    return nullptr;
  }
  if (doc.is_null()) return Json::object();
  return doc.is_object() ? doc : Json(nullptr);
}

std::string join_ids(const std::vector<int64_t>& ids) {
  std::string out = "[";
  // The ids 3 and 7 become "[3, 7]".
  for (size_t i = 0; i < ids.size(); ++i) out += (i ? ", " : "") + std::to_string(ids[i]);
  return out + "]";
}

}  // namespace

// ---- call index -------------------------------------------------------------------------

CallIndex::CallIndex(std::vector<Json> calls) {
  records_.reserve(calls.size());
  for (Json& call : calls) put(std::move(call));
}

// A repeated id replaces the earlier record in its old slot, so the order of records stays that of
// first appearance. The position is taken from records_.size() before the push, which is the slot
// a fresh record then fills.
void CallIndex::put(Json call) {
  auto [it, fresh] = index_.try_emplace(id_key(jget(call, "id")), records_.size());
  if (fresh) {
    records_.push_back(std::move(call));
  } else {
    records_[it->second] = std::move(call);
  }
}

// The pointer leads into records_ and can dangle once another put makes the vector grow.
const Json* CallIndex::find(const Json& id) const {
  auto it = index_.find(id_key(id));
  return it == index_.end() ? nullptr : &records_[it->second];
}

// ---- env.yaml readers ----------------------------------------------------------------------

const Json& default_test_strategy() {
  // Built once, on first use. These sections and switches are also the complete set that env.yaml
  // can change, because load_test_strategy walks this object and not the user's; a new switch has
  // to be added here to become configurable.
  static const Json strategy = [] {
    Json s = Json::object();
    s["auth"] = Json::object();
    s["auth"]["invalid_token"] = true;
    s["auth"]["cross_role"] = true;
    s["lifecycle"] = Json::object();
    s["lifecycle"]["pagination_boundary"] = true;
    s["lifecycle"]["repeat_create"] = true;
    s["lifecycle"]["post_delete_access"] = true;
    s["validation"] = Json::object();
    s["validation"]["missing_required_per_field"] = false;
    s["validation"]["boundary_numeric"] = true;
    s["validation"]["injection_string"] = true;
    return s;
  }();
  return strategy;
}

Json load_test_strategy(const std::optional<std::string>& env_yaml_path) {
  // Works on a copy, so overrides from one env.yaml do not leak into the shared defaults.
  Json strategy = default_test_strategy();
  const Json env = read_env_mapping(env_yaml_path);
  const Json& block = jget(env, "test_strategy");
  if (!block.is_object()) return strategy;
  // Names that exist in env.yaml but not in the defaults are ignored. A section that is not a
  // mapping keeps its default switches.
  for (auto& [section_name, section] : strategy.items()) {
    const Json& overrides = jget(block, section_name);
    if (!overrides.is_object()) continue;
    for (auto& [switch_name, value] : section.items()) {
      auto it = overrides.find(switch_name);
      // Values are reduced to true or false by Python's truth rules, so 0 or an empty value turns
      // a switch off, whereas leaving the switch out keeps the default.
      if (it != overrides.end()) value = py_truthy(*it);
    }
  }
  return strategy;
}

std::vector<std::string> load_auth_accounts(const std::optional<std::string>& env_yaml_path) {
  std::vector<std::string> roles;
  const Json env = read_env_mapping(env_yaml_path);
  if (!env.is_object()) return roles;
  const Json& auth = jget(env, "auth");
  // An empty or missing "auth" passes this check and simply yields no accounts below.
  if (py_truthy(auth) && !auth.is_object()) return roles;
  const Json& accounts = jget(auth, "accounts");
  if (!accounts.is_array()) return roles;
  for (const Json& entry : accounts) {
    if (!entry.is_object()) continue;
    const Json& role = jget(entry, "role");
    if (!role.is_string()) continue;
    std::string name = py_strip(role.get_ref<const std::string&>());
    // Names are compared after trimming, so " admin " and "admin" count as one role. The order of
    // first appearance is kept.
    if (name.empty() || std::find(roles.begin(), roles.end(), name) != roles.end()) continue;
    roles.push_back(std::move(name));
  }
  return roles;
}

// ---- target selection ---------------------------------------------------------------------------

const Json* find_target_call(const std::vector<Json>& calls, std::optional<int64_t> call_id,
                             const std::optional<std::string>& path, const std::optional<std::string>& method) {
  // An id takes precedence over path and method. If it matches no call the search ends with null
  // and does not fall back to the path.
  if (call_id) {
    const Json wanted = *call_id;
    for (const Json& call : calls) {
      if (py_equal(jget(call, "id"), wanted)) return &call;
    }
    return nullptr;
  }
  if (!path || path->empty()) return nullptr;
  // Only the requested method is upper-cased: "get" finds a call stored as "GET", but stored
  // methods are compared as they are. An empty method means any method.
  const std::optional<std::string> wanted_method =
      (method && !method->empty()) ? std::optional<std::string>(py_upper(*method)) : std::nullopt;
  for (const Json& call : calls) {
    const Json& call_path = jget(call, "path");
    if (!call_path.is_string() || call_path.get_ref<const std::string&>() != *path) continue;
    if (wanted_method) {
      const Json& call_method = jget(call, "method");
      if (!call_method.is_string() || call_method.get_ref<const std::string&>() != *wanted_method) continue;
    }
    // The first match wins, so with a repeated endpoint the order in which calls were loaded
    // decides. The pointer leads into the caller's vector.
    return &call;
  }
  return nullptr;
}

// Looks at all recorded calls with the target's path and method and collects their distinct
// actors. One actor is taken as the role; two make the result ambiguous; none leaves it
// default-constructed, which build_json resolves with the target's own actor.
InferredActor infer_actor(const Json& target, const CallIndex& call_map) {
  const Json& path = jget(target, "path");
  const Json& method = jget(target, "method");
  std::vector<Json> actors;
  for (const Json& call : call_map.records()) {
    if (!py_equal(jget(call, "path"), path) || !py_equal(jget(call, "method"), method)) continue;
    const Json& actor = jget(call, "actor");
    if (!py_truthy(actor)) continue;
    bool seen = false;
    for (const Json& a : actors) seen = seen || py_equal(a, actor);
    if (!seen) actors.push_back(actor);
    // A second distinct actor already settles the answer, so the remaining calls are not read.
    if (actors.size() > 1) return {true, nullptr};
  }
  if (actors.empty()) return {};
  return {false, actors.front()};
}

// ---- the document -----------------------------------------------------------------------------------

std::string controller_resource(std::string_view module, std::string_view resource) {
  // With module "system", "system_user" becomes "user". The underscore is part of the prefix, so a
  // resource named just "system" stays whole.
  const std::string prefix = std::string(module) + "_";
  if (starts_with(resource, prefix)) return std::string(resource.substr(prefix.size()));
  return std::string(resource);
}

// Assembles the document for one target. Names are derived from the raw recorded path, while the
// entry itself stores the normalized template. The test cases are generated before the body fields
// are marked with their source, so the order of the steps below matters.
Json build_json(const Json& target, const Json& links, const CallIndex& call_map,
                const std::optional<std::string>& api_name, const Json& strategy,
                const std::vector<std::string>& auth_accounts) {
  const std::string& raw_path = text_ref(jget(target, "path"));
  const std::string path_template = slugsmith::normalize_path_template(raw_path);
  const Json& method = jget(target, "method");
  const std::string& method_text = text_ref(method);

  const std::string module = slugsmith::extract_module(raw_path);
  const std::string resource = slugsmith::extract_resource_name(raw_path);
  const std::string ctrl_resource = controller_resource(module, resource);
  const std::string action = slugsmith::guess_action_from_path(raw_path);
  const std::string controller_method = slugsmith::synthesize_controller_method(method_text, ctrl_resource, action);

  const InferredActor inferred = infer_actor(target, call_map);
  // An ambiguous role is written as null, without falling back to the target's own actor, because
  // the endpoint was recorded under several.
  const Json actor = inferred.ambiguous        ? Json(nullptr)
                     : inferred.role.is_null() ? jget(target, "actor")
                                               : inferred.role;

  // Without a given name and a guessed action, GET on resource "sys_user" is called "get sys
  // user".
  const std::string name = (api_name && !api_name->empty()) ? *api_name
                                                            : (action.empty() ? py_lower(method_text) : action) + " " +
                                                                  replace_all(resource, "_", " ");

  Json params = build_params(target);
  Json body_schema = typeprobe::infer_body_schema(jget(target, "request_body"));
  Json response = build_response(target);
  Json dependencies = build_dependencies(target, links, call_map);
  Json headers = build_request_headers(target);

  Json api = Json::object();
  api["name"] = name;
  api["module"] = module;
  api["method"] = method;
  api["path"] = path_template;
  api["controller_file"] = nullptr;
  api["controller_method"] = controller_method;
  api["permission"] = nullptr;
  api["actor"] = actor;
  api["params"] = params;
  api["headers"] = std::move(headers);
  // Enters the key ahead of "response" with an empty object; the real schema is still needed for
  // the test cases and replaces this placeholder afterwards.
  if (py_truthy(body_schema)) api["body_schema"] = Json::object();
  api["response"] = std::move(response);
  api["dependencies"] = dependencies;

  CaseGenerationContext context;
  // params was copied into the api entry above, so this last use can move it.
  context.api_params = std::move(params);
  context.strategy = strategy;
  context.api_actor = actor;
  context.auth_accounts = auth_accounts;
  // Siblings are told apart by id key, not by address, so the target is excluded even if the
  // caller passes a copy of it. The collected pointers lead into call_map, which must not change
  // while the context is in use.
  const std::string target_key = id_key(jget(target, "id"));
  context.sibling_calls.reserve(call_map.size());
  for (const Json& call : call_map.records()) {
    if (id_key(jget(call, "id")) != target_key) context.sibling_calls.push_back(&call);
  }
  Json test_cases = generate_analysis_test_cases(target, py_truthy(body_schema) ? body_schema : Json(nullptr), name,
                                                 module, dependencies, context);

  // Fields inferred from the recording say so; the enrichment later marks
  // the ones it replaces from the backend.
  if (py_truthy(body_schema)) {
    // A "source" that is already set is left alone, and entries that are not objects are passed
    // over.
    for (auto& [field, entry] : body_schema.items()) {
      if (entry.is_object() && !entry.contains("source")) entry["source"] = "recording";
    }
    api["body_schema"] = std::move(body_schema);
  }

  // The defaults apply when the key is absent. The conditional yields a temporary, whose life the
  // const reference extends to the end of the function.
  const Json& scheme = target.contains("scheme") ? target["scheme"] : Json("http");
  const Json& host = target.contains("host") ? target["host"] : Json("127.0.0.1");
  Json meta = Json::object();
  meta["schema_version"] = "2.1";
  meta["backend_repo"] = "proxy_recording";
  meta["base_url"] = py_str(scheme) + "://" + py_str(host);
  meta["admin_api_prefix"] = slugsmith::detect_api_prefix(raw_path);
  meta["source"] = "proxy_recording";
  meta["session_id"] = jget(target, "session_id");

  Json document = Json::object();
  document["_meta"] = std::move(meta);
  document["apis"] = Json::array({std::move(api)});
  document["test_cases"] = std::move(test_cases);
  return document;
}

// ---- driver and saving --------------------------------------------------------------------------------

Json convert_to_analysis_json(const std::string& db_path, const ConvertRequest& request) {
  std::vector<int64_t> session_list;
  if (request.session_ids) session_list = *request.session_ids;
  // The single session goes to the front unless it is already listed: 5 with {3, 4} gives {5, 3,
  // 4}, while {3, 5} stays as it is. Calls are loaded in this order, so a path lookup prefers the
  // sessions at the front.
  if (request.session_id &&
      std::find(session_list.begin(), session_list.end(), *request.session_id) == session_list.end()) {
    session_list.insert(session_list.begin(), *request.session_id);
  }
  if (session_list.empty()) throw Error("Must provide session_id or session_ids.");

  const Json strategy = load_test_strategy(request.env_yaml_path);
  const std::vector<std::string> auth_accounts = load_auth_accounts(request.env_yaml_path);

  CallIndex call_map;
  Json links;
  // Points into call_map's records after the block below, so the map must not be changed or
  // replaced once the target has been found.
  const Json* target = nullptr;
  {
    // The connection lives just for this block. Everything needed from the store, links included,
    // is read here, and the document is built after the connection is gone.
    db::Connection conn = db::open_existing_store(db_path);
    std::vector<Json> calls;
    for (int64_t session : session_list) {
      Json rows = db::get_api_calls(conn, session);
      for (Json& row : rows) calls.push_back(std::move(row));
    }
    if (calls.empty()) throw Error("Sessions " + join_ids(session_list) + " have no API calls.");
    // The target is read where the map keeps it, never copied: its bodies
    // can be large. Store ids are unique, so the map holds every call as loaded.
    call_map = CallIndex(std::move(calls));
    target = find_target_call(call_map.records(), request.target_call_id, request.target_path, request.target_method);
    if (!target) throw Error("Target API call not found.");
    links = db::get_links_for_call(conn, int_or_zero(jget(*target, "id")));
  }
  return build_json(*target, links, call_map, request.api_name, strategy, auth_accounts);
}

// Module "system", action "list" and resource "system_user" give "system_list_user.json"; without
// an action it is "system_user.json". The method is not part of the name, which is why two
// endpoints can end up with the same file.
std::string analysis_file_name(const Json& api_entry, size_t max_bytes) {
  const std::string module = slugsmith::safe_filename_segment(text_ref(jget(api_entry, "module")), "default");
  const std::string& path = text_ref(jget(api_entry, "path"));
  std::string resource = slugsmith::extract_resource_name(path);
  // Removes the module from the resource so that it does not appear twice in the name.
  if (starts_with(resource, module + "_")) resource.erase(0, module.size() + 1);
  resource = slugsmith::safe_filename_segment(resource, "resource");
  const std::string action = slugsmith::safe_filename_segment(slugsmith::guess_action_from_path(path), "");
  const std::string stem = action.empty() ? module + "_" + resource : module + "_" + action + "_" + resource;
  return fit_file_name(stem, ".json", max_bytes, stem);
}

namespace {

// "METHOD path" of the first endpoint of a saved document, or "" when the
// file cannot be read as one.
std::string described_endpoint(const std::string& file) {
  Json doc;
  try {
    // Text that does not parse gives "", the same answer as a file that cannot be read.
    if (!try_loads(read_text_file(file), doc)) return "";
  } catch (const std::exception&) {
    return "";  // unreadable: nothing to compare against
  }
  const Json& apis = jget(doc, "apis");
  if (!apis.is_array() || apis.empty()) return "";
  return py_str(jget(apis.front(), "method")) + " " + py_str(jget(apis.front(), "path"));
}

}  // namespace

std::string convert_and_save(const std::string& db_path, const ConvertRequest& request, const std::string& output_dir,
                             std::ostream* warnings) {
  // Conversion comes first, so when it throws, no directory is created and an existing document
  // stays untouched.
  const Json document = convert_to_analysis_json(db_path, request);
  const Json& api = document["apis"][0];
  // The directory is made before its name length limit is queried on the next step.
  make_dirs(output_dir);
  const std::string file =
      path_normalize(path_join(output_dir, analysis_file_name(api, name_bytes_limit(output_dir))));

  if (warnings && file_exists(file)) {
    // Two endpoints can share one document name (GET and PUT of one path):
    // the later conversion wins, but not silently.
    const std::string before = described_endpoint(file);
    // Converting the same endpoint again is an ordinary refresh and gives no warning. The old file
    // has to be read before the write below replaces it.
    const std::string now = py_str(jget(api, "method")) + " " + py_str(jget(api, "path"));
    if (!before.empty() && before != now) {
      *warnings << "Warning: " << native_path_text(file) << " described " << console_text(before) << "; replaced by "
                << console_text(now) << '\n';
    }
  }
  // Text mode, as every other file the system writes: CRLF on Windows.
  write_file_atomic(file, to_platform_newlines(dumps_pretty(document)));
  // Runs after the document is in place and receives the whole output directory, not just the new
  // file.
  planning::write_plan_sidecars(output_dir);
  return native_path_text(file);
}

}  // namespace velkin::blueprinter
