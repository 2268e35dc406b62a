// The diff engine over two call lists, the session diff over the store, and
// the `analyze diff` command.
#include "analyzer/skewglass/skewglass.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <map>
#include <optional>
#include <ostream>
#include <unordered_map>

#include "common/slugsmith.hpp"
#include "support/credentials.hpp"
#include "support/error.hpp"
#include "support/files.hpp"
#include "support/headers.hpp"
#include "support/numparse.hpp"
#include "support/paths.hpp"
#include "support/pyfmt.hpp"
#include "support/pyjson.hpp"
#include "support/regex.hpp"
#include "support/text.hpp"
#include "support/yaml.hpp"

namespace velkin::skewglass {

namespace {

// Order matters: response_msg takes the first of these keys that holds a text.
// compared_response_members keeps the same keys when a stored body is decoded, so a key added here
// reaches both ways of reading a call.
const std::vector<std::string>& message_keys() {
  static const std::vector<std::string> keys = {"msg", "message", "error", "errMsg", "errorMessage"};
  return keys;
}

// Matched as substrings of a lower-cased message, so Latin words must be written in lower case
// here or they can't match. Stems widen the net: "fail" also finds "failed" and "failure", and
// "unauthori" finds both the -ized and -ised spellings.
const std::vector<std::string>& FAILURE_MSG_KEYWORDS() {
  static const std::vector<std::string> words = {
      "失败",      "错误",    "异常",      "参数",      "无效",    "不存在",   "权限",   "未登录", "already",
      "not found", "invalid", "forbidden", "unauthori", "missing", "required", "denied", "fail",   "error"};
  return words;
}

// `int(value or 0)`. The store holds integers; other kinds are read leniently
// rather than failing the whole report.
int64_t status_value(const Json& v) {
  // Tested before the signed case because the JSON library also answers is_number_integer for
  // unsigned values. Clamping to INT64_MAX keeps a huge value from turning negative in the cast.
  if (v.is_number_unsigned()) return static_cast<int64_t>(std::min<uint64_t>(v.get<uint64_t>(), INT64_MAX));
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // Casting NaN, infinity or a double beyond the 64-bit range is undefined behaviour, so those
    // give 0. The bound sits just below 2^63, about 9.223e18. A value such as 200.7 is cut to 200.
    return std::isfinite(d) && std::fabs(d) < 9.2e18 ? static_cast<int64_t>(d) : 0;
  }
  if (v.is_string()) return py_int(v.get<std::string>()).value_or(0);
  return 0;
}

bool is_2xx(int64_t status) { return status >= 200 && status <= 299; }

bool code_path_on(const Json& code_path) { return py_truthy(code_path); }

using EndpointKey = std::pair<std::string, std::string>;  // (METHOD, path template)

// Collects names and never values. With prefix "body", {"a":{"b":1},"c":[{"d":2}]} gives body.a,
// body.a.b, body.c and body.c[].d. A scalar adds nothing below its own name, so the recursion is
// entered for containers alone.
void flatten(const Json& value, const std::string& prefix, std::set<std::string>& out) {
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      std::string name = prefix.empty() ? it.key() : prefix + "." + it.key();
      out.insert(name);
      if (it.value().is_object() || it.value().is_array()) flatten(it.value(), name, out);
    }
  } else if (value.is_array() && !value.empty()) {
    // The first element stands for the whole list, so lists of different length compare equal in
    // shape, and a field that appears first in a later element is not seen. An empty list
    // contributes just its own name.
    flatten(value.front(), prefix + "[]", out);
  }
}

// The detail is a plain sentence for status, code, actor and similar findings, and a list for
// field and header findings; readers of the report must expect both.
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

// Walks the body by pointer and copies just the final value. With path "data.code",
// {"data":{"code":7}} gives 7. A missing member, or a list or scalar in the middle of the path,
// gives null, which is the same result as a member that is present and null.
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

std::string response_msg(const Json& body) {
  if (!body.is_object()) return "";
  for (const std::string& key : message_keys()) {
    auto it = body.find(key);
    // A key whose value is not a text is passed over: {"msg":null,"error":"denied"} gives
    // "denied". An empty text does end the search, so {"msg":"","error":"denied"} gives "".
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

namespace {

std::set<std::string> field_names(const Json& query, const Json& body) {
  std::set<std::string> names;
  if (query.is_object())
    for (auto it = query.begin(); it != query.end(); ++it) names.insert("query." + it.key());
  if (body.is_object()) flatten(body, "body", names);
  return names;
}

// Names are stripped and lower-cased before they become keys, so spellings that differ in case or
// outer spaces fall together and the one met last wins. The map also supplies the name order that
// the merge pass in diff_facts depends on.
std::vector<std::pair<std::string, std::string>> compared_headers(const Json& headers) {
  std::map<std::string, std::string> by_name;
  if (headers.is_object()) {
    for (auto it = headers.begin(); it != headers.end(); ++it) {
      const std::string name = py_strip(it.key());
      if (name.empty()) continue;
      std::string lowered = py_lower(name);
      if (header_sets::not_compared_headers().count(lowered)) continue;
      const Json& raw = it.value();
      // A header recorded with several values is compared by its first one. An empty list has no
      // first element and is turned into text as it is.
      const Json& value = raw.is_array() && !raw.empty() ? raw.front() : raw;
      // A null value becomes an empty text, so the header still counts as present and can't be
      // reported as missing.
      by_name[std::move(lowered)] = value.is_null() ? std::string() : py_str(value);
    }
  }
  return {by_name.begin(), by_name.end()};
}

}  // namespace

std::set<std::string> request_field_names(const Json& call) {
  return field_names(jget(call, "query_params"), jget(call, "request_body"));
}

std::vector<std::pair<std::string, std::string>> request_headers(const Json& call) {
  return compared_headers(jget(call, "request_headers"));
}

// ReportBuilder::add_baseline makes the same choice while calls stream in, so a change of rule
// belongs in both. Statuses 500, 201, 200 pick the 201 call; 404, 500 pick the 500 call. The
// result points at the caller's own record and lives as long as that does.
const Json* pick_baseline_peer(const std::vector<const Json*>& baseline_calls) {
  for (const Json* call : baseline_calls)
    if (is_2xx(status_value(jget(*call, "status_code")))) return call;
  return baseline_calls.empty() ? nullptr : baseline_calls.back();
}

// Named rather than anonymous: SessionComparison::State holds a builder.
namespace comparing {

// What the comparison reads of one call, worked out once: from a whole
// ApiCallRecord or straight from a store row, with the same result.
struct CallFacts {
  Json id;
  Json method;
  Json path;
  Json actor;
  // Stays 0 when the record has no readable status, which is outside the 2xx range.
  int64_t status = 0;
  Json code;  // null while the business-code comparison is off
  std::string msg;
  std::set<std::string> fields;
  // Sorted by name, as compared_headers returns them.
  std::vector<std::pair<std::string, std::string>> headers;
};

// The counterpart for store rows is SessionComparison::State::facts. A fact added to one must be
// added to the other, or the two entry points would report differently for the same calls.
CallFacts facts_of(const Json& call, const Json& code_path) {
  CallFacts f;
  f.id = jget(call, "id");
  f.method = jget(call, "method");
  f.path = jget(call, "path");
  f.actor = jget(call, "actor");
  f.status = status_value(jget(call, "status_code"));
  const Json& body = jget(call, "response_body");
  f.code = response_code_from_body(body, code_path);
  f.msg = response_msg(body);
  f.fields = request_field_names(call);
  f.headers = request_headers(call);
  return f;
}

// Works in two parts: a comparison with the peer, then a check of the run call by itself. The
// second part runs without a peer too, so a call to an unknown endpoint can carry both
// not_in_baseline and false_positive_200. Issues appear in the order they are pushed.
Json diff_facts(const CallFacts& run, const CallFacts* peer, const Json& code_path, const Json& success_value) {
  Json issues = Json::array();

  if (!peer) {
    issues.push_back(issue("not_in_baseline", "run exercised an endpoint absent from the baseline"));
  } else {
    if (peer->status != run.status)
      issues.push_back(
          issue("status_mismatch", "run=" + std::to_string(run.status) + " baseline=" + std::to_string(peer->status)));

    if (code_path_on(code_path) && !py_equal(peer->code, run.code))
      issues.push_back(
          issue("code_mismatch", py_str(code_path) + " run=" + py_repr(run.code) + " baseline=" + py_repr(peer->code)));

    std::vector<std::string> missing, extra;
    // Both inputs must be sorted, which std::set guarantees. With peer fields {body.a, body.b} and
    // run fields {body.b, body.c}, body.a is missing and body.c is extra.
    std::set_difference(peer->fields.begin(), peer->fields.end(), run.fields.begin(), run.fields.end(),
                        std::back_inserter(missing));
    std::set_difference(run.fields.begin(), run.fields.end(), peer->fields.begin(), peer->fields.end(),
                        std::back_inserter(extra));
    if (!missing.empty()) issues.push_back(issue("missing_request_fields", names_list(missing)));
    if (!extra.empty()) issues.push_back(issue("extra_request_fields", names_list(extra)));

    // Both lists are sorted by name, so one merge pass finds both kinds.
    // Values are compared as recorded; the report, which is passed around,
    // shows a credential header's value as "***".
    auto shown = [](const std::string& name, const std::string& value) {
      // An empty credential is left visible, so the report can tell it from one that was filled
      // in. Two different tokens both show as "***" and are still listed as a mismatch, because
      // the comparison uses the real values.
      return is_credential_header(name) && !value.empty() ? std::string("***") : value;
    };
    Json missing_headers = Json::array();
    Json changed_headers = Json::array();
    // Moves forward and never back. With peer headers a=1, c=2 and run headers b=9, c=3: at a, the
    // cursor rests on b, so a is missing; at c, it steps over b and finds 3 instead of 2, a
    // mismatch. Headers found just in the run, like b, are not reported.
    auto r = run.headers.begin();
    for (const auto& [name, peer_value] : peer->headers) {
      while (r != run.headers.end() && r->first < name) ++r;
      if (r == run.headers.end() || r->first != name) {
        Json entry = Json::object();
        entry["name"] = name;
        entry["baseline_value"] = shown(name, peer_value);
        missing_headers.push_back(std::move(entry));
      } else if (r->second != peer_value) {
        Json entry = Json::object();
        entry["name"] = name;
        entry["baseline_value"] = shown(name, peer_value);
        entry["run_value"] = shown(name, r->second);
        changed_headers.push_back(std::move(entry));
      }
    }
    if (!missing_headers.empty()) issues.push_back(issue("missing_request_headers", std::move(missing_headers)));
    if (!changed_headers.empty()) issues.push_back(issue("header_value_mismatch", std::move(changed_headers)));

    // One-sided on purpose of the rule: a baseline call without an actor demands nothing, so a run
    // call that has one is no issue.
    if (py_truthy(peer->actor) && !py_equal(peer->actor, run.actor))
      issues.push_back(
          issue("actor_mismatch", "baseline actor=" + py_repr(peer->actor) + " but run actor=" + py_repr(run.actor) +
                                      " — script likely missing api_session(role=" + py_repr(peer->actor) + ")"));
  }

  // At most one false_positive_200 per call. The code test comes first; the message is looked at
  // when that test is off, the code is null, or the code equals the success value. A matching code
  // therefore doesn't silence the message test: code 0 with the message "access denied" is still
  // reported.
  if (is_2xx(run.status)) {
    if (code_path_on(code_path) && !success_value.is_null() && !run.code.is_null() &&
        !py_equal(run.code, success_value)) {
      issues.push_back(issue("false_positive_200", "HTTP " + std::to_string(run.status) + " but " + py_str(code_path) +
                                                       "=" + py_repr(run.code) + " != " + py_repr(success_value)));
    } else if (looks_like_failure_msg(run.msg)) {
      issues.push_back(issue("false_positive_200", "HTTP " + std::to_string(run.status) +
                                                       " but body msg looks like an error: " + py_repr_str(run.msg)));
    }
  }

  Json diff = Json::object();
  // Filling the underlying sequence directly skips the key lookup of operator[]. That requires the
  // names below to be distinct, and the reserve to match their number so that nothing is
  // relocated.
  auto& m = diff.get_ref<Json::object_t&>();
  m.reserve(8);
  m.emplace_back("run_call_id", run.id);
  m.emplace_back("method", run.method);
  m.emplace_back("path", run.path);
  m.emplace_back("status_code", run.status);
  m.emplace_back("code", run.code);
  m.emplace_back("msg", run.msg);
  // The explicit Json(nullptr) gives both branches of the conditional the same type.
  m.emplace_back("baseline_call_id", peer ? peer->id : Json(nullptr));
  m.emplace_back("issues", std::move(issues));
  return diff;
}

// The repair report built while the calls are read: every baseline call
// first, then the run's, each compared as it comes with its endpoint's
// peer, so that no call is kept once its facts are taken.
class ReportBuilder {
 public:
  // `as_text`: each call's diff is written out as it comes, for finish_text.
  ReportBuilder(Json code_path, Json success_value, bool as_text = false)
      : code_path_(std::move(code_path)), success_value_(std::move(success_value)), as_text_(as_text) {}

  const Json& code_path() const { return code_path_; }

  // `facts` is asked for only when the call may stand for its endpoint.
  template <typename MakeFacts>
  void add_baseline(const Json& method, const Json& path, const Json& id, int64_t status, MakeFacts&& facts) {
    ++baseline_total_;
    Baseline& b = baseline_[endpoint_of(method, path)];
    // Recorded before the early return, since later calls count too: the list gives
    // baseline_peer_count and the ids shown under missing_in_run.
    b.ids.push_back(id);
    // The first 2xx call stands for its endpoint, else the last one.
    if (b.peer_is_2xx) return;
    // Each further call replaces the peer until a 2xx one arrives. For statuses 500, 201, 200 the
    // facts are made twice and the 201 call stays; the third call costs no decoding.
    b.peer = facts();
    b.peer_is_2xx = is_2xx(status);
  }

  void add_run(const CallFacts& call) {
    ++run_total_;
    // All baseline calls must have been added by now: the peer is looked up once, on the
    // endpoint's first run call, and not again. The stored pointer stays valid because std::map
    // doesn't move its nodes on insertion.
    auto [it, fresh] = run_.try_emplace(endpoint_of(call.method, call.path));
    Run& r = it->second;
    if (fresh) {
      auto found = baseline_.find(it->first);
      r.peer = found == baseline_.end() ? nullptr : &found->second;
      r.any_issue = !r.peer;
    }
    Json d = diff_facts(call, r.peer ? &r.peer->peer : nullptr, code_path_, success_value_);
    // One call with an issue marks the whole endpoint, and the report then lists all its run
    // calls, those without issues included. The test has to come before the diff is moved away
    // below.
    r.any_issue = r.any_issue || !d["issues"].empty();
    ++r.count;
    if (as_text_) {
      // An element of an endpoint's "calls" in the indented report.
      r.text += r.count == 1 ? "\n        " : ",\n        ";
      dumps_pretty_append(r.text, d, 4);
    } else {
      r.diffs.push_back(std::move(d));
    }
  }

  size_t baseline_total() const { return baseline_total_; }
  size_t run_total() const { return run_total_; }

  // Consumes the builder: the diffs and some id lists are moved into the report, so call it once.
  // It needs a builder that was not made as_text, since the other kind leaves the diffs empty.
  // Endpoints come out ordered by method, then path template.
  Json finish() {
    Json endpoints = Json::array();
    for (auto& [key, r] : run_) {
      if (!r.any_issue) continue;
      Json entry = Json::object();
      entry["method"] = key.first;
      entry["path_template"] = key.second;
      entry["baseline_peer_count"] = r.peer ? r.peer->ids.size() : 0;
      entry["run_peer_count"] = r.count;
      entry["calls"] = std::move(r.diffs);
      endpoints.push_back(std::move(entry));
    }
    Json report = Json::object();
    // Room for the session ids appended later: a mapping that grows copies
    // its members, every call's diff among them.
    report.get_ref<Json::object_t&>().reserve(7);
    report["baseline_total"] = baseline_total_;
    report["run_total"] = run_total_;
    report["endpoints_with_issues"] = std::move(endpoints);
    report["missing_in_run"] = missing_in_run();
    report["contract"] = contract();
    return report;
  }

  // dumps_pretty of finish() with the session ids appended, for a builder
  // made `as_text`: the calls' diffs are already text.
  std::string finish_text(int64_t baseline_session_id, int64_t run_session_id) {
    // The layout is written by hand and has to match the pretty printer: two spaces per level, and
    // the same members in the same order as finish() followed by the two session ids. A member
    // added to finish() must be added here as well.
    std::string out = "{\n  \"baseline_total\": " + std::to_string(baseline_total_) +
                      ",\n  \"run_total\": " + std::to_string(run_total_) + ",\n  \"endpoints_with_issues\": [";
    bool any = false;
    for (auto& [key, r] : run_) {
      if (!r.any_issue) continue;
      out += any ? ",\n    {\n      \"method\": " : "\n    {\n      \"method\": ";
      any = true;
      dumps_pretty_append(out, key.first, 3);
      out += ",\n      \"path_template\": ";
      dumps_pretty_append(out, key.second, 3);
      out += ",\n      \"baseline_peer_count\": " + std::to_string(r.peer ? r.peer->ids.size() : 0) +
             ",\n      \"run_peer_count\": " + std::to_string(r.count) + ",\n      \"calls\": [";
      // Never empty at this point, because add_run creates an endpoint's entry and writes its
      // first diff in the same call. The bracket can therefore always close on a line of its own.
      out += r.text;
      out += "\n      ]\n    }";
      // Swapping with an empty string releases the buffer, which clear() need not do. Without it,
      // the text of all calls would be held twice by the end of the loop.
      std::string().swap(r.text);
    }
    // With no endpoint written, the list closes at once as "[]"; otherwise the bracket goes on its
    // own line.
    out += any ? "\n  ],\n  \"missing_in_run\": " : "],\n  \"missing_in_run\": ";
    dumps_pretty_append(out, missing_in_run(), 1);
    out += ",\n  \"contract\": ";
    dumps_pretty_append(out, contract(), 1);
    out += ",\n  \"baseline_session_id\": " + std::to_string(baseline_session_id) +
           ",\n  \"run_session_id\": " + std::to_string(run_session_id) + "\n}";
    return out;
  }

 private:
  struct Baseline {
    Json ids = Json::array();
    // Facts of the call that stands for the endpoint so far; final once peer_is_2xx is set.
    CallFacts peer;
    bool peer_is_2xx = false;
  };
  struct Run {
    // Points into baseline_, and is null when the baseline never called this endpoint.
    const Baseline* peer = nullptr;
    Json diffs = Json::array();
    std::string text;  // the diffs as text, when building as_text
    // Counted separately because diffs stays empty when building text.
    size_t count = 0;
    bool any_issue = false;
  };

  // Moves the id lists out, so it can serve one report. It touches just the endpoints the run
  // never called, which leaves the peer counts of the others intact.
  Json missing_in_run() {
    Json missing = Json::array();
    for (auto& [key, b] : baseline_) {
      if (run_.count(key)) continue;
      Json entry = Json::object();
      entry["method"] = key.first;
      entry["path_template"] = key.second;
      entry["baseline_call_ids"] = std::move(b.ids);
      missing.push_back(std::move(entry));
    }
    return missing;
  }

  Json contract() const {
    Json contract = Json::object();
    contract["code_path"] = code_path_;
    contract["success_value"] = success_value_;
    return contract;
  }

  // key_for with each path's template worked out once: runs repeat paths.
  EndpointKey endpoint_of(const Json& method, const Json& path) {
    // The raw path text is the cache key, so normalizing happens once per distinct text. The
    // template is computed before the text is moved into the map.
    std::string text = py_str_or_empty(path);
    auto found = templates_.find(text);
    if (found == templates_.end()) {
      std::string path_template = slugsmith::normalize_path_template(text);
      found = templates_.emplace(std::move(text), std::move(path_template)).first;
    }
    // Upper-casing makes "get" and "GET" one endpoint. The same function builds the keys for both
    // sides, which is what lets them be matched by equality.
    return {py_upper(py_str_or_empty(method)), found->second};
  }

  Json code_path_;
  Json success_value_;
  bool as_text_;
  std::unordered_map<std::string, std::string> templates_;
  // Sorted by code point: byte order of UTF-8 text is code-point order.
  std::map<EndpointKey, Baseline> baseline_;
  std::map<EndpointKey, Run> run_;
  size_t baseline_total_ = 0;
  size_t run_total_ = 0;
};

}  // namespace comparing

using comparing::CallFacts;
using comparing::ReportBuilder;

// The single-call form of what ReportBuilder does per run call; both end in diff_facts, so they
// find the same issues.
Json diff_call(const Json& run_call, const Json* peer, const Json& code_path, const Json& success_value) {
  using comparing::diff_facts;
  using comparing::facts_of;
  const CallFacts run = facts_of(run_call, code_path);
  if (!peer) return diff_facts(run, nullptr, code_path, success_value);
  const CallFacts facts = facts_of(*peer, code_path);
  return diff_facts(run, &facts, code_path, success_value);
}

// Baseline first, then the run, as add_run requires. An argument that is not a list counts as
// having no calls, and no error is raised for an empty side, unlike in SessionComparison.
Json build_report(const Json& baseline_calls, const Json& run_calls, const Json& code_path, const Json& success_value) {
  ReportBuilder builder(code_path, success_value);
  if (baseline_calls.is_array())
    for (const Json& call : baseline_calls)
      builder.add_baseline(jget(call, "method"), jget(call, "path"), jget(call, "id"),
                           status_value(jget(call, "status_code")),
                           [&] { return comparing::facts_of(call, code_path); });
  if (run_calls.is_array())
    for (const Json& call : run_calls) builder.add_run(comparing::facts_of(call, code_path));
  return builder.finish();
}

int64_t resolve_run_session_id(db::Connection& conn, const Json& run_session) {
  if (run_session.is_number_integer()) return run_session.get<int64_t>();
  if (run_session.is_string()) {
    const std::string& text = run_session.get_ref<const std::string&>();
    // Digits are read as an id before names are considered, so a session that is named "42" can't
    // be picked by its name.
    if (py_isdecimal(text)) return py_int(text).value_or(0);
  }
  // Newest first, with the higher id winning a tie on created_at. The loop takes the first match,
  // so among sessions sharing a name the most recent one is chosen.
  const Json rows = conn.query("SELECT id, name FROM sessions ORDER BY created_at DESC, id DESC");
  if (rows.empty()) throw Error("No sessions exist in the database.");
  const bool newest = run_session.is_null() || run_session == "" || run_session == "latest";
  for (const Json& row : rows) {
    const Json& name = jget(row, "name");
    // "latest" accepts just names that start with "run-", so a newer session with another name is
    // passed over. A given name must match exactly.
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
  // Builds a tree of members to decode. For "data.code" it holds the message keys, each kept
  // whole, plus "data" with "code" below it. response_msg and response_code_from_body must find in
  // the reduced body what they would find in the full one.
  MemberPaths keep;
  for (const std::string& key : message_keys()) keep.add(key).all = true;
  if (!code_path_on(code_path)) return keep;
  MemberPaths* node = &keep;
  for (const std::string& piece : py_split(py_str(code_path), ".")) {
    auto it = std::find(node->names.begin(), node->names.end(), piece);
    // names and below run in parallel, so the position of a name is also that of its subtree.
    // Reusing an existing node avoids listing a member twice when the path starts with one already
    // present.
    node = it == node->names.end() ? &node->add(piece) : &node->below[static_cast<size_t>(it - node->names.begin())];
    // A path such as "msg.code" meets a message key that is already kept whole; everything below
    // it is included, so nothing needs adding.
    if (node->all) return keep;
  }
  // The code may be any kind of value, so the last member is kept with all its content.
  node->all = true;
  return keep;
}

// State::facts and the baseline reader use these by index, for example at[0] for id, at[3] for
// status_code and at[7] for response_body. Reordering or inserting a column means changing those
// indexes too.
const std::vector<std::string_view> COMPARED_COLUMNS = {
    "id", "method", "path", "status_code", "query_params", "request_body", "request_headers", "response_body", "actor"};

}  // namespace

// Reads the facts of store rows: the JSON columns decoded as the store
// decodes them, except that the response body is decoded only along the
// compared members (a large body is checked, not built).
struct SessionComparison::State {
  // Declared before response_keep because members are initialised in declaration order: the
  // constructor moves the code path in here, then reads it back from the builder to work out
  // response_keep.
  ReportBuilder builder;
  MemberPaths response_keep;
  int64_t baseline_session_id;
  // Positions of COMPARED_COLUMNS in the rows being read, in that order.
  std::vector<int> at;

  State(int64_t baseline, Json code_path, Json success_value, bool as_text)
      : builder(std::move(code_path), std::move(success_value), as_text),
        response_keep(compared_response_members(builder.code_path())),
        baseline_session_id(baseline) {}

  // Resolves names to positions once per result set, so that reading a row needs no name lookup.
  // Clearing first lets it be used again for a second result set.
  void locate(const db::RowView& row) {
    at.clear();
    for (std::string_view column : COMPARED_COLUMNS) {
      const int i = row.find(column);
      if (i < 0) throw Error("compared calls lack the column " + std::string(column));
      at.push_back(i);
    }
  }

  // A JSON column decoded, or the value as stored when it is no JSON text.
  // Decoding checks the bytes as UTF-8, so only a text that fails is read
  // again as the store reads it, invalid bytes replaced.
  static Json column(const db::RowView& row, int i, const MemberPaths* keep = nullptr) {
    const std::optional<std::string_view> bytes = row.raw_text(i);
    if (!bytes) return row.value(i);
    auto decode = [keep](std::string_view text, Json& out) {
      return keep ? try_loads_members(text, *keep, out) : try_loads(text, out);
    };
    Json decoded;
    if (decode(*bytes, decoded)) return decoded;
    // The bytes were sound text, so the failure means it is no JSON, and a second attempt on the
    // same text would be pointless.
    if (is_valid_utf8(*bytes)) return std::string(*bytes);
    std::string text = decode_utf8_replace(*bytes);
    // Replacing bad bytes can make the text decodable, for example when they sit inside a JSON
    // string. If it still fails, the repaired text itself is the value.
    if (decode(text, decoded)) return decoded;
    return text;
  }

  CallFacts facts(const db::RowView& row) {
    CallFacts f;
    f.id = row.value(at[0]);
    f.method = row.value(at[1]);
    f.path = row.value(at[2]);
    f.status = status_value(row.value(at[3]));
    f.fields = field_names(column(row, at[4]), column(row, at[5]));
    f.headers = compared_headers(column(row, at[6]));
    // This body is partial: it holds the message keys and the members along the code path. Reading
    // anything else from it would find nothing unless compared_response_members is extended.
    const Json body = column(row, at[7], &response_keep);
    f.code = response_code_from_body(body, builder.code_path());
    f.msg = response_msg(body);
    f.actor = row.value(at[8]);
    return f;
  }
};

SessionComparison::SessionComparison(db::Connection& conn, int64_t baseline_session_id, Json code_path,
                                     Json success_value, bool as_text)
    : state_(std::make_unique<State>(baseline_session_id, std::move(code_path), std::move(success_value), as_text)) {
  State& s = *state_;
  // The whole baseline is read inside the constructor, so any run call added to the finished
  // object comes after it, as ReportBuilder needs.
  db::for_each_api_call_view(conn, baseline_session_id, COMPARED_COLUMNS, [&s](const db::RowView& row) {
    // True for the first row alone, since add_baseline raises the total right after. The positions
    // must be known before the next statement indexes them.
    if (s.builder.baseline_total() == 0) s.locate(row);
    s.builder.add_baseline(row.value(s.at[1]), row.value(s.at[2]), row.value(s.at[0]), status_value(row.value(s.at[3])),
                           [&] { return s.facts(row); });
  });
  // Run rows come from another query and may have their columns elsewhere; an empty list makes
  // add_run_call locate them anew.
  state_->at.clear();
}

// Defined here, where State is a complete type, because destroying or move-assigning the
// unique_ptr must be able to delete it. A moved-from comparison has no state and may just be
// destroyed or assigned to.
SessionComparison::~SessionComparison() = default;
SessionComparison::SessionComparison(SessionComparison&&) noexcept = default;
SessionComparison& SessionComparison::operator=(SessionComparison&&) noexcept = default;

const std::vector<std::string_view>& SessionComparison::columns() { return COMPARED_COLUMNS; }

void SessionComparison::add_run_call(const db::RowView& call) {
  State& s = *state_;
  // Done for the first run row; the later ones must share its column layout. Columns are found by
  // name, so their order and any additional ones don't matter.
  if (s.at.empty()) s.locate(call);
  s.builder.add_run(s.facts(call));
}

// An empty side would otherwise give a misleading report, with all endpoints missing or unknown.
// The baseline is tested first, so its message is the one seen when both are empty.
void SessionComparison::check_sides() const {
  const State& s = *state_;
  if (s.builder.baseline_total() == 0)
    throw Error("Baseline session #" + std::to_string(s.baseline_session_id) + " has no API calls.");
  if (s.builder.run_total() == 0) throw Error("Run session has no API calls; did the proxy recording actually start?");
}

// Needs a comparison made with as_text true; otherwise no call text was collected and the "calls"
// lists would come out empty.
std::string SessionComparison::finish_text(int64_t run_session_id) {
  check_sides();
  return state_->builder.finish_text(state_->baseline_session_id, run_session_id);
}

// Needs as_text false, the reverse of finish_text. Moves the collected diffs out, so it serves one
// report.
Json SessionComparison::finish(int64_t run_session_id) {
  State& s = *state_;
  check_sides();
  Json report = s.builder.finish();
  report["baseline_session_id"] = s.baseline_session_id;
  report["run_session_id"] = run_session_id;
  return report;
}

namespace {

// Both sessions read into a comparison; returns the run session's id.
int64_t compare_sessions(std::optional<SessionComparison>& comparison, std::string_view db_path,
                         int64_t baseline_session_id, const Json& run_session, const Json& code_path,
                         const Json& success_value, bool as_text) {
  db::Connection conn = db::open_existing_store(db_path);
  // Resolved before the baseline is read, so an unknown run session fails without that work.
  const int64_t run_id = resolve_run_session_id(conn, run_session);
  // Filled in place because the constructor needs the open connection. The comparison keeps no
  // reference to it, so it stays usable after the connection closes on return.
  comparison.emplace(conn, baseline_session_id, code_path, success_value, as_text);
  db::for_each_api_call_view(conn, run_id, SessionComparison::columns(),
                             [&comparison](const db::RowView& row) { comparison->add_run_call(row); });
  return run_id;
}

}  // namespace

// The false passed here must stay paired with finish(), as true is with finish_text() below.
Json diff_sessions(std::string_view db_path, int64_t baseline_session_id, const Json& run_session,
                   const Json& code_path, const Json& success_value) {
  std::optional<SessionComparison> comparison;
  const int64_t run_id =
      compare_sessions(comparison, db_path, baseline_session_id, run_session, code_path, success_value, false);
  return comparison->finish(run_id);
}

std::string diff_sessions_text(std::string_view db_path, int64_t baseline_session_id, const Json& run_session,
                               const Json& code_path, const Json& success_value) {
  std::optional<SessionComparison> comparison;
  const int64_t run_id =
      compare_sessions(comparison, db_path, baseline_session_id, run_session, code_path, success_value, true);
  return comparison->finish_text(run_id);
}

// Returns the code path and the success value. No usable file gives "code" and 0, while a readable
// file without a success type gives two nulls, which turn off both code tests and leave status,
// message and the other comparisons in force.
std::pair<Json, Json> load_response_contract_defaults(std::string_view env_yaml_path) {
  const std::pair<Json, Json> fallback{"code", 0};
  // exists() follows links: a dangling one counts as no file.
  std::error_code ec;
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
  if (type_text == "http_status") return {nullptr, nullptr};
  const Json& path = jget(success, "code_path");
  // Any type other than http_status is treated as code-based, and an absent or empty path falls
  // back to "code".
  Json code_path = py_truthy(path) ? py_str(path) : "code";
  // Tests for presence, not for truth: a success_value written as null stays null and switches the
  // success test off, while a missing one becomes 0.
  Json success_value = success.contains("success_value") ? success["success_value"] : Json(0);
  return {std::move(code_path), std::move(success_value)};
}

// Gives a command-line text the type a JSON code would have, so the comparison with the recorded
// code can succeed: "0" becomes 0, "0.5" becomes 0.5, "true" becomes true and "ok" stays text.
Json parse_success_value_cli(const Json& raw) {
  if (raw.is_null()) return nullptr;
  if (!raw.is_string()) return raw;
  const std::string& text = raw.get_ref<const std::string&>();
  // Beyond 64 bits an integer stays text: no JSON reader keeps it exact.
  if (auto i = py_int(text)) return *i;
  // Narrower than the float parser: digits are required on both sides of the point, so "1e3", ".5"
  // and "nan" remain texts.
  static const Regex FRACTION(R"(-?\d+\.\d+)");
  if (FRACTION.fullmatch(text)) {
    if (auto d = py_float(text)) return *d;
  }
  if (text == "true") return true;
  if (text == "false") return false;
  return raw;
}

}  // namespace velkin::skewglass
