#pragma once
// What reading (pyjson_read.cpp), writing (pyjson_write.cpp) and rewriting
// (pyjson_rewrite.cpp) JSON text share: the lexer over a text, and the
// writer's escapes, which the rewriter writes too. Callers include
// support/pyjson.hpp.
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include "support/numparse.hpp"
#include "support/text.hpp"
#include "support/value.hpp"

namespace velkin::pyjson_lex {

inline constexpr char HEX_DIGITS[] = "0123456789abcdef";

// The two-character escape the writer uses for `c`, or empty where it has none.
constexpr std::string_view short_escape(char32_t c) {
  switch (c) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    case '\b':
      return "\\b";
    case '\f':
      return "\\f";
    default:
      return {};
  }
}

// First index at or after `i` whose byte the writer cannot copy as it
// stands: a quote, a backslash, a control byte, DEL or any byte of a
// non-ASCII character. Eight bytes at a time.
inline size_t plain_ascii_end(std::string_view s, size_t i) {
  constexpr uint64_t ONES = 0x0101010101010101ULL;
  constexpr uint64_t HIGHS = 0x8080808080808080ULL;
  const size_t n = s.size();
  while (i + 8 <= n) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    const uint64_t quote = w ^ (ONES * '"');
    const uint64_t slash = w ^ (ONES * '\\');
    uint64_t hit = ((quote - ONES) & ~quote) | ((slash - ONES) & ~slash) | ((w - ONES * 0x20) & ~w);
    hit |= (w + ONES) | w;  // bytes above 0x7E
    if (hit & HIGHS) break;
    i += 8;
  }
  while (i < n) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x7F) break;
    ++i;
  }
  return i;
}

// A line end and `width` spaces, in one copy for the usual depths: indented
// JSON ends a line every few bytes.
inline void append_line_start(std::string& out, size_t width) {
  static constexpr std::string_view LINE_START = "\n                                                                ";
  if (width < LINE_START.size()) {
    out.append(LINE_START.data(), width + 1);
    return;
  }
  out += '\n';
  out.append(width, ' ');
}

// The text of a JSON string without its quotes.
void append_escaped(std::string& out, std::string_view s, bool ensure_ascii);
// A float as Python's json writes it.
void write_float(std::string& out, double d);

// Python's C scanner gives up near this depth with RecursionError; here it is
// a decode error, never a stack overflow.
constexpr int MAX_DEPTH = 996;

struct DecodeFailure {
  const char* message;
  size_t pos;  // byte offset
};

// Python refuses to turn an integer literal of more digits than this into an
// int (a guard against quadratic conversion), so json.loads raises ValueError.
constexpr size_t MAX_INT_DIGITS = 4300;
struct IntegerTooLong {
  size_t digits;
};

// Bytes that end a plain run inside a string: a quote, a backslash, a
// control byte, or the start of a non-ASCII character (checked apart).
constexpr std::array<bool, 256> STRING_STOP = [] {
  std::array<bool, 256> stop{};
  for (size_t c = 0; c < 256; ++c) stop[c] = c < 0x20 || c == '"' || c == '\\' || c >= 0x80;
  return stop;
}();

inline bool json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// False where loads() fails at the text's first value, since none can start
// there (a byte-order mark included). The try_ forms answer such texts (form
// bodies, plain text, pages) at a look instead of raising and catching a
// failure, which costs far more.
inline bool may_start_value(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && json_space(s[i])) ++i;
  if (i == s.size()) return false;
  const std::string_view rest = s.substr(i);
  switch (rest[0]) {
    case '{':
    case '[':
    case '"':
      return true;
    case 'n':
      return rest.starts_with("null");
    case 't':
      return rest.starts_with("true");
    case 'f':
      return rest.starts_with("false");
    case 'N':
      return rest.starts_with("NaN");
    case 'I':
      return rest.starts_with("Infinity");
    case '-':
      return (rest.size() > 1 && rest[1] >= '0' && rest[1] <= '9') || rest.starts_with("-Infinity");
    default:
      return rest[0] >= '0' && rest[0] <= '9';
  }
}

inline int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads the tokens of one JSON text by byte offset; the reader and the
// rewriter build on it. A failure throws DecodeFailure or IntegerTooLong.
class Lexer {
 public:
  // Checks the text as UTF-8 while reading instead of in a pass before: a
  // byte above 0x7F is only valid inside a string, where it is checked.
  // Failures are then reported without a UTF-8 message; for callers that
  // only ask whether the text decodes.
  explicit Lexer(std::string_view s, bool check_utf8 = false) : s_(s), check_utf8_(check_utf8) {}

  size_t skip_ws(size_t i) const {
    while (i < s_.size() && json_space(s_[i])) ++i;
    return i;
  }

  bool literal(size_t i, std::string_view word) const { return s_.substr(i, word.size()) == word; }

  static bool digit(char c) { return c >= '0' && c <= '9'; }

  // The literal or number at i (which lies inside the text), as loads()
  // reads it.
  Json scalar(size_t& i) {
    switch (s_[i]) {
      case 'n':
        if (literal(i, "null")) {
          i += 4;
          return Json(nullptr);
        }
        break;
      case 't':
        if (literal(i, "true")) {
          i += 4;
          return Json(true);
        }
        break;
      case 'f':
        if (literal(i, "false")) {
          i += 5;
          return Json(false);
        }
        break;
      case 'N':
        if (literal(i, "NaN")) {
          i += 3;
          return Json(std::numeric_limits<double>::quiet_NaN());
        }
        break;
      case 'I':
        if (literal(i, "Infinity")) {
          i += 8;
          return Json(std::numeric_limits<double>::infinity());
        }
        break;
      case '-':
        if (literal(i, "-Infinity")) {
          i += 9;
          return Json(-std::numeric_limits<double>::infinity());
        }
        break;
      default:
        break;
    }
    return number(i);
  }

  Json number(size_t& i) {
    const size_t start = i;
    size_t k = i;
    const size_t n = s_.size();
    if (s_[k] == '-') {
      ++k;
      if (k >= n) throw DecodeFailure{"Expecting value", start};
    }
    if (s_[k] >= '1' && s_[k] <= '9') {
      ++k;
      while (k < n && digit(s_[k])) ++k;
    } else if (s_[k] == '0') {
      ++k;
    } else {
      throw DecodeFailure{"Expecting value", start};
    }
    bool is_float = false;
    if (k + 1 < n && s_[k] == '.' && digit(s_[k + 1])) {
      is_float = true;
      k += 2;
      while (k < n && digit(s_[k])) ++k;
    }
    if (k + 1 < n && (s_[k] == 'e' || s_[k] == 'E')) {
      const size_t e_start = k;
      ++k;
      if (k + 1 < n && (s_[k] == '-' || s_[k] == '+')) ++k;
      const size_t digits_start = k;
      while (k < n && digit(s_[k])) ++k;
      if (k > digits_start) {
        is_float = true;
      } else {
        k = e_start;  // "1e" or "1e+" ends the number before the "e"
      }
    }
    const std::string_view text = s_.substr(start, k - start);
    i = k;
    if (!is_float && text.size() - (text[0] == '-') > MAX_INT_DIGITS) {
      throw IntegerTooLong{text.size() - (text[0] == '-')};
    }
    if (!is_float) {
      int64_t iv = 0;
      auto res = std::from_chars(text.data(), text.data() + text.size(), iv);
      if (res.ec == std::errc()) return Json(iv);
      uint64_t uv = 0;
      res = std::from_chars(text.data(), text.data() + text.size(), uv);
      if (res.ec == std::errc()) return Json(uv);
      // Beyond 64 bits: kept as the nearest float (Python would keep the
      // exact integer; our value model has no big integers).
    }
    return Json(*py_float(text));
  }

  // Parses the string whose opening quote is at i; leaves i after the
  // closing quote.
  std::string string(size_t& i) {
    const size_t begin = i;
    size_t k = i + 1;
    std::string out;
    const size_t n = s_.size();
    while (true) {
      const size_t run = k;
      k = plain_string_end(k);
      out.append(s_.substr(run, k - run));
      if (k >= n) throw DecodeFailure{"Unterminated string starting at", begin};
      const char c = s_[k];
      if (c == '"') {
        i = k + 1;
        return out;
      }
      if (c != '\\') throw DecodeFailure{"Invalid control character at", k};
      if (k + 1 >= n) throw DecodeFailure{"Unterminated string starting at", begin};
      const char e = s_[k + 1];
      if (e != 'u') {
        switch (e) {
          case '"':
            out += '"';
            break;
          case '\\':
            out += '\\';
            break;
          case '/':
            out += '/';
            break;
          case 'b':
            out += '\b';
            break;
          case 'f':
            out += '\f';
            break;
          case 'n':
            out += '\n';
            break;
          case 'r':
            out += '\r';
            break;
          case 't':
            out += '\t';
            break;
          default:
            throw DecodeFailure{"Invalid \\escape", k};
        }
        k += 2;
        continue;
      }
      append_utf8(out, unicode_escape(k));
    }
  }

  // The character of the \\u escape (or surrogate pair) whose backslash is
  // at k; leaves k after it.
  char32_t unicode_escape(size_t& k) const {
    const size_t n = s_.size();
    const size_t u_at = k + 1;
    char32_t cp = 0;
    if (!hex4(u_at + 1, cp)) throw DecodeFailure{"Invalid \\uXXXX escape", u_at};
    k = u_at + 5;
    if (cp >= 0xD800 && cp <= 0xDBFF && k + 6 < n && s_[k] == '\\' && s_[k + 1] == 'u') {
      char32_t low = 0;
      if (!hex4(k + 2, low)) throw DecodeFailure{"Invalid \\uXXXX escape", k + 1};
      if (low >= 0xDC00 && low <= 0xDFFF) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        k += 6;
      }
    }
    // A lone surrogate has no UTF-8 form; it reads as U+FFFD.
    if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
    return cp;
  }

  // The end of the run of string bytes from k that need no decoding: the
  // first quote, backslash or control byte, or the end of the text.
  size_t plain_string_end(size_t k) const {
    const size_t n = s_.size();
    if (!check_utf8_) {
      while (k < n) {
        const auto c = static_cast<unsigned char>(s_[k]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++k;
      }
      return k;
    }
    // Most strings are short: bytewise first, eight at a time past that.
    const auto* bytes = reinterpret_cast<const unsigned char*>(s_.data());
    const size_t short_end = std::min(n, k + 16);
    while (k < short_end && !STRING_STOP[bytes[k]]) ++k;
    if (k == short_end) k = plain_ascii_end(s_, k);
    while (k < n) {
      const unsigned char c = bytes[k];
      if (!STRING_STOP[c]) {
        ++k;
        continue;
      }
      if (c < 0x80) break;
      // Most text of API bodies outside ASCII is in the three-byte range
      // without surrogates (CJK): checked here, the rest by the decoder.
      if (c >= 0xE1 && c <= 0xEC && k + 2 < n) {
        const auto b1 = static_cast<unsigned char>(s_[k + 1]);
        const auto b2 = static_cast<unsigned char>(s_[k + 2]);
        if ((b1 & 0xC0) == 0x80 && (b2 & 0xC0) == 0x80) {
          k += 3;
          continue;
        }
      }
      const Utf8Char ch = decode_utf8_at(s_, k);
      if (!ch.valid) throw DecodeFailure{"Invalid UTF-8", k};
      k += ch.len;
    }
    return k;
  }

  // Four hex digits at s[at..at+4), with at least one more character after
  // them (the closing quote must still come).
  bool hex4(size_t at, char32_t& cp) const {
    if (at + 4 >= s_.size()) return false;
    cp = 0;
    for (size_t k = at; k < at + 4; ++k) {
      const int h = hex_value(s_[k]);
      if (h < 0) return false;
      cp = (cp << 4) | static_cast<char32_t>(h);
    }
    return true;
  }

 protected:
  std::string_view s_;
  bool check_utf8_ = false;
};

}  // namespace velkin::pyjson_lex
