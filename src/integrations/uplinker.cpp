#include "integrations/uplinker.hpp"
#include "integrations/uplinker_parts.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>

#include "analyzer/casesheet/casesheet.hpp"
#include "support/credentials.hpp"
#include "support/error.hpp"
#include "support/paths.hpp"
#include "support/pyfmt.hpp"
#include "support/pyjson.hpp"
#include "support/text.hpp"
#include "support/textfmt.hpp"

namespace velkin::uplinker {

std::string contract_text(const Json& contract, std::string_view key, std::string_view fallback) {
  const Json& v = jget(contract, key);
  return py_truthy(v) ? py_str(v) : std::string(fallback);
}

namespace {

using CurlUrl = std::unique_ptr<CURLU, void (*)(CURLU*)>;

// The URL as curl reads it when it sends the request (a missing scheme
// guessed); null when curl would not send it at all.
CurlUrl parsed_as_sent(const std::string& url) {
  CurlUrl u(curl_url(), curl_url_cleanup);
  if (u && curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) ==
               CURLUE_OK)
    return u;
  return CurlUrl(nullptr, curl_url_cleanup);
}

// A URL as printed: without the user name and password curl would send,
// whatever their spelling ("https:/user:pass@host" counts as much as
// "https://user:pass@host").
std::string shown_url(const std::string& url) {
  const std::string shown = without_userinfo(url);
  CurlUrl u = parsed_as_sent(shown);
  if (!u) return shown;
  bool userinfo = false;
  for (CURLUPart part : {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_OPTIONS}) {
    char* text = nullptr;
    if (curl_url_get(u.get(), part, &text, 0) == CURLUE_OK) {
      userinfo = true;
      curl_free(text);
      curl_url_set(u.get(), part, nullptr, 0);
    }
  }
  if (!userinfo) return shown;
  char* rebuilt = nullptr;
  if (curl_url_get(u.get(), CURLUPART_URL, &rebuilt, 0) != CURLUE_OK) return "***";
  std::string out = rebuilt;
  curl_free(rebuilt);
  return out;
}

// Whether a base URL is absolute http(s) as written: "http://" or
// "https://" and a host, as curl reads it without guessing. Anything else
// (no scheme, "https:/x", "https:///x") curl reads by rules of its own, which
// may take the host for a user name and password.
bool is_absolute_http_url(const std::string& url) {
  const std::string lower = py_lower(url);
  size_t after = 0;
  for (const char* scheme : {"http://", "https://"})
    if (lower.rfind(scheme, 0) == 0) after = std::string_view(scheme).size();
  if (after == 0 || after >= url.size() || url[after] == '/' || url[after] == '\\') return false;
  CurlUrl u(curl_url(), curl_url_cleanup);
  char* host = nullptr;
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK ||
      curl_url_get(u.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK)
    return false;
  const bool has_host = host[0] != '\0';
  curl_free(host);
  return has_host;
}

// A request that ends its row with an "error: " line while the run goes on:
// one off the base URL's origin (never sent), or one given up on for the size
// or the duration of its answer.
struct RowError : Error {
  RowError(const std::string& method, const std::string& url, const std::string& why)
      : Error(method + " " + shown_url(url) + " \u2192 " + why) {}
};

// What one answer may cost: its body is read up to ANSWER_LIMIT bytes, and the
// whole request may last TOTAL_TIME_FACTOR times the idle time-out, so neither
// an endless body nor a drip that keeps the connection busy holds the run.
constexpr size_t ANSWER_LIMIT = size_t{16} << 20;
constexpr int TOTAL_TIME_FACTOR = 3;

std::string base_without_slash(const std::string& base_url) { return py_rstrip_chars(base_url, "/"); }

// A value filled into a path, as one segment in its place: "/", "?" and the
// like are encoded, and so is a value of dots alone, which URL normalisation
// would otherwise take for "." or ".." and drop with the segment before it.
std::string path_segment_value(const std::string& value) {
  if (value.empty() || value.find_first_not_of('.') != std::string::npos) return percent_encode(value);
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) out += "%2E";
  return out;
}

// "{name}" takes the found record's member, "{id}" its id or nothing. Values
// come from the server, so they are encoded and cannot move the request to
// another path; a placeholder the record does not fill stays as written.
std::string fill_update_path(const std::string& path, const Json& record) {
  std::string out;
  size_t i = 0;
  while (i < path.size()) {
    const size_t open = path.find('{', i);
    if (open == std::string::npos) break;
    const size_t close = path.find('}', open + 1);
    if (close == std::string::npos) break;
    const std::string name = path.substr(open + 1, close - open - 1);
    out += path.substr(i, open - i);
    if (name.find('{') != std::string::npos) {  // "{a{id}": only the inner pair is a placeholder
      out += '{';
      i = open + 1;
      continue;
    }
    if (record.is_object() && record.contains(name))
      out += path_segment_value(py_str(record[name]));
    else if (name != "id")
      out += path.substr(open, close - open + 1);
    i = close + 1;
  }
  out += path.substr(i);
  return out;
}

std::string mask_value(const std::string& value) {
  if (cp_len(value) <= 4) return "***";
  return cp_slice(value, 0, 4) + "***";
}

void ensure_curl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  std::string body;
  std::chrono::steady_clock::time_point start, last_progress;
  curl_off_t last_down = -1, last_up = -1;
  double timeout = 10.0;
  bool too_large = false, overtime = false;
};

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t bytes = size * n;
  if (bytes > ANSWER_LIMIT - t->body.size()) {
    t->too_large = true;
    return 0;  // curl stops reading
  }
  t->body.append(data, bytes);
  return bytes;
}

// Gives up when nothing moved for `timeout` seconds, like a socket read
// time-out, or when the request has lasted its total time.
int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(user);
  const auto now = std::chrono::steady_clock::now();
  if (std::chrono::duration<double>(now - t->start).count() > t->timeout * TOTAL_TIME_FACTOR) {
    t->overtime = true;
    return 1;
  }
  if (dlnow != t->last_down || ulnow != t->last_up) {
    t->last_down = dlnow;
    t->last_up = ulnow;
    t->last_progress = now;
    return 0;
  }
  return std::chrono::duration<double>(now - t->last_progress).count() > t->timeout ? 1 : 0;
}

bool has_line_break(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// Scheme, host and port as curl will use them ("" when the URL does not parse),
// so "base@other-host/x" counts as the other host, as it would on the wire.
std::string origin_of(const std::string& url) {
  std::unique_ptr<CURLU, void (*)(CURLU*)> u(curl_url(), curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_GUESS_SCHEME) != CURLUE_OK) return "";
  std::string out;
  for (CURLUPart part : {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT}) {
    char* text = nullptr;
    if (curl_url_get(u.get(), part, &text, CURLU_DEFAULT_PORT) != CURLUE_OK) return "";
    out += py_lower(text);
    out += '\x1f';
    curl_free(text);
  }
  return out;
}

// The configured headers (authentication included) go only to the base URL's
// origin: a configured path or a server-given value that points the request
// elsewhere stops the row before anything is sent.
void require_base_origin(const std::string& method, const std::string& url, const std::string& base_url) {
  const std::string origin = origin_of(url);
  if (origin.empty() || origin != origin_of(base_url))
    throw RowError(method, url, "not sent: scheme, host or port differ from base_url");
}

// Whether a search hit is the row's own record: its external-id member (the
// --external-id-key name, or the configured query field) equals the row's id.
bool is_same_case(const Json& hit, const Json& contract, const std::string& external_id_key,
                  const std::string& external_id) {
  if (!hit.is_object()) return false;
  for (const std::string& key : {external_id_key, contract_text(contract, "search_query_field")}) {
    if (key.empty() || !hit.contains(key)) continue;
    const Json& v = hit[key];
    if (!v.is_null() && py_str(v) == external_id) return true;
  }
  return false;
}

}  // namespace

std::string percent_encode(std::string_view text) { return url_quote(text, ""); }

Json load_api_contract(std::string_view project_dir) {
  const Json config = casesheet::load_orvale_config(project_dir);
  const Json& api = jget(config, "api");
  return api.is_object() && !api.empty() ? api : Json::object();
}

Json resolve_headers(const Json& contract) {
  Json headers = Json::object();
  headers["Content-Type"] = "application/json";
  const Json& extra = jget(contract, "headers");
  if (extra.is_object()) {
    for (const auto& [name, value] : extra.items()) {
      if (value.is_null()) continue;
      headers[name] = py_str(value);
    }
  }
  return headers;
}

Json mask_headers(const Json& headers) {
  Json out = Json::object();
  for (const auto& [name, value] : headers.items()) {
    if (is_credential_header(name) && value.is_string() && !value.get<std::string>().empty())
      out[name] = mask_value(value.get<std::string>());
    else
      out[name] = value;
  }
  return out;
}

namespace {

bool holds_placeholder(std::string_view value) {
  auto is_name_char = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == '-';
  };
  for (size_t open = value.find('{'); open != std::string_view::npos; open = value.find('{', open + 1)) {
    size_t i = value.find_first_not_of(' ', open + 1);
    const size_t name_start = i;
    while (i < value.size() && is_name_char(value[i])) ++i;
    if (i == name_start || i == std::string_view::npos) continue;
    i = value.find_first_not_of(' ', i);
    if (i != std::string_view::npos && value[i] == '}') return true;
  }
  return false;
}

}  // namespace

std::string header_holding_placeholder(const Json& headers) {
  for (const auto& [name, value] : headers.items())
    if (value.is_string() && holds_placeholder(value.get_ref<const std::string&>())) return name;
  return "";
}

Json map_row_to_payload(const Json& row, const Json& contract) {
  const Json& field_map = jget(contract, "field_map");
  if (!field_map.is_object() || field_map.empty()) return row;
  Json body = Json::object();
  for (const auto& [field, source] : field_map.items()) {
    if (source.is_string() && row.is_object() && row.contains(source.get<std::string>()))
      body[field] = row[source.get<std::string>()];
    else
      body[field] = source;
  }
  return body;
}

std::pair<long, Json> send(const std::string& method, const std::string& url, const Json& headers, const Json& body,
                           double timeout) {
  if (!(timeout > 0) || !std::isfinite(timeout)) throw Error("Timeout value must be a positive number of seconds");
  ensure_curl();
  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) throw Error("could not start an HTTP request");
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> list(nullptr, curl_slist_free_all);
  auto add_header = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (!next) throw Error("could not build the request headers");
    list.release();
    list.reset(next);
  };
  // Header names are case-insensitive: a later spelling of a name replaces the
  // earlier value in its place instead of sending the header twice.
  std::vector<std::pair<std::string, std::string>> merged;
  std::map<std::string, size_t> slot;
  for (const auto& [name, value] : headers.items()) {
    const std::string v = py_str(value);
    // A line break would smuggle further headers into the request.
    if (name.empty() || has_line_break(name) || has_line_break(v) || name.find(':') != std::string::npos)
      throw Error("Invalid header " + py_repr_str(name) + ": " +
                  (is_credential_header(name) && !v.empty() ? py_repr_str(mask_value(v)) : py_repr_str(v)));
    auto [it, fresh] = slot.try_emplace(py_lower(name), merged.size());
    if (fresh)
      merged.emplace_back(name, v);
    else
      merged[it->second] = {name, v};
  }
  for (const auto& [name, v] : merged) add_header(v.empty() ? name + ";" : name + ": " + v);
  add_header("Expect:");

  const std::string verb = py_upper(method);
  const std::string payload = body.is_null() ? std::string() : dumps(body);
  Transfer t;
  t.timeout = timeout;
  t.start = t.last_progress = std::chrono::steady_clock::now();
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::ceil(timeout * 1000)));
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(ANSWER_LIMIT));
  if (!body.is_null()) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, payload.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
    if (verb != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, verb.c_str());
  } else if (verb == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, verb.c_str());
  }
  const CURLcode rc = curl_easy_perform(h);
  if (t.too_large || rc == CURLE_FILESIZE_EXCEEDED)
    throw RowError(verb, url,
                   "answer too large: over " + std::to_string(ANSWER_LIMIT >> 20) + " MiB, not read further");
  if (t.overtime)
    throw RowError(verb, url,
                   "no complete answer within " + py_str(Json(timeout * TOTAL_TIME_FACTOR)) + " s (" +
                       std::to_string(TOTAL_TIME_FACTOR) + " \u00d7 --timeout); given up");
  if (rc != CURLE_OK) {
    const std::string reason = rc == CURLE_ABORTED_BY_CALLBACK ? "timed out"
                               : errbuf[0]                     ? std::string(errbuf)
                                                               : std::string(curl_easy_strerror(rc));
    throw Error(verb + " " + shown_url(url) + " failed: " + reason);
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  const std::string text = decode_utf8_replace(t.body);
  Json parsed = text;
  if (!text.empty()) {
    Json value;
    if (try_loads(text, value)) parsed = std::move(value);
  }
  return {status, std::move(parsed)};
}

Json search_existing(const std::string& base_url, const Json& contract, const Json& headers,
                     const std::string& external_id_key, const Json& external_id_value, double timeout, bool dry_run,
                     std::ostream& out) {
  if (!py_truthy(jget(contract, "case_search_path"))) return nullptr;
  std::string url = base_without_slash(base_url) + py_str(contract["case_search_path"]);
  url += contains(url, "?") ? "&" : "?";
  url +=
      contract_text(contract, "search_query_field", external_id_key) + "=" + percent_encode(py_str(external_id_value));
  require_base_origin("GET", url, base_url);
  if (dry_run) {
    out << "[dry-run] GET " << shown_url(url) << "\n";
    return nullptr;
  }
  const auto [status, parsed] = send("GET", url, headers, nullptr, timeout);
  if (status < 200 || status >= 300 || !parsed.is_object()) return nullptr;
  const Json* list = &jget(parsed, "data");
  if (!py_truthy(*list)) list = py_truthy(jget(parsed, "items")) ? &jget(parsed, "items") : &jget(parsed, "list");
  if (!list->is_array()) return nullptr;
  // A fuzzy search may list other cases, even first: only the row's own
  // record may be updated, else the row is created.
  const std::string id_text = py_str(external_id_value);
  for (const Json& hit : *list)
    if (is_same_case(hit, contract, external_id_key, id_text)) return hit;
  return nullptr;
}

namespace {

// How much of a refused answer's body an error line shows.
constexpr size_t SHOWN_BODY_LIMIT = 2000;

// The configured header values that an answer may echo back: each value whole
// and, for a credential header ("Bearer abc"), its credentials after the
// scheme as well; longest first, so a value that holds another goes whole. A
// plain header's value under four characters ("1", "en") hides nothing and
// would garble the text, so it stays.
std::vector<std::string> configured_header_values(const Json& contract) {
  std::vector<std::string> out;
  const Json& configured = jget(contract, "headers");
  if (!configured.is_object()) return out;
  for (const auto& [name, value] : configured.items()) {
    if (value.is_null()) continue;
    const std::string text = py_str(value);
    if (is_credential_header(name)) {
      for (std::string& secret : header_secrets(name, text)) out.push_back(std::move(secret));
    } else if (cp_len(text) >= 4) {
      out.push_back(text);
    }
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return out;
}

std::string replaced_all(std::string_view text, std::string_view what, std::string_view with) {
  std::string out;
  size_t from = 0;
  for (size_t at; (at = text.find(what, from)) != std::string_view::npos; from = at + what.size()) {
    out.append(text.substr(from, at - from));
    out.append(with);
  }
  out.append(text.substr(from));
  return out;
}

// A refused answer's body as its error line shows it: credential members
// masked, configured header values (as written, or escaped as the line writes
// them inside a quoted text) replaced by "***", control characters but line
// breaks escaped, then cut to SHOWN_BODY_LIMIT characters with a note of what
// was left out. Masking comes first, so a cut never leaves the start of a
// secret.
std::string shown_answer(const Json& parsed, const Json& contract) {
  std::string text = parsed.is_string() ? parsed.get<std::string>() : py_str(masked_members(parsed));
  for (const std::string& value : configured_header_values(contract)) {
    text = replaced_all(text, value, "***");
    const std::string quoted = py_repr_str(value);
    const std::string_view escaped = std::string_view(quoted).substr(1, quoted.size() - 2);
    if (escaped != value) text = replaced_all(text, escaped, "***");
  }
  text = console_text(text, true);
  const size_t length = cp_len(text);
  if (length <= SHOWN_BODY_LIMIT) return text;
  return cp_slice(text, 0, SHOWN_BODY_LIMIT) + " \u2026 [" + std::to_string(length - SHOWN_BODY_LIMIT) +
         " more characters]";
}

std::string send_row(const Json& found, const Json& body, const Json& contract, const std::string& base_url,
                     const Json& headers, double timeout, bool dry_run, std::ostream& out) {
  std::string url, method;
  if (!found.is_null()) {
    url = base_without_slash(base_url) + fill_update_path(contract_text(contract, "case_update_path"), found);
    method = py_upper(contract_text(contract, "case_update_method", "PUT"));
  } else {
    url = base_without_slash(base_url) + contract_text(contract, "case_create_path");
    method = py_upper(contract_text(contract, "case_create_method", "POST"));
  }
  require_base_origin(method, url, base_url);
  if (dry_run) {
    out << "[dry-run] " << method << " " << shown_url(url) << "\n";
    out << "[dry-run] headers: " << py_repr(mask_headers(headers)) << "\n";
    out << "[dry-run] body: " << dumps_pretty(body) << "\n";
    return "dry-run";
  }
  const auto [status, parsed] = send(method, url, headers, body, timeout);
  // Redirects are not followed, so a 3xx created or changed nothing.
  if (status >= 300)
    return "error: " + method + " " + shown_url(url) + " \u2192 HTTP " + std::to_string(status) + " " +
           shown_answer(parsed, contract);
  return "ok: " + method + " " + shown_url(url) + " \u2192 HTTP " + std::to_string(status);
}

}  // namespace

std::string push_one(const Json& row, const Json& contract, const std::string& base_url, const Json& headers,
                     const std::string& external_id_key, double timeout, bool dry_run, std::ostream& out) {
  const std::string column = contract_text(contract, "external_id_column", "number");
  const Json id_value = row.is_object() && row.contains(column) ? row[column] : Json("");
  if (!py_truthy(id_value)) return "skip: row missing " + column;
  const Json body = map_row_to_payload(row, contract);
  try {
    const Json found = search_existing(base_url, contract, headers, external_id_key, id_value, timeout, dry_run, out);
    return send_row(found, body, contract, base_url, headers, timeout, dry_run, out);
  } catch (const RowError& failed) {
    return std::string("error: ") + failed.what();
  }
}

int push(std::string_view project_dir, bool apply, const std::string& external_id_key, double timeout, std::ostream& out, std::ostream& err) {
  const Json contract = load_api_contract(project_dir);
  if (contract.empty()) {
    err << "velkin.yaml::orvale.api not configured; aborting.\n";
    return 2;
  }
  const std::string base_url = py_strip(contract_text(contract, "base_url"));
  if (base_url.empty()) {
    err << "velkin.yaml::orvale.api.base_url is required.\n";
    return 2;
  }
  if (!is_absolute_http_url(base_url)) {
    err << "velkin.yaml::orvale.api.base_url is not an absolute http(s) URL (http://host or https://host); nothing "
           "was sent.\n";
    return 2;
  }
  const Json rows = casesheet::build_orvale_payload(project_dir);
  if (rows.empty()) {
    err << "No Orvale rows to push (project has no cases).\n";
    return 0;
  }
  const Json headers = resolve_headers(contract);
  // The template suggests "Bearer {ORVALE_TOKEN}"; nothing fills it in, so
  // the placeholder would go out as the credential.
  if (const std::string name = header_holding_placeholder(headers); !name.empty()) {
    err << "velkin.yaml::orvale.api.headers." << name
           << " still holds a {...} placeholder; write the real value there (velkin sends header values as "
              "written). Nothing was sent.\n";
    return 2;
  }
  const bool dry_run = !apply;
  if (dry_run) {
    out << "[dry-run] base_url: " << shown_url(base_url) << "\n";
    out << "[dry-run] external_id_key: " << external_id_key << "\n";
    out << "[dry-run] total rows: " << rows.size() << "\n";
    out << "Pass --apply to actually send requests.\n";
  }
  for (const Json& row : rows) {
    out << push_one(row, contract, base_url, headers, external_id_key, timeout, dry_run, out) << "\n";
    out.flush();
  }
  return 0;
}

}  // namespace velkin::uplinker
