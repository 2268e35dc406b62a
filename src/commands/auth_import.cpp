// The `auth import` command.
#include <filesystem>
#include <iterator>
#include <set>

#include "analyzer/authscout/authscout.hpp"
#include "analyzer/keyclip/keyclip.hpp"
#include "cli/argparse.hpp"
#include "commands/commands.hpp"
#include "support/credentials.hpp"
#include "support/error.hpp"
#include "support/files.hpp"
#include "support/paths.hpp"
#include "support/pyfmt.hpp"
#include "support/pyjson.hpp"
#include "support/text.hpp"
#include "support/textfmt.hpp"
#include "support/yaml.hpp"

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

cli::ArgumentParser make_parser() {
  cli::ArgumentParser p("velkin auth import", "Import browser request cookies and headers into env.local.yaml");
  auto opt = [&p](const char* flag, const char* help, Json default_value = nullptr,
                  cli::ArgType type = cli::ArgType::Str, cli::Action action = cli::Action::Store) {
    p.add({.flags = {flag}, .action = action, .type = type, .default_value = std::move(default_value), .help = help});
  };
  opt("--curl", "Raw curl command text or raw HTTP request text");
  opt("--curl-file", "Path to a file containing raw curl command text or a raw HTTP request");
  opt("--request-file", "Path to a file containing raw curl command text or a raw HTTP request");
  opt("--url", "Request URL when not using --curl");
  opt("--cookie", "Cookie string, e.g. a=1; b=2", Json::array(), cli::ArgType::Str, cli::Action::Append);
  opt("--header", "Header line, e.g. Authorization: Bearer x", Json::array(), cli::ArgType::Str, cli::Action::Append);
  opt("--output", "Target env.local.yaml path", std::string(keyclip::DEFAULT_OUTPUT_PATH));
  opt("--request-scheme", "Scheme used for raw HTTP requests that only contain Host", "https");
  opt("--token-ttl-seconds", "TTL used by auth.type=manual_session before runtime reapplies the same session state",
      keyclip::DEFAULT_TTL_SECONDS, cli::ArgType::Int);
  p.add_flag({"--auth-only"}, "Only keep auth-related headers instead of replaying the original request headers");
  p.add_flag({"--keep-accept"}, "Keep the plain Accept header");
  return p;
}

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
    if (!path.empty()) return without_bom(read_text_file(path));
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
  const cli::Namespace ns = make_parser().parse(args, io);

  const std::string text = read_request_text(ns, io);
  // Without request text, --header and --cookie alone can still make an overlay.
  const keyclip::ParsedRequest request =
      text.empty() ? keyclip::ParsedRequest{} : keyclip::parse_request_text(text, ns.str("request_scheme"));

  keyclip::HeaderPairs headers = request.headers;
  for (const std::string& line : text_list(ns.get("header"))) headers.push_back(keyclip::parse_header(line));
  std::vector<std::string> cookie_values = request.cookies;
  for (std::string& c : text_list(ns.get("cookie"))) cookie_values.push_back(std::move(c));

  const keyclip::FilterResult kept =
      keyclip::filter_auth_material(headers, cookie_values, !ns.flag("auth_only"), ns.flag("keep_accept"));
  if (kept.headers.empty() && kept.cookies.empty()) {
    io.err << "No auth-relevant headers or cookies were found in the provided curl input.\n";
    return 1;
  }

  const std::string output_path = path_resolve(ns.str("output"));
  const std::string current_base_url = keyclip::extract_base_url(path_join(path_parent(output_path), "env.yaml"));
  const std::string request_url = !ns.str("url").empty() ? ns.str("url") : request.url;
  auto [payload, warning] = keyclip::build_overlay_payload(kept.headers, kept.cookies, ns.integer("token_ttl_seconds"),
                                                           current_base_url, request_url);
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
