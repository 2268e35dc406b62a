/*
 * Renders JSON values and doubles as the text Python would print. py_str writes scalars itself and
 * hands containers and binary to py_repr, whose worker repr_into quotes strings, walks containers
 * recursively and sends the remaining scalars back to py_str. Each value type therefore has to be
 * handled directly on one of the two sides, or the two would call each other without end. The
 * helpers append to one shared output string.
 */
#include "support/pyfmt.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "support/text.hpp"

namespace velkin {

namespace {

// The code point at s[i]; a byte that is not part of valid UTF-8 comes back
// as the lone surrogate U+DC80..U+DCFF, the way Python's surrogateescape
// shows it, one byte at a time.
char32_t next_code_point(std::string_view s, size_t& i) {
  // Without the unsigned cast, a byte such as 0xFF could be negative where char is signed and pass
  // the ASCII test.
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  const Utf8Char c = decode_utf8_at(s, i);
  // Moves on by one byte only, so the bytes after a bad one get a fresh decode. Here b0 is at
  // least 0x80, so 0xFF gives U+DCFF.
  if (!c.valid) {
    ++i;
    return 0xDC00 + b0;
  }
  i += c.len;
  return c.cp;
}

// Writes exactly width lowercase digits, highest first, with leading zeros: 0x7 at width 2 gives
// 07. Higher digits would be dropped, so callers pick the width from the value's range.
void append_hex(std::string& out, uint32_t v, int width) {
  static const char* HEX = "0123456789abcdef";
  for (int shift = (width - 1) * 4; shift >= 0; shift -= 4) out += HEX[(v >> shift) & 0xF];
}

// repr()'s quote for str and bytes alike: single quotes unless the text holds
// a single quote and no double quote.
template <class Range>
char repr_quote(const Range& text) {
  const bool has_single = std::find(text.begin(), text.end(), '\'') != text.end();
  const bool has_double = std::find(text.begin(), text.end(), '"') != text.end();
  return (has_single && !has_double) ? '"' : '\'';
}

void repr_str_into(std::string& out, std::string_view s) {
  const char quote = repr_quote(s);
  out += quote;
  size_t i = 0;
  while (i < s.size()) {
    // next_code_point moves i, so the start is kept to copy a printable character's original bytes
    // below.
    const size_t start = i;
    const char32_t cp = next_code_point(s, i);
    if (cp == static_cast<char32_t>(quote) || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (!py_isprintable_cp(cp)) {
      if (cp < 0x100) {
        out += "\\x";
        append_hex(out, cp, 2);
      } else if (cp < 0x10000) {
        out += "\\u";
        append_hex(out, cp, 4);
      } else {
        out += "\\U";
        append_hex(out, cp, 8);
      }
    } else {
      out.append(s.substr(start, i - start));
    }
  }
  out += quote;
}

void repr_into(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::string:
      repr_str_into(out, v.get_ref<const std::string&>());
      return;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const Json& item : v) {
        if (!first) out += ", ";
        first = false;
        repr_into(out, item);
      }
      out += ']';
      return;
    }
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ", ";
        first = false;
        repr_str_into(out, it.key());
        out += ": ";
        repr_into(out, it.value());
      }
      out += '}';
      return;
    }
    case Json::value_t::binary: {
      const auto& bytes = v.get_binary();
      const char quote = repr_quote(bytes);
      out += 'b';
      out += quote;
      // Bytes are judged singly with no UTF-8 decoding, so everything outside 0x20 to 0x7E becomes
      // an escape, even where the bytes would form a valid character.
      for (uint8_t b : bytes) {
        if (b == '\\' || b == static_cast<uint8_t>(quote)) {
          out += '\\';
          out += static_cast<char>(b);
        } else if (b == '\t') {
          out += "\\t";
        } else if (b == '\n') {
          out += "\\n";
        } else if (b == '\r') {
          out += "\\r";
        } else if (b < 0x20 || b >= 0x7F) {
          out += "\\x";
          append_hex(out, b, 2);
        } else {
          out += static_cast<char>(b);
        }
      }
      out += quote;
      return;
    }
    default:
      out += py_str(v);
  }
}

}  // namespace

std::string float_repr(double d) {
  // Both special cases must leave first: their text has no exponent part, and the parsing below
  // relies on finding an 'e'.
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  char buf[64];
  // Shortest round-trip digits in scientific form, then laid out the way
  // Python's repr does.
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  // to_chars writes no terminating NUL, so the length comes from res.ptr. The longest
  // shortest-form double takes 24 characters, well inside the buffer.
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  std::string out;
  size_t pos = 0;
  if (sci[0] == '-') {
    out += '-';
    pos = 1;
  }
  const size_t e_at = sci.find('e');
  std::string digits;
  for (size_t k = pos; k < e_at; ++k) {
    if (sci[k] != '.') digits += sci[k];
  }
  int exp = 0;
  // from_chars accepts a minus sign but not a plus, so "e+16" is read from the 1 and "e-05" from
  // the minus.
  std::from_chars(sci.data() + e_at + (sci[e_at + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  const int n = static_cast<int>(digits.size());
  if (exp >= -4 && exp < 16) {
    // 1234.5678 has digits 12345678 and exp 3, so point is 4 and the text splits after four
    // digits. 0.00012 has digits 12 and point -3, giving three zeros after "0.".
    // 1500000000000000.0 has digits 15 and point 16, giving fourteen zeros before ".0".
    const int point = exp + 1;  // digits before the decimal point
    if (point <= 0) {
      out += "0.";
      out.append(static_cast<size_t>(-point), '0');
      out += digits;
    } else if (point >= n) {
      out += digits;
      out.append(static_cast<size_t>(point - n), '0');
      out += ".0";
    } else {
      out.append(digits, 0, static_cast<size_t>(point));
      out += '.';
      out.append(digits, static_cast<size_t>(point));
    }
    return out;
  }
  out += digits[0];
  if (n > 1) {
    out += '.';
    out.append(digits, 1);
  }
  out += 'e';
  out += exp < 0 ? '-' : '+';
  const int mag = std::abs(exp);
  // Pads the exponent to two digits, as in 1e-05; three-digit exponents stay as they are.
  if (mag < 10) out += '0';
  out += std::to_string(mag);
  return out;
}

std::string py_str(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return "None";
    case Json::value_t::boolean:
      return v.get<bool>() ? "True" : "False";
    case Json::value_t::number_integer:
      return std::to_string(v.get<int64_t>());
    case Json::value_t::number_unsigned:
      return std::to_string(v.get<uint64_t>());
    case Json::value_t::number_float:
      return float_repr(v.get<double>());
    case Json::value_t::string:
      return v.get<std::string>();
    default:
      return py_repr(v);
  }
}

std::string py_repr(const Json& v) {
  std::string out;
  repr_into(out, v);
  return out;
}

std::string py_repr_str(std::string_view utf8) {
  std::string out;
  // Room for the text and its two quotes; escapes may still make the string grow.
  out.reserve(utf8.size() + 2);
  repr_str_into(out, utf8);
  return out;
}

}  // namespace velkin
