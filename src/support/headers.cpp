#include "support/headers.hpp"

namespace velkin::header_sets {

NameLookup union_of(std::initializer_list<NameSet> sets) {
  NameLookup names;
  for (NameSet set : sets)
    for (std::string_view name : set) names.emplace(name);
  return names;
}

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
