#pragma once
// Browser-request auth import: a pasted curl command or raw HTTP request
// becomes the local auth overlay "env.local.yaml" of the generated project.
// Nothing is ever sent or run; the pasted text is only parsed.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "support/value.hpp"

namespace velkin::keyclip {

inline constexpr std::string_view DEFAULT_OUTPUT_PATH = "api_tests/env.local.yaml";
inline constexpr int64_t DEFAULT_TTL_SECONDS = 1800;

// ---- records -----------------------------------------------------------------------------

// (name, value) of one header line; both trimmed, the name's case as written.
using HeaderPair = std::pair<std::string, std::string>;
using HeaderPairs = std::vector<HeaderPair>;

// Text-to-text mapping in insertion order; setting a present key replaces its
// value in place.
class OrderedStrMap {
 public:
  void set(const std::string& key, const std::string& value);
  const std::string* find(const std::string& key) const;
  bool empty() const { return items_.empty(); }
  size_t size() const { return items_.size(); }
  const std::vector<std::pair<std::string, std::string>>& items() const { return items_; }
  Json to_json() const;

 private:
  std::vector<std::pair<std::string, std::string>> items_;
  std::unordered_map<std::string, size_t> index_;
};

// A request read from pasted text. `input_format` ("curl" or "http_request")
// is set only by parse_request_text.
struct ParsedRequest {
  std::string url;
  std::string method = "GET";
  HeaderPairs headers;               // every header line, in order
  std::vector<std::string> cookies;  // cookie strings, unsplit
  std::optional<std::string> input_format;
};

struct FilterResult {
  OrderedStrMap headers;                     // kept, names as written
  OrderedStrMap cookies;                     // kept
  std::vector<std::string> dropped_headers;  // names as written, in order met, repeats kept
};

// The content of env.local.yaml.
struct OverlayPayload {
  int64_t token_ttl_seconds = DEFAULT_TTL_SECONDS;
  OrderedStrMap headers;  // written with header_mode "replace" when not empty
  OrderedStrMap cookies;
  std::optional<std::string> base_url;  // only when env.yaml configures none
};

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
// "Name: value" (an HTTP/2 pseudo-header keeps its leading colon in the
// name). Throws velkin::Error "Invalid header: ..." without a separator.
HeaderPair parse_header(std::string_view raw);
// "a=1; b=2" into an ordered mapping; a later name wins at the first place.
OrderedStrMap parse_cookie_string(std::string_view raw);

// ---- raw HTTP request and input detection ----------------------------------------------------

// A raw request (request line, header lines, body ignored). The URL is built
// from the target and the Host, ":authority", Origin and Referer headers.
ParsedRequest parse_http_request_text(std::string_view text, std::string_view default_scheme = "https");
// Tells a curl command from a raw request and sets `input_format`.
ParsedRequest parse_request_text(std::string_view text, std::string_view default_scheme = "https");
// (scheme lower-cased, network location as written) of a URL by the generic
// URI syntax; either may be empty. nullopt when the splitter rejects the URL
// (unbalanced IPv6 brackets).
std::optional<std::pair<std::string, std::string>> split_scheme_authority(std::string_view url);

// ---- auth material and overlay file -------------------------------------------------------------

std::string normalize_header_name(std::string_view name);  // trimmed, lower-cased
bool is_protocol_managed_header(std::string_view name);
bool is_auth_header(std::string_view name, bool keep_accept);
FilterResult filter_auth_material(const HeaderPairs& headers, const std::vector<std::string>& cookie_values,
                                  bool preserve_request_headers = true, bool keep_accept = false);

// The YAML value of a file; an empty mapping when the file is missing or its
// value is false-like. Throws velkin::Error naming the path when unreadable
// or not valid YAML.
Json load_yaml_file(const std::string& path);
// `base_url` of an env.yaml without trailing "/", "" when none is configured.
// Throws velkin::Error when the top level is not a mapping.
std::string extract_base_url(const std::string& path);

// The overlay and the base-URL mismatch warning (nullopt when none).
std::pair<OverlayPayload, std::optional<std::string>> build_overlay_payload(const OrderedStrMap& headers,
                                                                            const OrderedStrMap& cookies,
                                                                            int64_t ttl_seconds,
                                                                            const std::string& current_base_url,
                                                                            const std::string& curl_url);
Json overlay_to_json(const OverlayPayload& payload);
// Block-style YAML that reads back as overlay_to_json(payload).
std::string render_overlay_yaml(const OverlayPayload& payload);
// Replaces the file whole (atomically; a new file is readable by its owner
// only, as it holds session tokens) and returns `path`.
std::string write_overlay(const std::string& path, const OverlayPayload& payload);

// ---- what the import shows ------------------------------------------------------------------------

// Display form of a header or cookie value: "***" for short values, else the
// first 4 (Authorization: 10) characters, "..." and the last 4.
std::string mask_value(std::string_view name, std::string_view value);

struct Summary {
  std::string output_path;
  std::optional<std::string> input_format;
  std::string curl_url;
  const OrderedStrMap* headers = nullptr;
  const OrderedStrMap* cookies = nullptr;
  const std::vector<std::string>* dropped_headers = nullptr;
  std::optional<std::string> warning;
};

}  // namespace velkin::keyclip
