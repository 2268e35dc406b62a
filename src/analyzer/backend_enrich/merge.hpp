#pragma once
// Backend enrichment of an analysis directory: the backend index set (built
// from the Java repository or loaded from the "backend_index" caches), the
// enrichment of each analysis document with its controller's facts, and the
// pass that writes the enriched documents and "enrich_report.json".
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "analyzer/backend_enrich/merge_report.hpp"

namespace velkin::merge {

struct EnrichOptions {
  std::vector<std::string> module_roots;                        // empty: whole repository
  std::vector<std::pair<std::string, std::string>> api_filter;  // empty: no filter
  bool in_place = false;
  std::string write_error_dict;  // "": the cache folder's file
  bool use_cache = true;
};

// One enrichment pass over the top-level analysis documents of `velkin_dir`.
// Unusable documents become results with a warning and the pass goes on, as
// do apis whose backend sources cannot be read; every other failure ends the
// pass (no report file is written then). The wrapper cache file is written
// once, after the last document, and only when it changed.
EnrichReport enrich_directory(std::string_view velkin_dir, std::string_view backend_repo,
                              const EnrichOptions& options = {});

}  // namespace velkin::merge
