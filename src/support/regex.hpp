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

namespace regex_detail {
struct MatchAccess;
}

class Match {
 public:
  using View = std::string_view;
  bool matched(size_t group = 0) const;        // did the group take part?
  std::string_view group(size_t n = 0) const;  // "" when it did not take part
  std::string_view group(std::string_view name) const;
  std::optional<std::string> group_opt(size_t n) const;  // None when it did not take part
  std::optional<std::string> group_opt(std::string_view name) const;
  size_t start(size_t n = 0) const;  // byte offsets; npos when not taking part
  size_t end(size_t n = 0) const;
  size_t group_count() const;  // number of capturing groups (without 0)

 private:
  friend struct regex_detail::MatchAccess;
  std::string_view subject_;
  std::vector<size_t> ovector_;        // pairs of byte offsets
  std::shared_ptr<const void> names_;  // name table of the pattern
};

class Regex {
 public:
  Regex(std::string_view pattern, uint32_t flags = RE_NONE);  // throws RegexError
  ~Regex();
  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // re.match: anchored at byte offset `pos`; the text before pos still takes
  // part in \b and lookbehind.
  std::optional<Match> match(std::string_view subject, size_t pos = 0) const;
  // re.fullmatch
  std::optional<Match> fullmatch(std::string_view subject, size_t pos = 0) const;
  // re.search from byte offset pos
  std::optional<Match> search(std::string_view subject, size_t pos = 0) const;
  bool test(std::string_view subject) const { return search(subject).has_value(); }
  // re.finditer: non-overlapping matches, empty matches handled like Python.
  std::vector<Match> finditer(std::string_view subject, size_t pos = 0) const;
  // re.findall-like: group 0 (or group 1 when the pattern has exactly one group).
  std::vector<std::string> findall(std::string_view subject) const;
  // re.sub with a literal replacement (no backslash processing); count 0 = all.
  std::string sub_literal(std::string_view replacement, std::string_view subject, size_t count = 0) const;
  // re.sub with a callback producing the replacement.
  template <class F>
  std::string sub_fn(F&& fn, std::string_view subject, size_t count = 0) const {
    std::string out;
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
  std::vector<std::string> split(std::string_view subject, size_t maxsplit = 0) const;

  const std::string& pattern() const { return pattern_; }
  size_t group_count() const;

 private:
  enum class Anchor { none, start, both };
  std::optional<Match> run(std::string_view subject, size_t pos, Anchor anchor, uint32_t options) const;
  std::string pattern_;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// re.escape
std::string regex_escape(std::string_view literal);

}  // namespace velkin
