// Reading: json.loads and its partial forms, over the shared lexer.
#include "support/pyjson.hpp"

#include <algorithm>
#include <cstdio>
#include <deque>
#include <unordered_set>
#include <vector>

#include "support/pyjson_lex.hpp"
#include "support/text.hpp"

namespace velkin {

namespace {

using namespace pyjson_lex;

// Builds the value of a JSON text, or of the parts of it that are asked for.
class Reader : public Lexer {
 public:
  using Lexer::Lexer;

  Json parse_document() {
    size_t i = skip_ws(0);
    Json v = value(i, 0);
    i = skip_ws(i);
    if (i != s_.size()) throw DecodeFailure{"Extra data", i};
    return v;
  }

  // The value that loads() would give with only the members on `keep`
  // (Reader::pruned); the whole document must still be valid JSON.
  Json pruned_document(const MemberPaths& keep) {
    size_t i = skip_ws(0);
    Json v = pruned(i, 0, keep);
    i = skip_ws(i);
    if (i != s_.size()) throw DecodeFailure{"Extra data", i};
    return v;
  }

 private:
  // Members of the objects being read, one list per depth (a deque: a deeper
  // list added never moves the lists in use), kept for their capacity.
  std::deque<std::vector<std::pair<std::string, Json>>> member_lists_;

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
      default:
        break;
    }
    return scalar(i);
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
    return Reader(text).parse_document();
  } catch (const DecodeFailure& f) {
    throw JsonDecodeError(std::string(f.message) + ": " + position_text(text, f.pos));
  } catch (const IntegerTooLong& t) {
    throw JsonDecodeError("Exceeds the limit (4300 digits) for integer string conversion: value has " +
                          std::to_string(t.digits) + " digits; use sys.set_int_max_str_digits() to increase the limit");
  }
}

MemberPaths& MemberPaths::add(std::string name) {
  names.push_back(std::move(name));
  return below.emplace_back();
}

bool try_loads_members(std::string_view text, const MemberPaths& keep, Json& out) {
  if (!pyjson_lex::may_start_value(text)) return false;
  try {
    out = Reader(text, true).pruned_document(keep);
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
  if (!pyjson_lex::may_start_value(text)) return false;
  try {
    out = Reader(text, true).parse_document();
    return true;
  } catch (const DecodeFailure&) {
    return false;
  } catch (const IntegerTooLong&) {
    return false;
  }
}

}  // namespace velkin
