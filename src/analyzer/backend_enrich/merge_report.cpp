/*
 * Turns the records of an enrichment pass into the JSON of its report and derives the file name of
 * an enriched copy. The records are only read: the matched count is taken from the endpoint list
 * during the call, so a report is converted after its last result was appended. Keys are assigned
 * in the order they appear in the output.
 */
#include "analyzer/backend_enrich/merge_report.hpp"

#include "support/files.hpp"
#include "support/paths.hpp"

namespace velkin::merge {

namespace {

Json opt_text(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

// The report's absolute paths, as the platform writes them.
Json opt_path_text(const std::optional<std::string>& value) {
  return value ? Json(native_path_text(*value)) : Json(nullptr);
}

// The pointers refer to elements of `results` itself, so they dangle once that vector is destroyed
// or grows past its capacity.
std::vector<const EndpointResult*> select(const std::vector<EndpointResult>& results, bool matched) {
  std::vector<const EndpointResult*> out;
  for (const EndpointResult& r : results) {
    if (r.matched == matched) out.push_back(&r);
  }
  return out;
}

// Every field of the result in field order, absent values as null.
Json endpoint_result_to_dict(const EndpointResult& result) {
  Json out = Json::object();
  out["method"] = result.method;
  out["path"] = result.path;
  out["json_file"] = result.json_file;
  out["matched"] = result.matched;
  out["matched_via"] = opt_text(result.matched_via);
  out["enriched_file"] = opt_text(result.enriched_file);
  out["warnings"] = result.warnings;
  return out;
}

}  // namespace

std::vector<const EndpointResult*> EnrichReport::matched() const { return select(endpoints, true); }
std::vector<const EndpointResult*> EnrichReport::unmatched() const { return select(endpoints, false); }

std::string enriched_path(std::string_view json_path) {
  std::string parent = path_parent(json_path);
  // The suffix stays whole: it is what tells an enriched copy from a document.
  const std::string stem = path_stem(json_path);
  // For "a.b.json" the stem is "a.b" and the name "a.b.enriched.json". The byte limit is asked for
  // the target folder, since the copy is created there.
  std::string name = fit_file_name(stem, ".enriched.json", name_bytes_limit(parent), stem);
  // Path.with_name keeps a bare file name bare.
  if (path_name(json_path) == path_normalize(json_path)) return name;
  return path_join(parent, name);
}

Json report_to_dict(const EnrichReport& report) {
  Json out = Json::object();
  out["schema"] = "enrich_report/1";
  out["backend_repo"] = native_path_text(report.backend_repo);
  out["backend_commit"] = opt_text(report.backend_commit);
  out["velkin_dir"] = native_path_text(report.velkin_dir);
  out["generated_at"] = report.generated_at;
  out["error_code_dict_path"] = opt_path_text(report.error_code_dict_path);
  out["path_index_path"] = opt_path_text(report.path_index_path);
  out["wrapper_cache_path"] = opt_path_text(report.wrapper_cache_path);
  out["audit_fields_path"] = opt_path_text(report.audit_fields_path);
  Json endpoints = Json::array();
  for (const EndpointResult& r : report.endpoints) endpoints.push_back(endpoint_result_to_dict(r));
  out["endpoints"] = std::move(endpoints);
  out["module_overrides"] = report.module_overrides;
  // One walk gives the matched count and the rest follows by subtraction, so the two always add up
  // to the total: 3 results with 1 matched leave 2 unmatched.
  size_t matched = report.matched().size();
  Json summary = Json::object();
  summary["total"] = report.endpoints.size();
  summary["matched"] = matched;
  summary["unmatched"] = report.endpoints.size() - matched;
  summary["module_overrides"] = report.module_overrides;
  out["summary"] = std::move(summary);
  return out;
}

}  // namespace velkin::merge
