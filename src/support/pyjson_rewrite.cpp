// Rewriting: dumps(loads(text)) in one pass over the text, masking on the way.
#include "support/pyjson.hpp"

#include <algorithm>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

#include "support/pyjson_lex.hpp"
#include "support/text.hpp"
#include "support/value.hpp"

namespace velkin {

namespace {

using namespace pyjson_lex;

// Writes the text dumps(loads(s)) would give while it reads s, without
// building the value in between.
class Rewriter : public Lexer {
 public:
  explicit Rewriter(std::string_view s, const ReformatOptions& opt = {}) : Lexer(s, true), opt_(opt) {}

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

 private:
  ReformatOptions opt_;
  std::vector<std::string_view> key_stack_;  // keys of the objects being reformatted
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
    Json v = scalar(i);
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
    scratch = Lexer(raw).string(at);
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
        std::string key = Lexer(raw).string(at);
        if (!keys.insert(std::move(key)).second) throw NeedsTree{};
      }
    }
  }
};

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
  if (!pyjson_lex::may_start_value(text)) return false;
  if (opt.indent < 0 && !opt.hide_member) {
    try {
      Rewriter(text).compact_document(out);
      return true;
    } catch (const Rewriter::GiveUp&) {
    } catch (const DecodeFailure&) {
    }
  }
  out.clear();
  // Indentation about doubles a compact document.
  out.reserve(opt.indent < 0 ? text.size() + text.size() / 8 : 2 * text.size());
  try {
    Rewriter(text, opt).reformat_document(out);
    return true;
  } catch (const DecodeFailure&) {
    return false;
  } catch (const IntegerTooLong&) {
    return false;
  } catch (const Rewriter::NeedsTree&) {
  }
  Json tree;
  if (!try_loads(text, tree)) return false;
  if (opt.hide_member) hide_members(tree, opt.hide_member, false);
  DumpOptions dump;
  dump.indent = opt.indent;
  out = dumps(tree, dump);
  return true;
}

}  // namespace velkin
