#pragma once
// The lists of HTTP header names, lower case, that the analysers leave out of
// what they keep or compare, each made from named sets (headers.cpp). Look a
// name up lower-cased.
#include <string>
#include <unordered_set>

namespace velkin::header_sets {

using NameLookup = std::unordered_set<std::string>;

// Headers that are not the endpoint's own: left out of an analysis
// document's headers.
const NameLookup& not_endpoint_headers();
// Headers whose values differ between two runs of the same call: left out
// of a run-versus-baseline comparison.
const NameLookup& not_compared_headers();
// Headers that never belong among the headers every logged-in call shares.
const NameLookup& not_common_headers();

}  // namespace velkin::header_sets
