#include "recorder/normalize.hpp"

#include <algorithm>
#include <array>

#include "support/pyjson.hpp"
#include "support/text.hpp"

namespace velkin::normalize {

namespace {

constexpr std::array<std::string_view, 10> HOP_BY_HOP_HEADERS = {
    "connection", "keep-alive", "proxy-connection", "proxy-authorization", "proxy-authenticate",
    "te",         "trailer",    "trailers",         "transfer-encoding",   "upgrade",
};

constexpr std::array<std::string_view, 26> STATIC_EXTENSIONS = {
    ".js",   ".mjs",   ".css", ".map", ".png", ".jpg", ".jpeg", ".gif", ".svg", ".ico", ".webp", ".bmp", ".avif",
    ".woff", ".woff2", ".ttf", ".otf", ".eot", ".mp4", ".webm", ".mp3", ".ogg", ".wav", ".html", ".htm", ".less",
};

bool is_all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Calls visit(name, value) with each non-empty field of a query string,
// decoded; a field without "=" has an empty value. Stops early when visit
// returns false, and then returns false itself.
template <class Visit>
bool for_each_query_field(std::string_view query, Visit&& visit) {
  size_t pos = 0;
  while (pos <= query.size()) {
    size_t amp = query.find('&', pos);
    std::string_view piece = query.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
    pos = amp == std::string_view::npos ? query.size() + 1 : amp + 1;
    if (piece.empty()) continue;
    size_t eq = piece.find('=');
    std::string name = url_unquote_plus(piece.substr(0, eq));
    std::string value = eq == std::string_view::npos ? std::string() : url_unquote_plus(piece.substr(eq + 1));
    if (!visit(std::move(name), std::move(value))) return false;
  }
  return true;
}

// Text after a colon that split_host_port takes for a port.
bool reads_as_port(std::string_view digits) { return digits.size() <= 10 && is_all_digits(digits); }

// Splits "host[:port]" or "[v6]:port"; the port only when it is all digits.
void split_host_port(std::string_view hostport, std::string& host, std::optional<int64_t>& port) {
  port.reset();
  if (!hostport.empty() && hostport.front() == '[') {
    size_t close = hostport.find(']');
    if (close != std::string_view::npos) {
      host = std::string(hostport.substr(1, close - 1));
      std::string_view rest = hostport.substr(close + 1);
      if (rest.size() > 1 && rest.front() == ':' && is_all_digits(rest.substr(1)) && rest.size() <= 11) {
        port = std::stoll(std::string(rest.substr(1)));
      }
      return;
    }
  }
  size_t colon = hostport.rfind(':');
  // More than one colon without brackets is a bare IPv6 address.
  if (colon != std::string_view::npos && hostport.find(':') == colon) {
    std::string_view digits = hostport.substr(colon + 1);
    if (reads_as_port(digits)) {
      host = std::string(hostport.substr(0, colon));
      port = std::stoll(std::string(digits));
      return;
    }
  }
  host = std::string(hostport);
}

std::string_view hostname_part(std::string_view normalized) {
  if (!normalized.empty() && normalized.front() == '[') {
    size_t close = normalized.find(']');
    return close == std::string_view::npos ? normalized : normalized.substr(0, close + 1);
  }
  size_t colon = normalized.rfind(':');
  return colon == std::string_view::npos ? normalized : normalized.substr(0, colon);
}

bool starts_with_any(std::string_view path, const std::vector<std::string>& prefixes) {
  for (const std::string& p : prefixes) {
    if (!p.empty() && starts_with(path, p)) return true;
  }
  return false;
}

bool has_any_prefix(const std::vector<std::string>& prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(), [](const std::string& p) { return !p.empty(); });
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Adds the names a Connection header's value lists: they are hop-by-hop for
// this message.
void add_connection_listed(std::string_view value, std::vector<std::string>& listed) {
  for (const std::string& name : py_split(value, ",")) {
    std::string n = ascii_lower(py_strip(name));
    if (!n.empty()) listed.push_back(std::move(n));
  }
}

std::vector<std::string> connection_listed(const Json& headers) {
  std::vector<std::string> listed;
  for (auto it = headers.begin(); it != headers.end(); ++it) {
    if (!ascii_iequals(it.key(), "connection") || !it.value().is_string()) continue;
    add_connection_listed(it.value().get_ref<const std::string&>(), listed);
  }
  return listed;
}

// The lengths of the names in HOP_BY_HOP_HEADERS, one bit each: most
// headers are ruled out by their length alone.
constexpr uint32_t HOP_BY_HOP_LENGTHS = [] {
  uint32_t bits = 0;
  for (std::string_view h : HOP_BY_HOP_HEADERS) bits |= uint32_t{1} << h.size();
  return bits;
}();

bool is_hop_by_hop(std::string_view name, const std::vector<std::string>& listed) {
  if (!name.empty() && name.front() == ':') return true;  // HTTP/2 pseudo-header
  if (name.size() < 32 && (HOP_BY_HOP_LENGTHS >> name.size()) & 1) {
    for (std::string_view h : HOP_BY_HOP_HEADERS) {
      if (ascii_iequals(name, h)) return true;
    }
  }
  for (const std::string& h : listed) {
    if (ascii_iequals(name, h)) return true;
  }
  return false;
}

// The mapping without its hop-by-hop headers, filtered in place.
Json drop_hop_by_hop(Json&& headers) {
  if (!headers.is_object()) return Json::object();
  const std::vector<std::string> listed = connection_listed(headers);
  auto& members = headers.get_ref<Json::object_t&>();
  for (auto it = members.begin(); it != members.end();) {
    it = is_hop_by_hop(it->first, listed) ? members.erase(it) : std::next(it);
  }
  return std::move(headers);
}

// The media type without parameters, lower case: "application/json".
std::string media_type(std::string_view content_type) {
  size_t semi = content_type.find(';');
  return ascii_lower(py_strip(content_type.substr(0, semi)));
}

bool says_json(std::string_view content_type) { return contains(media_type(content_type), "json"); }

bool says_form(std::string_view content_type) {
  return media_type(content_type) == "application/x-www-form-urlencoded";
}

std::pair<Json, Json> decode_text_body(const std::string& text, std::string_view content_type, bool form_fields) {
  if (says_json(content_type)) {
    Json decoded;
    if (try_loads(text, decoded)) return {std::move(decoded), text};
    return {text, text};
  }
  if (form_fields && says_form(content_type)) {
    Json fields = flatten_query_params(text);
    if (!fields.empty()) return {std::move(fields), text};
  }
  return {text, text};
}

}  // namespace

namespace {

bool is_default_port(const std::optional<int64_t>& port) { return port && (*port == 80 || *port == 443); }

// Whether `host` (lower case, without brackets) needs brackets to be read back
// as itself with the same port: an IPv6 address has at least two colons, and
// a host with one colon needs them when a port follows or when its tail would
// read as one. Otherwise one colon is a host with a port that was not a
// number, left as it came.
bool needs_brackets(std::string_view host, const std::optional<int64_t>& port) {
  const size_t colon = host.find(':');
  if (colon == std::string_view::npos) return false;
  if (host.find(':', colon + 1) != std::string_view::npos) return true;
  return (port && !is_default_port(port)) || reads_as_port(host.substr(colon + 1));
}

// White space and trailing dots off both ends until none is left ("h. ." is "h").
std::string trim_host_edges(std::string_view text) {
  std::string out(text);
  for (;;) {
    std::string trimmed = py_strip(out);
    while (!trimmed.empty() && trimmed.back() == '.') trimmed.pop_back();
    if (trimmed == out) return out;
    out = std::move(trimmed);
  }
}

// {"name": "value", ...} of the text pairs whose name `keep` takes, written
// as json.dumps writes them; "" when none is kept.
template <class Pairs, class Keep>
std::string flat_object_text(const Pairs& pairs, Keep keep) {
  std::string out;
  size_t size = 2;
  for (const auto& [name, value] : pairs) size += name.size() + value.size() + 8;
  out.reserve(size);
  for (const auto& [name, value] : pairs) {
    if (!keep(name)) continue;
    out.append(out.empty() ? std::string_view("{") : std::string_view(", "));
    append_json_string(out, name);
    out.append(": ", 2);
    append_json_string(out, value);
  }
  if (!out.empty()) out += '}';
  return out;
}

}  // namespace

std::string host_with_port(std::string_view host_name, std::optional<int64_t> port) {
  std::string host = py_lower(host_name);
  if (is_default_port(port)) port.reset();
  const bool bracketed = starts_with(host, "[") && ends_with(host, "]");
  if (!bracketed && needs_brackets(host, port)) host = "[" + host + "]";
  if (!port) return host;
  return host + ":" + std::to_string(*port);
}

std::string normalize_host_name(std::string_view text) {
  std::string s = py_strip(text);
  std::string_view rest = s;
  size_t scheme_end = rest.find("://");
  if (scheme_end != std::string_view::npos) rest = rest.substr(scheme_end + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  size_t at = rest.rfind('@');
  if (at != std::string_view::npos) rest = rest.substr(at + 1);
  std::string host;
  std::optional<int64_t> port;
  // Trimmed before the split too, so "h.com:80." loses its port like "h.com:80".
  split_host_port(trim_host_edges(rest), host, port);
  if (is_default_port(port)) port.reset();
  // The result must read back as itself: a host that goes into brackets ends
  // at its first "]", as reading "[...]" back would end it, and trimming may
  // expose another edge or drop the colons that called for brackets.
  host = py_lower(host);
  for (;;) {
    std::string next = trim_host_edges(host);
    if (const size_t close = next.find(']'); close != std::string::npos && needs_brackets(next, port))
      next.erase(close);
    if (next == host) break;
    host = std::move(next);
  }
  return host_with_port(host, port);
}

std::vector<std::string> normalize_allowed_hosts(const Json& allowed_hosts) {
  std::vector<std::string> items;
  if (allowed_hosts.is_string()) {
    items = py_split(allowed_hosts.get_ref<const std::string&>(), ",");
  } else if (allowed_hosts.is_array()) {
    for (const Json& item : allowed_hosts) {
      if (item.is_string()) items.push_back(item.get<std::string>());
    }
  }
  std::vector<std::string> out;
  for (const std::string& item : items) {
    std::string host = normalize_host_name(item);
    if (!host.empty() && std::find(out.begin(), out.end(), host) == out.end()) out.push_back(std::move(host));
  }
  return out;
}

bool host_allowed(std::string_view host, const std::vector<std::string>& allowed_hosts) {
  const std::string normalized = normalize_host_name(host);
  const std::string_view name = hostname_part(normalized);
  for (const std::string& entry : allowed_hosts) {
    if (entry == normalized) return true;
    if (starts_with(entry, "*.")) {
      std::string_view domain = std::string_view(entry).substr(2);
      if (name == domain || ends_with(name, std::string_view(entry).substr(1))) return true;
      continue;
    }
    if (hostname_part(entry) == entry && entry == name) return true;
  }
  return false;
}

bool is_browser_noise(std::string_view path, const std::optional<std::string>& method) {
  if (method && ascii_upper(*method) == "OPTIONS") return true;
  const std::string lower = ascii_lower(path);
  if (contains(lower, "/sockjs-node") || contains(lower, "/__webpack_hmr") || contains(lower, ".hot-update.") ||
      starts_with(lower, "/@vite/")) {
    return true;
  }
  std::string_view last = lower;
  size_t slash = last.rfind('/');
  if (slash != std::string_view::npos) last = last.substr(slash + 1);
  if (starts_with(last, "favicon") || starts_with(last, "apple-touch-icon")) return true;
  size_t dot = last.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string_view ext = last.substr(dot);
  return std::find(STATIC_EXTENSIONS.begin(), STATIC_EXTENSIONS.end(), ext) != STATIC_EXTENSIONS.end();
}

bool should_record(std::string_view host, std::string_view path, const std::vector<std::string>& filter_prefixes,
                   bool include_browser_noise, const std::vector<std::string>& allowed_hosts,
                   const std::optional<std::string>& method, const std::vector<std::string>& exclude_path_prefixes) {
  if (!allowed_hosts.empty() && !host_allowed(host, allowed_hosts)) return false;
  if (starts_with_any(path, exclude_path_prefixes)) return false;
  if (has_any_prefix(filter_prefixes) && !starts_with_any(path, filter_prefixes)) return false;
  if (!include_browser_noise && is_browser_noise(path, method)) return false;
  return true;
}

Json flatten_query_params(std::string_view query) {
  Json out = Json::object();
  for_each_query_field(query, [&out](std::string name, std::string value) {
    auto it = out.find(name);
    if (it == out.end()) {
      out[name] = std::move(value);
    } else if (it->is_array()) {
      it->push_back(std::move(value));
    } else {
      Json list = Json::array({std::move(*it), std::move(value)});
      *it = std::move(list);
    }
    return true;
  });
  return out;
}

Json filter_request_headers(const Json& headers) { return drop_hop_by_hop(Json(headers)); }
Json filter_request_headers(Json&& headers) { return drop_hop_by_hop(std::move(headers)); }

Json extract_response_headers(const Json& headers) { return drop_hop_by_hop(Json(headers)); }
Json extract_response_headers(Json&& headers) { return drop_hop_by_hop(std::move(headers)); }

std::string stored_headers_json(const std::vector<HeaderItem>& items) {
  for (size_t i = 1; i < items.size(); ++i) {
    for (size_t j = 0; j < i; ++j) {
      if (items[j].first != items[i].first) continue;
      // A repeated name merges into the mapping's first place: rare enough
      // to take the mapping's own path.
      Json headers = Json::object();
      for (const auto& [name, value] : items) headers[std::string(name)] = std::string(value);
      headers = drop_hop_by_hop(std::move(headers));
      return headers.empty() ? std::string() : dumps(headers);
    }
  }
  std::vector<std::string> listed;
  for (const auto& [name, value] : items) {
    if (ascii_iequals(name, "connection")) add_connection_listed(value, listed);
  }
  return flat_object_text(items, [&listed](std::string_view name) { return !is_hop_by_hop(name, listed); });
}

std::string stored_query_params_json(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> fields;
  fields.reserve(8);
  const bool names_unique = for_each_query_field(query, [&fields](std::string name, std::string value) {
    for (const auto& field : fields)
      if (field.first == name) return false;
    fields.emplace_back(std::move(name), std::move(value));
    return true;
  });
  // A repeated name gathers its values in a list: the mapping's path.
  if (!names_unique) return dumps(flatten_query_params(query));
  return flat_object_text(fields, [](std::string_view) { return true; });
}

bool is_textual_content_type(std::string_view content_type) {
  const std::string ct = ascii_lower(content_type);
  return ct.empty() || contains(ct, "json") || starts_with(ct, "text/") || contains(ct, "html") || contains(ct, "xml");
}

std::pair<Json, Json> parse_request_body(const std::optional<std::string>& text, std::string_view content_type) {
  // No body and an empty one are the same exchange: the HTTP client gives no
  // body where the proxy sees empty content.
  if (!text || text->empty()) return {nullptr, nullptr};
  return decode_text_body(*text, content_type, true);
}

std::pair<Json, Json> parse_response_body(const std::optional<std::string>& text, std::string_view content_type) {
  if (!text || !is_textual_content_type(content_type)) return {nullptr, nullptr};
  if (text->empty()) return {nullptr, ""};
  return decode_text_body(*text, content_type, false);
}

std::optional<std::string> json_body_column(const std::optional<std::string>& text, std::string_view content_type) {
  if (!text || text->empty() || !says_json(content_type)) return std::nullopt;
  std::string out;
  if (try_reformat(*text, out)) return out;
  // Not JSON after all: the text itself is the stored value.
  return dumps(Json(*text));
}

}  // namespace velkin::normalize
