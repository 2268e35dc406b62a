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

// ---- reading the pasted request ----------------------------------------------------------------

// Tells a curl command from a raw request, reads it and sets `input_format`.
ParsedRequest parse_request_text(std::string_view text, std::string_view default_scheme = "https");
// "Name: value" (an HTTP/2 pseudo-header keeps its leading colon in the
// name). Throws velkin::Error "Invalid header: ..." without a separator.
HeaderPair parse_header(std::string_view raw);

// ---- auth material and overlay file -------------------------------------------------------------

// Cookies of the cookie strings, then of the Cookie headers (a later name
// wins at its first place); every other header is kept when
// `preserve_request_headers`, else only auth material (is_auth_header in
// parts.hpp). Connection, Content-Length, Host and pseudo-headers are always
// dropped.
FilterResult filter_auth_material(const HeaderPairs& headers, const std::vector<std::string>& cookie_values,
                                  bool preserve_request_headers = true, bool keep_accept = false);

// `base_url` of an env.yaml without trailing "/", "" when none is configured.
// Throws velkin::Error when the top level is not a mapping.
std::string extract_base_url(const std::string& path);

// The overlay and the base-URL mismatch warning (nullopt when none).
std::pair<OverlayPayload, std::optional<std::string>> build_overlay_payload(const OrderedStrMap& headers,
                                                                            const OrderedStrMap& cookies,
                                                                            int64_t ttl_seconds,
                                                                            const std::string& current_base_url,
                                                                            const std::string& curl_url);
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
