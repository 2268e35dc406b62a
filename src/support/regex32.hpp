#pragma once
// Python `re` semantics over code-point text (std::u32string), for scanners
// whose offsets count characters, not bytes. Same pattern language as Regex
// (regex.hpp): patterns are written in Python syntax, \w, \d, \s and \b are
// Unicode-aware, and objects are meant to be compiled once (static).
//
// Offsets in Match32 are code-point indices into the subject. A Match32 views
// the subject: keep the subject alive while using it. A value that is no
// Unicode scalar (a lone surrogate, above U+10FFFF) matches nothing and does
// not make matching fail.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/regex.hpp"

namespace velkin {

class Match32 {
 public:
  using View = std::u32string_view;
  bool matched(size_t group = 0) const;           // did the group take part?
  std::u32string_view group(size_t n = 0) const;  // empty when it did not take part
  std::u32string_view group(std::string_view name) const;
  std::optional<std::u32string> group_opt(size_t n) const;
  std::optional<std::u32string> group_opt(std::string_view name) const;
  std::string group_utf8(size_t n = 0) const;  // the group as UTF-8 text
  size_t start(size_t n = 0) const;            // code-point offsets; npos when not taking part
  size_t end(size_t n = 0) const;
  size_t group_count() const;

 private:
  friend struct regex_detail::MatchAccess;
  std::u32string_view subject_;
  std::vector<size_t> ovector_;
  std::shared_ptr<const void> names_;
};

class Regex32 {
 public:
  // The pattern in UTF-8 or as code points; throws RegexError.
  Regex32(std::string_view pattern, uint32_t flags = RE_NONE);
  Regex32(std::u32string_view pattern, uint32_t flags = RE_NONE);
  Regex32(const char* pattern, uint32_t flags = RE_NONE) : Regex32(std::string_view(pattern), flags) {}
  ~Regex32();
  Regex32(Regex32&&) noexcept;
  Regex32& operator=(Regex32&&) noexcept;
  Regex32(const Regex32&) = delete;
  Regex32& operator=(const Regex32&) = delete;

  // re.match: anchored at `pos`; the text before pos takes part in \b and lookbehind.
  std::optional<Match32> match(std::u32string_view subject, size_t pos = 0) const;
  // re.fullmatch
  std::optional<Match32> fullmatch(std::u32string_view subject, size_t pos = 0) const;
  // re.search from pos
  std::optional<Match32> search(std::u32string_view subject, size_t pos = 0) const;
  bool test(std::u32string_view subject) const { return search(subject).has_value(); }
  // re.finditer: non-overlapping matches, empty matches handled like Python.
  std::vector<Match32> finditer(std::u32string_view subject, size_t pos = 0) const;
  // re.findall-like: group 0 (or group 1 when the pattern has exactly one group).
  std::vector<std::u32string> findall(std::u32string_view subject) const;
  // re.sub with a literal replacement (no backslash processing); count 0 = all.
  std::u32string sub_literal(std::u32string_view replacement, std::u32string_view subject, size_t count = 0) const;
  template <class F>
  std::u32string sub_fn(F&& fn, std::u32string_view subject, size_t count = 0) const {
    std::u32string out;
    size_t last = 0, n = 0;
    for (const Match32& m : finditer(subject)) {
      if (count && n >= count) break;
      out.append(subject.substr(last, m.start() - last));
      out.append(fn(m));
      last = m.end();
      ++n;
    }
    out.append(subject.substr(last));
    return out;
  }
  // re.split, group texts included like Python.
  std::vector<std::u32string> split(std::u32string_view subject, size_t maxsplit = 0) const;

  const std::string& pattern() const { return pattern_; }  // as given, in UTF-8
  size_t group_count() const;

 private:
  enum class Anchor { none, start, both };
  std::optional<Match32> run(std::u32string_view subject, size_t pos, Anchor anchor, uint32_t options) const;
  void compile(std::string_view pattern, uint32_t flags);
  std::string pattern_;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// re.escape over code points (only ASCII specials are escaped, like Python).
std::u32string regex_escape32(std::u32string_view literal);

}  // namespace velkin
