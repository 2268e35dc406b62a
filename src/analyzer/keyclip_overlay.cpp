// Auth material filter, the env.local.yaml overlay and the import command.
#include <filesystem>
#include <iterator>
#include <set>

#include "analyzer/authscout.hpp"
#include "analyzer/keyclip.hpp"
#include "cli/argparse.hpp"
#include "support/error.hpp"
#include "support/files.hpp"
#include "support/paths.hpp"
#include "support/pyfmt.hpp"
#include "support/pyjson.hpp"
#include "support/text.hpp"
#include "support/yaml.hpp"

namespace velkin::keyclip {

namespace {

// Turns the headers and cookies of one captured browser request into an env.local.yaml overlay.
// The command gathers request text and options, has them parsed, and passes headers and cookie
// strings through a filter that merges cookies into one map and sorts headers into kept and
// dropped. The kept material, the lifetime and possibly a base URL become a payload, which is
// rendered as YAML and written atomically; a masked summary follows. The env.yaml beside the
// output is read before the write, so an unreadable or malformed one stops the import with the
// overlay untouched.
bool in_keep_header_names(const std::string& n) {
  return n == "authorization" || n == "x-requested-with" || n == "content-type" || n == "origin" ||
         n == "referer";
}

bool in_protocol_managed_names(const std::string& n) {
  return n == "connection" || n == "content-length" || n == "cookie" || n == "host";
}

// Cookies already in the map are overwritten by name, so the order of calls decides which value
// survives: merging "a=1; b=2" and then "a=3" leaves a=3 and b=2.
void merge_cookies(OrderedStrMap& into, std::string_view cookie_string) {
  const OrderedStrMap parsed = parse_cookie_string(cookie_string);
  for (const auto& [k, v] : parsed.items()) into.set(k, v);
}

constexpr std::string_view UTF8_BOM = "\xEF\xBB\xBF";

// Takes off one leading byte order mark; otherwise it would become part of the first word of the
// command or request line.
std::string without_bom(std::string text) {
  if (starts_with(text, UTF8_BOM)) text.erase(0, UTF8_BOM.size());
  return text;
}

}  // namespace

// ---- header names and filter -------------------------------------------------------------------

std::string normalize_header_name(std::string_view name) { return py_lower(py_strip(name)); }

// Normalizes again although callers here may pass a normalized name; a second pass changes
// nothing, so both forms of the name are accepted.
bool is_protocol_managed_header(std::string_view name) {
  const std::string n = normalize_header_name(name);
  return starts_with(n, ":") || in_protocol_managed_names(n);
}

bool is_auth_header(std::string_view name, bool keep_accept) {
  const std::string n = normalize_header_name(name);
  // Accept is settled before the other tests, so the caller's choice alone decides it here.
  if (n == "accept") return keep_accept;
  if (in_keep_header_names(n)) return true;
  // Must come before the substring test: a pseudo-header whose name happens to hold "csrf" is
  // still refused.
  if (is_protocol_managed_header(n)) return false;
  return contains(n, "csrf") || contains(n, "xsrf");
}

// Each header takes one of three ways: into the cookie map, into the kept headers, or by its name
// as written into the dropped list. With preserve_request_headers set, all headers that are not
// protocol-managed are kept, Accept included, so keep_accept matters only when that flag is off.
FilterResult filter_auth_material(const HeaderPairs& headers, const std::vector<std::string>& cookie_values,
                                  bool preserve_request_headers, bool keep_accept) {
  FilterResult out;
  for (const std::string& cookie_string : cookie_values) merge_cookies(out.cookies, cookie_string);
  // Cookie headers are merged after the cookie strings, so they win.
  for (const auto& [name, value] : headers) {
    const std::string n = normalize_header_name(name);
    // Cookie has to be caught before the protocol-managed test, which also matches it and would
    // drop the value instead of merging it.
    if (n == "cookie") {
      merge_cookies(out.cookies, value);
    } else if (is_protocol_managed_header(n)) {
      out.dropped_headers.push_back(name);
    } else if (preserve_request_headers || is_auth_header(n, keep_accept)) {
      // Set by name, so when the same name comes twice the later value replaces the earlier one.
      out.headers.set(name, value);
    } else {
      out.dropped_headers.push_back(name);
    }
  }
  return out;
}

// ---- env.yaml ------------------------------------------------------------------------------------

Json load_yaml_file(const std::string& path) {
  std::error_code ec;
  // The error_code overload keeps a failing existence check from throwing; such a path counts as
  // missing.
  if (!std::filesystem::exists(path, ec)) return Json::object();
  const std::string text = read_text_file(path);
  Json data;
  try {
    data = yaml_safe_load(text);
  } catch (const YamlError& e) {
    throw Error("cannot parse '" + path + "': " + e.what());
  }
  // An empty document, an empty list or a zero all become an empty mapping. A non-empty list or a
  // text is returned as it is, so callers must still check the type.
  return py_truthy(data) ? data : Json::object();
}

std::string extract_base_url(const std::string& path) {
  const Json data = load_yaml_file(path);
  if (!data.is_object()) throw Error("cannot read base_url from '" + path + "': its top level is not a mapping");
  const Json& value = jget(data, "base_url");
  if (!py_truthy(value)) return "";
  return py_rstrip_chars(py_str(value), "/");
}

// ---- overlay ---------------------------------------------------------------------------------------

std::pair<OverlayPayload, std::optional<std::string>> build_overlay_payload(
    const OrderedStrMap& headers, const OrderedStrMap& cookies, int64_t ttl_seconds,
    const std::string& current_base_url, const std::string& curl_url) {
  OverlayPayload payload;
  payload.token_ttl_seconds = ttl_seconds;
  payload.headers = headers;
  payload.cookies = cookies;

  // At most one of base_url and warning results: an empty current base takes over the request's, a
  // different one gives the warning, and an equal one or a request without a base gives neither.
  std::optional<std::string> warning;
  std::string request_base;
  if (!curl_url.empty()) {
    auto parts = split_scheme_authority(curl_url);
    if (!parts) throw Error("Invalid request URL " + py_repr_str(curl_url) + ": unbalanced IPv6 brackets");
    // Both parts are needed for a base. A URL such as "/api/users" has neither, so request_base
    // stays empty and the overlay is built without a base URL.
    if (!parts->first.empty() && !parts->second.empty())
      request_base = py_rstrip_chars(parts->first + "://" + parts->second, "/");
  }
  if (!request_base.empty() && current_base_url.empty()) {
    payload.base_url = request_base;
  } else if (!request_base.empty() && request_base != current_base_url) {
    warning = "curl host `" + request_base + "` does not match current base_url `" + current_base_url +
              "`; env.local.yaml will not override base_url.";
  }
  return {std::move(payload), std::move(warning)};
}

// The key order here is the order render_overlay_yaml writes; a key added to one has to be added
// to the other.
Json overlay_to_json(const OverlayPayload& payload) {
  Json auth = Json::object();
  auth["type"] = "manual_session";
  auth["token_ttl_seconds"] = payload.token_ttl_seconds;
  if (!payload.headers.empty()) {
    auth["headers"] = payload.headers.to_json();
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
  std::string out = "auth:\n  type: manual_session\n  token_ttl_seconds: " +
                    std::to_string(payload.token_ttl_seconds) + "\n";
  // Appends one nested mapping to out. Entries are indented by four spaces because they sit below
  // a key that is itself two deep under auth. Called only for maps with entries, since a bare key
  // would read back as null.
  auto block = [&out](const char* key, const OrderedStrMap& map) {
    out += std::string("  ") + key + ":\n";
    for (const auto& [k, v] : map.items())
      out += authscout::yaml_entry("    ", k, authscout::yaml_quoted(v)) + "\n";
  };
  if (!payload.headers.empty()) {
    block("headers", payload.headers);
    out += "  header_mode: replace\n";
  }
  if (!payload.cookies.empty()) block("cookies", payload.cookies);
  // Written without indent, which ends the auth block and makes base_url a top-level key.
  if (payload.base_url) out += "base_url: " + authscout::yaml_quoted(*payload.base_url) + "\n";
  return out;
}

// The directory is created first so the write has a place to go. Mode 0600 limits the file to its
// owner, as it holds live session values.
std::string write_overlay(const std::string& path, const OverlayPayload& payload) {
  make_dirs(path_parent(path));
  write_file_atomic(path, to_platform_newlines(render_overlay_yaml(payload)), 0600);
  return path;
}

// ---- command ----------------------------------------------------------------------------------------

std::string mask_value(std::string_view name, std::string_view value) {
  if (value.empty()) return "";
  const size_t len = cp_len(value);
  const bool authorization = normalize_header_name(name) == "authorization";
  // The longer head for Authorization leaves the scheme word readable: "Bearer abcdefghij" prints
  // as "Bearer abc...ghij". Its limit of 14 is the head of 10 plus the tail of 4, so head and tail
  // never overlap.
  const size_t keep_head = authorization ? 10 : 4;
  const size_t at_most_hidden = authorization ? 14 : 10;
  if (len <= at_most_hidden) return "***";
  return cp_slice(value, 0, static_cast<long long>(keep_head)) + "..." + cp_slice_from(value, -4);
}

// The warning goes to the error stream and everything else to the output stream. Header and cookie
// values are printed through mask_value.
void print_summary(const Summary& s, cli::Io& io) {
  if (s.warning && !s.warning->empty()) io.err << "Warning: " << *s.warning << "\n";
  io.out << "Written to: " << s.output_path << "\n";
  if (s.input_format && !s.input_format->empty()) io.out << "Input format: " << *s.input_format << "\n";
  if (!s.curl_url.empty()) io.out << "Curl URL: " << s.curl_url << "\n";
  if (s.headers && !s.headers->empty()) {
    io.out << "Headers:\n";
    for (const auto& [k, v] : s.headers->items()) io.out << "  - " << k << ": " << mask_value(k, v) << "\n";
  } else {
    io.out << "Headers: none\n";
  }
  if (s.cookies && !s.cookies->empty()) {
    io.out << "Cookies:\n";
    for (const auto& [k, v] : s.cookies->items()) io.out << "  - " << k << "=" << mask_value(k, v) << "\n";
  } else {
    io.out << "Cookies: none\n";
  }
  if (s.dropped_headers && !s.dropped_headers->empty()) {
    // UTF-8 byte order is code-point order.
    const std::set<std::string> names(s.dropped_headers->begin(), s.dropped_headers->end());
    io.out << "Dropped headers: " << join(std::vector<std::string>(names.begin(), names.end()), ", ") << "\n";
  }
}

namespace {

cli::ArgumentParser make_parser() {
  cli::ArgumentParser p("velkin auth import", "Import browser request cookies and headers into env.local.yaml");
  // Registers a single-flag option. The defaults describe an optional text option that is stored
  // once and is null when not given; the repeatable ones pass an empty array and Append.
  auto opt = [&p](const char* flag, const char* help, Json default_value = nullptr,
                  cli::ArgType type = cli::ArgType::Str, cli::Action action = cli::Action::Store) {
    cli::Argument a;
    a.flags = {flag};
    a.help = help;
    a.default_value = std::move(default_value);
    a.type = type;
    a.action = action;
    p.add(a);
  };
  opt("--curl", "Raw curl command text or raw HTTP request text");
  opt("--curl-file", "Path to a file containing raw curl command text or a raw HTTP request");
  opt("--request-file", "Path to a file containing raw curl command text or a raw HTTP request");
  opt("--url", "Request URL when not using --curl");
  opt("--cookie", "Cookie string, e.g. a=1; b=2", Json::array(), cli::ArgType::Str, cli::Action::Append);
  opt("--header", "Header line, e.g. Authorization: Bearer x", Json::array(), cli::ArgType::Str,
      cli::Action::Append);
  opt("--output", "Target env.local.yaml path", std::string(DEFAULT_OUTPUT_PATH));
  opt("--request-scheme", "Scheme used for raw HTTP requests that only contain Host", "https");
  opt("--token-ttl-seconds",
      "TTL used by auth.type=manual_session before runtime reapplies the same session state",
      DEFAULT_TTL_SECONDS, cli::ArgType::Int);
  p.add_flag({"--auth-only"}, "Only keep auth-related headers instead of replaying the original request headers");
  p.add_flag({"--keep-accept"}, "Keep the plain Accept header");
  return p;
}

// Gives an empty list for a value that is not an array, so an option without values needs no
// special case.
std::vector<std::string> text_list(const Json& v) {
  std::vector<std::string> out;
  if (v.is_array())
    for (const Json& item : v) out.push_back(item.get<std::string>());
  return out;
}

// First source that applies wins: --curl, --request-file, --curl-file, then
// standard input unless it is a terminal.
std::string read_request_text(const cli::Namespace& ns, cli::Io& io) {
  if (!ns.str("curl").empty()) return ns.str("curl");
  for (const char* file_option : {"request_file", "curl_file"}) {
    const std::string path = ns.str(file_option);
    // A named file ends the search even when it is empty; standard input is then not read.
    if (!path.empty()) return without_bom(read_text_file(path));
  }
  // Reading from a terminal would block waiting for typed input, so it counts as no request text.
  if (io.stdin_is_tty) return "";
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  std::string bytes((std::istreambuf_iterator<char>(io.in)), std::istreambuf_iterator<char>());
  if (!is_valid_utf8(bytes)) throw Error("standard input is not valid UTF-8");
  std::string text = without_bom(std::move(bytes));
  // Piped input of nothing but whitespace counts as no request, which lets --header and --cookie
  // work alone under a runner whose standard input is empty.
  return py_strip(text).empty() ? std::string() : text;
}

}  // namespace

int auth_import_command(const std::vector<std::string>& args, cli::Io& io) {
  cli::configure_utf8_stdio();
  const cli::Namespace ns = make_parser().parse(args, io);

  const std::string text = read_request_text(ns, io);
  // Without request text, --header and --cookie alone can still make an overlay.
  const ParsedRequest request = text.empty() ? ParsedRequest{} : parse_request_text(text, ns.str("request_scheme"));

  HeaderPairs headers = request.headers;
  // Option headers go after those of the request, so --header replaces a request header of the
  // same name.
  for (const std::string& line : text_list(ns.get("header"))) headers.push_back(parse_header(line));
  std::vector<std::string> cookie_values = request.cookies;
  for (std::string& c : text_list(ns.get("cookie"))) cookie_values.push_back(std::move(c));

  const FilterResult kept = filter_auth_material(headers, cookie_values, !ns.flag("auth_only"), ns.flag("keep_accept"));
  // Nothing has been written at this point, so an existing overlay survives an import that found
  // no usable material.
  if (kept.headers.empty() && kept.cookies.empty()) {
    io.err << "No auth-relevant headers or cookies were found in the provided curl input.\n";
    return 1;
  }

  const std::string output_path = path_resolve(ns.str("output"));
  const std::string current_base_url = extract_base_url(path_join(path_parent(output_path), "env.yaml"));
  // --url takes precedence over the URL in the request text, for the base URL decision and for the
  // summary alike.
  const std::string request_url = !ns.str("url").empty() ? ns.str("url") : request.url;
  auto [payload, warning] =
      build_overlay_payload(kept.headers, kept.cookies, ns.integer("token_ttl_seconds"), current_base_url, request_url);
  write_overlay(output_path, payload);

  Summary summary;
  summary.output_path = output_path;
  summary.input_format = request.input_format;
  summary.curl_url = request_url;
  // The summary holds pointers into kept, which therefore has to live until print_summary returns.
  summary.headers = &kept.headers;
  summary.cookies = &kept.cookies;
  summary.dropped_headers = &kept.dropped_headers;
  summary.warning = warning;
  print_summary(summary, io);
  return 0;
}

}  // namespace velkin::keyclip
