#pragma once
// Building blocks of the request import (curl and raw-request reading, header
// names, the overlay's forms), for the folder's files, the tests and the fuzz
// harnesses. Callers use keyclip.hpp.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "analyzer/keyclip/keyclip.hpp"
#include "support/value.hpp"

namespace velkin::keyclip {

// ---- curl command ------------------------------------------------------------------------

// Shell-like split that reads the POSIX-shell and the command-prompt forms of
// a copied command alike (caret and backslash both escape). Never fails;
// no token is empty.
std::vector<std::string> tokenize_curl_command(std::string_view text);
// Whether the escape character at `index` (code points) closes or opens a
// quoted span; `quote` is the open quote character, 0 when none is open.
bool looks_like_escaped_quote_boundary(std::u32string_view text, size_t index, char32_t quote);
// URL, method, header lines and cookie options of a curl command; every other
// option is skipped. Throws velkin::Error for empty input or an option
// without its value.
ParsedRequest parse_curl_text(std::string_view text);
// "a=1; b=2" into an ordered mapping; a later name wins at the first place.
OrderedStrMap parse_cookie_string(std::string_view raw);

// ---- raw HTTP request ------------------------------------------------------------------------

// A raw request (request line, header lines, body ignored). The URL is built
// from the target and the Host, ":authority", Origin and Referer headers.
ParsedRequest parse_http_request_text(std::string_view text, std::string_view default_scheme = "https");
// (scheme lower-cased, network location as written) of a URL by the generic
// URI syntax; either may be empty. nullopt when the splitter rejects the URL
// (unbalanced IPv6 brackets).
std::optional<std::pair<std::string, std::string>> split_scheme_authority(std::string_view url);

// ---- header names ------------------------------------------------------------------------

// The name trimmed and lower-cased.
std::string normalize_header_name(std::string_view name);
// True for Connection, Content-Length, Cookie, Host and HTTP/2 pseudo-headers
// (leading ":"), whose values the HTTP client sets itself.
bool is_protocol_managed_header(std::string_view name);
// True for Authorization, X-Requested-With, Content-Type, Origin, Referer and
// names holding "csrf" or "xsrf"; Accept only with `keep_accept`.
bool is_auth_header(std::string_view name, bool keep_accept);

// ---- overlay file ------------------------------------------------------------------------

// The YAML value of a file; an empty mapping when the file is missing or its
// value is false-like. Throws velkin::Error naming the path when unreadable
// or not valid YAML.
Json load_yaml_file(const std::string& path);
// The overlay as env.local.yaml holds it: auth {type "manual_session",
// token_ttl_seconds, headers and header_mode "replace" when there are
// headers, cookies when there are cookies}, then base_url when set.
Json overlay_to_json(const OverlayPayload& payload);
// Block-style YAML that reads back as overlay_to_json(payload).
std::string render_overlay_yaml(const OverlayPayload& payload);

}  // namespace velkin::keyclip
