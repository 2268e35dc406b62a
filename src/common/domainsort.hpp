#pragma once
// Business host choice for noisy recordings and third-party host detection.
// Pure functions over call mappings (ApiCallRecord keys; an absent key reads
// as null). Never fail for lack of evidence; a status_code that cannot be
// read as an integer throws velkin::Error.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/value.hpp"

namespace velkin::domainsort {

// True when the lower-cased text holds an analytics/tag/captcha/... marker
// anywhere (a bare host, host:port or a whole URL). "" gives false.
bool is_probable_third_party_host(std::string_view host);

// A call's status_code as an integer: false-like values give 0, integral
// texts are converted, fractions cut toward zero. Throws velkin::Error for
// anything else (a non-numeric text, a list, a mapping).
int64_t read_status_code(const Json& status_code);

// scheme + "://" + host text (as recorded, case and port kept) of the host
// that carries the business API; "" for an empty list. Calls without any
// host give the first call's scheme (or "http") + "://localhost".
std::string infer_primary_base_url(const std::vector<Json>& calls);
// Same, for a JSON list of calls (null counts as an empty list).
std::string infer_primary_base_url(const Json& calls);

}  // namespace velkin::domainsort
