#pragma once
// Request normalisation shared by both recorders (the in-process recorder and
// the proxy recorder) and by login detection: every field that a recorder
// stores for an exchange is computed here, so that rows captured in process and
// through the proxy are equal field by field. Pure functions over plain values;
// none of them fails on odd input.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/value.hpp"

namespace velkin::normalize {

// The host as stored in a row's `host`: lower case, a bare IPv6 address put in
// brackets, ":" and the port appended unless the port is absent, 80 or 443 (the
// default ports of http and https, which the proxy never shows).
std::string host_with_port(std::string_view host_name, std::optional<int64_t> port);

// The stored host form of a base URL ("https://API.example.com:443/admin") or
// of a host text ("api.example.com:8080"): scheme, user info, path, query and a
// trailing dot dropped, then host_with_port. A base URL and the host recorded
// for the same server give equal results; applying it twice changes nothing.
std::string normalize_host_name(std::string_view text);

// The recorder's `allowed_hosts` option (a text with comma-separated hosts, a
// list of texts, or null) as a list of normalised hosts, empty entries and
// repeats dropped. An entry may start with "*." to allow every subdomain.
std::vector<std::string> normalize_allowed_hosts(const Json& allowed_hosts);

// True when `host` matches one of the allowed hosts: equal normalised hosts,
// an entry without a port matching the host on any port, or a "*.domain" entry
// matching the domain and its subdomains.
bool host_allowed(std::string_view host, const std::vector<std::string>& allowed_hosts);

// Browser traffic that is never API traffic: CORS preflight (OPTIONS), static
// assets (scripts, styles, images, fonts, media, HTML pages), favicons and
// touch icons, source maps, and development-server hot reload.
bool is_browser_noise(std::string_view path, const std::optional<std::string>& method = std::nullopt);

// Whether an exchange is recorded. Drops it when `allowed_hosts` is not empty
// and the host is not allowed, when the path starts with an excluded prefix,
// when `filter_prefixes` is not empty and the path starts with none of them,
// and (unless include_browser_noise) when it is browser noise. Empty prefixes
// are ignored.
bool should_record(std::string_view host, std::string_view path, const std::vector<std::string>& filter_prefixes,
                   bool include_browser_noise, const std::vector<std::string>& allowed_hosts,
                   const std::optional<std::string>& method = std::nullopt,
                   const std::vector<std::string>& exclude_path_prefixes = {});

// URL query or form text as a mapping name -> value text in first-appearance
// order; a repeated name maps to the list of its values. "+" is a blank, %XX
// escapes are decoded as UTF-8 (invalid bytes replaced), names without "=" get
// the empty value, empty pieces are skipped. An empty text gives {}.
Json flatten_query_params(std::string_view query);

// Request headers to store: every header except the hop-by-hop ones
// (Connection, Keep-Alive, Proxy-Connection, Proxy-Authorization,
// Proxy-Authenticate, TE, Trailer(s), Transfer-Encoding, Upgrade, the names
// listed in Connection) and HTTP/2 pseudo-headers. Authorization and Cookie are
// kept: login detection and the run diff read them. Order and name case kept;
// a value that is not a mapping gives {}.
Json filter_request_headers(const Json& headers);
Json filter_request_headers(Json&& headers);
// Response headers to store, by the same rule.
Json extract_response_headers(const Json& headers);
Json extract_response_headers(Json&& headers);

// One header item (name, value) in the order the message holds them.
using HeaderItem = std::pair<std::string_view, std::string_view>;
// The stored JSON text of headers given as items: the same bytes as
// dumps(filter_request_headers(m)) for the mapping m of the items (a later
// item with a name already seen replaces its value at its place), written
// without building m; "" when no header is left (stored as null). Response
// headers follow the same rule.
std::string stored_headers_json(const std::vector<HeaderItem>& items);

// The stored JSON text of a URL query: the same bytes as
// dumps(flatten_query_params(query)); "" when it has no field (stored as null).
std::string stored_query_params_json(std::string_view query);

// (body, body text) of a request: JSON decoded when the content type says JSON
// (the text itself when it does not parse), form fields for urlencoded bodies,
// else the text. The text is kept as given. No text or an empty one gives
// (null, null).
std::pair<Json, Json> parse_request_body(const std::optional<std::string>& text, std::string_view content_type);

// (body, body text) of a response: as for requests, except that an empty text
// gives (null, "") and the text of a non-textual content type (anything but
// empty, JSON, text/*, HTML or XML) is dropped: (null, null).
std::pair<Json, Json> parse_response_body(const std::optional<std::string>& text, std::string_view content_type);

// Whether a response of this content type has a body worth reading as text:
// empty, or containing "json", "html" or "xml", or starting with "text/"
// (letter case ignored).
bool is_textual_content_type(std::string_view content_type);

// The stored JSON text of a body that the content type says is JSON, made
// straight from the text (the same bytes as writing the decoded body);
// nullopt when the body is not of that kind (use the parse_* functions).
std::optional<std::string> json_body_column(const std::optional<std::string>& text, std::string_view content_type);

}  // namespace velkin::normalize
