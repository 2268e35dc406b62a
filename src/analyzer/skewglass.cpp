// The diff engine over two call lists, the session diff over the store, and
// the `analyze diff` command.
#include "analyzer/skewglass.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <map>
#include <ostream>
#include <unordered_set>

#include "common/slugsmith.hpp"
#include "support/credentials.hpp"
#include "support/error.hpp"
#include "support/files.hpp"
#include "support/numparse.hpp"
#include "support/paths.hpp"
#include "support/pyfmt.hpp"
#include "support/pyjson.hpp"
#include "support/regex.hpp"
#include "support/text.hpp"
#include "support/yaml.hpp"

namespace velkin::skewglass {

namespace {

// The order is the order of preference in response_msg. compared_response_members uses the same
// list to decide which parts of a stored body to decode, so a key added here is available in both
// places.
const std::vector<std::string>& message_keys() {
  static const std::vector<std::string> keys = {"msg", "message", "error", "errMsg", "errorMessage"};
  return keys;
}

// Matched as substrings of the lowered message, so entries must be lower case and may be stems:
// "unauthori" covers both spellings of unauthorized, and "fail" covers "failed" and "failure".
const std::vector<std::string>& FAILURE_MSG_KEYWORDS() {
  static const std::vector<std::string> words = {
      "失败",      "错误",    "异常",      "参数",      "无效",    "不存在",   "权限",   "未登录", "already",
      "not found", "invalid", "forbidden", "unauthori", "missing", "required", "denied", "fail",   "error"};
  return words;
}

// Headers left out of the comparison, such as credentials, CSRF tokens, trace ids and transport
// details, whose values usually differ between two sessions without telling anything about the
// script. Entries must be lower case because request_headers looks them up after lowering.
const std::unordered_set<std::string>& HEADER_DIFF_SKIP() {
  static const std::unordered_set<std::string> names = {"authorization",
                                                        "cookie",
                                                        "content-length",
                                                        "content-type",
                                                        "host",
                                                        "connection",
                                                        "accept-encoding",
                                                        "user-agent",
                                                        "x-csrf-token",
                                                        "x-xsrf-token",
                                                        "csrf-token",
                                                        "xsrf-token",
                                                        "csrftoken",
                                                        "x-request-id",
                                                        "x-trace-id",
                                                        "x-b3-traceid",
                                                        "x-b3-spanid",
                                                        "traceparent",
                                                        "tracestate",
                                                        "proxy-connection",
                                                        "te",
                                                        "trailer",
                                                        "transfer-encoding",
                                                        "upgrade-insecure-requests",
                                                        "referer",
                                                        "origin"};
  return names;
}

// `str(value or "")`

// `int(value or 0)`. The store holds integers; other kinds are read leniently
// rather than failing the whole report.
int64_t status_of(const Json& call) {
  const Json& v = jget(call, "status_code");
  // Has to precede the integer test, which is true for unsigned values too. Values above the
  // signed range are clamped instead of wrapping to a negative number.
  if (v.is_number_unsigned()) return static_cast<int64_t>(std::min<uint64_t>(v.get<uint64_t>(), INT64_MAX));
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // Converting a double outside the range of int64_t is undefined behaviour, so infinities, NaN
    // and magnitudes from 9.2e18 up (just below 2^63) become 0. Others are cut toward zero: 200.9
    // gives 200.
    return std::isfinite(d) && std::fabs(d) < 9.2e18 ? static_cast<int64_t>(d) : 0;
  }
  // Text that is not an integer gives 0, which is outside the 2xx range and so never counts as a
  // success.
  if (v.is_string()) return py_int(v.get<std::string>()).value_or(0);
  return 0;
}

bool is_2xx(int64_t status) { return status >= 200 && status <= 299; }

// A null or empty code path means the contract judges by HTTP status alone, and every comparison
// of business codes is then left out.
bool code_path_on(const Json& code_path) { return py_truthy(code_path); }

using EndpointKey = std::pair<std::string, std::string>;  // (METHOD, path template)
// Sorted by code point: byte order of UTF-8 text is code-point order.
using Groups = std::map<EndpointKey, std::vector<const Json*>>;

// The method is upper-cased and the path reduced to its template, so calls to one endpoint meet in
// the same group even if the recorded method differs in case.
EndpointKey key_for(const Json& call) {
  return {py_upper(py_str_or_empty(jget(call, "method"))),
          slugsmith::normalize_path_template(py_str_or_empty(jget(call, "path")))};
}

// The groups hold pointers into `calls`, so that value must outlive them and must not be changed
// meanwhile. Within a group the calls keep their recorded order, which pick_baseline_peer depends
// on.
Groups group_by_endpoint(const Json& calls) {
  Groups groups;
  if (!calls.is_array()) return groups;
  for (const Json& call : calls) groups[key_for(call)].push_back(&call);
  return groups;
}

// Records the path of each object member, containers included. With prefix "body", {"user": {"id":
// 1}, "tags": [{"k": 2}]} gives body.user, body.user.id, body.tags and body.tags[].k.
void flatten(const Json& value, const std::string& prefix, std::set<std::string>& out) {
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      std::string name = prefix.empty() ? it.key() : prefix + "." + it.key();
      out.insert(name);
      if (it.value().is_object() || it.value().is_array()) flatten(it.value(), name, out);
    }
  } else if (value.is_array() && !value.empty()) {
    // The first element stands for the whole list, so lists of different length do not show up as
    // field differences. The "[]" step itself is not recorded, and a list of plain values adds
    // nothing beyond its own name.
    flatten(value.front(), prefix + "[]", out);
  }
}

Json issue(std::string kind, Json detail) {
  Json i = Json::object();
  i["kind"] = std::move(kind);
  i["detail"] = std::move(detail);
  return i;
}

Json names_list(const std::vector<std::string>& names) {
  Json out = Json::array();
  for (const std::string& n : names) out.push_back(n);
  return out;
}

}  // namespace

// Follows the dotted path through nested objects: "data.code" reads body["data"]["code"]. The
// result is null when the path is off, a step is missing or a step is not an object, so a code
// recorded as null looks the same as an absent one.
Json response_code_from_body(const Json& body, const Json& code_path) {
  if (!code_path_on(code_path) || !body.is_object()) return nullptr;
  const Json* current = &body;
  for (const std::string& piece : py_split(py_str(code_path), ".")) {
    if (!current->is_object()) return nullptr;
    auto it = current->find(piece);
    if (it == current->end()) return nullptr;
    current = &*it;
  }
  return *current;
}

// Takes the first key that holds a string and passes over other types: {"msg": null, "message":
// "bad"} gives "bad". An empty string also ends the search, so {"msg": "", "error": "x"} gives "".
std::string response_msg(const Json& body) {
  if (!body.is_object()) return "";
  for (const std::string& key : message_keys()) {
    auto it = body.find(key);
    if (it != body.end() && it->is_string()) return it->get<std::string>();
  }
  return "";
}

bool looks_like_failure_msg(std::string_view msg) {
  if (msg.empty()) return false;
  const std::string lowered = py_lower(msg);
  for (const std::string& word : FAILURE_MSG_KEYWORDS())
    if (contains(lowered, word)) return true;
  return false;
}

// The prefixes keep a query parameter and a body member of the same name apart. A body that is a
// list or plain text contributes no names, as just objects are flattened.
std::set<std::string> request_field_names(const Json& call) {
  std::set<std::string> names;
  const Json& query = jget(call, "query_params");
  if (query.is_object())
    for (auto it = query.begin(); it != query.end(); ++it) names.insert("query." + it.key());
  const Json& body = jget(call, "request_body");
  if (body.is_object()) flatten(body, "body", names);
  return names;
}

// Returns lowered names in sorted order, which the merge in diff_with_peer requires. Names that
// differ just in case or surrounding blanks fall together, and the one visited last supplies the
// value.
std::vector<std::pair<std::string, std::string>> request_headers(const Json& call) {
  std::map<std::string, std::string> by_name;
  const Json& headers = jget(call, "request_headers");
  if (headers.is_object()) {
    for (auto it = headers.begin(); it != headers.end(); ++it) {
      const std::string name = py_strip(it.key());
      if (name.empty()) continue;
      std::string lowered = py_lower(name);
      if (HEADER_DIFF_SKIP().count(lowered)) continue;
      const Json& raw = it.value();
      // For a header recorded as a list, the first value represents it. An empty list is kept as
      // it is and compared by its printed form.
      const Json& value = raw.is_array() && !raw.empty() ? raw.front() : raw;
      by_name[std::move(lowered)] = value.is_null() ? std::string() : py_str(value);
    }
  }
  return {by_name.begin(), by_name.end()};
}

// Prefers the first successful call and otherwise takes the last one recorded: statuses 401, 200,
// 500 select the 200, while 401, 500 select the 500. The result is null for an empty list and
// otherwise points at a call owned by the caller.
const Json* pick_baseline_peer(const std::vector<const Json*>& baseline_calls) {
  for (const Json* call : baseline_calls)
    if (is_2xx(status_of(*call))) return call;
  return baseline_calls.empty() ? nullptr : baseline_calls.back();
}

namespace {

// What the comparison reads of the baseline peer of an endpoint, worked out
// once for all the endpoint's run calls.
struct PeerFacts {
  int64_t status = 0;
  // Stays null if the code path is off or leads nowhere in the peer's body.
  Json code;
  std::set<std::string> fields;
  std::vector<std::pair<std::string, std::string>> headers;
};

PeerFacts peer_facts(const Json& peer, const Json& code_path) {
  PeerFacts f;
  f.status = status_of(peer);
  if (code_path_on(code_path)) f.code = response_code_from_body(jget(peer, "response_body"), code_path);
  f.fields = request_field_names(peer);
  f.headers = request_headers(peer);
  return f;
}

// `peer` and `facts` must be both null or both set, since the facts are dereferenced whenever
// there is a peer. Without one, the call gets "not_in_baseline" and the false-positive check
// alone.
Json diff_with_peer(const Json& run_call, const Json* peer, const PeerFacts* facts, const Json& code_path,
                    const Json& success_value) {
  const int64_t run_status = status_of(run_call);
  const Json run_code = response_code_from_body(jget(run_call, "response_body"), code_path);
  const std::string run_msg = response_msg(jget(run_call, "response_body"));
  Json issues = Json::array();

  if (!peer) {
    issues.push_back(issue("not_in_baseline", "run exercised an endpoint absent from the baseline"));
  } else {
    const int64_t peer_status = facts->status;
    if (peer_status != run_status)
      issues.push_back(
          issue("status_mismatch", "run=" + std::to_string(run_status) + " baseline=" + std::to_string(peer_status)));

    if (code_path_on(code_path)) {
      const Json& peer_code = facts->code;
      // A code found on one side and absent on the other counts as a mismatch; absent on both
      // sides does not.
      if (!py_equal(peer_code, run_code))
        issues.push_back(issue("code_mismatch",
                               py_str(code_path) + " run=" + py_repr(run_code) + " baseline=" + py_repr(peer_code)));
    }

    const std::set<std::string> run_fields = request_field_names(run_call);
    const std::set<std::string>& peer_fields = facts->fields;
    std::vector<std::string> missing, extra;
    // Works on std::set, whose order set_difference needs. "Missing" means the baseline sent the
    // field and the run did not; "extra" is the reverse.
    std::set_difference(peer_fields.begin(), peer_fields.end(), run_fields.begin(), run_fields.end(),
                        std::back_inserter(missing));
    std::set_difference(run_fields.begin(), run_fields.end(), peer_fields.begin(), peer_fields.end(),
                        std::back_inserter(extra));
    if (!missing.empty()) issues.push_back(issue("missing_request_fields", names_list(missing)));
    if (!extra.empty()) issues.push_back(issue("extra_request_fields", names_list(extra)));

    // Both lists are sorted by name, so one merge pass finds both kinds.
    // Values are compared as recorded; the report, which is passed around,
    // shows a credential header's value as "***".
    auto shown = [](const std::string& name, const std::string& value) {
      // An empty credential is shown as empty, so the report still tells a blank header from a
      // filled one.
      return is_credential_header(name) && !value.empty() ? std::string("***") : value;
    };
    const auto run_headers = request_headers(run_call);
    const auto& peer_headers = facts->headers;
    Json missing_headers = Json::array();
    Json changed_headers = Json::array();
    // Moves forward only, across the whole loop. With baseline names accept, x-tenant and run
    // names accept, x-lang, it steps over x-lang and x-tenant is reported missing. A header sent
    // just by the run is stepped over without an issue.
    auto r = run_headers.begin();
    for (const auto& [name, peer_value] : peer_headers) {
      while (r != run_headers.end() && r->first < name) ++r;
      if (r == run_headers.end() || r->first != name) {
        Json entry = Json::object();
        entry["name"] = name;
        entry["baseline_value"] = shown(name, peer_value);
        missing_headers.push_back(std::move(entry));
      } else if (r->second != peer_value) {
        Json entry = Json::object();
        entry["name"] = name;
        entry["baseline_value"] = shown(name, peer_value);
        // For a credential header both values may read "***"; the entry is still there because the
        // recorded values differ.
        entry["run_value"] = shown(name, r->second);
        changed_headers.push_back(std::move(entry));
      }
    }
    if (!missing_headers.empty()) issues.push_back(issue("missing_request_headers", std::move(missing_headers)));
    if (!changed_headers.empty()) issues.push_back(issue("header_value_mismatch", std::move(changed_headers)));

    const Json& peer_actor = jget(*peer, "actor");
    const Json& run_actor = jget(run_call, "actor");
    // Checked just when the baseline names an actor. A run with an actor against a baseline
    // without one raises no issue.
    if (py_truthy(peer_actor) && !py_equal(peer_actor, run_actor))
      issues.push_back(
          issue("actor_mismatch", "baseline actor=" + py_repr(peer_actor) + " but run actor=" + py_repr(run_actor) +
                                      " — script likely missing api_session(role=" + py_repr(peer_actor) + ")"));
  }

  // Judges the run call on its own, so it applies with or without a peer. With success value 0,
  // HTTP 200 and code 500 yield "HTTP 200 but code=500 != 0".
  if (is_2xx(run_status)) {
    if (code_path_on(code_path) && !success_value.is_null() && !run_code.is_null() &&
        !py_equal(run_code, success_value)) {
      issues.push_back(issue("false_positive_200", "HTTP " + std::to_string(run_status) + " but " + py_str(code_path) +
                                                       "=" + py_repr(run_code) + " != " + py_repr(success_value)));
    } else if (looks_like_failure_msg(run_msg)) {
      issues.push_back(issue("false_positive_200", "HTTP " + std::to_string(run_status) +
                                                       " but body msg looks like an error: " + py_repr_str(run_msg)));
    }
  }

  // Built for clean calls too, with an empty issues list; build_report decides from that list what
  // reaches the report.
  Json diff = Json::object();
  diff["run_call_id"] = jget(run_call, "id");
  diff["method"] = jget(run_call, "method");
  diff["path"] = jget(run_call, "path");
  diff["status_code"] = run_status;
  diff["code"] = run_code;
  diff["msg"] = run_msg;
  diff["baseline_call_id"] = peer ? jget(*peer, "id") : Json(nullptr);
  diff["issues"] = std::move(issues);
  return diff;
}

}  // namespace

// Entry point for a single pair. build_report calls diff_with_peer directly instead, so the facts
// of a peer are worked out once per endpoint rather than once per run call.
Json diff_call(const Json& run_call, const Json* peer, const Json& code_path, const Json& success_value) {
  if (!peer) return diff_with_peer(run_call, nullptr, nullptr, code_path, success_value);
  const PeerFacts facts = peer_facts(*peer, code_path);
  return diff_with_peer(run_call, peer, &facts, code_path, success_value);
}

// Compares every run call with one chosen baseline call of the same endpoint. An endpoint is
// reported if at least one of its calls has an issue, and then with all its calls, clean ones
// included. Endpoints found just in the baseline go to "missing_in_run".
Json build_report(const Json& baseline_calls, const Json& run_calls, const Json& code_path, const Json& success_value) {
  const Groups baseline = group_by_endpoint(baseline_calls);
  const Groups run = group_by_endpoint(run_calls);
  // Gives the reference below something lasting to bind to when the endpoint has no baseline
  // calls.
  static const std::vector<const Json*> no_calls;

  Json endpoints = Json::array();
  for (const auto& [key, calls] : run) {
    auto found = baseline.find(key);
    const std::vector<const Json*>& peers = found == baseline.end() ? no_calls : found->second;
    const Json* peer = pick_baseline_peer(peers);
    PeerFacts facts;
    if (peer) facts = peer_facts(*peer, code_path);
    Json diffs = Json::array();
    bool any_issue = peers.empty();
    for (const Json* call : calls) {
      Json d = diff_with_peer(*call, peer, peer ? &facts : nullptr, code_path, success_value);
      // Must look at the issues before the diff is moved into the list on the next line.
      any_issue = any_issue || !d["issues"].empty();
      diffs.push_back(std::move(d));
    }
    if (!any_issue) continue;
    Json entry = Json::object();
    entry["method"] = key.first;
    entry["path_template"] = key.second;
    // Counts all baseline calls of the endpoint, although just one of them served as the peer.
    entry["baseline_peer_count"] = peers.size();
    entry["run_peer_count"] = calls.size();
    entry["calls"] = std::move(diffs);
    endpoints.push_back(std::move(entry));
  }

  Json missing = Json::array();
  for (const auto& [key, calls] : baseline) {
    if (run.count(key)) continue;
    Json ids = Json::array();
    for (const Json* call : calls) ids.push_back(jget(*call, "id"));
    Json entry = Json::object();
    entry["method"] = key.first;
    entry["path_template"] = key.second;
    entry["baseline_call_ids"] = std::move(ids);
    missing.push_back(std::move(entry));
  }

  Json report = Json::object();
  // Totals count calls, not endpoints, and include those whose endpoints show no issue.
  report["baseline_total"] = baseline_calls.is_array() ? baseline_calls.size() : 0;
  report["run_total"] = run_calls.is_array() ? run_calls.size() : 0;
  report["endpoints_with_issues"] = std::move(endpoints);
  report["missing_in_run"] = std::move(missing);
  Json contract = Json::object();
  contract["code_path"] = code_path;
  contract["success_value"] = success_value;
  report["contract"] = std::move(contract);
  return report;
}

// Tries the forms in order: an integer is taken as an id without a lookup, decimal text is
// converted to one, null, "" or "latest" selects the newest session whose name starts with "run-",
// and other text must equal a name. A session named "123" can therefore not be selected by that
// name.
int64_t resolve_run_session_id(db::Connection& conn, const Json& run_session) {
  if (run_session.is_number_integer()) return run_session.get<int64_t>();
  if (run_session.is_string()) {
    const std::string& text = run_session.get_ref<const std::string&>();
    if (py_isdecimal(text)) return py_int(text).value_or(0);
  }
  // Newest first, with the id breaking ties in created_at, so the first hit below is the newest
  // match even when several sessions share a name.
  const Json rows = conn.query("SELECT id, name FROM sessions ORDER BY created_at DESC, id DESC");
  if (rows.empty()) throw Error("No sessions exist in the database.");
  const bool newest = run_session.is_null() || run_session == "" || run_session == "latest";
  for (const Json& row : rows) {
    const Json& name = jget(row, "name");
    const bool hit = newest ? starts_with(py_str(name), "run-") : name.is_string() && name == run_session;
    if (hit) return jget(row, "id").get<int64_t>();
  }
  if (newest) throw Error("No `run-*` session found; run pytest with `record.enabled: true` first.");
  throw Error("Session named `" + py_str(run_session) + "` not found.");
}

namespace {

// The response-body members the comparison reads: the message members and
// the business code at `code_path`.
MemberPaths compared_response_members(const Json& code_path) {
  MemberPaths keep;
  // Marks the whole value of each message member as wanted, whatever its type.
  for (const std::string& key : message_keys()) keep.add(key).all = true;
  if (!code_path_on(code_path)) return keep;
  // Descends the tree one path piece at a time. Each add grows the list below the current node,
  // not the one that holds it, so the pointer stays valid.
  MemberPaths* node = &keep;
  for (const std::string& piece : py_split(py_str(code_path), ".")) {
    auto it = std::find(node->names.begin(), node->names.end(), piece);
    // `names` and `below` run in parallel: the position of a name is the position of its subtree.
    // An existing step is reused rather than added twice.
    node = it == node->names.end() ? &node->add(piece) : &node->below[static_cast<size_t>(it - node->names.begin())];
    // A path such as "error.code" runs into a message member that is already kept whole, so there
    // is nothing left to add.
    if (node->all) return keep;
  }
  node->all = true;
  return keep;
}

// A session's calls with the members the comparison reads, decoded as the
// store decodes them, except that the response body is decoded only along
// `response_keep`: a large body is checked, not built.
Json compared_calls(db::Connection& conn, int64_t session_id, const MemberPaths& response_keep) {
  Json calls = Json::array();
  db::for_each_api_call_columns(
      conn, session_id,
      {"id", "method", "path", "status_code", "query_params", "request_body", "request_headers", "response_body",
       "actor"},
      [&](Json& row) {
        for (const char* key : {"query_params", "request_body", "request_headers", "response_body"}) {
          auto it = row.find(key);
          // Just text is decoded. A column that is absent, null or already structured keeps its
          // form.
          if (it == row.end() || !it->is_string()) continue;
          const std::string& text = it->get_ref<const std::string&>();
          Json decoded;
          // Comparing through string_view checks the characters; comparing the bare pointers would
          // not.
          const bool ok = std::string_view(key) == "response_body" ? try_loads_members(text, response_keep, decoded)
                                                                   : try_loads(text, decoded);
          // `text` refers to the string inside this column, so the result is built in a separate
          // value and replaces it only after decoding. Text that does not decode stays as
          // recorded.
          if (ok) *it = std::move(decoded);
        }
        calls.push_back(std::move(row));
      });
  return calls;
}

}  // namespace

// Loads both sessions, compares them and adds the two session ids to the report. The run id is the
// resolved one, so "latest" appears in the report as a concrete number.
Json diff_sessions(std::string_view db_path, int64_t baseline_session_id, const Json& run_session,
                   const Json& code_path, const Json& success_value) {
  int64_t run_id = 0;
  Json baseline_calls, run_calls;
  {
    // The connection lives just for this block; the comparison afterwards works on the loaded
    // calls alone.
    db::Connection conn = db::get_connection(db_path);
    run_id = resolve_run_session_id(conn, run_session);
    // Depends on the code path, and both sessions are read with the same selection so that neither
    // side lacks a member the other has because of decoding.
    const MemberPaths keep = compared_response_members(code_path);
    baseline_calls = compared_calls(conn, baseline_session_id, keep);
    run_calls = compared_calls(conn, run_id, keep);
  }
  // An empty side raises instead of producing a report in which every endpoint would look absent
  // from the baseline or missing in the run.
  if (baseline_calls.empty())
    throw Error("Baseline session #" + std::to_string(baseline_session_id) + " has no API calls.");
  if (run_calls.empty()) throw Error("Run session has no API calls; did the proxy recording actually start?");
  Json report = build_report(baseline_calls, run_calls, code_path, success_value);
  report["baseline_session_id"] = baseline_session_id;
  report["run_session_id"] = run_id;
  return report;
}

// Returns the code path and the success value. No file, or one that cannot be read, gives "code"
// and 0, whereas a readable file without a contract gives two nulls. The first case compares
// business codes, the second does not.
std::pair<Json, Json> load_response_contract_defaults(std::string_view env_yaml_path) {
  const std::pair<Json, Json> fallback{"code", 0};
  // exists() follows links: a dangling one counts as no file.
  std::error_code ec;
  // The overload with an error code does not throw; if the check itself fails, the result is false
  // and the fallback applies.
  if (!fs::exists(to_fs_path(env_yaml_path), ec)) return fallback;
  Json doc;
  try {
    doc = yaml_safe_load(read_text_file(env_yaml_path));
  } catch (const Error&) {
    return fallback;  // unreadable, not UTF-8, or not YAML
  }
  // Blocks that are not mappings count as empty: the contract then says
  // nothing, which means HTTP status only.
  auto block = [](const Json& parent, std::string_view key) -> Json {
    const Json& v = jget(parent, key);
    return v.is_object() ? v : Json::object();
  };
  const Json contract = block(doc, "response_contract");
  const Json success = block(contract, "success");
  const Json& type = jget(success, "type");
  const std::string type_text = py_truthy(type) ? py_str(type) : "http_status";
  // Two nulls switch off the business-code checks in diff_with_peer. The check of the message text
  // still runs.
  if (type_text == "http_status") return {nullptr, nullptr};
  const Json& path = jget(success, "code_path");
  Json code_path = py_truthy(path) ? py_str(path) : "code";
  // Tests for presence, not truth, so an explicit 0, false or null is kept. An explicit null turns
  // off the comparison with the success value while codes are still compared between run and
  // baseline.
  Json success_value = success.contains("success_value") ? success["success_value"] : Json(0);
  return {std::move(code_path), std::move(success_value)};
}

// Gives command-line text the type a decoded body would have: "0" becomes the integer 0, "1.5" a
// number and "true" a boolean, while "SUCCESS" stays text. Values that are not text pass through
// unchanged.
Json parse_success_value_cli(const Json& raw) {
  if (raw.is_null()) return nullptr;
  if (!raw.is_string()) return raw;
  const std::string& text = raw.get_ref<const std::string&>();
  // Beyond 64 bits an integer stays text: no JSON reader keeps it exact.
  if (auto i = py_int(text)) return *i;
  static const Regex FRACTION(R"(-?\d+\.\d+)");
  // Requires digits on both sides of the point and nothing around them, so "1e5", ".5" and "1."
  // remain text.
  if (FRACTION.fullmatch(text)) {
    if (auto d = py_float(text)) return *d;
  }
  // Lower-case spellings alone are converted, as in JSON; "True" stays text.
  if (text == "true") return true;
  if (text == "false") return false;
  return raw;
}

}  // namespace velkin::skewglass
