// The recorder's one-pass writers against the mapping forms they promise to
// equal (stored headers, stored query, JSON body column), URL splitting,
// header, form and userinfo masking, and endpoint naming over any text.
// Input: the whole text is a URL, a query, a form body and a JSON body; its
// lines "Name: value" are header items.
#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "common/slugsmith.hpp"
#include "common/slugsmith_parts.hpp"
#include "fuzz_check.hpp"
#include "recorder/inproc.hpp"
#include "recorder/normalize.hpp"
#include "support/credentials.hpp"
#include "support/pyjson.hpp"
#include "support/text.hpp"

using namespace velkin;

namespace {

void check_stored_headers(std::string_view text) {
  inproc::HeaderList list;
  std::vector<normalize::HeaderItem> items;
  for (const std::string& line : py_split(text, "\n")) {
    const size_t colon = line.find(':');
    list.add(line.substr(0, colon), colon == std::string::npos ? std::string_view() : line.substr(colon + 1));
  }
  Json pairs = Json::array();
  for (size_t i = 0; i < list.size(); ++i) {
    items.emplace_back(list.key(i), list.value(i));
    pairs.push_back(Json::array({std::string(list.key(i)), std::string(list.value(i))}));
  }
  const Json mapping = list.to_json();
  const Json kept = normalize::filter_request_headers(mapping);
  FUZZ_CHECK(normalize::stored_headers_json(items) == (kept.empty() ? std::string() : dumps(kept)));
  FUZZ_CHECK(normalize::extract_response_headers(mapping) == kept);

  // Masking hides every non-empty credential value, in both accepted forms.
  const Json shown = masked_headers(mapping);
  FUZZ_CHECK(shown.size() == mapping.size());
  for (const auto& [name, value] : mapping.items()) {
    const bool hidden = is_credential_header(name) && !value.get_ref<const std::string&>().empty();
    FUZZ_CHECK(shown[name] == (hidden ? Json("***") : value));
  }
  const Json shown_pairs = masked_headers(pairs);
  FUZZ_CHECK(shown_pairs.size() == pairs.size());
  for (size_t i = 0; i < pairs.size(); ++i) {
    const bool hidden = is_credential_header(list.key(i)) && !list.value(i).empty();
    FUZZ_CHECK(shown_pairs[i][1] == (hidden ? Json("***") : pairs[i][1]));
  }
}

void check_query_and_form(std::string_view text) {
  const Json fields = normalize::flatten_query_params(text);
  FUZZ_CHECK(normalize::stored_query_params_json(text) == (fields.empty() ? std::string() : dumps(fields)));

  // The shown form, read back as the server reads it, holds no credential.
  const Json shown = normalize::flatten_query_params(masked_form_text(text));
  for (const auto& [name, value] : shown.items()) {
    if (!is_credential_member(name)) continue;
    for (const Json& one : value.is_array() ? value : Json::array({value})) {
      const std::string& v = one.get_ref<const std::string&>();
      FUZZ_CHECK(v.empty() || v == "***");
    }
  }
}

void check_json_body(const std::string& text) {
  for (const char* type : {"application/json", "application/problem+json; charset=utf-8", "text/plain"}) {
    const std::optional<std::string> column = normalize::json_body_column(text, type);
    if (!column) continue;
    // Compared by the value the text loads to: the column keeps integers
    // past 64 bits exact, as Python does, where a decoded body cannot.
    const std::string stored = dumps(loads(*column));
    const auto [request_body, request_text] = normalize::parse_request_body(text, type);
    FUZZ_CHECK(stored == dumps(request_body));
    FUZZ_CHECK(request_text == text);
    const auto [response_body, response_text] = normalize::parse_response_body(text, type);
    FUZZ_CHECK(stored == dumps(response_body));
  }
}

void check_url(std::string_view url) {
  try {
    const inproc::UrlParts parts = inproc::split_url(url);
    FUZZ_CHECK(ascii_lower(parts.scheme) == parts.scheme);
    if (parts.port) FUZZ_CHECK(*parts.port >= 0 && *parts.port <= 65535);
  } catch (const inproc::UrlError&) {
  }
  const std::string shown = without_userinfo(url);
  const size_t scheme_end = shown.find("://");
  if (scheme_end != std::string::npos) {
    const size_t host = scheme_end + 3;
    const size_t end = std::min(shown.find_first_of("/?#", host), shown.size());
    FUZZ_CHECK(shown.substr(host, end - host).find('@') == std::string::npos);
  }
  FUZZ_CHECK(without_userinfo(shown) == shown);
}

bool filename_safe(std::string_view segment) {
  for (unsigned char c : segment)
    if (!(std::isalnum(c) || c == '.' || c == '_' || c == '-')) return false;
  return !segment.empty();
}

void check_naming(std::string_view path) {
  const std::string module = slugsmith::extract_module(path);
  FUZZ_CHECK(filename_safe(module));
  FUZZ_CHECK(!slugsmith::extract_resource_name(path).empty());
  FUZZ_CHECK(filename_safe(slugsmith::safe_filename_segment(path)));
  const std::string template_path = slugsmith::normalize_path_template(path);
  FUZZ_CHECK(starts_with(template_path, "/") == starts_with(path, "/"));
  FUZZ_CHECK(template_path.size() <= 1 || !ends_with(template_path, "/"));
  const std::string action = slugsmith::guess_action_from_path(path);
  FUZZ_CHECK(action.empty() || slugsmith::is_action_word(action));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Recorded texts are Python strings: valid UTF-8.
  const std::string text = decode_utf8_replace(fuzz::as_text(data, size));
  check_stored_headers(text);
  check_query_and_form(text);
  check_json_body(text);
  check_url(text);
  check_naming(text);
  return 0;
}
