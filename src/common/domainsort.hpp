#pragma once
// Business host choice for noisy recordings and third-party host detection.
// Pure functions over call mappings (ApiCallRecord keys; an absent key reads
// as null). Never fail for lack of evidence; a status_code that cannot be
// read as an integer throws velkin::Error.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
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

// The same choice for calls learnt one at a time: best() gives what
// infer_primary_base_url gives for every call added so far, without going
// over them again.
class HostTallies {
 public:
  // Throws velkin::Error where infer_primary_base_url would; the tallies
  // are then as they were.
  void add(const Json& call);
  std::string best() const;

 private:
  struct Tally {
    std::string host;
    std::string first_scheme;
    int64_t freq = 0;
    int64_t score = 0;
    int64_t business_calls = 0;
  };
  std::vector<Tally> tallies_;
  std::unordered_map<std::string, size_t> index_;
  std::optional<std::string> first_scheme_;  // of the first call, for calls without a host
};

}  // namespace velkin::domainsort
