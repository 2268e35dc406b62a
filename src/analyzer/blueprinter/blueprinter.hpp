#pragma once
// Conversion of one recorded target call into the analysis JSON document:
// target selection over one or several sessions, the endpoint description
// (params, headers, response), dependency records with bindings or a guessed
// prior write call, case blueprints chosen by the test strategy, saving into
// the analysis directory, and the env.yaml bootstrap of `--gen-env`.
//
// Records are velkin::Json mappings with fixed key orders:
//   document:   _meta, apis [ApiEntry], test_cases
//   _meta:      schema_version, backend_repo, base_url, admin_api_prefix,
//               source, session_id
//   ApiEntry:   name, module, method, path, controller_file,
//               controller_method, permission, actor, params, headers,
//               [body_schema], response, dependencies
//   dependency: name, method, path, controller_method, resource_name,
//               ref_field, source_call_id, source, source_label, description,
//               actor, [binding keys], [body_schema], response_data_type
//   binding:    target_location, target_field, binding_supported, then
//               binding_strategy + binding_field, or binding_error
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "support/value.hpp"

namespace velkin::blueprinter {

// ---- call index ------------------------------------------------------------------

// Call id -> call record over every loaded call, in load order. A call whose
// id was seen before replaces the earlier record at the earlier place.
class CallIndex {
 public:
  CallIndex() = default;
  explicit CallIndex(std::vector<Json> calls);
  void put(Json call);
  // The record stored under that id, or nullptr.
  const Json* find(const Json& id) const;
  const std::vector<Json>& records() const { return records_; }
  size_t size() const { return records_.size(); }

 private:
  std::vector<Json> records_;
  std::unordered_map<std::string, size_t> index_;
};

// ---- driver ------------------------------------------------------------------------

// How to name the sessions and the target call. Exactly one way to name the
// target is used: target_call_id when set, else target_path (+ method).
struct ConvertRequest {
  std::optional<int64_t> session_id;
  std::optional<int64_t> target_call_id;
  std::optional<std::string> target_path;
  std::optional<std::string> target_method;
  std::optional<std::string> api_name;
  std::optional<std::vector<int64_t>> session_ids;
  std::optional<std::string> env_yaml_path;
};

// The analysis document of the target call. Throws velkin::Error for a
// missing session, sessions without calls and a target that is not found;
// store failures pass through. Reads only; writes nothing.
Json convert_to_analysis_json(const std::string& db_path, const ConvertRequest& request = {});

// Converts, writes the document (indent 2, no final line break, replaced
// atomically) into `output_dir` as module_action_resource.json, then rewrites
// the planning sidecars. Returns the file's path. When the replaced file
// described another method or path, one warning line goes to `warnings`.
std::string convert_and_save(const std::string& db_path, const ConvertRequest& request = {},
                             const std::string& output_dir = ".velkin", std::ostream* warnings = nullptr);

// ---- env.yaml bootstrap ---------------------------------------------------------------

// Writes env.yaml from the recording: with a recognised login chain through
// the env.yaml writer of login detection (merged into an existing file),
// otherwise as a fresh skeleton. Before a skeleton replaces an existing file
// the old one is kept beside it as "<name>.bak.<local stamp>", announced on
// `notices`. Returns the written path. Throws velkin::Error when no session
// is named, and (skeleton) when the sessions hold no call.
std::string generate_env_yaml(const std::string& db_path, std::optional<int64_t> session_id,
                              const std::string& output_path = "api_tests/env.yaml",
                              const std::optional<std::vector<int64_t>>& session_ids = std::nullopt,
                              const std::string& auth_mode = "auto", std::ostream* notices = nullptr);

// ---- prior-state guess (also used by the links view) -------------------------------------

// The best-scoring earlier, successful POST/PUT/PATCH call of the same
// resource family sharing a path-parameter value with the target, as a
// "prior_call" dependency record; null when none reaches 25 points.
// "Earlier" is (place of the call's session in the index's load order, seq),
// so several loaded sessions compare in session-list order; a target whose
// session is not in the map compares by seq alone.
Json infer_stateful_dependency(const Json& target, const CallIndex& call_map);

}  // namespace velkin::blueprinter
