#include "support/pyjson.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <limits>
#include <unordered_set>
#include <vector>

#include "support/numparse.hpp"
#include "support/pyfmt.hpp"
#include "support/text.hpp"

namespace velkin {

// ---- writer -----------------------------------------------------------------

namespace {

const char* HEX_DIGITS = "0123456789abcdef";

void append_u_escape(std::string& out, uint32_t unit) {
  out += "\\u";
  out += HEX_DIGITS[(unit >> 12) & 0xF];
  out += HEX_DIGITS[(unit >> 8) & 0xF];
  out += HEX_DIGITS[(unit >> 4) & 0xF];
  out += HEX_DIGITS[unit & 0xF];
}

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
size_t plain_ascii_end(std::string_view s, size_t i) {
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

void write_float(std::string& out, double d) {
  if (std::isnan(d)) {
    out += "NaN";
  } else if (std::isinf(d)) {
    out += d < 0 ? "-Infinity" : "Infinity";
  } else {
    out += float_repr(d);
  }
}

// A line end and `width` spaces, in one copy for the usual depths: indented
// JSON ends a line every few bytes.
void append_line_start(std::string& out, size_t width) {
  static constexpr std::string_view LINE_START = "\n                                                                ";
  if (width < LINE_START.size()) {
    out.append(LINE_START.data(), width + 1);
    return;
  }
  out += '\n';
  out.append(width, ' ');
}

struct Writer {
  const DumpOptions& opt;
  std::string& out;
  const char* item_sep;
  const char* key_sep;

  void newline(int level) { append_line_start(out, static_cast<size_t>(opt.indent) * static_cast<size_t>(level)); }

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

void dumps_pretty_append(std::string& out, const Json& v, int level) {
  DumpOptions opt;
  opt.indent = 2;
  Writer w{opt, out, ",", ": "};
  w.write(v, level);
}

void append_json_string(std::string& out, std::string_view text) {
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

// ---- reader -----------------------------------------------------------------

namespace {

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

bool json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

class Parser {
 public:
  explicit Parser(std::string_view s, const ReformatOptions& opt = {}) : s_(s), opt_(opt) {}

  // Checks the text as UTF-8 while parsing instead of in a pass before: a
  // byte above 0x7F is only valid inside a string, where it is checked.
  // Failures are then reported without a UTF-8 message; for callers that
  // only ask whether the text decodes.
  Parser& checking_utf8() {
    check_utf8_ = true;
    return *this;
  }

  Json parse_document() {
    size_t i = skip_ws(0);
    Json v = value(i, 0);
    i = skip_ws(i);
    if (i != s_.size()) throw DecodeFailure{"Extra data", i};
    return v;
  }

  // The text dumps(loads(s)) would give, written without building the tree.
  // Throws NeedsTree where only the tree gives the answer (duplicate keys).
  void reformat_document(std::string& out) {
    key_stack_.reserve(32);  // one allocation for the keys of most documents
    size_t i = skip_ws(0);
    reformat(i, 0, out, false);
    i = skip_ws(i);
    if (i != s_.size()) throw DecodeFailure{"Extra data", i};
  }

  struct NeedsTree {};

  // reformat_document on one line for the usual document: integers, short
  // fractions, true, false, null, strings, and objects without escapes in
  // their keys. Throws GiveUp on anything else, valid or not, and leaves
  // the answer to reformat_document; what it writes is the same text.
  struct GiveUp {};
  void compact_document(std::string& out) {
    Sink sink{out, s_.size() + s_.size() / 8 + 16};
    key_stack_.reserve(32);
    size_t i = skip_ws(0);
    compact(i, 0, sink);
    i = skip_ws(i);
    if (i != s_.size()) throw GiveUp{};
    sink.finish();
  }

  // The value that loads() would give with only the members on `keep`
  // (Parser::pruned); the whole document must still be valid JSON.
  Json pruned_document(const MemberPaths& keep) {
    size_t i = skip_ws(0);
    Json v = pruned(i, 0, keep);
    i = skip_ws(i);
    if (i != s_.size()) throw DecodeFailure{"Extra data", i};
    return v;
  }

 private:
  std::string_view s_;
  ReformatOptions opt_;
  bool check_utf8_ = false;
  std::vector<std::string_view> key_stack_;  // keys of the objects being reformatted
  // Members of the objects being read, one list per depth (a deque: a deeper
  // list added never moves the lists in use), kept for their capacity.
  std::deque<std::vector<std::pair<std::string, Json>>> member_lists_;
  // opt_.hide_member's answers by raw key text: the members of a list of
  // records repeat their names, and a body has few distinct ones.
  std::vector<std::pair<std::string_view, bool>> hidden_keys_;

  bool hides(std::string_view raw, std::string& scratch) {
    for (const auto& [key, hidden] : hidden_keys_)
      if (key == raw) return hidden;
    const bool hidden = opt_.hide_member(key_text(raw, scratch));
    if (hidden_keys_.size() < 64) hidden_keys_.emplace_back(raw, hidden);
    return hidden;
  }

  static constexpr std::string_view HIDDEN = "\"***\"";

  // A line end and the indentation of `level`, or nothing on one line.
  void break_line(std::string& out, int level) const {
    if (opt_.indent < 0) return;
    append_line_start(out, static_cast<size_t>(opt_.indent) * static_cast<size_t>(level));
  }

  // `secret`: the value lies below a member that opt_.hide_member names, so
  // every scalar that Python counts as true is written as "***".
  void reformat(size_t& i, int depth, std::string& out, bool secret) {
    if (i >= s_.size()) throw DecodeFailure{"Expecting value", i};
    switch (s_[i]) {
      case '"':
        if (secret && !literal(i, "\"\"")) {
          size_t k = i;
          string(k);  // validated, not written
          i = k;
          out += HIDDEN;
          return;
        }
        reformat_string(i, out);
        return;
      case '{':
        if (depth >= MAX_DEPTH) throw NeedsTree{};
        reformat_object(i, depth + 1, out, secret);
        return;
      case '[':
        if (depth >= MAX_DEPTH) throw NeedsTree{};
        reformat_array(i, depth + 1, out, secret);
        return;
      case 'n':
        if (literal(i, "null")) {
          i += 4;
          out += "null";
          return;
        }
        break;
      case 't':
        if (literal(i, "true")) {
          i += 4;
          out += secret ? HIDDEN : "true";
          return;
        }
        break;
      case 'f':
        if (literal(i, "false")) {
          i += 5;
          out += "false";
          return;
        }
        break;
      default:
        break;
    }
    // A plain integer is written as it stands, whatever its size: Python
    // keeps integers exact.
    {
      size_t k = i;
      const size_t n = s_.size();
      if (k < n && s_[k] == '-') ++k;
      const size_t digits = k;
      while (k < n && digit(s_[k])) ++k;
      const size_t count = k - digits;
      const bool more = k < n && (s_[k] == '.' || s_[k] == 'e' || s_[k] == 'E');
      if (count > 0 && !more && (s_[digits] != '0' || (count == 1 && digits == i))) {
        if (count > MAX_INT_DIGITS) throw IntegerTooLong{count};
        // Zero is the only integer Python counts as false.
        const bool zero = count == 1 && s_[digits] == '0';
        if (secret && !zero)
          out += HIDDEN;
        else
          out.append(s_.substr(i, k - i));
        i = k;
        return;
      }
    }
    if (copy_shortest_fraction(i, out, secret)) return;
    // Other numbers and the NaN/Infinity words: spelt as the writer does.
    Json v = value(i, depth);
    if (secret && py_truthy(v)) {
      out += HIDDEN;
    } else if (v.is_number_integer() && !v.is_number_unsigned()) {
      out += std::to_string(v.get<int64_t>());
    } else if (v.is_number_unsigned()) {
      out += std::to_string(v.get<uint64_t>());
    } else {
      write_float(out, v.get<double>());
    }
  }

  void reformat_string(size_t& i, std::string& out) {
    // Without escapes the decoded text is the raw text, which the writer
    // would copy as it is (the input is known to be valid UTF-8).
    // Keys and values of API bodies are mostly short: a plain loop beats
    // the word-at-a-time scan here.
    size_t k = plain_string_end(i + 1);
    if (k < s_.size() && s_[k] == '"') {
      out.append(s_.data() + i, k + 1 - i);
      i = k + 1;
      return;
    }
    // With escapes: each run between them is copied as it stands and each
    // escape written as the writer writes its character, in one pass
    // rather than decoding the whole text and writing it again.
    const size_t begin = i;
    const size_t n = s_.size();
    out.append(s_.data() + i, k - i);
    while (true) {
      if (k >= n) throw DecodeFailure{"Unterminated string starting at", begin};
      const char c = s_[k];
      if (c == '"') {
        out += '"';
        i = k + 1;
        return;
      }
      if (c != '\\') throw DecodeFailure{"Invalid control character at", k};
      if (k + 1 >= n) throw DecodeFailure{"Unterminated string starting at", begin};
      const char e = s_[k + 1];
      if (e == 'u') {
        std::string one;  // short: no allocation
        append_utf8(one, unicode_escape(k));
        append_escaped(out, one, false);
      } else {
        switch (e) {
          case '"':
          case '\\':
          case 'b':
          case 'f':
          case 'n':
          case 'r':
          case 't':
            // Written back as the same escape.
            out += '\\';
            out += e;
            break;
          case '/':
            out += '/';
            break;
          default:
            throw DecodeFailure{"Invalid \\escape", k};
        }
        k += 2;
      }
      const size_t run = k;
      k = plain_string_end(k);
      out.append(s_.data() + run, k - run);
    }
  }

  // A decimal fraction at i already spelt as Python writes its float is
  // copied as it stands, without the float round trip: at most 15
  // significant digits always read back as the same double and no shorter
  // text does, and Python writes 1e-4 <= |x| < 1e16 without an exponent.
  // False (nothing consumed) for any other number.
  bool copy_shortest_fraction(size_t& i, std::string& out, bool secret) const {
    bool zero = false;
    const size_t k = shortest_fraction_end(i, zero);
    if (k == 0) return false;
    if (secret && !zero)
      out += HIDDEN;
    else
      out.append(s_.substr(i, k - i));
    i = k;
    return true;
  }

  // Where the fraction that copy_shortest_fraction takes at i ends, and
  // whether it is zero; 0 when it takes none.
  size_t shortest_fraction_end(size_t i, bool& zero) const {
    const size_t n = s_.size();
    size_t k = i;
    if (k < n && s_[k] == '-') ++k;
    const size_t int_start = k;
    while (k < n && digit(s_[k])) ++k;
    const size_t int_len = k - int_start;
    if (int_len == 0 || (s_[int_start] == '0' && int_len > 1) || k >= n || s_[k] != '.') return 0;
    const size_t frac_start = ++k;
    while (k < n && digit(s_[k])) ++k;
    const size_t frac_len = k - frac_start;
    if (frac_len == 0 || (k < n && (s_[k] == 'e' || s_[k] == 'E'))) return 0;
    // Python's own "x.0", else no trailing zero.
    if (s_[k - 1] == '0' && frac_len > 1) return 0;
    zero = s_[int_start] == '0';
    size_t significant = int_len + frac_len;
    if (zero) {
      size_t lead = 0;
      while (lead < frac_len && s_[frac_start + lead] == '0') ++lead;
      if (lead < frac_len) {
        if (lead > 3) return 0;  // below 1e-4: written with an exponent
        zero = false;
        significant = frac_len - lead;
      }
    }
    if (significant > 15) return 0;
    return k;
  }

  std::string_view item_separator() const { return opt_.indent < 0 ? std::string_view(", ") : std::string_view(","); }

  void reformat_array(size_t& i, int depth, std::string& out, bool secret) {
    size_t k = skip_ws(i + 1);
    if (k < s_.size() && s_[k] == ']') {
      i = k + 1;
      out += "[]";
      return;
    }
    out += '[';
    while (true) {
      break_line(out, depth);
      reformat(k, depth, out, secret);
      k = skip_ws(k);
      if (k < s_.size() && s_[k] == ']') {
        i = k + 1;
        break_line(out, depth - 1);
        out += ']';
        return;
      }
      if (k >= s_.size() || s_[k] != ',') throw DecodeFailure{"Expecting ',' delimiter", k};
      out += item_separator();
      k = skip_ws(k + 1);
    }
  }

  // The text written so far, with room checked per write but grown
  // rarely: no call per token.
  struct Sink {
    std::string& s;
    size_t len = 0;
    Sink(std::string& out, size_t room) : s(out) { s.resize(room); }
    char* room(size_t n) {
      if (len + n > s.size()) grow(n);
      return s.data() + len;
    }
    // Out of line, so that each write stays small enough to be inlined.
    [[gnu::noinline]] void grow(size_t n) { s.resize(std::max(2 * s.size(), len + n)); }
    void put(char c) {
      if (len + 1 > s.size()) grow(1);
      s[len++] = c;
    }
    void put(const char* p, size_t n) {
      if (len + n > s.size()) grow(n);
      std::memcpy(s.data() + len, p, n);
      len += n;
    }
    void put(std::string_view text) { put(text.data(), text.size()); }
    void finish() { s.resize(len); }
  };

  void compact(size_t& i, int depth, Sink& out) {
    const size_t n = s_.size();
    if (i >= n) throw GiveUp{};
    switch (s_[i]) {
      case '"':
        compact_string(i, out);
        return;
      case '{':
        if (depth >= MAX_DEPTH) throw GiveUp{};
        compact_object(i, depth + 1, out);
        return;
      case '[':
        if (depth >= MAX_DEPTH) throw GiveUp{};
        compact_array(i, depth + 1, out);
        return;
      case 't':
        if (!literal(i, "true")) throw GiveUp{};
        out.put("true", 4);
        i += 4;
        return;
      case 'f':
        if (!literal(i, "false")) throw GiveUp{};
        out.put("false", 5);
        i += 5;
        return;
      case 'n':
        if (!literal(i, "null")) throw GiveUp{};
        out.put("null", 4);
        i += 4;
        return;
      default:
        break;
    }
    // Numbers written as they stand, by reformat's rules.
    size_t k = i;
    if (s_[k] == '-') ++k;
    const size_t digits = k;
    while (k < n && digit(s_[k])) ++k;
    const size_t count = k - digits;
    const bool more = k < n && (s_[k] == '.' || s_[k] == 'e' || s_[k] == 'E');
    if (count > 0 && count <= MAX_INT_DIGITS && !more && (s_[digits] != '0' || (count == 1 && digits == i))) {
      out.put(s_.data() + i, k - i);
      i = k;
      return;
    }
    bool zero = false;
    k = shortest_fraction_end(i, zero);
    if (k == 0) throw GiveUp{};
    out.put(s_.data() + i, k - i);
    i = k;
  }

  // Writes the string at i; returns whether it held an escape.
  bool compact_string(size_t& i, Sink& out) {
    const size_t n = s_.size();
    // Keys and most values are short plain ASCII: scanned here, the rest
    // by plain_string_end.
    const auto* bytes = reinterpret_cast<const unsigned char*>(s_.data());
    const size_t short_end = std::min(n, i + 17);
    size_t k = i + 1;
    while (k < short_end && !STRING_STOP[bytes[k]]) ++k;
    if (k == short_end || (k < n && bytes[k] >= 0x80)) k = plain_string_end(k);
    if (k < n && s_[k] == '"') {
      out.put(s_.data() + i, k + 1 - i);
      i = k + 1;
      return false;
    }
    out.put(s_.data() + i, k - i);
    while (true) {
      if (k >= n) throw GiveUp{};
      const char c = s_[k];
      if (c == '"') {
        out.put('"');
        i = k + 1;
        return true;
      }
      if (c != '\\' || k + 1 >= n) throw GiveUp{};
      const char e = s_[k + 1];
      if (e == 'u') {
        put_escaped_char(unicode_escape(k), out);
      } else {
        switch (e) {
          case '"':
          case '\\':
          case 'b':
          case 'f':
          case 'n':
          case 'r':
          case 't':
            out.put('\\');
            out.put(e);
            break;
          case '/':
            out.put('/');
            break;
          default:
            throw GiveUp{};
        }
        k += 2;
      }
      const size_t run = k;
      k = plain_string_end(k);
      out.put(s_.data() + run, k - run);
    }
  }

  // One decoded character as write_string writes it.
  static void put_escaped_char(char32_t cp, Sink& out) {
    if (cp >= 0x80) {
      char* at = out.room(4);
      size_t len = 0;
      if (cp < 0x800) {
        at[len++] = static_cast<char>(0xC0 | (cp >> 6));
      } else if (cp < 0x10000) {
        at[len++] = static_cast<char>(0xE0 | (cp >> 12));
        at[len++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      } else {
        at[len++] = static_cast<char>(0xF0 | (cp >> 18));
        at[len++] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        at[len++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      }
      at[len++] = static_cast<char>(0x80 | (cp & 0x3F));
      out.len += len;
      return;
    }
    if (const std::string_view escape = short_escape(cp); !escape.empty()) {
      out.put(escape);
      return;
    }
    if (cp < 0x20) {
      const char escape[6] = {'\\', 'u', '0', '0', HEX_DIGITS[cp >> 4], HEX_DIGITS[cp & 0xF]};
      out.put(escape, 6);
      return;
    }
    out.put(static_cast<char>(cp));
  }

  void compact_array(size_t& i, int depth, Sink& out) {
    size_t k = skip_ws(i + 1);
    if (k < s_.size() && s_[k] == ']') {
      i = k + 1;
      out.put("[]", 2);
      return;
    }
    out.put('[');
    do {
      compact(k, depth, out);
    } while (!closed_after_member(k, i, ']', out));
  }

  // After a member at `k`: at `close`, writes it, sets `i` past it and says
  // so; at a comma, writes the separator and moves `k` to the next member.
  bool closed_after_member(size_t& k, size_t& i, char close, Sink& out) {
    k = skip_ws(k);
    if (k >= s_.size()) throw GiveUp{};
    if (s_[k] == close) {
      i = k + 1;
      out.put(close);
      return true;
    }
    if (s_[k] != ',') throw GiveUp{};
    out.put(", ", 2);
    k = skip_ws(k + 1);
    return false;
  }

  void compact_object(size_t& i, int depth, Sink& out) {
    size_t k = skip_ws(i + 1);
    if (k < s_.size() && s_[k] == '}') {
      i = k + 1;
      out.put("{}", 2);
      return;
    }
    const size_t first_key = key_stack_.size();
    out.put('{');
    do {
      if (k >= s_.size() || s_[k] != '"') throw GiveUp{};
      const size_t key_start = k;
      // Keys compared by their raw text: only right without escapes.
      if (compact_string(k, out)) throw GiveUp{};
      const std::string_view raw = s_.substr(key_start, k - key_start);
      const auto keys_begin = key_stack_.begin() + static_cast<std::ptrdiff_t>(first_key);
      if (key_stack_.size() - first_key >= 32) throw GiveUp{};
      if (std::find(keys_begin, key_stack_.end(), raw) != key_stack_.end()) throw GiveUp{};
      key_stack_.push_back(raw);
      k = skip_ws(k);
      if (k >= s_.size() || s_[k] != ':') throw GiveUp{};
      out.put(": ", 2);
      k = skip_ws(k + 1);
      compact(k, depth, out);
    } while (!closed_after_member(k, i, '}', out));
    key_stack_.resize(first_key);
  }

  // The decoded text of the key whose raw text (quotes included) is `raw`.
  std::string_view key_text(std::string_view raw, std::string& scratch) const {
    if (raw.find('\\') == std::string_view::npos) return raw.substr(1, raw.size() - 2);
    size_t at = 0;
    scratch = Parser(raw).string(at);
    return scratch;
  }

  void reformat_object(size_t& i, int depth, std::string& out, bool secret) {
    size_t k = skip_ws(i + 1);
    if (k < s_.size() && s_[k] == '}') {
      i = k + 1;
      out += "{}";
      return;
    }
    // Keys by their raw text: equal decoded keys spelled differently are
    // caught by the decoded comparison when any key has an escape. The keys
    // of all open objects share one stack, so small objects allocate nothing.
    const size_t first_key = key_stack_.size();
    struct Truncate {
      std::vector<std::string_view>& stack;
      size_t size;
      ~Truncate() { stack.resize(size); }
    } truncate{key_stack_, first_key};
    std::unordered_set<std::string_view> seen;
    bool escaped = false;
    std::string key_scratch;
    out += '{';
    while (true) {
      if (k >= s_.size() || s_[k] != '"') {
        throw DecodeFailure{"Expecting property name enclosed in double quotes", k};
      }
      const size_t key_start = k;
      break_line(out, depth);
      reformat_string(k, out);
      std::string_view raw = s_.substr(key_start, k - key_start);
      if (raw.find('\\') != std::string_view::npos) escaped = true;
      bool duplicate;
      const auto keys_begin = key_stack_.begin() + static_cast<std::ptrdiff_t>(first_key);
      // A linear scan costs less than hashing until objects grow large.
      if (key_stack_.size() - first_key < 32) {
        duplicate = std::find(keys_begin, key_stack_.end(), raw) != key_stack_.end();
      } else {
        if (seen.empty()) seen.insert(keys_begin, key_stack_.end());
        duplicate = !seen.insert(raw).second;
      }
      if (duplicate) throw NeedsTree{};
      key_stack_.push_back(raw);
      k = skip_ws(k);
      if (k >= s_.size() || s_[k] != ':') throw DecodeFailure{"Expecting ':' delimiter", k};
      out.append(": ", 2);
      k = skip_ws(k + 1);
      const bool hide = secret || (opt_.hide_member && hides(raw, key_scratch));
      reformat(k, depth, out, hide);
      k = skip_ws(k);
      if (k < s_.size() && s_[k] == '}') {
        i = k + 1;
        break_line(out, depth - 1);
        out += '}';
        break;
      }
      if (k >= s_.size() || s_[k] != ',') throw DecodeFailure{"Expecting ',' delimiter", k};
      out += item_separator();
      k = skip_ws(k + 1);
    }
    if (escaped) {
      std::unordered_set<std::string> keys;
      for (size_t n = first_key; n < key_stack_.size(); ++n) {
        std::string_view raw = key_stack_[n];
        size_t at = 0;
        std::string key = Parser(raw).string(at);
        if (!keys.insert(std::move(key)).second) throw NeedsTree{};
      }
    }
  }

  size_t skip_ws(size_t i) const {
    while (i < s_.size() && json_space(s_[i])) ++i;
    return i;
  }

  bool literal(size_t i, std::string_view word) const { return s_.substr(i, word.size()) == word; }

  Json value(size_t& i, int depth) {
    if (i >= s_.size()) throw DecodeFailure{"Expecting value", i};
    switch (s_[i]) {
      case '"':
        return Json(string(i));
      case '{':
        if (depth >= MAX_DEPTH) {
          throw DecodeFailure{"maximum recursion depth exceeded while decoding a JSON object", i};
        }
        return object(i, depth + 1);
      case '[':
        if (depth >= MAX_DEPTH) {
          throw DecodeFailure{"maximum recursion depth exceeded while decoding a JSON array", i};
        }
        return array(i, depth + 1);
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

  static bool digit(char c) { return c >= '0' && c <= '9'; }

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

  Json array(size_t& i, int depth) {
    Json arr = Json::array();
    size_t k = skip_ws(i + 1);
    if (k < s_.size() && s_[k] == ']') {
      i = k + 1;
      return arr;
    }
    while (true) {
      arr.push_back(value(k, depth));
      k = skip_ws(k);
      if (k < s_.size() && s_[k] == ']') {
        i = k + 1;
        return arr;
      }
      if (k >= s_.size() || s_[k] != ',') throw DecodeFailure{"Expecting ',' delimiter", k};
      k = skip_ws(k + 1);
    }
  }

  Json object(size_t& i, int depth) {
    // The members gather in a list of this depth first and move into the
    // object at once: the object's own list holds const keys, so each time it
    // grew it would copy every value read so far, nested values included.
    if (member_lists_.size() <= static_cast<size_t>(depth)) member_lists_.resize(static_cast<size_t>(depth) + 1);
    std::vector<std::pair<std::string, Json>>& members = member_lists_[static_cast<size_t>(depth)];
    members.clear();
    // Large objects look keys up in a set, so duplicate detection stays linear.
    constexpr size_t SMALL = 8;
    std::unordered_set<std::string> seen;
    members_of(i, [&](std::string key, size_t& k) {
      Json v = value(k, depth);
      bool duplicate;
      if (members.size() < SMALL) {
        duplicate = std::any_of(members.begin(), members.end(), [&](const auto& kv) { return kv.first == key; });
      } else {
        if (seen.empty()) {
          for (const auto& kv : members) seen.insert(kv.first);
        }
        duplicate = !seen.insert(key).second;
      }
      if (duplicate) {
        // The last value wins, at the place where the key first appeared.
        for (auto& kv : members) {
          if (kv.first == key) {
            kv.second = std::move(v);
            break;
          }
        }
      } else {
        members.emplace_back(std::move(key), std::move(v));
      }
    });
    Json obj = Json::object();
    auto& object = obj.get_ref<Json::object_t&>();
    object.reserve(members.size());
    for (auto& [key, v] : members) object.emplace_back(std::move(key), std::move(v));
    members.clear();
    return obj;
  }

  // Reads the members of the object whose "{" is at i, checked as loads()
  // checks them: each key is decoded and handed with the position of its value
  // to on_member, which must step over the value. Leaves i after the "}".
  template <class OnMember>
  void members_of(size_t& i, OnMember&& on_member) {
    size_t k = skip_ws(i + 1);
    if (k < s_.size() && s_[k] == '}') {
      i = k + 1;
      return;
    }
    while (true) {
      if (k >= s_.size() || s_[k] != '"') {
        throw DecodeFailure{"Expecting property name enclosed in double quotes", k};
      }
      std::string key = string(k);
      k = skip_ws(k);
      if (k >= s_.size() || s_[k] != ':') throw DecodeFailure{"Expecting ':' delimiter", k};
      k = skip_ws(k + 1);
      on_member(std::move(key), k);
      k = skip_ws(k);
      if (k < s_.size() && s_[k] == '}') {
        i = k + 1;
        return;
      }
      if (k >= s_.size() || s_[k] != ',') throw DecodeFailure{"Expecting ',' delimiter", k};
      k = skip_ws(k + 1);
    }
  }

  // A member of `keep` by its decoded name, or nullptr.
  static const MemberPaths* kept(const MemberPaths& keep, std::string_view name) {
    for (size_t k = 0; k < keep.names.size(); ++k)
      if (keep.names[k] == name) return &keep.below[k];
    return nullptr;
  }

  // value(), except that below a mapping only the members `keep` names are
  // built; everything else is checked as loads() would check it and dropped,
  // and a list off the kept paths comes back empty.
  Json pruned(size_t& i, int depth, const MemberPaths& keep) {
    if (keep.all || i >= s_.size()) return value(i, depth);
    if (s_[i] == '[') {
      skip(i, depth);
      return Json::array();
    }
    if (s_[i] != '{') return value(i, depth);
    if (depth >= MAX_DEPTH) throw DecodeFailure{"maximum recursion depth exceeded while decoding a JSON object", i};
    Json obj = Json::object();
    members_of(i, [&](std::string key, size_t& k) {
      if (const MemberPaths* below = kept(keep, key)) {
        // The last of repeated members wins, at the first one's place.
        obj[key] = pruned(k, depth + 1, *below);
      } else {
        skip(k, depth + 1);
      }
    });
    return obj;
  }

  // Checks one value as value() would, building nothing but scalars.
  void skip(size_t& i, int depth) {
    if (i >= s_.size()) throw DecodeFailure{"Expecting value", i};
    const char open = s_[i];
    if (open == '"') {
      skip_string(i);
      return;
    }
    if (open != '{' && open != '[') {
      if (!skip_plain_number(i)) value(i, depth);
      return;
    }
    if (depth >= MAX_DEPTH) throw DecodeFailure{"maximum recursion depth exceeded while decoding", i};
    const char close = open == '{' ? '}' : ']';
    size_t k = skip_ws(i + 1);
    if (k < s_.size() && s_[k] == close) {
      i = k + 1;
      return;
    }
    while (true) {
      if (open == '{') {
        if (k >= s_.size() || s_[k] != '"') {
          throw DecodeFailure{"Expecting property name enclosed in double quotes", k};
        }
        skip_string(k);
        k = skip_ws(k);
        if (k >= s_.size() || s_[k] != ':') throw DecodeFailure{"Expecting ':' delimiter", k};
        k = skip_ws(k + 1);
      }
      skip(k, depth + 1);
      k = skip_ws(k);
      if (k < s_.size() && s_[k] == close) {
        i = k + 1;
        return;
      }
      if (k >= s_.size() || s_[k] != ',') throw DecodeFailure{"Expecting ',' delimiter", k};
      k = skip_ws(k + 1);
    }
  }

  // Steps over a number at i that number() would read without converting
  // it; false (nothing consumed) where number() or the literals must decide.
  bool skip_plain_number(size_t& i) const {
    const size_t n = s_.size();
    size_t k = i;
    if (k < n && s_[k] == '-') ++k;
    const size_t digits = k;
    if (k >= n || !digit(s_[k])) return false;
    if (s_[k] == '0') {
      ++k;
    } else {
      while (k < n && digit(s_[k])) ++k;
    }
    const size_t int_digits = k - digits;
    if (k + 1 < n && s_[k] == '.' && digit(s_[k + 1])) {
      k += 2;
      while (k < n && digit(s_[k])) ++k;
    } else if (int_digits > MAX_INT_DIGITS) {
      return false;  // number() refuses it
    }
    if (k < n && (s_[k] == 'e' || s_[k] == 'E')) return false;
    i = k;
    return true;
  }

  // Checks the string at i as string() would, without decoding it.
  void skip_string(size_t& i) {
    const size_t begin = i;
    size_t k = i + 1;
    const size_t n = s_.size();
    while (true) {
      k = plain_string_end(k);
      if (k >= n) throw DecodeFailure{"Unterminated string starting at", begin};
      if (s_[k] == '"') {
        i = k + 1;
        return;
      }
      if (s_[k] != '\\') throw DecodeFailure{"Invalid control character at", k};
      if (k + 1 >= n) throw DecodeFailure{"Unterminated string starting at", begin};
      const char e = s_[k + 1];
      if (e == 'u') {
        char32_t cp = 0;
        if (!hex4(k + 2, cp)) throw DecodeFailure{"Invalid \\uXXXX escape", k + 1};
        k += 6;
        continue;
      }
      if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
        throw DecodeFailure{"Invalid \\escape", k};
      }
      k += 2;
    }
  }
};

// Python counts positions in code points: "line L column C (char N)".
std::string position_text(std::string_view s, size_t byte_pos) {
  size_t chars = 0, line = 1, line_start_chars = 0;
  for (size_t k = 0; k < byte_pos && k < s.size(); ++k) {
    const auto c = static_cast<unsigned char>(s[k]);
    if ((c & 0xC0) == 0x80) continue;
    if (c == '\n') {
      ++line;
      line_start_chars = chars + 1;
    }
    ++chars;
  }
  return "line " + std::to_string(line) + " column " + std::to_string(chars - line_start_chars + 1) + " (char " +
         std::to_string(chars) + ")";
}

// Python decodes the bytes before it parses; report the first bad byte the
// way its UTF-8 codec does.
void check_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      i = skip_ascii(s, i);
      continue;
    }
    const Utf8Char ch = decode_utf8_at(s, i);
    if (ch.valid) {
      i += ch.len;
      continue;
    }
    // A valid lead byte fails either at the end of the data or at a wrong
    // continuation byte; the maximal subpart tells which.
    const char* reason = "invalid start byte";
    if (c >= 0xC2 && c <= 0xF4) {
      reason = i + ch.len >= s.size() ? "unexpected end of data" : "invalid continuation byte";
    }
    char hex[8];
    std::snprintf(hex, sizeof hex, "0x%02x", c);
    throw JsonDecodeError("'utf-8' codec can't decode byte " + std::string(hex) + " in position " + std::to_string(i) +
                          ": " + reason);
  }
}

}  // namespace

Json loads(std::string_view text) {
  check_utf8(text);
  if (text.substr(0, 3) == "\xEF\xBB\xBF") {
    throw JsonDecodeError("Unexpected UTF-8 BOM (decode using utf-8-sig): line 1 column 1 (char 0)");
  }
  try {
    return Parser(text).parse_document();
  } catch (const DecodeFailure& f) {
    throw JsonDecodeError(std::string(f.message) + ": " + position_text(text, f.pos));
  } catch (const IntegerTooLong& t) {
    throw JsonDecodeError("Exceeds the limit (4300 digits) for integer string conversion: value has " +
                          std::to_string(t.digits) + " digits; use sys.set_int_max_str_digits() to increase the limit");
  }
}

namespace {

// Truthy scalars below members that `hide` names become "***".
void hide_members(Json& v, HideMember hide, bool secret) {
  if (v.is_object()) {
    for (auto& [key, member] : v.get_ref<Json::object_t&>()) hide_members(member, hide, secret || hide(key));
  } else if (v.is_array()) {
    for (Json& item : v) hide_members(item, hide, secret);
  } else if (secret && py_truthy(v)) {
    v = "***";
  }
}

}  // namespace

bool try_reformat(std::string_view text, std::string& out) { return try_reformat(text, out, ReformatOptions{}); }

bool try_reformat(std::string_view text, std::string& out, const ReformatOptions& opt) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") return false;
  if (opt.indent < 0 && !opt.hide_member) {
    try {
      Parser(text).checking_utf8().compact_document(out);
      return true;
    } catch (const Parser::GiveUp&) {
    } catch (const DecodeFailure&) {
    }
  }
  out.clear();
  // Indentation about doubles a compact document.
  out.reserve(opt.indent < 0 ? text.size() + text.size() / 8 : 2 * text.size());
  try {
    Parser(text, opt).checking_utf8().reformat_document(out);
    return true;
  } catch (const DecodeFailure&) {
    return false;
  } catch (const IntegerTooLong&) {
    return false;
  } catch (const Parser::NeedsTree&) {
  }
  Json tree;
  if (!try_loads(text, tree)) return false;
  if (opt.hide_member) hide_members(tree, opt.hide_member, false);
  DumpOptions dump;
  dump.indent = opt.indent;
  out = dumps(tree, dump);
  return true;
}

MemberPaths& MemberPaths::add(std::string name) {
  names.push_back(std::move(name));
  return below.emplace_back();
}

bool try_loads_members(std::string_view text, const MemberPaths& keep, Json& out) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") return false;
  try {
    out = Parser(text).checking_utf8().pruned_document(keep);
    return true;
  } catch (const DecodeFailure&) {
    return false;
  } catch (const IntegerTooLong&) {
    return false;
  }
}

bool try_loads(std::string_view text, Json& out) {
  // One pass: the text is checked as UTF-8 while it is read, and no error
  // message is spelled for a failure nobody sees.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") return false;
  try {
    out = Parser(text).checking_utf8().parse_document();
    return true;
  } catch (const DecodeFailure&) {
    return false;
  } catch (const IntegerTooLong&) {
    return false;
  }
}

}  // namespace velkin
