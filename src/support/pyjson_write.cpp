// Writing: json.dumps and its variants.
#include "support/pyjson.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

#include "support/pyfmt.hpp"
#include "support/pyjson_lex.hpp"
#include "support/text.hpp"

namespace velkin {

namespace pyjson_lex {

namespace {

// Takes one UTF-16 code unit and writes its four hex digits from the highest nibble down, so
// 0xFFFD gives the digits for F, F, F, D. Bits above the low sixteen would be dropped, so a larger
// code point has to be split into surrogates first.
void append_u_escape(std::string& out, uint32_t unit) {
  out += "\\u";
  out += HEX_DIGITS[(unit >> 12) & 0xF];
  out += HEX_DIGITS[(unit >> 8) & 0xF];
  out += HEX_DIGITS[(unit >> 4) & 0xF];
  out += HEX_DIGITS[unit & 0xF];
}

}  // namespace

// The text of a JSON string without its quotes.
void append_escaped(std::string& out, std::string_view s, bool ensure_ascii) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      // Copy the run of plain ASCII at once.
      const size_t j = plain_ascii_end(s, i + 1);
      out.append(s.data() + i, j - i);
      i = j;
      continue;
    }
    if (c < 0x80) {
      if (const std::string_view escape = short_escape(c); !escape.empty()) {
        out.append(escape);
      } else if (c < 0x20 || ensure_ascii) {
        append_u_escape(out, c);
      } else {
        out += static_cast<char>(c);  // DEL stays as it is
      }
      ++i;
      continue;
    }
    const Utf8Char ch = decode_utf8_at(s, i);
    if (!ch.valid) {
      // Bytes that are not UTF-8 cannot be written as JSON text; one U+FFFD
      // per byte keeps the output valid instead of passing them through.
      if (ensure_ascii) {
        append_u_escape(out, 0xFFFD);
      } else {
        out += "\xEF\xBF\xBD";
      }
      ++i;
      continue;
    }
    if (!ensure_ascii) {
      out.append(s.substr(i, ch.len));
    } else if (ch.cp >= 0x10000) {
      const char32_t v = ch.cp - 0x10000;
      append_u_escape(out, 0xD800 + (v >> 10));
      append_u_escape(out, 0xDC00 + (v & 0x3FF));
    } else {
      append_u_escape(out, ch.cp);
    }
    i += ch.len;
  }
}

void write_string(std::string& out, std::string_view s, bool ensure_ascii) {
  out += '"';
  append_escaped(out, s, ensure_ascii);
  out += '"';
}

// NaN and the infinities get the bare words Python's json uses. Strict JSON has no such tokens, so
// readers must accept them.
void write_float(std::string& out, double d) {
  if (std::isnan(d)) {
    out += "NaN";
  } else if (std::isinf(d)) {
    out += d < 0 ? "-Infinity" : "Infinity";
  } else {
    out += float_repr(d);
  }
}

}  // namespace pyjson_lex

namespace {

using namespace pyjson_lex;

// Holds references to the options and the output, so both must outlive it. The separators are
// picked by whoever builds it, since they depend on the options as a whole.
struct Writer {
  const DumpOptions& opt;
  std::string& out;
  const char* item_sep;
  const char* key_sep;

  // Callers check that indent is not negative first; a negative one would turn into a huge width
  // in the cast.
  void newline(int level) { append_line_start(out, static_cast<size_t>(opt.indent) * static_cast<size_t>(level)); }

  // Recurses once per nesting level. The level is the depth of v itself: its members go on lines
  // at level + 1 and its closing bracket returns to level. The opening text is not indented,
  // because the caller has already placed it.
  void write(const Json& v, int level) {
    switch (v.type()) {
      case Json::value_t::null:
      case Json::value_t::discarded:
        out += "null";
        return;
      case Json::value_t::boolean:
        out += v.get<bool>() ? "true" : "false";
        return;
      case Json::value_t::number_integer:
        out += std::to_string(v.get<int64_t>());
        return;
      // Kept apart from the signed case, since values above the int64_t maximum would come out
      // negative there.
      case Json::value_t::number_unsigned:
        out += std::to_string(v.get<uint64_t>());
        return;
      case Json::value_t::number_float:
        write_float(out, v.get<double>());
        return;
      case Json::value_t::string:
        write_string(out, v.get_ref<const std::string&>(), opt.ensure_ascii);
        return;
      case Json::value_t::binary:
        // No JSON form: written as its text, like default=str.
        write_string(out, py_str(v), opt.ensure_ascii);
        return;
      case Json::value_t::array: {
        // An empty container stays on one line even when indenting.
        if (v.empty()) {
          out += "[]";
          return;
        }
        out += '[';
        bool first = true;
        for (const Json& item : v) {
          if (!first) out += item_sep;
          first = false;
          if (opt.indent >= 0) newline(level + 1);
          write(item, level + 1);
        }
        if (opt.indent >= 0) newline(level);
        out += ']';
        return;
      }
      case Json::value_t::object: {
        if (v.empty()) {
          out += "{}";
          return;
        }
        out += '{';
        auto member = [&](const std::string& key, const Json& value, bool first) {
          if (!first) out += item_sep;
          if (opt.indent >= 0) newline(level + 1);
          write_string(out, key, opt.ensure_ascii);
          out += key_sep;
          write(value, level + 1);
        };
        if (opt.sort_keys) {
          // Sorts pointers to the members, so neither keys nor values are copied. They point into
          // v, which stays unchanged while it is written.
          std::vector<const Json::object_t::value_type*> items;
          items.reserve(v.size());
          for (const auto& kv : v.get_ref<const Json::object_t&>()) items.push_back(&kv);
          // Byte order of UTF-8 is code point order, which is Python's.
          std::stable_sort(items.begin(), items.end(),
                           [](const auto* a, const auto* b) { return a->first < b->first; });
          bool first = true;
          for (const auto* kv : items) {
            member(kv->first, kv->second, first);
            first = false;
          }
        } else {
          bool first = true;
          for (const auto& kv : v.get_ref<const Json::object_t&>()) {
            member(kv.first, kv.second, first);
            first = false;
          }
        }
        if (opt.indent >= 0) newline(level);
        out += '}';
        return;
      }
    }
  }
};

}  // namespace

// When indenting, a line break follows each comma, so the item separator has no trailing space.
// Without indent or compact, a list of 1 and 2 becomes [1, 2]; compact makes it [1,2].
std::string dumps(const Json& v, const DumpOptions& opt) {
  std::string out;
  const char* item_sep = opt.compact || opt.indent >= 0 ? "," : ", ";
  const char* key_sep = opt.compact ? ":" : ": ";
  Writer w{opt, out, item_sep, key_sep};
  w.write(v, 0);
  return out;
}

std::string dumps_pretty(const Json& v) {
  DumpOptions opt;
  opt.indent = 2;
  return dumps(v, opt);
}

// Appends a value to text that is already nested at the given level. At level 1 the members of an
// object are indented by 4 and its closing brace by 2, while the opening brace goes wherever out
// ends.
void dumps_pretty_append(std::string& out, const Json& v, int level) {
  DumpOptions opt;
  opt.indent = 2;
  Writer w{opt, out, ",", ": "};
  w.write(v, level);
}

void append_json_string(std::string& out, std::string_view text) {
  // If the plain run reaches the end, nothing needs escaping and the text is appended in one
  // piece. Other text goes through write_string, which keeps valid non-ASCII characters as UTF-8.
  if (plain_ascii_end(text, 0) == text.size()) {
    out += '"';
    out.append(text);
    out += '"';
    return;
  }
  write_string(out, text, false);
}

std::string dumps_sorted(const Json& v) {
  DumpOptions opt;
  opt.sort_keys = true;
  return dumps(v, opt);
}

}  // namespace velkin
