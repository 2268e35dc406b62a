#include "support/headers.hpp"

#include <initializer_list>
#include <span>
#include <string_view>

namespace velkin::header_sets {

namespace {

using NameSet = std::span<const std::string_view>;

// The credentials a client sends with every request.
constexpr std::string_view CREDENTIAL[] = {"authorization", "cookie"};
// What describes the body rather than the endpoint.
constexpr std::string_view BODY_FRAMING[] = {"content-type", "content-length"};
// Hop-by-hop headers of a message's transfer.
constexpr std::string_view TRANSFER[] = {"proxy-connection", "te", "trailer", "transfer-encoding"};
// What a browser adds on navigation.
constexpr std::string_view BROWSER_NOISE[] = {"upgrade-insecure-requests", "referer", "origin"};
// What the HTTP client sets for its connection.
constexpr std::string_view CLIENT[] = {"host", "connection", "accept-encoding", "user-agent"};
// Anti-forgery tokens, fresh for each login.
constexpr std::string_view CSRF[] = {"x-csrf-token", "x-xsrf-token", "csrf-token", "xsrf-token", "csrftoken"};
// Request and trace ids, fresh for each request.
constexpr std::string_view TRACING[] = {"x-request-id", "x-trace-id",  "x-b3-traceid",
                                        "x-b3-spanid",  "traceparent", "tracestate"};

// Every name of `sets`, for lookups.
NameLookup union_of(std::initializer_list<NameSet> sets) {
  NameLookup names;
  for (NameSet set : sets)
    for (std::string_view name : set) names.emplace(name);
  return names;
}

}  // namespace

const NameLookup& not_endpoint_headers() {
  static const NameLookup names = union_of({CREDENTIAL, BODY_FRAMING, CLIENT, CSRF, TRANSFER, BROWSER_NOISE});
  return names;
}

const NameLookup& not_compared_headers() {
  static const NameLookup names = union_of({CREDENTIAL, BODY_FRAMING, CLIENT, CSRF, TRACING, TRANSFER, BROWSER_NOISE});
  return names;
}

const NameLookup& not_common_headers() {
  static const NameLookup names = union_of({CREDENTIAL, BODY_FRAMING, TRANSFER, BROWSER_NOISE});
  return names;
}

}  // namespace velkin::header_sets
