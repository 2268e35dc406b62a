/*
 * Scores recorded calls and picks the host that most likely carries the business API.
 * HostTallies::add checks a call, scores it and folds the result into one Tally per host text;
 * best() then narrows those tallies through a chain of filters and takes the highest key. The list
 * functions are add in a loop followed by best. Host and path tests run on lower-cased text, while
 * tallies are keyed by the host exactly as recorded. Tallies stay in first-seen order, and that
 * order settles full ties.
 */
#include "common/domainsort.hpp"
#include "common/domainsort_parts.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <tuple>
#include <unordered_map>

#include "support/error.hpp"
#include "support/numparse.hpp"
#include "support/pyfmt.hpp"
#include "support/text.hpp"

namespace velkin::domainsort {
namespace {

constexpr std::array<std::string_view, 14> THIRD_PARTY_HOST_MARKERS = {
    "google", "googletag",          "google-analytics", "baidu",       "cnzz",    "geetest",     "microsoft",
    "edge.",  "immersivetranslate", "imtintl",          "doubleclick", "gstatic", "fontawesome", "cloudflareinsights",
};

constexpr std::array<std::string_view, 6> BUSINESS_PATH_KEYWORDS = {
    "user", "order", "bookmarks", "bookmark", "notes", "api",
};

// "/session/" and "/auth/" keep a closing slash so that "/session-list" does not match; "/token"
// has none and so also takes "/tokens/refresh".
constexpr std::array<std::string_view, 26> AUTH_PATH_MARKERS = {
    "/login",        "/signin",         "/sign-in",    "/sign_in",  "/logout",   "/signout",       "/sign-out",
    "/sign_out",     "/oauth",          "/oidc",       "/openid",   "/sso",      "/saml",          "/cas/",
    "/authenticate", "/authentication", "/auth/",      "/auth.",    "/token",    "/refresh-token", "/refresh_token",
    "/captcha",      "/verify-code",    "/verifycode", "/sessions", "/session/",
};

// Compared with the host's first label, not searched for inside it, so "cas" does not hit
// "casual.example.com".
constexpr std::array<std::string_view, 12> AUTH_HOST_NAME_MARKERS = {
    "sso", "auth", "passport", "login", "accounts", "account", "oauth", "oidc", "openid", "idp", "iam", "cas",
};

// The loopback host of the fallback base URL when no call names a host.
constexpr std::string_view LOOPBACK_HOST = "localhost";

template <size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& markers) {
  for (std::string_view m : markers)
    if (contains(text, m)) return true;
  return false;
}

// A call member read as text: false-like values give "", texts as they are,
// anything else in its str() form.
std::string read_text(const Json& call, std::string_view key) {
  const Json& v = jget(call, key);
  // An absent key reads as null and ends here too, so callers cannot tell missing from empty.
  if (!py_truthy(v)) return "";
  if (v.is_string()) return v.get<std::string>();
  return py_str(v);
}

std::string read_scheme(const Json& call) {
  std::string scheme = read_text(call, "scheme");
  return scheme.empty() ? "http" : scheme;
}

void require_mapping(const Json& call) {
  if (!call.is_object()) throw Error("call record is not a mapping: " + py_type_name(call));
}

// The bounds are plus and minus 2^63. Casting a double beyond them is undefined behaviour, and the
// largest int64_t has no exact double, hence >= on 2^63 itself. NaN would slip past both tests, so
// the caller must refuse it first.
int64_t clamp_to_int64(double d) {
  if (d >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
  if (d <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

}  // namespace

bool is_probable_third_party_host(std::string_view host) {
  if (host.empty()) return false;
  return contains_any(py_lower(host), THIRD_PARTY_HOST_MARKERS);
}

bool is_auth_only_path(std::string_view path) {
  if (path.empty()) return false;
  return contains_any(py_lower(path), AUTH_PATH_MARKERS);
}

bool looks_like_auth_host(std::string_view host) {
  if (host.empty()) return false;
  std::string label = py_lower(host);
  // The port goes first, then everything behind the first dot: "sso.example.com:8443" becomes
  // "sso.example.com", then "sso". A whole URL is cut at the colon of its scheme, leaving "https",
  // which is no marker.
  label = label.substr(0, label.find(':'));
  label = label.substr(0, label.find('.'));
  if (label.empty()) return false;
  for (std::string_view marker : AUTH_HOST_NAME_MARKERS) {
    if (label == marker) return true;
    if (starts_with(label, marker) && label.size() > marker.size() && label[marker.size()] == '-') return true;
  }
  return false;
}

int64_t read_status_code(const Json& v) {
  // Takes null, 0, false, "" and empty containers, so the boolean branch below can only meet true.
  if (!py_truthy(v)) return 0;
  if (v.is_boolean()) return 1;
  // Must come before the signed branch: is_number_integer is true for unsigned numbers as well,
  // and get<int64_t> would wrap values above the signed maximum.
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                          : static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (std::isnan(d)) throw Error("cannot convert float NaN to integer");
    if (std::isinf(d)) throw Error("cannot convert float infinity to integer");
    return clamp_to_int64(std::trunc(d));
  }
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    if (auto i = py_int(s)) return *i;
    // Valid but beyond 64 bits: only its sign matters to the comparisons.
    if (auto digits = py_int_text(s))
      return starts_with(*digits, "-") ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    throw Error("invalid literal for int() with base 10: " + py_repr_str(s));
  }
  throw Error("int() argument must be a string, a bytes-like object or a real number, not '" + py_type_name(v) + "'");
}

int64_t score_business_call(const Json& call) {
  require_mapping(call);
  const std::string host = read_text(call, "host");
  const std::string path = read_text(call, "path");
  const std::string method = py_upper(read_text(call, "method"));
  const int64_t status = read_status_code(jget(call, "status_code"));
  const std::string content_type = read_text(call, "content_type");
  const std::string request_content_type = read_text(call, "request_content_type");
  const Json& headers = jget(call, "request_headers");

  int64_t score = is_probable_third_party_host(host) ? -8 : 2;
  if (method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE")
    score += 4;
  else if (method == "GET")
    score += 1;
  if (!path.empty() && path != "/" && path != "/favicon.ico") score += 1;
  if (std::count(path.begin(), path.end(), '/') >= 2) score += 1;
  if (contains_any(py_lower(path), BUSINESS_PATH_KEYWORDS)) score += 2;
  if (is_auth_only_path(path)) score -= 3;
  // A case-sensitive prefix test: "application/json;charset=UTF-8" counts, "APPLICATION/JSON" does
  // not.
  if (starts_with(content_type, "application/json"))
    score += 3;
  else if (starts_with(content_type, "text/html"))
    score += 1;
  if (starts_with(request_content_type, "application/json"))
    score += 2;
  else if (starts_with(request_content_type, "application/x-www-form-urlencoded"))
    score += 3;
  // A status of 0 means absent or false-like and earns nothing.
  if (status != 0 && status < 400) score += 1;
  if (headers.is_object()) {
    // Flags rather than direct additions, so two CSRF-like headers still add 3 once.
    bool requested_with = false, csrf = false;
    for (const auto& item : headers.items()) {
      std::string name = py_lower(item.key());
      if (name == "x-requested-with") requested_with = true;
      if (contains(name, "csrf") || contains(name, "xsrf")) csrf = true;
    }
    if (requested_with) score += 2;
    if (csrf) score += 3;
  }
  return score;
}

// Everything that can refuse the call runs before the first member is changed; keep that order, or
// a bad status would leave a half-counted call behind.
void HostTallies::add(const Json& call) {
  require_mapping(call);
  std::string host = read_text(call, "host");
  std::string scheme = read_scheme(call);
  // A call without a host can only supply the fallback scheme. Its status is not read, so an
  // unreadable one does not throw here.
  if (host.empty()) {
    if (!first_scheme_) first_scheme_ = std::move(scheme);
    return;
  }
  const bool business = !is_auth_only_path(read_text(call, "path"));
  const int64_t score = score_business_call(call);
  if (!first_scheme_) first_scheme_ = scheme;
  // The map stores the slot the new tally is about to take, so the size must be read before
  // push_back. The key is a copy of host, which leaves host free to be moved into the tally.
  auto [it, fresh] = index_.try_emplace(host, tallies_.size());
  if (fresh) tallies_.push_back({std::move(host), std::move(scheme)});
  Tally& t = tallies_[it->second];
  t.freq += 1;
  t.score += score;
  if (business) t.business_calls += 1;
}

// Each filter is skipped when it would leave nobody, so candidates is never empty when front() is
// taken.
std::string HostTallies::best() const {
  // Each accepted call leaves first_scheme_ set, so an unset one means no call was added.
  if (!first_scheme_) return "";
  if (tallies_.empty()) return *first_scheme_ + "://" + std::string(LOOPBACK_HOST);

  std::vector<const Tally*> candidates;
  for (const Tally& t : tallies_)
    if (!is_probable_third_party_host(t.host)) candidates.push_back(&t);
  if (candidates.empty())
    for (const Tally& t : tallies_) candidates.push_back(&t);

  std::vector<const Tally*> with_business;
  // Ten auth-only calls to login.example.com lose here to a single "/x" call on api.example.com,
  // whatever their scores.
  for (const Tally* t : candidates)
    if (t->business_calls > 0) with_business.push_back(t);
  if (!with_business.empty()) candidates = std::move(with_business);

  std::vector<const Tally*> not_auth;
  // Removes hosts only when no candidate has a business call; otherwise the filter above has
  // already kept just hosts that have one.
  for (const Tally* t : candidates)
    if (!(looks_like_auth_host(t->host) && t->business_calls == 0)) not_auth.push_back(t);
  if (!not_auth.empty()) candidates = std::move(not_auth);

  // Compared left to right: business calls, score, call count, then the shorter host, whose length
  // is negated so that fewer code points rank higher.
  auto key = [](const Tally* t) {
    return std::make_tuple(t->business_calls, t->score, t->freq, -static_cast<int64_t>(cp_len(t->host)));
  };
  const Tally* best = candidates.front();
  // The strict > keeps the earlier tally on a full tie.
  for (const Tally* t : candidates)
    if (key(t) > key(best)) best = t;
  return best->first_scheme + "://" + best->host;
}

std::string infer_primary_base_url(const std::vector<Json>& calls) {
  HostTallies tallies;
  for (const Json& call : calls) tallies.add(call);
  return tallies.best();
}

std::string infer_primary_base_url(const Json& calls) {
  if (calls.is_null()) return "";
  if (!calls.is_array()) throw Error("calls is not a list: " + py_type_name(calls));
  return infer_primary_base_url(calls.get_ref<const Json::array_t&>());
}

}  // namespace velkin::domainsort
