/*
 * Derives from recorded calls how a backend marks success and where its payload and token sit.
 * infer_response_contract narrows the calls to 2xx bodies that are non-empty mappings, then looks
 * for a code key; the data key is searched only if one qualifies, and the token search comes last
 * because it needs that path. suggest_assertion_fields filters the calls the same way but groups
 * them by method and path. Bodies travel as pointers into the caller's calls, which must stay
 * alive and unchanged meanwhile.
 */
#include "analyzer/wrapguess/parts.hpp"
#include "analyzer/wrapguess/wrapguess.hpp"

#include <array>
#include <map>
#include <set>
#include <unordered_map>

#include "common/domainsort.hpp"
#include "support/error.hpp"
#include "support/pyfmt.hpp"
#include "support/text.hpp"

namespace velkin::wrapguess {
namespace {

// The order decides ties: pick_best_code_key changes its choice only for a strictly higher count,
// so of two equally frequent keys the one listed first is kept.
constexpr std::array<std::string_view, 9> CODE_KEY_CANDIDATES = {
    "code", "status", "errno", "errcode", "ret", "resultCode", "result_code", "statusCode", "status_code",
};
// The order is a priority within one body: the first of these keys it holds is the only one it
// votes for.
constexpr std::array<std::string_view, 4> DATA_KEY_CANDIDATES = {"data", "result", "payload", "content"};
constexpr std::array<std::string_view, 6> TOKEN_KEY_CANDIDATES = {
    "accessToken", "access_token", "token", "jwt", "idToken", "id_token",
};

constexpr double MIN_CODE_SHARE = 0.7;

const std::string DEFAULT_DATA_PATH = "data";
const std::string DEFAULT_TOKEN_PATH = "data.accessToken";

// No list is copied: the reference points into calls, or to the static empty list for null, so it
// must not be used after calls is gone.
const std::vector<Json>& as_call_list(const Json& calls) {
  static const std::vector<Json> none;
  if (calls.is_null()) return none;
  if (!calls.is_array()) throw Error("calls is not a list: " + py_type_name(calls));
  return calls.get_ref<const Json::array_t&>();
}

void require_mapping(const Json& call) {
  if (!call.is_object()) throw Error("call record is not a mapping: " + py_type_name(call));
}

bool is_success_status(const Json& call) {
  int64_t status = domainsort::read_status_code(jget(call, "status_code"));
  return status >= 200 && status < 300;
}

// Null, 0 and "" all become the empty text, so calls whose method or path is one of these fall
// into the same group.
std::string read_text(const Json& call, std::string_view key) {
  const Json& v = jget(call, key);
  if (!py_truthy(v)) return "";
  if (v.is_string()) return v.get<std::string>();
  return py_str(v);
}

// A share fails below 70 %; exactly 7 of 10 passes.
bool share_fails(size_t count, size_t total) {
  // total must be above zero, which pick_best_code_key ensures by returning early. 7 divided by 10
  // rounds to the same double as the literal 0.7, so the strict comparison lets the boundary pass.
  return static_cast<double>(count) / static_cast<double>(total) < MIN_CODE_SHARE;
}

// Identity of a code value: the integer 0 and the text "0" differ.
std::string code_value_key(const Json& v) {
  if (v.is_string()) return "s:" + v.get<std::string>();
  // Reading unsigned values as uint64 keeps those above the int64 maximum intact; a 5 gives "i:5"
  // whether it is stored signed or unsigned.
  if (v.is_number_unsigned()) return "i:" + std::to_string(v.get<uint64_t>());
  return "i:" + std::to_string(v.get<int64_t>());
}

}  // namespace

bool is_dict_body(const Json& body) { return body.is_object() && !body.empty(); }

std::vector<const Json*> successful_json_bodies(const std::vector<Json>& calls) {
  std::vector<const Json*> bodies;
  for (const Json& call : calls) {
    require_mapping(call);
    if (!is_success_status(call)) continue;
    const Json& body = jget(call, "response_body");
    if (is_dict_body(body)) bodies.push_back(&body);
  }
  return bodies;
}

std::optional<std::pair<std::string, Json>> pick_best_code_key(const std::vector<const Json*>& bodies) {
  if (bodies.empty()) return std::nullopt;
  const size_t n = bodies.size();
  std::optional<std::pair<std::string, Json>> best;
  size_t best_count = 0;
  for (std::string_view key : CODE_KEY_CANDIDATES) {
    size_t present = 0;
    std::vector<const Json*> typed;
    for (const Json* body : bodies) {
      auto it = body->find(key);
      if (it == body->end()) continue;
      ++present;
      if (it->is_number_integer() || it->is_string()) typed.push_back(&*it);
    }
    // Both shares are taken of all bodies, not of those holding the key: with 10 bodies, a key
    // found in 6 is dropped even if its value never varies.
    if (share_fails(present, n) || share_fails(typed.size(), n)) continue;

    // Distinct values in order of first sighting; a tie goes to the earliest.
    std::unordered_map<std::string, size_t> slot;
    std::vector<std::pair<const Json*, size_t>> distinct;
    for (const Json* v : typed) {
      // distinct.size() is the index a new value will get; try_emplace leaves an existing index
      // alone, so repeats are counted on the same entry.
      auto [it, fresh] = slot.try_emplace(code_value_key(*v), distinct.size());
      if (fresh) distinct.emplace_back(v, 0);
      distinct[it->second].second += 1;
    }
    const Json* top = nullptr;
    size_t top_count = 0;
    for (const auto& [v, c] : distinct)
      if (c > top_count) {
        top = v;
        top_count = c;
      }
    // One value must reach the share alone: four times 0 and four times "0" give 4 of 8, and the
    // key is dropped.
    if (share_fails(top_count, n)) continue;
    if (!best || top_count > best_count) {
      // top is not null here, since passing the share test with n above zero means that some value
      // was counted. It is copied, so the result does not depend on the bodies.
      best = std::make_pair(std::string(key), *top);
      best_count = top_count;
    }
  }
  return best;
}

std::string pick_data_path(const std::vector<const Json*>& bodies) {
  std::array<size_t, DATA_KEY_CANDIDATES.size()> counts{};
  std::vector<size_t> first_counted;  // candidate indexes in order of their first count
  for (const Json* body : bodies) {
    for (size_t i = 0; i < DATA_KEY_CANDIDATES.size(); ++i) {
      if (!body->contains(DATA_KEY_CANDIDATES[i])) continue;
      if (counts[i]++ == 0) first_counted.push_back(i);
      break;
    }
  }
  if (first_counted.empty()) return DEFAULT_DATA_PATH;
  size_t best = first_counted.front();
  // The strict comparison keeps the key counted first on a tie, whatever its place in the
  // candidate table.
  for (size_t i : first_counted)
    if (counts[i] > counts[best]) best = i;
  return std::string(DATA_KEY_CANDIDATES[best]);
}

// Both places in one body are searched before the next body, so a top-level token in the first
// body beats a nested one in the second.
std::string pick_token_path(const std::vector<const Json*>& bodies, std::string_view data_path) {
  for (const Json* body : bodies) {
    const Json& scope = data_path.empty() ? *body : jget(*body, data_path);
    if (scope.is_object()) {
      for (std::string_view key : TOKEN_KEY_CANDIDATES)
        if (scope.contains(key))
          return data_path.empty() ? std::string(key) : std::string(data_path) + "." + std::string(key);
    }
    for (std::string_view key : TOKEN_KEY_CANDIDATES)
      if (body->contains(key)) return std::string(key);
  }
  return DEFAULT_TOKEN_PATH;
}

Json infer_response_contract(const std::vector<Json>& calls) {
  std::vector<const Json*> bodies = successful_json_bodies(calls);
  auto code = pick_best_code_key(bodies);
  Json contract = Json::object();
  Json success = Json::object();
  if (!code) {
    success["type"] = "http_status";
    success["success_value"] = 200;
    contract["success"] = std::move(success);
    contract["data_path"] = "";
    contract["token_path"] = pick_token_path(bodies, "");
    return contract;
  }
  std::string data_path = pick_data_path(bodies);
  success["type"] = "business_code";
  success["code_path"] = code->first;
  success["success_value"] = code->second;
  contract["success"] = std::move(success);
  contract["data_path"] = data_path;
  contract["token_path"] = pick_token_path(bodies, data_path);
  return contract;
}

Json infer_response_contract(const Json& calls) { return infer_response_contract(as_call_list(calls)); }

// A key survives only if every data object of a group of at least two fills it. The set then
// merges the groups into one sorted list without duplicates.
std::vector<std::string> suggest_assertion_fields(const std::vector<Json>& calls, std::string_view data_path) {
  std::vector<std::string> parts;
  if (!data_path.empty()) parts = py_split(data_path, ".");

  std::map<std::pair<std::string, std::string>, std::vector<const Json*>> groups;
  for (const Json& call : calls) {
    require_mapping(call);
    if (!is_success_status(call)) continue;
    const Json& body = jget(call, "response_body");
    if (!is_dict_body(body)) continue;
    const Json* node = &body;
    for (const std::string& part : parts) {
      // A text or list in the middle of the path drops the call instead of failing the whole run.
      if (!node->is_object()) {
        node = nullptr;
        break;
      }
      node = &jget(*node, part);
    }
    if (node == nullptr || !node->is_object()) continue;
    groups[{read_text(call, "method"), read_text(call, "path")}].push_back(node);
  }

  std::set<std::string> fields;
  for (const auto& [endpoint, nodes] : groups) {
    if (nodes.size() < 2) continue;
    // The keys of the first object suffice as candidates, because a key missing there cannot be in
    // all of them.
    for (const auto& [key, first_value] : nodes.front()->items()) {
      bool usable = true;
      for (const Json* node : nodes) {
        auto it = node->find(key);
        if (it == node->end()) {
          usable = false;
          break;
        }
        const Json& v = *it;
        bool scalar = v.is_string() || v.is_number();
        // The number 0 passes, since only a text can count as empty; booleans, null, lists and
        // objects do not.
        if (!scalar || (v.is_string() && v.get_ref<const std::string&>().empty())) {
          usable = false;
          break;
        }
      }
      if (usable) fields.insert(data_path.empty() ? key : std::string(data_path) + "." + key);
    }
  }
  return {fields.begin(), fields.end()};
}

std::vector<std::string> suggest_assertion_fields(const Json& calls, std::string_view data_path) {
  return suggest_assertion_fields(as_call_list(calls), data_path);
}

}  // namespace velkin::wrapguess
