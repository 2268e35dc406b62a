#pragma once
// Named sets of HTTP header names, lower case, and the lists the analysers
// leave out of what they keep or compare, each made from those sets. Look a
// name up lower-cased.
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>

namespace velkin::header_sets {

using NameSet = std::span<const std::string_view>;

// The credentials a client sends with every request.
inline constexpr std::string_view CREDENTIAL[] = {"authorization", "cookie"};
// What describes the body rather than the endpoint.
inline constexpr std::string_view BODY_FRAMING[] = {"content-type", "content-length"};
// Hop-by-hop headers of a message's transfer.
inline constexpr std::string_view TRANSFER[] = {"proxy-connection", "te", "trailer", "transfer-encoding"};
// What a browser adds on navigation.
inline constexpr std::string_view BROWSER_NOISE[] = {"upgrade-insecure-requests", "referer", "origin"};
// What the HTTP client sets for its connection.
inline constexpr std::string_view CLIENT[] = {"host", "connection", "accept-encoding", "user-agent"};
// Anti-forgery tokens, fresh for each login.
inline constexpr std::string_view CSRF[] = {"x-csrf-token", "x-xsrf-token", "csrf-token", "xsrf-token", "csrftoken"};
// Request and trace ids, fresh for each request.
inline constexpr std::string_view TRACING[] = {"x-request-id", "x-trace-id",  "x-b3-traceid",
                                               "x-b3-spanid",  "traceparent", "tracestate"};

using NameLookup = std::unordered_set<std::string>;

// Every name of `sets`, for lookups.
NameLookup union_of(std::initializer_list<NameSet> sets);

// Headers that are not the endpoint's own: left out of an analysis
// document's headers.
const NameLookup& not_endpoint_headers();
// Headers whose values differ between two runs of the same call: left out
// of a run-versus-baseline comparison.
const NameLookup& not_compared_headers();
// Headers that never belong among the headers every logged-in call shares.
const NameLookup& not_common_headers();

}  // namespace velkin::header_sets
