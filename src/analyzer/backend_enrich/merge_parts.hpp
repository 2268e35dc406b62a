#pragma once
// Building blocks of backend enrichment: the index set of a pass and the
// enrichment of one document, checked by the tests. Callers use merge.hpp.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "analyzer/backend_enrich/faultbook.hpp"
#include "analyzer/backend_enrich/merge.hpp"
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
  std::string controller_common_prefix;  // "" when the controllers share none
  // The repository root and source fingerprint every cache of the pass is
  // written with and every cache loaded must carry; empty: caches unstamped.
  typeledger::SourceStamp stamp;
  // The wrapper cache version its file holds; nullopt when the file may
  // differ from the mapping (not loaded, or loaded empty).
  std::optional<uint64_t> wrapper_cache_stored;
};

// Loads each usable cache of `cache_dir` (with `use_cache`), builds the rest
// from the repository and saves the class index, endpoints and audit fields it
// built. A cache is usable only when it was written for this repository root
// and this state of its Java sources (paths, sizes, times: see
// tokenmill::java_tree_fingerprint); any other counts as no cache. The error
// dictionary and the wrapper cache are not saved here. Creates `cache_dir`
// with its parents. Build and write failures propagate.
IndexSet build_or_load_indexes(std::string_view repo, const std::vector<std::string>& module_roots,
                               std::string_view cache_dir, bool use_cache);

// (upper-case method, path) pairs of the apis to enrich.
using FilterSet = std::set<std::pair<std::string, std::string>>;

// What the enrichment of one document reads, and where its results go.
struct DocContext {
  std::string repo;
  IndexSet* indexes = nullptr;  // its wrapper cache grows
  const tagpuller::AuditFields* audit_fields = nullptr;
  const FilterSet* filter_set = nullptr;         // nullptr: every api
  const routemap::RouteTable* routes = nullptr;  // over indexes->path_index; nullptr: walk the list
  EnrichReport* report = nullptr;                // results appended, overrides counted
  std::string json_path;
  std::string velkin_dir;
  bool in_place = false;           // decides `enriched_file` only
  bool save_wrapper_cache = true;  // false: the caller saves it once per pass
};

// The enriched copy of one analysis document (a caller that moves `doc` in
// saves the copy); one
// EndpointResult per api that passes the filter goes to the report, and the
// wrapper cache file is saved after the last api (with `save_wrapper_cache`).
// A backend source that cannot be read while an api is resolved (gone or
// locked since the indexes were made) ends that api's enrichment with a
// warning on the api and its result; other resolver errors propagate.
Json enrich_doc(Json doc, const DocContext& ctx);

// Writes the DTO's fields into the api's `body_schema` (created when missing):
// a recorded entry of the same name is replaced in place, new names appended.
void merge_body_schema(Json& api, const shapeseeker::DtoSchema& dto);

// One backend field schema as its JSON object (source "backend").
Json field_schema_to_dict(const shapeseeker::FieldSchema& fs);

// The repository's short commit id from git, or nullopt (git missing, not a
// repository, nothing printed).
std::optional<std::string> git_head(std::string_view repo);

// Version texts compared as (major, minor, patch) read at the start of the
// text; a value that is no text is taken in its Python str() form.
bool version_at_least(const Json& version, const Json& minimum);

// The "*.json" entries directly in `dir` (folders included), sorted, without
// enriched copies and "enrich_report.json". Missing directory: nothing.
std::vector<std::string> iter_analysis_jsons(std::string_view dir);

}  // namespace velkin::merge
