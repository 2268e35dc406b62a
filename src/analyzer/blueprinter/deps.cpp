// Dependency records of an endpoint: from the stored parameter links, with
// the binding that names the receiving request field, or, without usable
// links, one guessed prior write call.
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "analyzer/blueprinter/blueprinter.hpp"
#include "analyzer/blueprinter/parts.hpp"
#include "analyzer/typeprobe/typeprobe.hpp"
#include "common/leafroll.hpp"
#include "common/slugsmith.hpp"
#include "support/error.hpp"
#include "support/numparse.hpp"
#include "support/pyfmt.hpp"
#include "support/pyjson.hpp"
#include "support/regex.hpp"
#include "support/text.hpp"

namespace velkin::blueprinter {

namespace {

// Turns the parameter links of a target call into dependency records, each describing an earlier
// call whose output or state the target needs. build_dependencies groups links by source call,
// takes the evidence from the most confident link and the binding from pick_binding_link, then has
// build_dependency_payload assemble the record. Only when no group yields a record does
// infer_stateful_dependency score earlier write calls and supply at most one guess. Path segments
// are matched to parameter names by position, so both path helpers walk the segments and the
// parameter records in step.
const Regex PATH_SEGMENT_FIELD_RE{R"(^path\[(?P<index>\d+)\]$)"};
const Regex SIMPLE_BINDING_FIELD_RE{R"(^(?P<field>[A-Za-z_][A-Za-z0-9_-]*)$)"};
const Regex ARRAY_SINGLETON_FIELD_RE{R"(^(?P<field>[A-Za-z_][A-Za-z0-9_-]*)\[0\]$)"};

// The resource suffix weighs double a shared parameter. Two suffix tokens and one shared value
// give 20 + 5 = 25 and just qualify; one token with two shared values gives 20 and does not.
constexpr int64_t POINTS_PER_SUFFIX_TOKEN = 10;
constexpr int64_t POINTS_PER_SHARED_PARAM = 5;
// Smaller than the step of 5 between other scores, so it only decides between candidates that
// would otherwise tie. It cannot lift a call over the minimum: 20 + 3 = 23 is still below 25.
constexpr int64_t DELETE_AFTER_POST_BONUS = 3;
constexpr int64_t MIN_PRIOR_CALL_SCORE = 25;

// The returned reference points into the call record, so the record must outlive it. A missing or
// non-string path throws, which ends the build for the whole endpoint rather than skipping one
// call.
const std::string& path_text(const Json& call) {
  const Json& path = jget(call, "path");
  if (!path.is_string()) throw Error("call record has no path");
  return path.get_ref<const std::string&>();
}

// (confidence or 0) as a float.
double confidence_of(const Json& link) {
  // Null, zero, false and empty text count as 0.0, and numeric text such as "0.8" is parsed. Other
  // values, such as "high", throw, so a malformed confidence is not silently ranked lowest.
  const Json& c = jget(link, "confidence");
  if (!py_truthy(c)) return 0.0;
  if (c.is_number() || c.is_boolean()) return as_double(c);
  if (c.is_string()) {
    if (auto d = py_float(c.get_ref<const std::string&>())) return *d;
  }
  throw Error("could not convert confidence to float: " + py_repr(c));
}

// The confidence as the description writes it: 0.9, 1.0, 0.85.
std::string confidence_text(const Json& c) {
  if (c.is_number()) return float_repr(as_double(c));
  return py_str(c);
}

// Makes ids usable as hash keys. Integers become bare digits while other values are serialized, so
// the number 12 and the string "12" get different keys and stay in separate groups.
std::string key_of(const Json& id) { return id.is_number_integer() ? std::to_string(id.get<int64_t>()) : dumps(id); }

// Path-parameter values and the names shared with `other`, in this call's
// path order.
std::vector<std::string> shared_param_names(const Json& values, const Json& other) {
  std::vector<std::string> names;
  for (const auto& [name, value] : values.items()) {
    // Name and value must both agree: two calls with the same parameter name but different values,
    // such as 7 and 8, share nothing.
    auto it = other.find(name);
    if (it != other.end() && *it == value) names.push_back(name);
  }
  return names;
}

}  // namespace

// ---- bindings ----------------------------------------------------------------------------

std::optional<std::string> path_param_name_for_segment(const Json& call, int64_t segment_index) {
  const std::string& path = path_text(call);
  std::vector<slugsmith::RecordedPathParam> records = slugsmith::extract_path_params(path);
  if (records.empty()) return std::nullopt;
  std::vector<std::string> segments = slugsmith::split_path(path);
  std::vector<bool> flags = slugsmith::path_param_flags(segments);
  // k counts the flagged segments passed so far and indexes records. If segments 1 and 3 are
  // flagged, index 3 is reached with k = 1 and yields records[1].name, while index 2 yields
  // nothing.
  size_t k = 0;
  for (size_t i = 0; i < segments.size(); ++i) {
    if (!flags[i]) continue;
    if (static_cast<int64_t>(i) == segment_index) {
      if (k >= records.size()) return std::nullopt;
      return records[k].name;
    }
    ++k;
  }
  return std::nullopt;
}

Json call_path_param_values(const Json& call) {
  Json values = Json::object();
  const std::string& path = path_text(call);
  std::vector<slugsmith::RecordedPathParam> records = slugsmith::extract_path_params(path);
  if (records.empty()) return values;
  std::vector<std::string> segments = slugsmith::split_path(path);
  std::vector<bool> flags = slugsmith::path_param_flags(segments);
  size_t k = 0;
  for (size_t i = 0; i < segments.size() && k < records.size(); ++i) {
    if (!flags[i]) continue;
    const std::string& seg = segments[i];
    // A templated segment is stored without its braces, so "{order_id}" compares as "order_id".
    // The size check keeps a lone brace from matching as both ends.
    if (seg.size() >= 2 && seg.front() == '{' && seg.back() == '}') {
      values[records[k].name] = seg.substr(1, seg.size() - 2);
    } else {
      values[records[k].name] = seg;
    }
    ++k;
  }
  return values;
}

// Location and field are recorded first and support starts as false, so each early return leaves a
// complete record with a binding_error. Success adds the strategy and field name instead.
Json normalize_dependency_binding(const Json& target_call, std::string_view target_location,
                                  std::string_view target_field) {
  Json binding = Json::object();
  binding["target_location"] = target_location;
  binding["target_field"] = target_field;
  binding["binding_supported"] = false;

  auto supported = [&binding](const char* strategy, std::string_view field) {
    binding["binding_supported"] = true;
    binding["binding_strategy"] = strategy;
    binding["binding_field"] = field;
    return binding;
  };

  if (target_location == "path_segment") {
    auto m = PATH_SEGMENT_FIELD_RE.fullmatch(target_field);
    if (!m) {
      binding["binding_error"] = "unrecognized path segment format";
      return binding;
    }
    // name stays empty when the index cannot be read as an integer or does not land on a parameter
    // segment. Both cases give the same error.
    std::optional<std::string> name;
    if (auto index = py_int(m->group("index"))) name = path_param_name_for_segment(target_call, *index);
    if (!name || name->empty()) {
      binding["binding_error"] = "path segment could not be mapped to a path param name";
      return binding;
    }
    return supported("scalar", *name);
  }
  if (target_location != "body_field" && target_location != "query_param") {
    binding["binding_error"] = "unsupported target location: " + std::string(target_location);
    return binding;
  }
  // Body fields and query parameters follow the same shapes: "items" binds as a scalar, "items[0]"
  // as an array_singleton on "items". Forms such as "items[1]" or "a.b" match neither pattern and
  // fall through to the error.
  if (auto m = SIMPLE_BINDING_FIELD_RE.fullmatch(target_field)) return supported("scalar", m->group("field"));
  if (auto m = ARRAY_SINGLETON_FIELD_RE.fullmatch(target_field)) {
    return supported("array_singleton", m->group("field"));
  }
  binding["binding_error"] = "nested object/array binding is not supported automatically";
  return binding;
}

// ---- dependency records ---------------------------------------------------------------------

Json build_dependency_payload(const Json& source_call, std::string_view source_resource,
                              std::string_view controller_resource_name, std::string_view ref_field,
                              std::string_view source, std::string_view description, const Json& binding) {
  const std::string& path = path_text(source_call);
  const Json& method = jget(source_call, "method");
  const std::string method_text = method.is_string() ? method.get<std::string>() : py_str(method);
  const std::string action = slugsmith::guess_action_from_path(path);

  std::string label(source);
  if (source == "param_link")
    label = "matched from param_link";
  else if (source == "prior_call")
    label = "inferred from prior_call";

  Json record = Json::object();
  // With no action guessed from the path, the lowercased method stands in: POST on "order_item"
  // gives "post order item".
  record["name"] = (action.empty() ? py_lower(method_text) : action) + " " + replace_all(source_resource, "_", " ");
  record["method"] = method;
  record["path"] = slugsmith::normalize_path_template(path);
  record["controller_method"] = slugsmith::synthesize_controller_method(method_text, controller_resource_name, action);
  record["resource_name"] = source_resource;
  record["ref_field"] = ref_field;
  record["source_call_id"] = jget(source_call, "id");
  record["source"] = source;
  record["source_label"] = label;
  record["description"] = description;
  record["actor"] = jget(source_call, "actor");
  // Binding keys are merged flat into the record and would overwrite equal names. Those from
  // normalize_dependency_binding start with "target_" or "binding_", so they do not collide with
  // the keys set above.
  if (py_truthy(binding)) {
    for (const auto& [key, value] : binding.items()) record[key] = value;
  }
  Json schema = typeprobe::infer_body_schema(jget(source_call, "request_body"));
  if (py_truthy(schema)) record["body_schema"] = std::move(schema);
  record["response_data_type"] = build_response(source_call)["data_type"];
  return record;
}

// Expects a non-empty group; an empty one returns a null link, which build_dependencies would
// dereference. Its groups hold at least the link that created them.
std::pair<const Json*, Json> pick_binding_link(const Json& target_call, const std::vector<const Json*>& group_links) {
  const Json* best = nullptr;
  Json best_binding;
  std::pair<int, double> best_rank{-1, 0.0};
  for (const Json* link : group_links) {
    Json binding = normalize_dependency_binding(target_call, py_str_or_empty(jget(*link, "target_location")),
                                                py_str_or_empty(jget(*link, "target_field")));
    // Pairs compare support first and confidence second, so a supported binding at 0.2 beats an
    // unsupported one at 0.95. The strict comparison below keeps the earlier link on a tie.
    std::pair<int, double> rank{binding["binding_supported"].get<bool>() ? 1 : 0, confidence_of(*link)};
    if (!best || rank > best_rank) {
      best = link;
      best_binding = std::move(binding);
      best_rank = rank;
    }
  }
  return {best, std::move(best_binding)};
}

Json build_dependencies(const Json& target, const Json& links, const CallIndex& call_map) {
  // Groups in the order of their first link; links keep their order inside.
  std::vector<std::pair<Json, std::vector<const Json*>>> groups;
  std::unordered_map<std::string, size_t> group_index;
  if (links.is_array()) {
    for (const Json& link : links) {
      const Json& source_id = jget(link, "source_call_id");
      // groups.size() is read before the new group is appended, so a fresh key maps to the index
      // that group is about to take. The stored pointers refer into links, which must stay
      // unchanged while the groups are in use.
      auto [it, fresh] = group_index.try_emplace(key_of(source_id), groups.size());
      if (fresh) groups.emplace_back(source_id, std::vector<const Json*>{});
      groups[it->second].second.push_back(&link);
    }
  }

  Json records = Json::array();
  for (const auto& [source_id, group] : groups) {
    const Json* source_call = call_map.find(source_id);
    // A group whose source call is not in call_map is dropped. If this happens to all groups,
    // records stays empty and the prior-call guess below still runs.
    if (!source_call || !py_truthy(*source_call)) continue;

    const Json* evidence = group.front();
    double evidence_confidence = confidence_of(*evidence);
    for (const Json* link : group) {
      double c = confidence_of(*link);
      if (c > evidence_confidence) {
        evidence = link;
        evidence_confidence = c;
      }
    }
    // The binding link may differ from the evidence link: evidence follows confidence alone, while
    // the binding prefers a form that is supported. ref_field and the matched value come from the
    // evidence, the target field in the description from the binding link.
    auto [binding_link, binding] = pick_binding_link(target, group);

    std::string source_field = py_str(jget(*evidence, "source_field"));
    // The "req." prefix is removed before the test for "data", so "req.data" and "data" both give
    // the ref_field "id".
    if (starts_with(source_field, "req.")) source_field.erase(0, 4);
    const std::string ref_field = source_field == "data" ? std::string("id") : leafroll::leaf_name(source_field);

    const std::string& source_path = path_text(*source_call);
    const std::string module = slugsmith::extract_module(source_path);
    const std::string resource = slugsmith::extract_resource_name(source_path);
    const std::string description = "proxy recording: " + py_str(jget(*binding_link, "target_field")) + " matched " +
                                    source_field + " (value=" + py_str(jget(*evidence, "matched_value")) +
                                    ", confidence=" + confidence_text(jget(*evidence, "confidence")) + ")";
    records.push_back(build_dependency_payload(*source_call, resource, controller_resource(module, resource), ref_field,
                                               "param_link", description, binding));
  }
  // Reached with nothing when links is not an array, is empty, or names only unknown source calls.
  // One usable link is enough to suppress the guess.
  if (!records.empty()) return records;

  Json prior = infer_stateful_dependency(target, call_map);
  if (!prior.is_null()) records.push_back(std::move(prior));
  return records;
}

// ---- prior-state guess -----------------------------------------------------------------------

std::vector<std::string> resource_tokens(std::string_view path) {
  std::vector<std::string> tokens;
  // Empty pieces are dropped so that doubled or outer underscores do not count as tokens and shift
  // the suffix comparison.
  for (std::string& piece : py_split(slugsmith::extract_resource_name(path), "_")) {
    if (!piece.empty()) tokens.push_back(std::move(piece));
  }
  return tokens;
}

// Compares from the last token backwards: team, order, item against order, item gives 2. Either
// list being empty gives 0, which rules the call out as a candidate.
size_t common_suffix_length(const std::vector<std::string>& left, const std::vector<std::string>& right) {
  size_t n = 0;
  while (n < left.size() && n < right.size() && left[left.size() - 1 - n] == right[right.size() - 1 - n]) ++n;
  return n;
}

Json infer_stateful_dependency(const Json& target, const CallIndex& call_map) {
  const int64_t target_seq = int_or_zero(jget(target, "seq"));
  const std::string target_method = py_upper(py_str_or_empty(jget(target, "method")));
  const std::vector<std::string> target_tokens = resource_tokens(path_text(target));
  const Json target_values = call_path_param_values(target);

  // Sessions rank by their first appearance in the load order, which is the
  // order of the requested session list; seq alone only orders one session.
  std::unordered_map<std::string, int64_t> session_rank;
  for (const Json& call : call_map.records()) {
    // The rank is the map size before insertion, so new sessions get 0, 1, 2 and so on, and a
    // session already seen keeps its first rank.
    session_rank.try_emplace(key_of(jget(call, "session_id")), static_cast<int64_t>(session_rank.size()));
  }
  auto target_rank_it = session_rank.find(key_of(jget(target, "session_id")));
  // When the target's session does not occur in call_map there is no rank to compare, and the loop
  // falls back to seq alone.
  const bool rank_sessions = target_rank_it != session_rank.end();
  const int64_t target_rank = rank_sessions ? target_rank_it->second : 0;

  const Json* best = nullptr;
  int64_t best_score = 0;
  for (const Json& call : call_map.records()) {
    const int64_t seq = int_or_zero(jget(call, "seq"));
    if (rank_sessions) {
      const int64_t rank = session_rank.at(key_of(jget(call, "session_id")));
      // Only strictly earlier calls pass, which also excludes the target itself. Rank decides
      // before seq: a call at rank 0, seq 90 precedes a target at rank 1, seq 5.
      if (std::tie(rank, seq) >= std::tie(target_rank, target_seq)) continue;
    } else if (seq >= target_seq) {
      continue;
    }
    const std::string method = py_upper(py_str_or_empty(jget(call, "method")));
    if (method != "POST" && method != "PUT" && method != "PATCH") continue;
    // A missing status reads as 0 and passes; only a recorded status of 400 or above rules the
    // write out.
    if (int_or_zero(jget(call, "status_code")) >= 400) continue;
    const size_t suffix = common_suffix_length(resource_tokens(path_text(call)), target_tokens);
    if (suffix == 0) continue;
    // At least one equal path value is required however long the suffix match is, so a write to
    // the same kind of resource under other ids is not picked.
    const size_t shared = shared_param_names(call_path_param_values(call), target_values).size();
    if (shared == 0) continue;
    int64_t score =
        POINTS_PER_SUFFIX_TOKEN * static_cast<int64_t>(suffix) + POINTS_PER_SHARED_PARAM * static_cast<int64_t>(shared);
    if (target_method == "DELETE" && method == "POST") score += DELETE_AFTER_POST_BONUS;
    if (score < MIN_PRIOR_CALL_SCORE) continue;
    // Strictly greater, so among equal scores the first call in load order wins, not the one
    // nearest to the target.
    if (!best || score > best_score) {
      best = &call;
      best_score = score;
    }
  }
  // Becomes a JSON null, which build_dependencies tests for before appending.
  if (!best) return nullptr;

  const std::string& source_path = path_text(*best);
  const std::string module = slugsmith::extract_module(source_path);
  const std::string resource = slugsmith::extract_resource_name(source_path);
  // The loop kept only the count, so the names are computed again for the winner. The first one in
  // its path order becomes ref_field.
  const std::vector<std::string> shared = shared_param_names(call_path_param_values(*best), target_values);
  const std::string ref_field = shared.empty() ? std::string("id") : shared.front();
  const Json& method = jget(*best, "method");
  const std::string description =
      "requires prior state from " + py_str(method) + " " + slugsmith::normalize_path_template(source_path);
  return build_dependency_payload(*best, resource, controller_resource(module, resource), ref_field, "prior_call",
                                  description);
}

}  // namespace velkin::blueprinter
