#include "support/textfmt.hpp"

#include <array>
#include <cstring>

#include "support/pyfmt.hpp"

namespace velkin {

namespace {

void append_field(std::string& out, std::string_view field) {
  if (field.find_first_of(",\"\n\r") == std::string_view::npos) {
    out += field;
    return;
  }
  out += '"';
  for (char c : field) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

}  // namespace

std::string csv_row(const std::vector<std::string>& fields) {
  std::string out;
  // A lone empty field would make an empty line, which readers skip.
  if (fields.size() == 1 && fields[0].empty()) return "\"\"\n";
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += ',';
    append_field(out, fields[i]);
  }
  out += '\n';
  return out;
}

std::string csv_row_values(const Json& fields) {
  std::vector<std::string> texts;
  texts.reserve(fields.size());
  for (const Json& f : fields) texts.push_back(f.is_null() ? std::string() : py_str(f));
  return csv_row(texts);
}

void append_html_escaped(std::string& out, std::string_view s) {
  // Sized first, then filled without a check per character: pages of the run
  // report hold megabytes of recorded text, full of quotes.
  static constexpr auto EXTRA = [] {
    std::array<unsigned char, 256> extra{};
    extra['&'] = 4;   // &amp;
    extra['<'] = 3;   // &lt;
    extra['>'] = 3;   // &gt;
    extra['"'] = 5;   // &quot;
    extra['\''] = 5;  // &#x27;
    return extra;
  }();
  size_t grow = s.size();
  for (unsigned char c : s) grow += EXTRA[c];
  const size_t at = out.size();
  out.resize(at + grow);
  char* p = out.data() + at;
  for (unsigned char c : s) {
    if (!EXTRA[c]) {
      *p++ = static_cast<char>(c);
      continue;
    }
    const char* entity = c == '&' ? "&amp;" : c == '<' ? "&lt;" : c == '>' ? "&gt;" : c == '"' ? "&quot;" : "&#x27;";
    const size_t n = EXTRA[c] + 1u;
    std::memcpy(p, entity, n);
    p += n;
  }
}

std::string html_escape(std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 8);
  append_html_escaped(out, s);
  return out;
}

}  // namespace velkin
