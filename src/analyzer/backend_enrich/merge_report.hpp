#pragma once
// Outcome records of one enrichment pass: one EndpointResult per handled api
// or unusable analysis file, one EnrichReport per pass, and the layout of
// "enrich_report.json".
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/value.hpp"

namespace velkin::merge {

struct EndpointResult {
  std::string method;     // upper case; "?" for an unusable file
  std::string path;       // as recorded; the file name for an unusable file
  std::string json_file;  // relative to the analysis directory
  bool matched = false;
  std::optional<std::string> matched_via;    // "routemap" for a matched api
  std::optional<std::string> enriched_file;  // relative to the analysis directory
  std::vector<std::string> warnings;
};

struct EnrichReport {
  std::string backend_repo;
  std::optional<std::string> backend_commit;
  std::string velkin_dir;
  std::string generated_at;
  std::optional<std::string> error_code_dict_path;
  std::optional<std::string> path_index_path;
  std::optional<std::string> wrapper_cache_path;
  std::optional<std::string> audit_fields_path;
  std::vector<EndpointResult> endpoints;
  long long module_overrides = 0;

  // Computed on each call, in the order of `endpoints`.
  std::vector<const EndpointResult*> matched() const;
  std::vector<const EndpointResult*> unmatched() const;
};

// The enriched copy's path: same folder, the name's stem + ".enriched.json"
// ("user_list.json" -> "user_list.enriched.json", "a.b.json" -> "a.b.enriched.json");
// a stem too long for that is cut as fit_file_name does.
std::string enriched_path(std::string_view json_path);

// The object "enrich_report.json" holds: "schema", the ten report fields in
// order (paths in the platform's own form), then "summary" with total /
// matched / unmatched / module_overrides.
Json report_to_dict(const EnrichReport& report);

}  // namespace velkin::merge
