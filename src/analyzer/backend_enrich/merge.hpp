#pragma once
// Backend enrichment of an analysis directory: the backend index set (built
// from the Java repository or loaded from the "backend_index" caches), the
// enrichment of each analysis document with its controller's facts, and the
// pass that writes the enriched documents and "enrich_report.json".
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "analyzer/backend_enrich/faultbook.hpp"
#include "analyzer/backend_enrich/merge_report.hpp"
#include "analyzer/backend_enrich/payloadtrace.hpp"
#include "analyzer/backend_enrich/routemap.hpp"
#include "analyzer/backend_enrich/shapeseeker.hpp"
#include "analyzer/backend_enrich/tagpuller.hpp"
#include "analyzer/backend_enrich/typeledger.hpp"
#include "support/value.hpp"

namespace velkin::merge {

// The five backend indexes of one pass and what every document enrichment
// needs beside them. Only `wrapper_cache` changes during a pass.
struct IndexSet {
  typeledger::Typeledger typeledger;
  std::vector<routemap::ControllerEndpoint> path_index;
  faultbook::ErrorCodeIndex error_index;
  tagpuller::AuditFields audit_fields;
  payloadtrace::WrapperCache wrapper_cache;
  std::string wrapper_cache_path;
  std::string controller_common_prefix;   // "" when the controllers share none
};

// Loads each usable cache of `cache_dir` (with `use_cache`), builds the rest
// from the repository and saves the class index, endpoints and audit fields it
// built. The error dictionary and the wrapper cache are not saved here.
// Creates `cache_dir` with its parents. Build and write failures propagate.
IndexSet build_or_load_indexes(std::string_view repo, const std::vector<std::string>& module_roots,
                               std::string_view cache_dir, bool use_cache);

// (upper-case method, path) pairs of the apis to enrich.
using FilterSet = std::set<std::pair<std::string, std::string>>;

struct DocContext {
  std::string repo;
  IndexSet* indexes = nullptr;            // its wrapper cache grows
  const tagpuller::AuditFields* audit_fields = nullptr;
  const FilterSet* filter_set = nullptr;  // nullptr: every api
  EnrichReport* report = nullptr;         // results appended, overrides counted
  std::string json_path;
  std::string velkin_dir;
  bool in_place = false;                  // decides `enriched_file` only
};

// The enriched copy of one analysis document (`doc` is not changed); one
// EndpointResult per api that passes the filter goes to the report, and the
// wrapper cache file is saved after the last api. Resolver and file errors
// propagate.
Json enrich_doc(const Json& doc, const DocContext& ctx);

// Writes the DTO's fields into the api's `body_schema` (created when missing):
// a recorded entry of the same name is replaced in place, new names appended.
void merge_body_schema(Json& api, const shapeseeker::DtoSchema& dto);

// One backend field schema as its JSON object (source "backend").
Json field_schema_to_dict(const shapeseeker::FieldSchema& fs);

struct EnrichOptions {
  std::vector<std::string> module_roots;                                 // empty: whole repository
  std::vector<std::pair<std::string, std::string>> api_filter;           // empty: no filter
  bool in_place = false;
  std::string write_error_dict;                                          // "": the cache folder's file
  bool use_cache = true;
};

// One enrichment pass over the top-level analysis documents of `velkin_dir`.
// Unusable documents become results with a warning and the pass goes on;
// every other failure ends the pass (no report file is written then).
EnrichReport enrich_directory(std::string_view velkin_dir, std::string_view backend_repo,
                              const EnrichOptions& options = {});

namespace detail {

// The repository's short commit id from git, or nullopt (git missing, not a
// repository, nothing printed).
std::optional<std::string> git_head(std::string_view repo);

// Version texts compared as (major, minor, patch) read at the start of the
// text; a value that is no text is taken in its Python str() form.
bool version_at_least(const Json& version, const Json& minimum);

// The "*.json" entries directly in `dir` (folders included), sorted, without
// enriched copies and "enrich_report.json". Missing directory: nothing.
std::vector<std::string> iter_analysis_jsons(std::string_view dir);

}  // namespace detail

}  // namespace velkin::merge
