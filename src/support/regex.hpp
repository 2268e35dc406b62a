#pragma once
// Python `re` semantics on PCRE2 (UTF + UCP: \w, \d, \s, \b are Unicode-aware).
// Compile once: keep Regex objects static / module-level.
//
// Pattern translation handles the Python-only spellings the system uses:
// (?P<name>...) and (?P=name), \Z (end of text), {,n}, and Python's \s, which
// also matches U+001C..U+001F.
// Offsets in Match are byte offsets into the UTF-8 subject. A Match views the
// subject: keep the subject alive while using it.
//
// Engine limits are raised well above the defaults; a pattern that still runs
// out of them (catastrophic backtracking) throws RegexError instead of
// reporting "no match". Invalid UTF-8 in a subject never matches anything.
//
// Regex and Match work on UTF-8 bytes; Regex32 and Match32 (regex32.hpp) are
// the same templates over code points.
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"

namespace velkin {

struct RegexError : Error {
  using Error::Error;
};

enum RegexFlags : uint32_t {
  RE_NONE = 0,
  RE_IGNORECASE = 1u << 0,
  RE_MULTILINE = 1u << 1,
  RE_DOTALL = 1u << 2,
  RE_VERBOSE = 1u << 3,
  RE_ASCII = 1u << 4,  // \w, \d, \s, \b ASCII-only
};

// regex.cpp's way into a match's state.
struct RegexMatchAccess;

// Unit is char (UTF-8 bytes) or char32_t (code points); offsets count units.
template <class Unit>
class BasicMatch {
 public:
  using View = std::basic_string_view<Unit>;
  using Text = std::basic_string<Unit>;
  bool matched(size_t group = 0) const;  // did the group take part?
  View group(size_t n = 0) const;        // empty when it did not take part
  View group(std::string_view name) const;
  std::optional<Text> group_opt(size_t n) const;  // None when it did not take part
  std::optional<Text> group_opt(std::string_view name) const;
  std::string group_utf8(size_t n = 0) const;  // the group as UTF-8 text
  size_t start(size_t n = 0) const;            // offsets; npos when not taking part
  size_t end(size_t n = 0) const;
  size_t group_count() const;  // number of capturing groups (without 0)

 private:
  friend struct RegexMatchAccess;
  View subject_;
  std::vector<size_t> ovector_;        // pairs of offsets
  std::shared_ptr<const void> names_;  // name table of the pattern
};

template <class Unit>
class BasicRegex {
 public:
  using View = std::basic_string_view<Unit>;
  using Text = std::basic_string<Unit>;
  using Match = BasicMatch<Unit>;

  // The pattern in UTF-8 (or, for code points, also as code points); throws RegexError.
  BasicRegex(std::string_view pattern, uint32_t flags = RE_NONE);
  BasicRegex(const char* pattern, uint32_t flags = RE_NONE) : BasicRegex(std::string_view(pattern), flags) {}
  BasicRegex(std::u32string_view pattern, uint32_t flags = RE_NONE) requires std::same_as<Unit, char32_t>;
  ~BasicRegex();
  BasicRegex(BasicRegex&&) noexcept;
  BasicRegex& operator=(BasicRegex&&) noexcept;
  BasicRegex(const BasicRegex&) = delete;
  BasicRegex& operator=(const BasicRegex&) = delete;

  // re.match: anchored at offset `pos`; the text before pos still takes part
  // in \b and lookbehind.
  std::optional<Match> match(View subject, size_t pos = 0) const;
  // re.fullmatch
  std::optional<Match> fullmatch(View subject, size_t pos = 0) const;
  // re.search from offset pos
  std::optional<Match> search(View subject, size_t pos = 0) const;
  bool test(View subject) const { return search(subject).has_value(); }
  // re.finditer: non-overlapping matches, empty matches handled like Python.
  std::vector<Match> finditer(View subject, size_t pos = 0) const;
  // re.findall-like: group 0 (or group 1 when the pattern has exactly one group).
  std::vector<Text> findall(View subject) const;
  // re.sub with a literal replacement (no backslash processing); count 0 = all.
  Text sub_literal(View replacement, View subject, size_t count = 0) const;
  // re.sub with a callback producing the replacement.
  template <class F>
  Text sub_fn(F&& fn, View subject, size_t count = 0) const {
    Text out;
    size_t last = 0, n = 0;
    for (const Match& m : finditer(subject)) {
      if (count && n >= count) break;
      out.append(subject.substr(last, m.start() - last));
      out.append(fn(m));
      last = m.end();
      ++n;
    }
    out.append(subject.substr(last));
    return out;
  }
  // re.split: like Python, the text of each capturing group is included after
  // the piece it ends ("" for a group that did not take part).
  std::vector<Text> split(View subject, size_t maxsplit = 0) const;

  const std::string& pattern() const { return pattern_; }  // as given, in UTF-8
  size_t group_count() const;

 private:
  std::string pattern_;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Both widths are compiled once, in regex.cpp.
extern template class BasicMatch<char>;
extern template class BasicRegex<char>;
extern template class BasicMatch<char32_t>;
extern template class BasicRegex<char32_t>;

using Match = BasicMatch<char>;
using Regex = BasicRegex<char>;

// re.escape
std::string regex_escape(std::string_view literal);

}  // namespace velkin
