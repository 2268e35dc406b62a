// Raw request and response text of one recorded call, the status class and
// the short text of a diff detail.
#include <algorithm>
#include <array>
#include <cmath>
#include <unordered_map>
#include <utility>

#include "analyzer/pagewright/pagewright.hpp"
#include "analyzer/pagewright/parts.hpp"
#include "support/credentials.hpp"
#include "support/error.hpp"
#include "support/numparse.hpp"
#include "support/pyfmt.hpp"
#include "support/pyjson.hpp"
#include "support/text.hpp"

namespace velkin::pagewright {

namespace {

constexpr std::array<std::pair<int, std::string_view>, 19> REASONS = {{
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {204, "No Content"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {304, "Not Modified"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {409, "Conflict"},
    {422, "Unprocessable Entity"},
    {429, "Too Many Requests"},
    {500, "Internal Server Error"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
}};

bool needs_masking(const Json& value) {
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it)
      if (is_credential_member(it.key()) || needs_masking(it.value())) return true;
    return false;
  }
  if (value.is_array()) {
    for (const Json& v : value)
      if (needs_masking(v)) return true;
  }
  return false;
}

const Json& pair_at(const Json& element, std::string_view what) {
  if (!element.is_array() || element.size() != 2)
    throw Error(std::string(what) + " entry is not a (name, value) pair: " + py_str(element));
  return element;
}

Json masked_query(const Json& query) {
  if (query.is_object()) return masked_members(query);
  if (query.is_string()) return masked_form_text(query.get<std::string>());
  if (!query.is_array()) return query;
  Json out = Json::array();
  for (const Json& el : query) {
    const Json& pair = pair_at(el, "query parameter");
    if (is_credential_member(py_str(pair[0])))
      out.push_back(Json::array({pair[0], masked_members(pair[1], true)}));
    else
      out.push_back(pair);
  }
  return out;
}

// The head lines, an empty line and the body, cut to the preview limit.
std::string join_raw(const std::vector<std::string>& lines, const std::string& body) {
  std::string text;
  size_t size = body.size() + 2;
  for (const std::string& l : lines) size += l.size() + 1;
  text.reserve(size);
  for (size_t k = 0; k < lines.size(); ++k) {
    if (k) text += '\n';
    text += lines[k];
  }
  text += "\n\n";
  text += body;
  if (text.size() <= BODY_PREVIEW_LIMIT) return text;
  const size_t cut = cp_byte_offset(text, BODY_PREVIEW_LIMIT);
  if (cut >= text.size()) return text;
  const size_t more = cp_len(std::string_view(text).substr(cut));
  text.resize(cut);
  text += "\n... [truncated, ";
  text += std::to_string(more);
  text += " more chars]";
  return text;
}

// The displayed body with credential members masked, in JSON and in form
// bodies alike.
std::string shown_body(const Json& text, const Json& parsed) {
  if (text.is_string() && !text.get_ref<const std::string&>().empty()) {
    std::string shown;
    if (try_reformat(text.get_ref<const std::string&>(), shown, ReformatOptions{2, is_credential_member})) return shown;
    return masked_form_text(text.get<std::string>());
  }
  if (needs_masking(parsed)) return coerce_body_text(nullptr, masked_members(parsed));
  if (parsed.is_string()) return masked_form_text(parsed.get<std::string>());
  return coerce_body_text(text, parsed);
}

}  // namespace

Json shown_call(Json row) {
  auto decode = [&row](std::string_view column) {
    auto it = row.find(column);
    if (it == row.end() || !it->is_string()) return;
    Json decoded;
    if (try_loads(it->get_ref<const std::string&>(), decoded)) *it = std::move(decoded);
  };
  auto has_text = [&row](std::string_view column) {
    const Json& v = jget(row, column);
    return v.is_string() && !v.get_ref<const std::string&>().empty();
  };
  decode("query_params");
  decode("request_headers");
  decode("response_headers");
  // A body with its verbatim text is shown from that text alone.
  if (!has_text("request_body_text")) decode("request_body");
  if (!has_text("response_body_text")) decode("response_body");
  return row;
}

std::string format_query_string(const Json& query_params) {
  if (!py_truthy(query_params)) return "";
  std::vector<std::string> pairs;
  if (query_params.is_object()) {
    for (auto it = query_params.begin(); it != query_params.end(); ++it) {
      if (it.value().is_array()) {
        for (const Json& item : it.value()) pairs.push_back(it.key() + "=" + py_str_unless_none(item));
      } else {
        pairs.push_back(it.key() + "=" + py_str_unless_none(it.value()));
      }
    }
  } else if (query_params.is_array()) {
    for (const Json& el : query_params) {
      const Json& pair = pair_at(el, "query parameter");
      pairs.push_back(py_str(pair[0]) + "=" + py_str_unless_none(pair[1]));
    }
  } else {
    return py_str(query_params);
  }
  return join(pairs, "&");
}

namespace {

// A header name as its line shows it, and whether its value is hidden.
struct ShownHeaderName {
  std::string name;
  bool secret = false;
};

// Calls repeat the same few header names: each is worked out once (a
// bounded memo, one per thread).
const ShownHeaderName& shown_header_name(const std::string& raw) {
  thread_local std::unordered_map<std::string, ShownHeaderName> seen;
  auto found = seen.find(raw);
  if (found != seen.end()) return found->second;
  if (seen.size() >= 1024) seen.clear();
  ShownHeaderName shown;
  shown.name = py_strip(raw);
  shown.secret = !shown.name.empty() && is_credential_header(shown.name);
  return seen.emplace(raw, std::move(shown)).first->second;
}

}  // namespace

std::vector<std::string> header_lines(const Json& headers) {
  std::vector<std::string> lines;
  auto add = [&lines](const std::string& raw_name, const Json& value) {
    const ShownHeaderName& shown_name = shown_header_name(raw_name);
    const std::string& name = shown_name.name;
    if (name.empty()) return;
    const bool secret = shown_name.secret;
    auto line = [&](const Json& v) {
      std::string shown = py_str_unless_none(v);
      if (secret && !shown.empty()) shown = "***";
      lines.push_back(name + ": " + shown);
    };
    if (value.is_array()) {
      for (const Json& item : value) line(item);
    } else {
      line(value);
    }
  };
  if (headers.is_object()) {
    for (auto it = headers.begin(); it != headers.end(); ++it) add(it.key(), it.value());
  } else if (headers.is_array()) {
    for (const Json& el : headers) {
      const Json& pair = pair_at(el, "header");
      add(py_str(pair[0]), pair[1]);
    }
  }
  return lines;
}

bool has_header(const Json& headers, std::string_view name) {
  const std::string wanted = py_lower(name);
  if (headers.is_object()) {
    for (auto it = headers.begin(); it != headers.end(); ++it)
      if (py_lower(it.key()) == wanted) return true;
    return false;
  }
  if (headers.is_array()) {
    bool found = false;
    // Every element is checked, so a malformed list fails whatever its order.
    for (const Json& el : headers)
      if (py_lower(py_str(pair_at(el, "header")[0])) == wanted) found = true;
    return found;
  }
  return false;
}

std::string coerce_body_text(const Json& text, const Json& parsed) {
  if (text.is_string() && !text.get_ref<const std::string&>().empty()) {
    Json value;
    if (try_loads(text.get_ref<const std::string&>(), value)) return dumps_pretty(value);
    return text.get<std::string>();
  }
  if (parsed.is_null()) return "";
  if (parsed.is_structured()) return dumps_pretty(parsed);
  return py_str(parsed);
}

std::string truncate_preview(std::string_view text) {
  // A text has no more characters than bytes.
  if (text.size() <= BODY_PREVIEW_LIMIT) return std::string(text);
  const size_t cut = cp_byte_offset(text, BODY_PREVIEW_LIMIT);
  if (cut >= text.size()) return std::string(text);
  std::string out(text.substr(0, cut));
  out += "\n... [truncated, ";
  out += std::to_string(cp_len(text.substr(cut)));
  out += " more chars]";
  return out;
}

std::string status_reason(int64_t code) {
  for (const auto& [c, phrase] : REASONS)
    if (c == code) return std::string(phrase);
  return "";
}

std::optional<int64_t> status_int(const Json& status) {
  if (status.is_boolean()) return status.get<bool>() ? 1 : 0;
  if (status.is_number_unsigned()) {
    const uint64_t u = status.get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (status.is_number_integer()) return status.get<int64_t>();
  if (status.is_number_float()) {
    const double d = std::trunc(status.get<double>());
    if (!std::isfinite(d) || d >= 9.2e18 || d <= -9.2e18) return std::nullopt;
    return static_cast<int64_t>(d);
  }
  if (status.is_string()) return py_int(status.get_ref<const std::string&>());
  return std::nullopt;
}

std::string status_class(const Json& status) {
  const std::optional<int64_t> code = status_int(status);
  if (!code) return "unk";
  if (*code >= 200 && *code < 300) return "s2xx";
  if (*code >= 300 && *code < 400) return "s3xx";
  if (*code >= 400 && *code < 500) return "s4xx";
  if (*code >= 500 && *code < 600) return "s5xx";
  return "unk";
}

std::string build_request_raw(const Json& call) {
  const Json& method = jget(call, "method");
  const std::string verb = py_upper(py_truthy(method) ? py_str(method) : std::string("GET"));
  const Json& path_v = jget(call, "path");
  const std::string path = py_truthy(path_v) ? py_str(path_v) : std::string("/");
  const Json& host_v = jget(call, "host");
  const std::string host = py_truthy(host_v) ? py_str(host_v) : std::string();

  const std::string query = format_query_string(masked_query(jget(call, "query_params")));
  std::string target = path;
  if (!query.empty()) target += "?" + query;

  std::vector<std::string> lines{verb + " " + target + " HTTP/1.1"};
  if (!host.empty()) lines.push_back("Host: " + host);
  const Json& headers = jget(call, "request_headers");
  for (std::string& l : header_lines(headers)) lines.push_back(std::move(l));

  Json content_type = jget(call, "request_content_type");
  if (!py_truthy(content_type)) content_type = jget(call, "content_type");
  if (py_truthy(content_type) && !has_header(headers, "content-type"))
    lines.push_back("Content-Type: " + py_str(content_type));

  return join_raw(lines, shown_body(jget(call, "request_body_text"), jget(call, "request_body")));
}

std::string build_response_raw(const Json& call) {
  const int64_t status = status_int(jget(call, "status_code")).value_or(0);
  std::vector<std::string> lines{py_rstrip("HTTP/1.1 " + std::to_string(status) + " " + status_reason(status))};
  const Json& headers = jget(call, "response_headers");
  for (std::string& l : header_lines(headers)) lines.push_back(std::move(l));
  const Json& content_type = jget(call, "content_type");
  if (py_truthy(content_type) && !has_header(headers, "content-type"))
    lines.push_back("Content-Type: " + py_str(content_type));
  return join_raw(lines, shown_body(jget(call, "response_body_text"), jget(call, "response_body")));
}

std::string short_text(const Json& value, size_t limit) {
  std::string text;
  if (value.is_structured())
    text = dumps(value);
  else if (!value.is_null())
    text = py_str(value);
  if (cp_len(text) <= limit) return text;
  return cp_slice(text, 0, static_cast<long long>(limit)) + "\u2026";
}

}  // namespace velkin::pagewright
