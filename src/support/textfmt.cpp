#include "support/textfmt.hpp"
#include "support/textfmt_parts.hpp"

#include <array>
#include <cstring>
#include <memory>

#include "support/pyfmt.hpp"
#include "support/text.hpp"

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
  // One pass: pages of the run report hold megabytes of recorded text, full
  // of quotes. The entity table is padded to 8 bytes so that each entity is
  // one fixed copy.
  static constexpr char ENTITY[][8] = {"&amp;", "&lt;", "&gt;", "&quot;", "&#x27;"};
  static constexpr auto KIND = [] {
    std::array<unsigned char, 256> kind{};  // 1 + index into ENTITY, 0 for plain bytes
    kind['&'] = 1;
    kind['<'] = 2;
    kind['>'] = 3;
    kind['"'] = 4;
    kind['\''] = 5;
    return kind;
  }();
  static constexpr unsigned char LENGTH[] = {0, 5, 4, 4, 6, 6};
  // Written a block at a time into a scratch buffer with room for the
  // longest form (never cleared: only what is written is copied out).
  constexpr size_t BLOCK = 1 << 14;
  thread_local const std::unique_ptr<char[]> scratch(new char[6 * BLOCK + 8]);
  while (!s.empty()) {
    const std::string_view part = s.substr(0, BLOCK);
    s.remove_prefix(part.size());
    char* const start = scratch.get();
    char* p = start;
    for (unsigned char c : part) {
      const unsigned char k = KIND[c];
      if (!k) {
        *p++ = static_cast<char>(c);
        continue;
      }
      std::memcpy(p, ENTITY[k - 1], 8);
      p += LENGTH[k];
    }
    out.append(start, static_cast<size_t>(p - start));
  }
}

std::string html_escape(std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 8);
  append_html_escaped(out, s);
  return out;
}

std::string console_text(std::string_view s, bool keep_line_breaks) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size());
  auto escape = [&out](unsigned v) {
    switch (v) {
      case '\t':
        out += "\\t";
        return;
      case '\n':
        out += "\\n";
        return;
      case '\r':
        out += "\\r";
        return;
      default:
        out += "\\x";
        out += HEX[(v >> 4) & 15];
        out += HEX[v & 15];
    }
  };
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b >= 0x20 && b < 0x7f) {
      out += static_cast<char>(b);
      ++i;
    } else if (b < 0x80) {
      if (b == '\n' && keep_line_breaks)
        out += '\n';
      else
        escape(b);
      ++i;
    } else {
      const Utf8Char c = decode_utf8_at(s, i);
      if (!c.valid) {
        // One byte at a time: the rest of a broken sequence may start a good one.
        escape(b);
        ++i;
      } else {
        if (c.cp <= 0x9f)
          escape(static_cast<unsigned>(c.cp));
        else
          out.append(s.substr(i, c.len));
        i += c.len;
      }
    }
  }
  return out;
}

}  // namespace velkin
