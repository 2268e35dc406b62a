/*
 * Replaces credential values by "***" in headers, nested JSON and form text, lists the secret
 * texts of a header, and cuts user info out of URLs. Names decide what is hidden:
 * is_credential_header judges headers, is_credential_member judges JSON members and form fields.
 * The maskers return new values and leave names and empty values as they are.
 */
#include "support/credentials.hpp"

#include <array>

#include "support/pyfmt.hpp"
#include "support/text.hpp"

namespace velkin {

namespace {

constexpr std::array<std::string_view, 4> CREDENTIAL_HEADER_NAMES = {"authorization", "proxy-authorization", "cookie",
                                                                     "set-cookie"};
// Found anywhere in the lowered name, so "X-CSRF-Token" matches; entries must be lower case. The
// names above must match whole.
constexpr std::array<std::string_view, 9> CREDENTIAL_HEADER_PARTS = {"token",   "secret", "passw", "pwd", "session",
                                                                     "api-key", "apikey", "csrf",  "xsrf"};

// Once a name sets secret, it holds for the whole subtree: {"token": {"id": "a"}, "n": "b"}
// becomes {"token": {"id": "***"}, "n": "b"}.
Json masked_under(const Json& value, bool secret) {
  if (value.is_object()) {
    Json out = Json::object();
    auto& members = out.get_ref<Json::object_t&>();
    members.reserve(value.size());
    for (auto it = value.begin(); it != value.end(); ++it)
      members.emplace_back(it.key(), masked_under(it.value(), secret || is_credential_member(it.key())));
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const Json& v : value) out.push_back(masked_under(v, secret));
    return out;
  }
  return secret && py_truthy(value) ? Json("***") : value;
}

}  // namespace

bool is_credential_header(std::string_view name) {
  const std::string lowered = py_lower(py_strip(name));
  for (std::string_view exact : CREDENTIAL_HEADER_NAMES)
    if (lowered == exact) return true;
  for (std::string_view part : CREDENTIAL_HEADER_PARTS)
    if (contains(lowered, part)) return true;
  return false;
}

// The last test reads the name as given, so "userPass" matches while "compass" does not.
bool is_credential_member(std::string_view name) {
  const std::string lowered = py_lower(name);
  for (std::string_view part : {"passw", "pwd", "secret", "token"})
    if (contains(lowered, part)) return true;
  return lowered == "pass" || ends_with(lowered, "_pass") || ends_with(lowered, "-pass") || ends_with(name, "Pass");
}

Json masked_headers(const Json& headers) {
  // A list of values is masked one by one, so their number stays visible. A name that is not a
  // text leaves its value alone.
  auto shown = [](const Json& name, const Json& value) {
    if (!name.is_string() || !is_credential_header(name.get_ref<const std::string&>())) return value;
    if (value.is_array()) {
      Json out = Json::array();
      for (const Json& v : value) out.push_back(py_truthy(v) ? Json("***") : v);
      return out;
    }
    return py_truthy(value) ? Json("***") : value;
  };
  if (headers.is_object()) {
    Json out = Json::object();
    for (auto it = headers.begin(); it != headers.end(); ++it) out[it.key()] = shown(Json(it.key()), it.value());
    return out;
  }
  if (headers.is_array()) {
    Json out = Json::array();
    for (const Json& pair : headers) {
      // An element that is not a pair is copied unchanged.
      if (pair.is_array() && pair.size() == 2)
        out.push_back(Json::array({pair[0], shown(pair[0], pair[1])}));
      else
        out.push_back(pair);
    }
    return out;
  }
  return headers;
}

// With under_credential set, masking starts at the top value, for callers that already know its
// name is a credential's.
Json masked_members(const Json& value, bool under_credential) { return masked_under(value, under_credential); }

// "user=a&password=x&pwd=" becomes "user=a&password=***&pwd=".
std::string masked_form_text(std::string_view text) {
  if (text.find('=') == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  size_t start = 0;
  while (true) {
    // find gives npos for the last piece, which min turns into the text's end. After a trailing
    // "&" one empty piece follows, so that "&" is kept.
    const size_t end = std::min(text.find('&', start), text.size());
    const std::string_view piece = text.substr(start, end - start);
    const size_t eq = piece.find('=');
    // Judged by the name the store decodes ("pass%77ord" is "password"), so
    // no spelling of a credential's name shows its value.
    if (eq != std::string_view::npos && eq + 1 < piece.size() &&
        is_credential_member(url_unquote_plus(piece.substr(0, eq)))) {
      out.append(piece.substr(0, eq + 1));
      out += "***";
    } else {
      out.append(piece);
    }
    if (end == text.size()) break;
    out += '&';
    start = end + 1;
  }
  return out;
}

// "Bearer abc" gives both "Bearer abc" and "abc", so the token can also be found without its
// scheme.
std::vector<std::string> header_secrets(std::string_view name, std::string_view value) {
  if (value.empty() || !is_credential_header(name)) return {};
  std::vector<std::string> secrets{std::string(value)};
  const size_t blank = value.find(' ');
  if (blank != std::string_view::npos) {
    std::string token = py_strip(value.substr(blank));
    if (!token.empty()) secrets.push_back(std::move(token));
  }
  return secrets;
}

std::string without_userinfo(std::string_view url) {
  const size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  const size_t host_start = scheme_end + 3;
  const size_t authority_end = std::min(url.find_first_of("/?#", host_start), url.size());
  const size_t at = url.substr(host_start, authority_end - host_start).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, host_start)) + std::string(url.substr(host_start + at + 1));
}

}  // namespace velkin
