// Parsing of pasted browser requests: curl commands and raw HTTP requests.
#include "analyzer/keyclip/keyclip.hpp"
#include "analyzer/keyclip/parts.hpp"

#include "support/error.hpp"
#include "support/pyfmt.hpp"
#include "support/regex.hpp"
#include "support/text.hpp"

namespace velkin::keyclip {

namespace {

// Turns pasted text into a ParsedRequest, from either a curl command or a raw HTTP request.
// parse_request_text strips byte order marks and whitespace, picks the reader by the first line
// and records the format. The curl path splits the command into shell-like tokens and walks the
// options; the raw path checks the request line, reads headers up to a blank line and derives
// scheme and host from them. Both split headers with parse_header and leave cookie strings whole.
// Unreadable headers and request lines throw Error, whereas cookie pieces without "=" are skipped
// by parse_cookie_string.
bool is_escape(char32_t c) { return c == U'^' || c == U'\\'; }
bool is_quote(char32_t c) { return c == U'"' || c == U'\''; }

void skip_blanks(std::u32string_view t, size_t& pos) {
  while (pos < t.size() && (t[pos] == U' ' || t[pos] == U'\t')) ++pos;
}

// The method must be upper case and the target an http(s) URL, a path or "*"; the version is
// optional, so "GET /users" passes and "get /users" does not. A match guarantees at least two
// words, which lets parse_http_request_text use words[0] and words[1] unchecked.
const Regex& http_request_line_re() {
  static const Regex re(R"(^[A-Z]+(?:\s+https?://\S+|\s+/\S*|\s+\*)(?:\s+HTTP/\d(?:\.\d)?)?$)");
  return re;
}

}  // namespace

// ---- ordered mapping ------------------------------------------------------------------------

void OrderedStrMap::set(const std::string& key, const std::string& value) {
  // The index holds positions in items_, which stay valid when the vector grows. A known key keeps
  // its position: setting a, b and then a again leaves the order a, b.
  auto [it, inserted] = index_.try_emplace(key, items_.size());
  if (inserted)
    items_.emplace_back(key, value);
  else
    items_[it->second].second = value;
}

// The pointer leads into items_, so a later set that adds a key may invalidate it.
const std::string* OrderedStrMap::find(const std::string& key) const {
  auto it = index_.find(key);
  return it == index_.end() ? nullptr : &items_[it->second].second;
}

Json OrderedStrMap::to_json() const {
  Json out = Json::object();
  // Keys are unique already; appending directly avoids a lookup per key.
  auto& obj = out.get_ref<Json::object_t&>();
  for (const auto& [k, v] : items_) obj.emplace_back(k, Json(v));
  return out;
}

// ---- curl command ------------------------------------------------------------------------

bool looks_like_escaped_quote_boundary(std::u32string_view text, size_t index, char32_t quote) {
  if (index + 1 >= text.size() || !is_quote(text[index + 1])) return false;
  const char32_t n = text[index + 1];
  // Outside a span an escaped quote opens one (the caret-quoted prompt form).
  if (quote == 0) return true;
  // Inside a span the escaped quote closes it only if it is the same quote and, after blanks, the
  // text ends, the line ends or another escape follows. In ^"say \"hi\" now^" the inner quotes are
  // followed by h and n and stay literal, while the last one closes the span.
  if (n != quote) return false;
  size_t rest = index + 2;
  skip_blanks(text, rest);
  if (rest >= text.size() || text[rest] == U'\r' || text[rest] == U'\n') return true;
  return is_escape(text[rest]);
}

std::vector<std::string> tokenize_curl_command(std::string_view text_utf8) {
  const std::u32string text = to_u32(text_utf8);
  std::vector<std::string> tokens;
  std::u32string current;
  char32_t quote = 0;
  auto flush = [&] {
    // Nothing collected means no token, so runs of whitespace leave no empty entries; an empty
    // quoted argument yields none either.
    if (!current.empty()) tokens.push_back(from_u32(current));
    current.clear();
  };
  size_t pos = 0;
  while (pos < text.size()) {
    const char32_t c = text[pos];
    const bool has_next = pos + 1 < text.size();
    // Has to come before the general escape branch, which would add the quote to the token as a
    // plain character instead of opening or closing the span.
    if (is_escape(c) && looks_like_escaped_quote_boundary(text, pos, quote)) {
      quote = quote == 0 ? text[pos + 1] : 0;
      pos += 2;
      continue;
    }
    if (is_escape(c) && has_next) {
      const char32_t n = text[pos + 1];
      // An escaped line end continues the command: it and the indentation after it vanish without
      // ending the token, so "ab\", a line end and "  cd" give "abcd". CRLF is consumed as one
      // line end.
      if (n == U'\r' && pos + 2 < text.size() && text[pos + 2] == U'\n') {
        pos += 3;
        skip_blanks(text, pos);
        continue;
      }
      if (n == U'\n') {
        pos += 2;
        skip_blanks(text, pos);
        continue;
      }
      current += n;
      pos += 2;
      continue;
    }
    // A trailing escape character falls through and stays in the token.
    if (quote != 0) {
      if (c == quote)
        quote = 0;
      else
        current += c;
    } else if (is_quote(c)) {
      // A quote neither enters the token nor ends it: a'b c'd becomes the single token "ab cd".
      quote = c;
    } else if (py_isspace_cp(c)) {
      flush();
    } else {
      current += c;
    }
    ++pos;
  }
  // The last token has no whitespace after it to trigger a flush. A span still open here is no
  // error; its text is kept.
  flush();
  return tokens;
}

ParsedRequest parse_curl_text(std::string_view text) {
  std::vector<std::string> tokens = tokenize_curl_command(py_strip(text));
  if (tokens.empty()) throw Error("curl input is empty.");
  // The command word is optional here; without it reading starts at the first token.
  size_t i = 0;
  const std::string first = py_lower(tokens[0]);
  if (first == "curl" || first == "curl.exe") i = 1;

  ParsedRequest req;
  std::string method;
  // Captures i by reference, so it looks at the token after the option being handled, and takes it
  // as the value even if it starts with a dash.
  auto value_after = [&](const char* what) -> const std::string& {
    if (i + 1 >= tokens.size()) throw Error(std::string("Missing ") + what + " after " + tokens[i] + ".");
    return tokens[i + 1];
  };
  while (i < tokens.size()) {
    const std::string& tok = tokens[i];
    if (tok == "-H" || tok == "--header") {
      req.headers.push_back(parse_header(value_after("header value")));
      i += 2;
    } else if (tok == "-b" || tok == "--cookie") {
      req.cookies.push_back(value_after("cookie value"));
      i += 2;
    } else if (tok == "-X" || tok == "--request") {
      method = py_upper(value_after("HTTP method"));
      i += 2;
    } else if (tok == "--url") {
      // Replaces a URL found earlier, and a bare URL after it is ignored because req.url is then
      // filled.
      req.url = value_after("URL");
      i += 2;
    } else {
      if ((starts_with(tok, "http://") || starts_with(tok, "https://")) && req.url.empty()) req.url = tok;
      ++i;
    }
  }
  req.method = method.empty() ? "GET" : method;
  return req;
}

HeaderPair parse_header(std::string_view raw) {
  const size_t lead = raw.size() - py_lstrip(raw).size();
  // An HTTP/2 pseudo-header (":authority: host") keeps its first colon in the name.
  const size_t from = lead < raw.size() && raw[lead] == ':' ? lead + 1 : 0;
  // Only this first separator splits, so "Host: localhost:8080" keeps its port in the value;
  // ":authority: x" splits at the second colon.
  const size_t sep = raw.find(':', from);
  if (sep == std::string_view::npos) throw Error("Invalid header: " + py_repr_str(raw));
  return {py_strip(raw.substr(0, sep)), py_strip(raw.substr(sep + 1))};
}

OrderedStrMap parse_cookie_string(std::string_view raw) {
  OrderedStrMap out;
  for (const std::string& piece : py_split(raw, ";")) {
    const std::string part = py_strip(piece);
    const size_t eq = part.find('=');
    if (part.empty() || eq == std::string::npos) continue;
    // Splitting at the first "=" keeps later ones in the value: "a=b=c" gives a the value "b=c". A
    // repeated name keeps its first place with the last value.
    out.set(py_strip(std::string_view(part).substr(0, eq)), py_strip(std::string_view(part).substr(eq + 1)));
  }
  return out;
}

// ---- raw HTTP request ----------------------------------------------------------------------

namespace {

struct SchemeAuthority {
  std::string scheme;     // lower case, "" when none
  std::string authority;  // as written, "" when none
};

bool is_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

}  // namespace

// Scheme and network location by the generic URI syntax, as urlsplit reads
// them. nullopt for unbalanced IPv6 brackets, which the splitter rejects.
std::optional<std::pair<std::string, std::string>> split_scheme_authority(std::string_view input) {
  size_t lead = 0;
  while (lead < input.size() && static_cast<unsigned char>(input[lead]) <= 0x20) ++lead;
  std::string url;
  url.reserve(input.size() - lead);
  for (char c : input.substr(lead))
    if (c != '\t' && c != '\r' && c != '\n') url += c;

  std::string scheme;
  std::string_view rest = url;
  const size_t colon = rest.find(':');
  if (colon != std::string_view::npos && colon > 0 &&
      ((rest[0] >= 'a' && rest[0] <= 'z') || (rest[0] >= 'A' && rest[0] <= 'Z'))) {
    bool all = true;
    for (char c : rest.substr(0, colon)) all = all && is_scheme_char(c);
    if (all) {
      scheme = ascii_lower(rest.substr(0, colon));
      rest = rest.substr(colon + 1);
    }
  }
  std::string authority;
  if (rest.substr(0, 2) == "//") {
    // The search starts past the two slashes, which would otherwise end the authority at once.
    // User info and port remain part of it.
    const size_t end = rest.find_first_of("/?#", 2);
    authority = std::string(rest.substr(2, end == std::string_view::npos ? std::string_view::npos : end - 2));
    if (contains(authority, "[") != contains(authority, "]")) return std::nullopt;
  }
  return std::make_pair(scheme, authority);
}

ParsedRequest parse_http_request_text(std::string_view text, std::string_view default_scheme) {
  // CRLF goes first; replacing single CRs first would turn each CRLF into two line ends, and the
  // blank line between them would end the headers at once.
  const std::string unified = replace_all(replace_all(text, "\r\n", "\n"), "\r", "\n");
  std::vector<std::string> lines = py_split(unified, "\n");
  size_t first = 0;
  while (first < lines.size() && py_strip(lines[first]).empty()) ++first;
  if (first == lines.size()) throw Error("HTTP request input is empty.");

  const std::string request_line = py_strip(lines[first]);
  if (!http_request_line_re().match(request_line))
    throw Error("Unsupported HTTP request line: " + py_repr_str(request_line));
  const std::vector<std::string> words = py_split_ws(request_line);

  ParsedRequest req;
  req.method = py_upper(words[0]);
  const std::string& target = words[1];
  // The body after the first blank line is never read.
  for (size_t i = first + 1; i < lines.size() && !py_strip(lines[i]).empty(); ++i)
    req.headers.push_back(parse_header(lines[i]));

  std::string host;
  std::string scheme(default_scheme);
  for (const auto& [name, value] : req.headers) {
    const std::string n = normalize_header_name(name);
    if ((n == "host" || n == ":authority") && host.empty()) {
      host = py_strip(value);
    } else if (n == "origin") {
      auto parts = split_scheme_authority(py_strip(value));
      // "Origin: null" has no scheme and leaves the current one in place.
      if (parts && !parts->first.empty()) scheme = parts->first;
    } else if (n == "referer" && host.empty()) {
      auto parts = split_scheme_authority(py_strip(value));
      if (parts && !parts->first.empty()) scheme = parts->first;
      if (parts && !parts->second.empty()) host = parts->second;
    } else if (n == "cookie") {
      req.cookies.push_back(value);
    }
  }

  // An absolute target is used as it stands. Otherwise the host is put in front, with a slash
  // added for "*"; without a host the URL remains just the target.
  if (starts_with(target, "http://") || starts_with(target, "https://"))
    req.url = target;
  else if (!host.empty())
    req.url = scheme + "://" + host + (starts_with(target, "/") ? "" : "/") + target;
  else
    req.url = target;
  return req;
}

ParsedRequest parse_request_text(std::string_view text, std::string_view default_scheme) {
  // The mark does not count as whitespace, so the strip below would leave it in place and the
  // first line would match neither format.
  static constexpr std::string_view BOM = "\xEF\xBB\xBF";
  while (starts_with(text, BOM)) text.remove_prefix(BOM.size());
  const std::string normalized = py_strip(text);
  if (normalized.empty()) throw Error("request input is empty.");

  const std::vector<std::string> lines = py_splitlines(normalized);
  const std::string first_line = lines.empty() ? std::string() : py_strip(lines[0]);
  const std::string lowered = py_lower(first_line);
  ParsedRequest req;
  // The space belongs to the test, so "curlew" is no command. As the line is already stripped,
  // something must follow the word on it, if only a continuation character.
  if (starts_with(lowered, "curl ") || starts_with(lowered, "curl.exe ")) {
    req = parse_curl_text(normalized);
    // Set after the call, because the assignment replaces the whole record.
    req.input_format = "curl";
  } else if (http_request_line_re().match(first_line)) {
    req = parse_http_request_text(normalized, default_scheme);
    req.input_format = "http_request";
  } else {
    throw Error("Unsupported input. Provide a curl command or a raw HTTP request.");
  }
  return req;
}

}  // namespace velkin::keyclip
