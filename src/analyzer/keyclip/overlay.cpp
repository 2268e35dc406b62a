// Auth material filter, the env.local.yaml overlay and the import command.
#include <filesystem>
#include <iterator>
#include <set>

#include "analyzer/authscout/authscout.hpp"
#include "analyzer/keyclip/keyclip.hpp"
#include "analyzer/keyclip/parts.hpp"
#include "support/credentials.hpp"
#include "support/error.hpp"
#include "support/files.hpp"
#include "support/paths.hpp"
#include "support/pyfmt.hpp"
#include "support/pyjson.hpp"
#include "support/text.hpp"
#include "support/yaml.hpp"

namespace velkin::keyclip {

namespace {

// Expects a name that is already normalized, because the comparison is case-sensitive.
bool in_keep_header_names(const std::string& n) {
  return n == "authorization" || n == "x-requested-with" || n == "content-type" || n == "origin" || n == "referer";
}

bool in_protocol_managed_names(const std::string& n) {
  return n == "connection" || n == "content-length" || n == "cookie" || n == "host";
}

// set replaces the value of a known name, so the string merged last wins. With s=1 merged first
// and s=2 second, s ends as 2 in its original position.
void merge_cookies(OrderedStrMap& into, std::string_view cookie_string) {
  const OrderedStrMap parsed = parse_cookie_string(cookie_string);
  for (const auto& [k, v] : parsed.items()) into.set(k, v);
}

}  // namespace

// ---- header names and filter -------------------------------------------------------------------

std::string normalize_header_name(std::string_view name) { return py_lower(py_strip(name)); }

bool is_protocol_managed_header(std::string_view name) {
  const std::string n = normalize_header_name(name);
  // The colon test covers the HTTP/2 pseudo-headers such as :authority, which describe one request
  // and are not ordinary header fields.
  return starts_with(n, ":") || in_protocol_managed_names(n);
}

bool is_auth_header(std::string_view name, bool keep_accept) {
  const std::string n = normalize_header_name(name);
  // Decided first, so that keep_accept alone settles Accept.
  if (n == "accept") return keep_accept;
  if (in_keep_header_names(n)) return true;
  // Runs before the substring test, so a pseudo-header is refused even if its name contains csrf.
  if (is_protocol_managed_header(n)) return false;
  return contains(n, "csrf") || contains(n, "xsrf");
}

// Sends each header one way: into the cookie map, into the kept headers, or into the dropped list,
// which records the name without the value. The normalized name is used for the decisions only.
FilterResult filter_auth_material(const HeaderPairs& headers, const std::vector<std::string>& cookie_values,
                                  bool preserve_request_headers, bool keep_accept) {
  FilterResult out;
  for (const std::string& cookie_string : cookie_values) merge_cookies(out.cookies, cookie_string);
  // Cookie headers are merged after the cookie strings, so they win.
  for (const auto& [name, value] : headers) {
    const std::string n = normalize_header_name(name);
    if (n == "cookie") {
      merge_cookies(out.cookies, value);
    } else if (is_protocol_managed_header(n)) {
      out.dropped_headers.push_back(name);
    } else if (preserve_request_headers || is_auth_header(n, keep_accept)) {
      // Stored under the original spelling, so names that differ in case stay separate entries.
      // With preserve_request_headers set, is_auth_header is not asked and keep_accept has no
      // effect.
      out.headers.set(name, value);
    } else {
      out.dropped_headers.push_back(name);
    }
  }
  return out;
}

// ---- env.yaml ------------------------------------------------------------------------------------

Json load_yaml_file(const std::string& path) {
  // The error_code overload does not throw for a path that cannot be checked; it returns false,
  // and the path is then treated like a missing file.
  std::error_code ec;
  if (!std::filesystem::exists(to_fs_path(path), ec)) return Json::object();
  const std::string text = read_text_file(path);
  Json data;
  try {
    data = yaml_safe_load(text);
  } catch (const YamlError& e) {
    // Kind and position only: the reader's message quotes the broken line,
    // which may hold a password.
    throw Error("cannot parse '" + native_path_text(path) + "': " + e.kind + " at line " + std::to_string(e.line) +
                ", column " + std::to_string(e.column));
  }
  // An empty document or another falsy value becomes an empty mapping. A non-empty list or scalar
  // is passed on as it is, and extract_base_url rejects it.
  return py_truthy(data) ? data : Json::object();
}

std::string extract_base_url(const std::string& path) {
  const Json data = load_yaml_file(path);
  if (!data.is_object()) throw Error("cannot read base_url from '" + path + "': its top level is not a mapping");
  const Json& value = jget(data, "base_url");
  if (!py_truthy(value)) return "";
  // py_str turns a YAML number such as 8080 into text before the trailing slashes are cut.
  return py_rstrip_chars(py_str(value), "/");
}

// ---- overlay ---------------------------------------------------------------------------------------

std::pair<OverlayPayload, std::optional<std::string>> build_overlay_payload(const OrderedStrMap& headers,
                                                                            const OrderedStrMap& cookies,
                                                                            int64_t ttl_seconds,
                                                                            const std::string& current_base_url,
                                                                            const std::string& curl_url) {
  OverlayPayload payload;
  payload.token_ttl_seconds = ttl_seconds;
  payload.headers = headers;
  payload.cookies = cookies;

  std::optional<std::string> warning;
  std::string request_base;
  if (!curl_url.empty()) {
    auto parts = split_scheme_authority(curl_url);
    if (!parts)
      throw Error("Invalid request URL " + py_repr_str(without_userinfo(curl_url)) + ": unbalanced IPv6 brackets");
    // user:password@ of a pasted URL is a credential: never part of base_url.
    std::string authority = parts->second;
    const size_t at = authority.rfind('@');
    if (at != std::string::npos) authority.erase(0, at + 1);
    // Both parts are needed for a base. A bare path such as /p leaves request_base empty, which
    // skips both the override and the warning.
    if (!parts->first.empty() && !authority.empty())
      request_base = py_rstrip_chars(parts->first + "://" + authority, "/");
  }
  // The request supplies base_url only if the environment has none. Otherwise the two are compared
  // as text, so current_base_url should arrive without a trailing slash, as extract_base_url
  // returns it.
  if (!request_base.empty() && current_base_url.empty()) {
    payload.base_url = request_base;
  } else if (!request_base.empty() && request_base != without_userinfo(current_base_url)) {
    warning = "curl host `" + request_base + "` does not match current base_url `" +
              without_userinfo(current_base_url) + "`; env.local.yaml will not override base_url.";
  }
  return {std::move(payload), std::move(warning)};
}

// Has to produce the same keys in the same order as render_overlay_yaml, because the tests compare
// the dump of one with the parsed output of the other.
Json overlay_to_json(const OverlayPayload& payload) {
  Json auth = Json::object();
  auth["type"] = "manual_session";
  auth["token_ttl_seconds"] = payload.token_ttl_seconds;
  if (!payload.headers.empty()) {
    auth["headers"] = payload.headers.to_json();
    // Written only along with headers, so an overlay that has just cookies says nothing about how
    // headers are combined.
    auth["header_mode"] = "replace";
  }
  if (!payload.cookies.empty()) auth["cookies"] = payload.cookies.to_json();
  Json out = Json::object();
  out["auth"] = std::move(auth);
  if (payload.base_url) out["base_url"] = *payload.base_url;
  return out;
}

std::string render_overlay_yaml(const OverlayPayload& payload) {
  // Every recorded text is double-quoted, so a value such as "true", "0x10"
  // or "null" reads back as text.
  std::string out =
      "auth:\n  type: manual_session\n  token_ttl_seconds: " + std::to_string(payload.token_ttl_seconds) + "\n";
  // Captures out by reference and appends to it, so the order of the calls below is the order in
  // the file. Keys go through yaml_entry, which deals with names that need quoting or are too long
  // for a plain key.
  auto block = [&out](const char* key, const OrderedStrMap& map) {
    out += std::string("  ") + key + ":\n";
    for (const auto& [k, v] : map.items()) out += authscout::yaml_entry("    ", k, authscout::yaml_quoted(v)) + "\n";
  };
  if (!payload.headers.empty()) {
    block("headers", payload.headers);
    out += "  header_mode: replace\n";
  }
  if (!payload.cookies.empty()) block("cookies", payload.cookies);
  if (payload.base_url) out += "base_url: " + authscout::yaml_quoted(*payload.base_url) + "\n";
  return out;
}

// Builds the full text from the payload and replaces the file. Nothing is merged from an earlier
// overlay, so keys added to it by hand are lost.
std::string write_overlay(const std::string& path, const OverlayPayload& payload) {
  make_dirs(path_parent(path));
  // Owner-only also when an older overlay of a wider mode is replaced.
  write_file_atomic(path, to_platform_newlines(render_overlay_yaml(payload)), 0600, true);
  return path;
}

std::string mask_value(std::string_view name, std::string_view value) {
  // An empty value stays empty, which keeps it distinct from a short value shown as ***.
  if (value.empty()) return "";
  const size_t len = cp_len(value);
  const bool authorization = normalize_header_name(name) == "authorization";
  // Ten characters take in "Bearer " and the first three of the token: "Bearer abcdefghij" is
  // shown as "Bearer abc...ghij".
  const size_t keep_head = authorization ? 10 : 4;
  // Neither limit is below head plus tail, 10 + 4 and 4 + 4, so the two visible pieces cannot
  // overlap. Lengths are counted in code points, and the slices below cut by the same unit.
  const size_t at_most_hidden = authorization ? 14 : 10;
  if (len <= at_most_hidden) return "***";
  return cp_slice(value, 0, static_cast<long long>(keep_head)) + "..." + cp_slice_from(value, -4);
}

}  // namespace velkin::keyclip
