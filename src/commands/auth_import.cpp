// The `auth import` command.
#include <iterator>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "analyzer/keyclip/keyclip.hpp"
#include "cli/argparse.hpp"
#include "commands/commands.hpp"
#include "support/credentials.hpp"
#include "support/error.hpp"
#include "support/files.hpp"
#include "support/paths.hpp"
#include "support/text.hpp"
#include "support/textfmt.hpp"

namespace velkin::commands {

namespace {

void print_summary(const keyclip::Summary& s, cli::Io& io) {
  if (s.warning && !s.warning->empty()) io.err << "Warning: " << *s.warning << "\n";
  io.out << "Written to: " << native_path_text(s.output_path) << "\n";
  if (s.input_format && !s.input_format->empty()) io.out << "Input format: " << *s.input_format << "\n";
  if (!s.curl_url.empty()) io.out << "Curl URL: " << without_userinfo(s.curl_url) << "\n";
  if (s.headers && !s.headers->empty()) {
    io.out << "Headers:\n";
    for (const auto& [k, v] : s.headers->items()) io.out << "  - " << k << ": " << keyclip::mask_value(k, v) << "\n";
  } else {
    io.out << "Headers: none\n";
  }
  if (s.cookies && !s.cookies->empty()) {
    io.out << "Cookies:\n";
    for (const auto& [k, v] : s.cookies->items()) io.out << "  - " << k << "=" << keyclip::mask_value(k, v) << "\n";
  } else {
    io.out << "Cookies: none\n";
  }
  if (s.dropped_headers && !s.dropped_headers->empty()) {
    // UTF-8 byte order is code-point order.
    const std::set<std::string> names(s.dropped_headers->begin(), s.dropped_headers->end());
    io.out << "Dropped headers: " << join(std::vector<std::string>(names.begin(), names.end()), ", ") << "\n";
  }
}

struct ImportOptions {
  std::string curl, curl_file, request_file, url;
  std::vector<std::string> cookies, headers;
  std::string output = std::string(keyclip::DEFAULT_OUTPUT_PATH);
  std::string request_scheme = "https";
  int64_t token_ttl_seconds = keyclip::DEFAULT_TTL_SECONDS;
  bool auth_only = false;
  bool keep_accept = false;
};

cli::ArgumentParser make_parser(ImportOptions& o) {
  cli::ArgumentParser p("velkin auth import", "Import browser request cookies and headers into env.local.yaml");
  p.add(cli::Option({"--curl"}, &o.curl, "Raw curl command text or raw HTTP request text"));
  p.add(cli::Option({"--curl-file"}, &o.curl_file,
                    "Path to a file containing raw curl command text or a raw HTTP request"));
  p.add(cli::Option({"--request-file"}, &o.request_file,
                    "Path to a file containing raw curl command text or a raw HTTP request"));
  p.add(cli::Option({"--url"}, &o.url, "Request URL when not using --curl"));
  p.add(cli::Option({"--cookie"}, &o.cookies, "Cookie string, e.g. a=1; b=2"));
  p.add(cli::Option({"--header"}, &o.headers, "Header line, e.g. Authorization: Bearer x"));
  p.add(cli::Option({"--output"}, &o.output, "Target env.local.yaml path"));
  p.add(
      cli::Option({"--request-scheme"}, &o.request_scheme, "Scheme used for raw HTTP requests that only contain Host"));
  p.add(cli::Option({"--token-ttl-seconds"}, &o.token_ttl_seconds,
                    "TTL used by auth.type=manual_session before runtime reapplies the same session state"));
  p.add(cli::Option({"--auth-only"}, &o.auth_only,
                    "Only keep auth-related headers instead of replaying the original request headers"));
  p.add(cli::Option({"--keep-accept"}, &o.keep_accept, "Keep the plain Accept header"));
  return p;
}

// First source that applies wins: --curl, --request-file, --curl-file, then
// standard input unless it is a terminal.
std::string read_request_text(const ImportOptions& o, cli::Io& io) {
  if (!o.curl.empty()) return o.curl;
  for (const std::string* path : {&o.request_file, &o.curl_file}) {
    if (!path->empty()) return without_bom(read_text_file(*path));
  }
  if (io.stdin_is_tty) return "";
  std::string bytes((std::istreambuf_iterator<char>(io.in)), std::istreambuf_iterator<char>());
  if (!is_valid_utf8(bytes)) throw Error("standard input is not valid UTF-8");
  std::string text = without_bom(std::move(bytes));
  return py_strip(text).empty() ? std::string() : text;
}

}  // namespace

int cmd_auth_import(const std::vector<std::string>& args, cli::Io& io) {
  cli::configure_utf8_stdio();
  ImportOptions o;
  make_parser(o).parse(args, io);

  const std::string text = read_request_text(o, io);
  // Without request text, --header and --cookie alone can still make an overlay.
  const keyclip::ParsedRequest request =
      text.empty() ? keyclip::ParsedRequest{} : keyclip::parse_request_text(text, o.request_scheme);

  keyclip::HeaderPairs headers = request.headers;
  for (const std::string& line : o.headers) headers.push_back(keyclip::parse_header(line));
  std::vector<std::string> cookie_values = request.cookies;
  for (const std::string& c : o.cookies) cookie_values.push_back(c);

  const keyclip::FilterResult kept = keyclip::filter_auth_material(headers, cookie_values, !o.auth_only, o.keep_accept);
  if (kept.headers.empty() && kept.cookies.empty()) {
    io.err << "No auth-relevant headers or cookies were found in the provided curl input.\n";
    return 1;
  }

  // Resolving takes the links away: the path as asked is checked first.
  check_write_stays_in_project(o.output);
  const std::string output_path = path_resolve(o.output);
  const std::string current_base_url = keyclip::extract_base_url(path_join(path_parent(output_path), "env.yaml"));
  const std::string request_url = !o.url.empty() ? o.url : request.url;
  auto [payload, warning] =
      keyclip::build_overlay_payload(kept.headers, kept.cookies, o.token_ttl_seconds, current_base_url, request_url);
  keyclip::write_overlay(output_path, payload);

  keyclip::Summary summary;
  summary.output_path = output_path;
  summary.input_format = request.input_format;
  summary.curl_url = request_url;
  summary.headers = &kept.headers;
  summary.cookies = &kept.cookies;
  summary.dropped_headers = &kept.dropped_headers;
  summary.warning = warning;
  print_summary(summary, io);
  return 0;
}

}  // namespace velkin::commands
