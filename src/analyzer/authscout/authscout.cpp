/*
 * Works out from recorded calls how a session logs in, which headers its later requests share and
 * which accounts its actors used. The entry points that take a store path load the calls, close
 * the connection and then work on the list in memory. One login call is chosen first, and its
 * `seq` divides the recording: common headers, the CSRF header name and the CSRF step are looked
 * for only after it. The account collector uses the same login tests and the same success test, so
 * a change to those affects both results. Pointers to calls and header mappings point into the
 * list, which must stay alive and unmodified during the analysis.
 */
#include "analyzer/authscout/authscout.hpp"
#include "analyzer/authscout/parts.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <unordered_map>
#include <unordered_set>

#include "analyzer/wrapguess/wrapguess.hpp"
#include "common/domainsort.hpp"
#include "recorder/db.hpp"
#include "recorder/normalize.hpp"
#include "support/error.hpp"
#include "support/headers.hpp"
#include "support/numparse.hpp"
#include "support/pyfmt.hpp"
#include "support/regex.hpp"
#include "support/text.hpp"

namespace velkin::authscout {

// Entries must match a whole candidate from key_candidates, not a part of it: "user" fits
// "data[user]" but not "user_id", because an underscore does not split words.
const std::vector<std::string> USERNAME_KEYS = {
    "username", "user", "account", "email", "login", "loginname", "mobile", "phone", "email_or_mobile_number"};
const std::vector<std::string> PASSWORD_KEYS = {"password", "passwd", "pwd", "secret"};
// Values under these form keys are replaced by sanitize_form_value. Short entries such as "gt" do
// no harm inside longer words, since matching is by whole word.
const std::vector<std::string> DYNAMIC_FORM_KEYWORDS = {
    "captcha", "challenge", "validate", "seccode", "gt", "csrf", "xsrf", "token", "authenticity", "authenticity_token"};
// Left out of the login step's body. Both "deviceid" and "device_id" are listed because matching
// never removes underscores.
const std::vector<std::string> IGNORED_LOGIN_BODY_KEYS = {"fingerprint", "mirtloginreq", "mirtlogin",
                                                          "deviceid",    "device_id",    "devicefingerprint"};
// Substrings looked for in the lower-cased path. The slash in "/sessions" keeps a path such as
// "/user_sessions" from matching.
const std::vector<std::string> LOGIN_PATH_KEYWORDS = {"login",       "signin",       "sign-in",
                                                      "oauth/token", "authenticate", "/sessions"};

namespace {

// Used for GET pages, apart from the list for login submissions: it adds "sign_in" and leaves out
// the endpoint-like entries such as "oauth/token".
const std::vector<std::string> LOGIN_PAGE_KEYWORDS = {"login", "signin", "sign-in", "sign_in"};
const std::vector<std::string> CSRF_PATH_KEYWORDS = {"csrf", "xsrf"};
// Keys are lower-cased before the comparison, so "csrfToken" meets "csrftoken", and "csrf-token"
// meets "csrf_token" through its hyphen-to-underscore candidate.
const std::vector<std::string> CSRF_BODY_TOKEN_KEYS = {"csrftoken", "csrf_token", "token", "xsrf", "xsrftoken"};
// The patterns live in function-local statics, so each is compiled once, on first use, and does
// not depend on the initialisation order of other globals.
const Regex& csrf_header_re() {
  static const Regex re("(?i)csrf|xsrf");
  return re;
}
// "[^>]" keeps the match inside one tag. The name attribute has to stand before content; a tag
// with the two swapped is not recognised.
const Regex& html_meta_csrf_re() {
  static const Regex re(
      R"(<meta[^>]+name=["'](?P<name>csrf-token|xsrf-token)["'][^>]+content=["'](?P<value>[^"']+)["'])", RE_IGNORECASE);
  return re;
}
// Needs type, name and value in that order within one tag. The group names equal those of the meta
// pattern, so find_csrf_token_hints can read either match in the same way.
const Regex& html_hidden_token_re() {
  static const Regex re(
      R"(<input[^>]+type=["']hidden["'][^>]+name=["'](?P<name>[^"']*(?:csrf|authenticity)[^"']*)["'][^>]+value=["'](?P<value>[^"']+)["'])",
      RE_IGNORECASE);
  return re;
}

// Everything falsy in Python's sense becomes empty text, so a stored 0 or false gives "" and not
// "0" or "False". credential_text differs on exactly this point.
std::string text_of(const Json& v) {
  if (!py_truthy(v)) return "";
  if (v.is_string()) return v.get<std::string>();
  return py_str(v);
}

// The keywords are lower case and the comparison is exact, so the caller has to lower the path
// first.
bool path_has_any(const std::string& lowered_path, const std::vector<std::string>& keywords) {
  for (const std::string& k : keywords)
    if (contains(lowered_path, k)) return true;
  return false;
}

std::string lowered_path(const Json& call) { return py_lower(field_text(call, "path")); }

std::string ticked(std::string_view s) { return "`" + std::string(s) + "`"; }

// The header mapping of a call: missing/null/empty gives an empty mapping,
// anything that is not a mapping gives none.
const Json* header_mapping(const Json& call, std::string_view key) {
  // Static so that the pointer returned for a call without headers stays valid after the return.
  static const Json empty = Json::object();
  const Json& v = jget(call, key);
  if (!py_truthy(v)) return &empty;
  if (v.is_object()) return &v;
  return nullptr;
}

std::string rstrip_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// Login pages per host in list order, so that looking back for the page in
// front of a form login does not rescan the whole session for each POST.
// Pages are kept in runs of non-decreasing `seq` (one run per session when
// sessions are pooled), so a look-back is a binary search in the last run
// that starts below the POST's `seq`.
class LoginPageIndex {
 public:
  // Keeps addresses of elements of `calls`, so the list must outlive the index and must not be
  // resized meanwhile.
  explicit LoginPageIndex(const Calls& calls) {
    for (const Json& c : calls) {
      if (!is_login_page(c)) continue;
      std::vector<Run>& runs = by_host_[field_text(c, "host")];
      int64_t seq = field_int(c, "seq");
      // A falling `seq` opens a new run: pages with seq 3, 9, 2, 5 give the runs [3, 9] and [2,
      // 5]. A run receives a page as soon as it is made, so front() and back() always have an
      // element.
      if (runs.empty() || seq < runs.back().back().first) runs.emplace_back();
      runs.back().emplace_back(seq, &c);
    }
  }
  // Walks the runs from the newest back. With runs [3, 9] and [2, 5], a POST with seq 5 takes the
  // last run, as it starts at 2, and gets page 2, because page 5 is not strictly earlier.
  const Json* previous(const Json& login_call) const {
    auto it = by_host_.find(field_text(login_call, "host"));
    if (it == by_host_.end()) return nullptr;
    int64_t seq = field_int(login_call, "seq");
    for (auto run = it->second.rbegin(); run != it->second.rend(); ++run) {
      if (run->front().first >= seq) continue;
      auto below_end =
          std::lower_bound(run->begin(), run->end(), seq, [](const auto& page, int64_t s) { return page.first < s; });
      // Stepping back is valid because the run's first page is below `seq`, so lower_bound cannot
      // have returned begin().
      return std::prev(below_end)->second;
    }
    return nullptr;
  }

 private:
  using Run = std::vector<std::pair<int64_t, const Json*>>;
  std::unordered_map<std::string, std::vector<Run>> by_host_;
};

// Method and content type are required; after that one of the three reasons is enough. A form POST
// to "/submit" answered with 302 matches although neither its path nor an earlier page mentions a
// login.
LoginTest form_login_test(const Json& call, const LoginPageIndex& pages) {
  LoginTest r;
  if (py_upper(field_text(call, "method")) != "POST") return r;
  if (!contains(py_lower(request_content_type(call)), "application/x-www-form-urlencoded")) return r;
  if (path_has_any(lowered_path(call), LOGIN_PATH_KEYWORDS))
    r.reasons.push_back("form-urlencoded POST to login-like path " + ticked(field_text(call, "path")));
  int64_t status = field_int(call, "status_code");
  if (status >= 300 && status < 400)
    r.reasons.push_back("response status " + std::to_string(status) + " indicates redirect after login");
  if (const Json* page = pages.previous(call))
    r.reasons.push_back("preceded by login page " + ticked(field_text(*page, "path")));
  r.matched = !r.reasons.empty();
  return r;
}

Json str_list(const std::vector<std::string>& v) {
  Json out = Json::array();
  for (const std::string& s : v) out.push_back(s);
  return out;
}

// Moves the array out rather than copying it, since calls carry whole request and response bodies.
// A value that is no array gives an empty list.
Calls take_calls(Json&& arr) {
  if (!arr.is_array()) return {};
  return std::move(arr.get_ref<Json::array_t&>());
}

}  // namespace

// ---- reading recorded fields ---------------------------------------------------------

std::string field_text(const Json& record, std::string_view key) { return text_of(jget(record, key)); }

// Follows Python's int() but falls back to 0 where that would raise: for a missing field,
// unparsable text or a container. A call without `seq` therefore counts as seq 0.
int64_t field_int(const Json& record, std::string_view key) {
  const Json& v = jget(record, key);
  if (!py_truthy(v)) return 0;
  if (v.is_boolean()) return 1;
  // An unsigned value above the signed maximum would turn negative in a plain cast and break the
  // `seq` comparisons, so it is capped instead.
  if (v.is_number_integer()) return v.is_number_unsigned() ? saturated_int64(v.get<uint64_t>()) : v.get<int64_t>();
  if (v.is_number_float()) {
    double d = v.get<double>();
    // Infinity and NaN have no integer value and give 0.
    return std::isfinite(d) ? py_int_of_float(d) : 0;
  }
  if (v.is_string()) return py_int(v.get<std::string>()).value_or(0);
  return 0;
}

// ---- body keys and form values -----------------------------------------------------------

std::vector<std::string> key_candidates(const Json& key) {
  // Builds the spellings under which a key may match. " X-CSRF-Token " gives "x-csrf-token",
  // "x_csrf_token" and then the words "x", "csrf" and "token". Duplicates can occur and do not
  // matter, since the list is only searched.
  std::string norm = py_lower(py_strip(key.is_string() ? key.get<std::string>() : py_str(key)));
  std::vector<std::string> out;
  // A blank key has no candidates and so matches nothing.
  if (norm.empty()) return out;
  out.push_back(norm);
  out.push_back(replace_all(norm, "-", "_"));
  // Word parts: maximal runs of ASCII letters, digits and underscores.
  size_t i = 0;
  while (i < norm.size()) {
    auto is_part = [](unsigned char c) { return std::isalnum(c) || c == '_'; };
    if (!is_part(static_cast<unsigned char>(norm[i]))) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < norm.size() && is_part(static_cast<unsigned char>(norm[j]))) ++j;
    // Splitting at punctuation is what finds nested form names: "user[email]" yields "user" and
    // "email".
    out.push_back(norm.substr(i, j - i));
    i = j;
  }
  return out;
}

// Compares for equality with the candidates, so "passwordless" does not match "password" while
// "login[password]" does.
bool key_matches(const Json& key, const std::vector<std::string>& keys) {
  if (keys.empty()) return false;
  std::vector<std::string> cands = key_candidates(key);
  for (const std::string& k : keys) {
    std::string lk = py_lower(k);
    if (std::find(cands.begin(), cands.end(), lk) != cands.end()) return true;
  }
  return false;
}

// The key alone decides; the value is not inspected. YAML output gets a marker to be filled in,
// other output gets a mask.
Json sanitize_form_value(const Json& key, const Json& value, bool yaml_mode) {
  if (key_matches(key, DYNAMIC_FORM_KEYWORDS)) return yaml_mode ? "__TODO_DYNAMIC__" : "***";
  return value;
}

// Works on the top level only: an object under a key that does not match is passed on as it is,
// including any token inside it. Input that is no mapping gives an empty mapping.
Json sanitize_form_mapping(const Json& mapping, bool yaml_mode) {
  Json out = Json::object();
  if (!mapping.is_object()) return out;
  for (auto it = mapping.begin(); it != mapping.end(); ++it)
    out[it.key()] = sanitize_form_value(Json(it.key()), it.value(), yaml_mode);
  return out;
}

// Removes matching members at the top level only, and returns a body that is no mapping unchanged.
Json drop_ignored_login_keys(const Json& body) {
  if (!body.is_object()) return body;
  Json out = Json::object();
  for (auto it = body.begin(); it != body.end(); ++it)
    if (!key_matches(Json(it.key()), IGNORED_LOGIN_BODY_KEYS)) out[it.key()] = it.value();
  return out;
}

// The order of the body decides, not the order of `keys`: for a body with "email" before
// "username", the email field is returned. The key comes back in its recorded spelling.
std::optional<std::pair<std::string, Json>> find_body_field(const Json& body, const std::vector<std::string>& keys) {
  if (!body.is_object()) return std::nullopt;
  for (auto it = body.begin(); it != body.end(); ++it)
    if (key_matches(Json(it.key()), keys)) return std::make_pair(it.key(), it.value());
  return std::nullopt;
}

// Returns the dotted path to a matching key, depth first. A body {"data": {"csrfToken": "x"}}
// gives "data.csrfToken".
std::optional<std::string> find_body_path(const Json& body, const std::vector<std::string>& keys,
                                          const std::string& prefix) {
  if (body.is_object()) {
    // All keys of this level are tried before any descent, so a direct match wins over one nested
    // in an earlier sibling.
    for (auto it = body.begin(); it != body.end(); ++it)
      if (key_matches(Json(it.key()), keys)) return prefix + it.key();
    for (auto it = body.begin(); it != body.end(); ++it) {
      if (!it.value().is_object() && !it.value().is_array()) continue;
      auto found = find_body_path(it.value(), keys, prefix + it.key() + ".");
      if (found && !found->empty()) return found;
    }
    return std::nullopt;
  }
  if (body.is_array()) {
    if (body.empty()) return std::nullopt;
    // Only the first element stands for an array, and no index enters the path: {"items":
    // [{"token": "x"}]} gives "items.token".
    return find_body_path(body.front(), keys, prefix);
  }
  return std::nullopt;
}

// A call stored without a scheme counts as plain http. The result has no trailing slash, which
// makes it comparable with the global base URL in make_step.
std::string call_base_url(const Json& call) {
  std::string scheme = field_text(call, "scheme");
  if (scheme.empty()) scheme = "http";
  return rstrip_slashes(scheme + "://" + field_text(call, "host"));
}

// The stored column wins when it is not empty; otherwise the first request header named
// content-type, in whatever case, supplies the value. The recorded case is kept, so callers lower
// the result before searching it.
std::string request_content_type(const Json& call) {
  const Json& stored = jget(call, "request_content_type");
  std::string ct = stored.is_null() ? "" : (stored.is_string() ? stored.get<std::string>() : py_str(stored));
  if (!ct.empty()) return ct;
  const Json& headers = jget(call, "request_headers");
  if (!headers.is_object()) return "";
  for (auto it = headers.begin(); it != headers.end(); ++it)
    if (py_lower(it.key()) == "content-type")
      return it.value().is_string() ? it.value().get<std::string>() : py_str(it.value());
  return "";
}

// ---- recognisers ---------------------------------------------------------------------------------

bool is_login_page(const Json& call) {
  // The method must be exactly "GET" as recorded, whereas the login tests accept "post" in any
  // case.
  const Json& m = jget(call, "method");
  if (!m.is_string() || m.get_ref<const std::string&>() != "GET") return false;
  return path_has_any(lowered_path(call), LOGIN_PAGE_KEYWORDS);
}

// Gives the same answer as LoginPageIndex::previous by scanning the list from its end, at a cost
// that grows with the session. The two have to be changed together.
const Json* find_previous_login_page(const Calls& calls, const Json& login_call) {
  int64_t seq = field_int(login_call, "seq");
  std::string host = field_text(login_call, "host");
  for (auto it = calls.rbegin(); it != calls.rend(); ++it) {
    if (field_int(*it, "seq") >= seq) continue;
    if (field_text(*it, "host") != host) continue;
    if (is_login_page(*it)) return &*it;
  }
  return nullptr;
}

bool is_csrf_header_name(std::string_view name) { return csrf_header_re().test(name); }

// Yields the header's name in its recorded spelling, since this becomes the header the CSRF step
// injects. The call with `seq` equal to after_seq is the login itself and is excluded.
std::optional<std::string> find_csrf_header_in_business_requests(const Calls& calls, int64_t after_seq) {
  for (const Json& c : calls) {
    if (field_int(c, "seq") <= after_seq) continue;
    const Json* headers = header_mapping(c, "request_headers");
    if (!headers) continue;
    for (auto it = headers->begin(); it != headers->end(); ++it)
      if (is_csrf_header_name(it.key())) return it.key();
  }
  return std::nullopt;
}

// Response headers are searched first and the body text only when no header matches. In the body,
// a meta tag wins over a hidden input.
TokenHint find_csrf_token_hints(const Json& call) {
  TokenHint hint;
  if (const Json* headers = header_mapping(call, "response_headers")) {
    for (auto it = headers->begin(); it != headers->end(); ++it) {
      if (!is_csrf_header_name(it.key())) continue;
      hint.name = it.key();
      const Json& v = it.value();
      // A header recorded as a list gives the name alone: the hint then has no value, which
      // callers must allow for.
      if (!v.is_array()) hint.value = v.is_string() ? v.get<std::string>() : py_str(v);
      return hint;
    }
  }
  std::string text = field_text(call, "response_body_text");
  if (text.empty()) return hint;
  auto m = html_meta_csrf_re().search(text);
  if (!m) m = html_hidden_token_re().search(text);
  if (m) {
    hint.name = std::string(m->group("name"));
    hint.value = std::string(m->group("value"));
  }
  return hint;
}

// Accepts a JSON POST for either of two reasons: the body has both a username-like and a
// password-like field, or the path looks like a login. A match by path alone may have neither
// credential, so callers look the fields up again.
LoginTest is_json_login_call(const Json& call) {
  LoginTest r;
  if (py_upper(field_text(call, "method")) != "POST") return r;
  if (!contains(py_lower(request_content_type(call)), "json")) return r;
  const Json& body = jget(call, "request_body");
  auto user = find_body_field(body, USERNAME_KEYS);
  auto pass = find_body_field(body, PASSWORD_KEYS);
  if (user && pass) {
    r.reasons.push_back("request body contains " + ticked(user->first) + " and " + ticked(pass->first));
  } else if (path_has_any(lowered_path(call), LOGIN_PATH_KEYWORDS)) {
    r.reasons.push_back("login-like path with JSON request body");
  } else {
    return r;
  }
  r.matched = true;
  return r;
}

// Indexes the whole list for a single question. Code that tests many calls should build one index
// and use form_login_test, as the loops below do.
LoginTest is_form_login_call(const Json& call, const Calls& calls) {
  return form_login_test(call, LoginPageIndex(calls));
}

std::vector<std::string> is_csrf_call(const Json& call) {
  std::vector<std::string> reasons;
  // A refused request cannot have handed out a usable token. A missing status reads as 0 and
  // passes.
  if (field_int(call, "status_code") >= 400) return reasons;
  if (path_has_any(lowered_path(call), CSRF_PATH_KEYWORDS))
    reasons.push_back("path contains csrf keyword " + ticked(field_text(call, "path")));
  TokenHint hint = find_csrf_token_hints(call);
  if (hint.name && !hint.name->empty()) reasons.push_back("response contains csrf token hint " + ticked(*hint.name));
  return reasons;
}

// The session's own base URL wins unless it looks like a third-party host; then the calls are
// asked. If they give nothing either, the third-party URL is returned after all, and the result
// can be empty.
std::string guess_global_base_url(const Json& session, const Calls& calls) {
  std::string session_base = rstrip_slashes(field_text(session, "base_url"));
  if (!session_base.empty() && !domainsort::is_probable_third_party_host(session_base)) return session_base;
  std::string inferred = domainsort::infer_primary_base_url(calls);
  if (!inferred.empty()) return rstrip_slashes(inferred);
  return session_base;
}

// Needs at least 16 code points with both a letter and a digit, and no characters beyond those and
// "-_.=:". "a1b2c3d4e5f6a7b8" qualifies; "application/json" is also 16 long but has no digit and
// contains a slash.
bool looks_like_random_token(std::string_view value) {
  if (!is_valid_utf8(value)) return false;
  std::u32string cps = to_u32(value);
  if (cps.size() < 16) return false;
  bool digit = false, letter = false;
  for (char32_t c : cps) {
    digit = digit || py_isdigit_cp(c);
    letter = letter || py_isalpha_cp(c);
  }
  if (!digit || !letter) return false;
  for (char32_t c : cps) {
    if (py_isalnum_cp(c)) continue;
    if (c == '-' || c == '_' || c == '.' || c == '=' || c == ':') continue;
    return false;
  }
  return true;
}

// ---- common headers ------------------------------------------------------------------------------

Json compute_common_headers(const Calls& calls, int64_t login_seq, double threshold,
                            const std::optional<std::string>& primary_host) {
  // An empty primary host switches the host filter below off; third-party hosts are still skipped.
  std::string primary = (primary_host && !primary_host->empty()) ? normalize::normalize_host_name(*primary_host) : "";
  std::vector<const Json*> business;
  for (const Json& c : calls) {
    if (field_int(c, "seq") <= login_seq) continue;
    std::string host = field_text(c, "host");
    if (domainsort::is_probable_third_party_host(host)) continue;
    if (!primary.empty() && normalize::normalize_host_name(host) != primary) continue;
    int64_t status = field_int(c, "status_code");
    if (status < 200 || status >= 300) continue;
    const Json* headers = header_mapping(c, "request_headers");
    if (!headers) continue;
    // Calls recorded without headers are counted too, as header_mapping gives them an empty
    // mapping. They raise the number a header must reach.
    business.push_back(headers);
  }
  Json result = Json::object();
  if (business.empty()) return result;
  const double total = static_cast<double>(business.size());

  // The vectors keep the order of first appearance, and the maps only find positions in them. That
  // order settles ties later, so the result does not depend on hash order.
  struct Entry {
    std::string name;
    std::vector<std::pair<std::string, int64_t>> values;
    std::unordered_map<std::string, size_t> value_index;
  };
  std::vector<Entry> entries;
  std::unordered_map<std::string, size_t> entry_index;

  for (const Json* headers : business) {
    std::unordered_set<std::string> seen;
    for (auto it = headers->begin(); it != headers->end(); ++it) {
      std::string name = py_strip(it.key());
      if (name.empty()) continue;
      std::string lower = py_lower(name);
      if (header_sets::not_common_headers().count(lower)) continue;
      // CSRF headers change with the login and are supplied through the chain's inject_as, so they
      // must not be frozen as common ones.
      if (is_csrf_header_name(name)) continue;
      // Only the first spelling of a name in one call is considered, even when
      // its value is then rejected.
      if (!seen.insert(lower).second) continue;
      Json v = it.value();
      // A repeated header is represented by its first value. The temporary copy is needed because
      // the assignment replaces the array that holds the element.
      if (v.is_array() && !v.empty()) v = Json(v.front());
      std::string value = v.is_null() ? "" : (v.is_string() ? v.get<std::string>() : py_str(v));
      if (value.empty() || cp_len(value) > COMMON_HEADER_MAX_VALUE_LEN) continue;
      // A value that looks generated would be stale in a later run, even if all calls of this
      // recording share it.
      if (looks_like_random_token(value)) continue;
      // The current size is the position the new entry will take, so the map and the vector stay
      // in step only if the push follows each successful insertion.
      auto [pos, inserted] = entry_index.emplace(lower, entries.size());
      if (inserted) entries.push_back(Entry{name, {}, {}});
      Entry& e = entries[pos->second];
      auto [vpos, vnew] = e.value_index.emplace(value, e.values.size());
      if (vnew) e.values.emplace_back(value, 0);
      ++e.values[vpos->second].second;
    }
  }

  struct Candidate {
    std::string name, value;
    int64_t count;
  };
  std::vector<Candidate> candidates;
  for (const Entry& e : entries) {
    // The strict comparison keeps the value seen first when two are equally frequent.
    const std::pair<std::string, int64_t>* best = nullptr;
    for (const auto& v : e.values)
      if (!best || v.second > best->second) best = &v;
    // The share is measured against all business calls, not just those carrying the header. With
    // 10 calls and a threshold of 0.5, a value needs 5 occurrences; a header split 4 to 4 between
    // two values is dropped although 8 calls have it.
    if (best && static_cast<double>(best->second) >= total * threshold)
      candidates.push_back({e.name, best->first, best->second});
  }
  // The most frequent headers come first; the stable sort leaves equal counts in order of first
  // appearance.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.count > b.count; });
  for (const Candidate& c : candidates) result[c.name] = c.value;
  return result;
}

// ---- accounts ------------------------------------------------------------------------------------

bool login_succeeded(const Json& call, const Json& contract) {
  // An HTTP error is a failure whatever the body says. Otherwise the login counts as successful
  // unless a business code contradicts it: with code_path "code" and success_value 0, a 200
  // response holding {"code": 1001} has failed.
  if (domainsort::read_status_code(jget(call, "status_code")) >= 400) return false;
  const Json& success = jget(contract, "success");
  if (py_str_or_empty(jget(success, "type")) != "business_code") return true;
  const Json& body = jget(call, "response_body");
  const std::string code_path = py_str_or_empty(jget(success, "code_path"));
  // The path is looked up as one top-level key. A response without it gives no evidence of failure
  // and counts as a success.
  if (!body.is_object() || !body.contains(code_path)) return true;
  return py_equal(body[code_path], jget(success, "success_value"));
}

Json collect_actor_accounts(const Calls& calls) {
  // Both are derived from the complete list before the loop, because judging one call needs its
  // neighbours: the login page before it and the response convention shared by the session.
  LoginPageIndex pages(calls);
  const Json contract = wrapguess::infer_response_contract(calls);
  Json accounts = Json::array();
  std::unordered_map<std::string, size_t> entry_of;
  // Actors whose entry comes from a login that succeeded: nothing later replaces it.
  std::unordered_set<std::string> settled;
  for (const Json& c : calls) {
    std::string actor = field_text(c, "actor");
    if (actor.empty() || settled.count(actor)) continue;
    if (!is_json_login_call(c).matched && !form_login_test(c, pages).matched) continue;
    const Json& raw = jget(c, "request_body");
    const Json body = py_truthy(raw) ? raw : Json::object();
    auto user = find_body_field(body, USERNAME_KEYS);
    auto pass = find_body_field(body, PASSWORD_KEYS);
    // A login matched by its path may lack one of the fields. Skipping it before the actor is
    // registered leaves the place open for a later, complete login.
    if (!user || !pass) continue;
    const bool succeeded = login_succeeded(c, contract);
    // Reserves the next position in `accounts`. For a new actor nothing below skips the push, so
    // the reserved position is right. An actor who fails with "x", then succeeds with "y" and
    // later with "z" ends with "y", at the position of the failed attempt.
    const auto [at, first] = entry_of.try_emplace(actor, accounts.size());
    // A failed login stands in only until the actor's first one that succeeded.
    if (!first && !succeeded) continue;
    if (succeeded) settled.insert(actor);
    Json entry = Json::object();
    // The role keeps the recorded JSON value, while the maps use its text form.
    entry["role"] = jget(c, "actor");
    entry["username"] = user->second;
    entry["password"] = pass->second;
    if (first)
      accounts.push_back(std::move(entry));
    else
      accounts[at->second] = std::move(entry);
  }
  // A single actor leaves nothing to switch between, so the result is empty rather than a list of
  // one.
  if (accounts.size() < 2) return Json::array();
  return accounts;
}

// ---- diagnostics ---------------------------------------------------------------------------------

Json build_login_diagnostics(const Calls& calls) {
  // Lists the calls that show some sign of a login together with why they were passed over. One
  // sign suffices here, which is weaker than the login tests, so near misses appear too.
  Json candidates = Json::array();
  bool login_path_seen = false, password_seen = false;
  for (const Json& c : calls) {
    std::string path = field_text(c, "path");
    std::string lpath = py_lower(path);
    std::string method = py_upper(field_text(c, "method"));
    int64_t status = field_int(c, "status_code");
    if (domainsort::is_probable_third_party_host(field_text(c, "host"))) continue;
    Json matched = Json::array();
    if (path_has_any(lpath, LOGIN_PATH_KEYWORDS)) {
      matched.push_back("path contains login keyword");
      login_path_seen = true;
    }
    const Json& raw = jget(c, "request_body");
    const Json body = py_truthy(raw) ? raw : Json::object();
    bool has_user = false, has_pass = false;
    // A body that is no mapping keeps both flags false and can only become a candidate through its
    // path.
    if (body.is_object()) {
      has_pass = find_body_field(body, PASSWORD_KEYS).has_value();
      has_user = find_body_field(body, USERNAME_KEYS).has_value();
      if (has_pass) {
        matched.push_back("request body contains password-like field");
        password_seen = true;
      }
      if (has_user) matched.push_back("request body contains username-like field");
    }
    if (matched.empty()) continue;
    std::string reason;
    // The first condition that holds supplies the reason, so a failed status hides the others: a
    // GET answered with 401 reports the status, not the method. The last branch is left for cases
    // such as a POST with both fields but neither a JSON nor a form content type.
    if (status >= 400)
      reason = "response status " + std::to_string(status) + " (≥400) — login appears to have failed";
    else if (method != "POST")
      reason = "method is " + method + ", not POST";
    else if (!body.is_object() || !has_user)
      reason = "no recognized username field in request body";
    else if (!has_pass)
      reason = "no recognized password field in request body";
    else
      reason = "did not satisfy all login criteria";
    Json cand = Json::object();
    cand["call_id"] = jget(c, "id");
    cand["method"] = method;
    cand["path"] = path;
    cand["status"] = status;
    cand["matched"] = std::move(matched);
    cand["skip_reason"] = reason;
    candidates.push_back(std::move(cand));
  }
  Json signals = Json::array();
  if (candidates.empty()) {
    signals.push_back(
        "录制里没有任何路径匹配 login 关键字的请求，也没有任何请求体包含 password-like 字段。"
        "可能登录步骤压根没被录到（mitmproxy 启动晚于登录提交）");
  } else {
    // Starts as true and is refuted by one status below 400. The empty list is handled above
    // because it would otherwise count as "all failed".
    bool all_failed = true;
    for (const Json& cand : candidates) all_failed = all_failed && cand["status"].get<int64_t>() >= 400;
    if (all_failed)
      signals.push_back(
          "所有 login-shaped 请求都返回 ≥400 —— 凭证错？验证码？或 SSO 跳转？请确认账密能在浏览器手工登录");
    if (login_path_seen && !password_seen)
      signals.push_back(
          "看到 login 关键字路径，但没识别到任何 password-like 字段；服务端可能用了非常见的字段名"
          "（如 'pword' / 'pswd' / 自定义名），请人工核对");
  }
  Json diag = Json::object();
  diag["candidate_login_calls"] = std::move(candidates);
  diag["checked_username_keys"] = str_list(USERNAME_KEYS);
  diag["checked_password_keys"] = str_list(PASSWORD_KEYS);
  diag["missing_signals"] = std::move(signals);
  return diag;
}

// ---- chains --------------------------------------------------------------------------------------

namespace {

// Fills every key a step can have, in the order build_placeholder_chain uses, so that both kinds
// of step have the same shape. Callers then overwrite what they know.
Json make_step(const char* name, const Json& call, const char* default_method, const std::string& global_base_url) {
  std::string method = field_text(call, "method");
  std::string base = call_base_url(call);
  Json step = Json::object();
  step["name"] = name;
  step["method"] = py_upper(method.empty() ? std::string(default_method) : method);
  // Null stands for the chain's global base URL; only a step on another host or scheme carries its
  // own.
  step["base_url"] = base == global_base_url ? Json(nullptr) : Json(base);
  step["path"] = field_text(call, "path");
  step["body"] = nullptr;
  step["body_type"] = "json";
  step["extract"] = nullptr;
  step["inject_as"] = nullptr;
  step["call_id"] = jget(call, "id");
  step["_explain"] = Json::array();
  return step;
}

std::string credential_text(const Json& v) {
  // Only null becomes empty: a numeric password 0 gives "0", which text_of would lose.
  if (v.is_null()) return "";
  return v.is_string() ? v.get<std::string>() : py_str(v);
}

}  // namespace

Json build_multi_step_chain(const Json& login_call, const std::vector<std::string>& login_reasons,
                            const Json* csrf_call, const std::vector<std::string>& csrf_reasons,
                            const std::string& global_base_url, const std::optional<std::string>& inject_header_name,
                            const Json& username, const Json& password) {
  const Json& raw_body = jget(login_call, "request_body");
  Json body = drop_ignored_login_keys(raw_body.is_object() ? raw_body : Json::object());
  std::string content_type = py_lower(request_content_type(login_call));

  Json login = make_step("login", login_call, "POST", global_base_url);
  // A credential recorded as JSON null arrives here as null and its member is removed. One that
  // was not found arrives as an empty string and leaves the body alone.
  if (username.is_null()) body.erase("username");
  if (password.is_null()) body.erase("password");
  login["body"] = std::move(body);
  login["body_type"] = contains(content_type, "application/x-www-form-urlencoded") ? "form" : "json";
  login["_explain"] = str_list(login_reasons);

  Json chain = Json::object();
  chain["mode"] = "multi_step";
  chain["steps"] = Json::array({login});
  chain["global_base_url"] = global_base_url;
  chain["username"] = credential_text(username);
  chain["password"] = credential_text(password);
  if (!csrf_call) {
    // Without a CSRF call the chain ends after the login step, and the note tells the reader that
    // the session relies on cookies.
    chain["notes"] = Json::array({"login detected but no explicit csrf step found; cookies will be reused"});
    return chain;
  }

  TokenHint hint = find_csrf_token_hints(*csrf_call);
  std::string body_path = find_body_path(jget(*csrf_call, "response_body"), CSRF_BODY_TOKEN_KEYS).value_or("");
  std::string hint_name = hint.name.value_or("");
  // A header the later requests really sent is the best evidence for the name. Next comes the name
  // hinted at by the CSRF response, and the conventional name is the last resort.
  std::string header_name = inject_header_name && !inject_header_name->empty() ? *inject_header_name
                            : !hint_name.empty()                               ? hint_name
                                                                               : "X-CSRF-Token";
  Json csrf = make_step("csrf", *csrf_call, "GET", global_base_url);
  csrf["_explain"] = str_list(csrf_reasons);
  Json extract = Json::object();
  // A token in the JSON body is preferred over a header. The name to extract and the header to
  // inject are kept apart, since a value read from "data.csrfToken" may have to be sent as
  // "X-CSRF-Token".
  if (!body_path.empty()) {
    extract["from"] = "body";
    extract["name"] = body_path;
    csrf["_explain"].push_back("csrf token found in response body path " + ticked(body_path));
  } else {
    extract["from"] = "header";
    extract["name"] = hint_name.empty() ? header_name : hint_name;
    csrf["_explain"].push_back("csrf token not found in JSON body, fallback to response header extraction");
  }
  csrf["extract"] = std::move(extract);
  csrf["inject_as"] = Json::object({{"header", header_name}});
  // Follows the login step because the caller looks for the CSRF call only after the login's
  // `seq`.
  chain["steps"].push_back(std::move(csrf));
  chain["notes"] = Json::array();
  return chain;
}

Json build_placeholder_chain(const std::string& global_base_url, const std::string& note) {
  Json step = Json::object();
  step["name"] = "login";
  step["method"] = "POST";
  step["base_url"] = nullptr;
  // A marker that stands out, to be replaced by hand before the chain can run.
  step["path"] = "__TODO_LOGIN_PATH__";
  step["body"] = Json::object();
  step["body_type"] = "json";
  step["extract"] = nullptr;
  step["inject_as"] = nullptr;
  step["call_id"] = nullptr;
  step["_explain"] = Json::array({note});
  Json chain = Json::object();
  chain["mode"] = "multi_step";
  chain["steps"] = Json::array({std::move(step)});
  chain["global_base_url"] = global_base_url;
  chain["username"] = "";
  chain["password"] = "";
  chain["notes"] = Json::array({note, "multi_step forced; fill placeholders before running tests"});
  return chain;
}

namespace {

void check_auth_mode(std::string_view auth_mode) {
  if (auth_mode == "auto" || auth_mode == "multi_step") return;
  throw Error("auth_mode must be one of ('auto', 'multi_step'), got " + py_repr_str(auth_mode));
}

}  // namespace

Json detect_login_chain_in(const Json& session, const Calls& calls, std::string_view auth_mode) {
  // Checked before any analysis, so that a wrong mode fails in the same way whatever was recorded.
  check_auth_mode(auth_mode);
  std::string global_base_url = guess_global_base_url(session, calls);

  LoginPageIndex pages(calls);
  // The first login call that succeeded gives the chain and its account; only
  // when none did, the first login call.
  const Json contract = wrapguess::infer_response_contract(calls);
  // Once a login is held, only a successful one replaces it, and that ends the search. Failed,
  // failed, succeeded picks the third call; failed, failed picks the first.
  const Json* login_call = nullptr;
  LoginTest login;
  bool form_login = false;
  for (const Json& c : calls) {
    bool form = false;
    LoginTest test = is_json_login_call(c);
    // The form test is a fallback, so `form` is true only when the JSON test said no and the form
    // test said yes.
    if (!test.matched) {
      test = form_login_test(c, pages);
      form = test.matched;
    }
    if (!test.matched) continue;
    const bool succeeded = login_succeeded(c, contract);
    if (login_call && !succeeded) continue;
    login_call = &c;
    login = std::move(test);
    form_login = form;
    if (succeeded) break;
  }

  // Without a login the boundary is 0, so every call with a positive `seq` is treated as business
  // traffic.
  int64_t login_seq = login_call ? field_int(*login_call, "seq") : 0;
  std::optional<std::string> primary_host;
  if (!global_base_url.empty()) primary_host = normalize::normalize_host_name(global_base_url);
  // Computed before the branches because all three outcomes below carry it.
  Json common_headers = compute_common_headers(calls, login_seq, COMMON_HEADER_THRESHOLD, primary_host);

  if (!login_call) {
    Json diagnostics = build_login_diagnostics(calls);
    // The forced mode promises a multi-step chain, so it gets a template to fill in; "auto" admits
    // with mode "unknown" that nothing was found. Both carry diagnostics, which a detected chain
    // does not.
    if (auth_mode == "multi_step") {
      Json chain = build_placeholder_chain(
          global_base_url, "auth_mode=multi_step forced but no login request was detected from the recording");
      chain["common_headers"] = std::move(common_headers);
      chain["diagnostics"] = std::move(diagnostics);
      return chain;
    }
    Json chain = Json::object();
    chain["mode"] = "unknown";
    chain["steps"] = Json::array();
    chain["global_base_url"] = global_base_url;
    chain["username"] = "";
    chain["password"] = "";
    chain["notes"] = Json::array({"no login request was confidently detected from the current recording"});
    chain["common_headers"] = std::move(common_headers);
    chain["diagnostics"] = std::move(diagnostics);
    return chain;
  }

  std::optional<std::string> inject_header = find_csrf_header_in_business_requests(calls, login_seq);
  const Json& raw_body = jget(*login_call, "request_body");
  const Json body = py_truthy(raw_body) ? raw_body : Json::object();
  auto user = find_body_field(body, USERNAME_KEYS);
  auto pass = find_body_field(body, PASSWORD_KEYS);
  // A field that is absent becomes an empty string rather than null, because
  // build_multi_step_chain takes null as an order to drop the member from the body.
  Json username = user ? user->second : Json("");
  Json password = pass ? pass->second : Json("");

  const Json* csrf_call = nullptr;
  std::vector<std::string> csrf_reasons;
  for (const Json& c : calls) {
    if (field_int(c, "seq") <= login_seq) continue;
    // Overwritten for each call, so after the loop it holds the reasons of the chosen call, or is
    // empty when none qualified.
    csrf_reasons = is_csrf_call(c);
    if (!csrf_reasons.empty()) {
      csrf_call = &c;
      break;
    }
  }

  Json chain = build_multi_step_chain(*login_call, login.reasons, csrf_call, csrf_reasons, global_base_url,
                                      inject_header, username, password);
  if (form_login) {
    Json& notes = chain["notes"];
    // Placed in front of the notes the builder wrote. The builder sets an array on both of its
    // paths, so inserting is valid.
    notes.insert(notes.begin(), "form-urlencoded login detected; modelled as multi_step (cookie auth).");
  }
  chain["common_headers"] = std::move(common_headers);
  return chain;
}

Json detect_login_chain(const std::string& db_path, int64_t session_id, std::string_view auth_mode) {
  // Repeats the check made in detect_login_chain_in so that a wrong mode is reported before the
  // store is opened.
  check_auth_mode(auth_mode);
  Json session;
  Calls calls;
  {
    // The inner scope closes the connection before the analysis, which needs only the loaded
    // values.
    db::Connection conn = db::open_existing_store(db_path);
    session = db::get_session(conn, session_id);
    calls = take_calls(db::get_api_calls(conn, session_id));
  }
  // A session without calls is an error here, whereas the account functions below answer it with
  // an empty list.
  if (calls.empty()) throw Error("Session #" + std::to_string(session_id) + " has no recorded API calls");
  return detect_login_chain_in(session, calls, auth_mode);
}

Json detect_accounts(const std::string& db_path, int64_t session_id) {
  Calls calls;
  {
    db::Connection conn = db::open_existing_store(db_path);
    calls = take_calls(db::get_api_calls(conn, session_id));
  }
  if (calls.empty()) return Json::array();
  return collect_actor_accounts(calls);
}

// Pools the sessions in the order given, which decides which successful login of an actor comes
// first. Two actors recorded in separate sessions can thus reach the minimum of two accounts that
// neither session meets alone.
Json detect_accounts_multi(const std::string& db_path, const std::vector<int64_t>& session_ids) {
  if (session_ids.empty()) return Json::array();
  Calls pooled;
  {
    db::Connection conn = db::open_existing_store(db_path);
    for (int64_t id : session_ids) {
      Calls part = take_calls(db::get_api_calls(conn, id));
      // `seq` may start again with the next session, so the pooled list is not sorted by it;
      // LoginPageIndex allows for this with its runs.
      std::move(part.begin(), part.end(), std::back_inserter(pooled));
    }
  }
  if (pooled.empty()) return Json::array();
  return collect_actor_accounts(pooled);
}

}  // namespace velkin::authscout
