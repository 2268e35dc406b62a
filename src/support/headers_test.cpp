/*
 * Builds the expected header names cumulatively, from the smallest list to the largest, and
 * compares each whole set with what the matching lookup function returns.
 */
#include "support/headers.hpp"

#include <gtest/gtest.h>

#include <set>

namespace velkin::header_sets {
namespace {

// Ordering the unordered lookup gives it the expected sets' type and makes a failure print names
// in a stable order.
std::set<std::string> sorted(const NameLookup& names) { return {names.begin(), names.end()}; }

// Each list keeps exactly the members its analyser has always skipped: a
// name added to or dropped from a shared set shows up here.
TEST(HeaderLists, KeepTheirMembers) {
  const std::set<std::string> common = {"authorization",
                                        "cookie",
                                        "content-length",
                                        "content-type",
                                        "proxy-connection",
                                        "te",
                                        "trailer",
                                        "transfer-encoding",
                                        "upgrade-insecure-requests",
                                        "referer",
                                        "origin"};
  // The lists nest: 11 common names, 9 more here make 20, and 6 tracing names below make 26.
  std::set<std::string> endpoint = common;
  endpoint.insert({"host", "connection", "accept-encoding", "user-agent", "x-csrf-token", "x-xsrf-token", "csrf-token",
                   "xsrf-token", "csrftoken"});
  std::set<std::string> compared = endpoint;
  compared.insert({"x-request-id", "x-trace-id", "x-b3-traceid", "x-b3-spanid", "traceparent", "tracestate"});

  const struct {
    const char* list;
    // References suffice: the lookups are function-local statics, and the expected sets outlive
    // this table.
    const NameLookup& names;
    const std::set<std::string>& expected;
  } cases[] = {
      {"not_endpoint_headers", not_endpoint_headers(), endpoint},
      {"not_compared_headers", not_compared_headers(), compared},
      {"not_common_headers", not_common_headers(), common},
  };
  // EXPECT_EQ continues after a mismatch, so one run reports every list that differs.
  for (const auto& c : cases) EXPECT_EQ(sorted(c.names), c.expected) << c.list;
}

}  // namespace
}  // namespace velkin::header_sets
