#include "support/regex.hpp"
#include "support/regex32.hpp"
#include "support/regex_parts.hpp"

#include <algorithm>
#include <concepts>
#include <utility>

#include "support/regex_impl.hpp"
#include "support/text.hpp"

namespace velkin {

namespace {

// Python's \s: str.isspace() characters. The engine's own \s lacks U+001C..U+001F
// and U+0085.
constexpr std::string_view PY_SPACE_MEMBERS =
    "\\t\\n\\x0b\\f\\r\\x1c-\\x20\\x{85}\\x{a0}\\x{1680}\\x{2000}-\\x{200a}"
    "\\x{2028}\\x{2029}\\x{202f}\\x{205f}\\x{3000}";
constexpr std::string_view ASCII_SPACE_MEMBERS = "\\t\\n\\x0b\\f\\r\\x20";

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
class Translator {
 public:
  Translator(std::string_view p, uint32_t flags) : p_(p), flags_(flags) {}

  TranslatedPattern run() {
    take_global_flags();
    const bool verbose = flags_ & RE_VERBOSE;
    while (i_ < p_.size()) {
      const char c = p_[i_];
      if (c == '\\') {
        escape_outside();
      } else if (c == '[') {
        char_class();
      } else if (c == '(') {
        group_open();
      } else if (c == '{') {
        brace();
      } else if (c == '#' && verbose) {
        const size_t nl = p_.find('\n', i_);
        const size_t stop = nl == std::string_view::npos ? p_.size() : nl + 1;
        out_.append(p_.substr(i_, stop - i_));
        i_ = stop;
      } else {
        out_.push_back(c);
        ++i_;
      }
    }
    return {std::move(out_), flags_};
  }

 private:
  std::string_view space_members() const { return (flags_ & RE_ASCII) ? ASCII_SPACE_MEMBERS : PY_SPACE_MEMBERS; }

  // "(?aiLmsux)" groups at the very start apply to the whole pattern.
  void take_global_flags() {
    while (p_.substr(i_, 2) == "(?") {
      size_t j = i_ + 2;
      uint32_t add = 0;
      while (j < p_.size()) {
        const char f = p_[j];
        if (f == 'i')
          add |= RE_IGNORECASE;
        else if (f == 'm')
          add |= RE_MULTILINE;
        else if (f == 's')
          add |= RE_DOTALL;
        else if (f == 'x')
          add |= RE_VERBOSE;
        else if (f == 'a')
          add |= RE_ASCII;
        else if (f == 'u') {
        } else if (f == 'L')
          throw RegexError("bad inline flag: cannot use 'L' flag with a str pattern");
        else
          break;
        ++j;
      }
      if (j == i_ + 2 || j >= p_.size() || p_[j] != ')') return;
      flags_ |= add;
      i_ = j + 1;
    }
  }

  // \uXXXX and \UXXXXXXXX; returns false when the digits are not there.
  bool unicode_escape(char kind) {
    const size_t n = kind == 'u' ? 4 : 8;
    if (i_ + 2 + n > p_.size()) return false;
    const std::string_view hex = p_.substr(i_ + 2, n);
    if (!std::all_of(hex.begin(), hex.end(), is_hex)) return false;
    out_.append("\\x{").append(hex).append("}");
    i_ += 2 + n;
    return true;
  }

  // Escapes whose meaning differs; returns false for the ones copied as they are.
  bool common_escape(char d) {
    if (d == 'v') {  // Python: vertical tab only; the engine: any vertical space
      out_.append("\\x0b");
      i_ += 2;
      return true;
    }
    if (d == 'u' || d == 'U') return unicode_escape(d);
    return false;
  }

  void escape_outside() {
    if (i_ + 1 >= p_.size()) {
      out_.push_back('\\');
      ++i_;
      return;
    }
    const char d = p_[i_ + 1];
    if (d == 's' || d == 'S') {
      out_.append(d == 's' ? "[" : "[^").append(space_members()).append("]");
      i_ += 2;
    } else if (d == 'Z') {
      out_.append("\\z");
      i_ += 2;
    } else if (!common_escape(d)) {
      out_.push_back('\\');
      out_.push_back(d);
      i_ += 2;
    }
  }

  void char_class() {
    const size_t open = i_;
    ++i_;
    bool negated = false;
    if (i_ < p_.size() && p_[i_] == '^') {
      negated = true;
      ++i_;
    }
    std::string items;
    bool non_space = false;
    bool first = true;
    while (i_ < p_.size()) {
      const char c = p_[i_];
      if (c == ']' && !first) break;
      first = false;
      if (c == '\\' && i_ + 1 < p_.size()) {
        const char d = p_[i_ + 1];
        if (d == 's') {
          items.append(space_members());
          i_ += 2;
        } else if (d == 'S') {
          non_space = true;
          i_ += 2;
        } else {
          std::swap(items, out_);
          const bool done = common_escape(d);
          std::swap(items, out_);
          if (!done) {
            items.push_back('\\');
            items.push_back(d);
            i_ += 2;
          }
        }
      } else if (c == '[' || c == ']' || c == '^') {
        // Literal for Python; '[' must not start a POSIX class here.
        items.push_back('\\');
        items.push_back(c);
        ++i_;
      } else {
        items.push_back(c);
        ++i_;
      }
    }
    if (i_ >= p_.size()) {  // unterminated: let the engine report it
      out_.append(p_.substr(open));
      return;
    }
    ++i_;  // ']'
    if (!non_space) {
      out_.append(negated ? "[^" : "[").append(items).append("]");
      return;
    }
    // \S inside a class cannot be expressed as a member list; spell the union
    // (or, negated, the difference) out.
    const std::string space = "[" + std::string(space_members()) + "]";
    const std::string not_space = "[^" + std::string(space_members()) + "]";
    if (!negated) {
      out_.append(items.empty() ? not_space : "(?:[" + items + "]|" + not_space + ")");
    } else {
      out_.append(items.empty() ? space : "(?:(?![" + items + "])" + space + ")");
    }
  }

  void group_open() {
    const std::string_view rest = p_.substr(i_);
    if (rest.substr(0, 4) == "(?P<") {
      out_.append("(?<");
      i_ += 4;
    } else if (rest.substr(0, 4) == "(?P=") {
      const size_t close = p_.find(')', i_);
      if (close == std::string_view::npos) {
        out_.append(rest);
        i_ = p_.size();
        return;
      }
      out_.append("\\k<").append(p_.substr(i_ + 4, close - i_ - 4)).append(">");
      i_ = close + 1;
    } else if (rest.substr(0, 3) == "(?#") {
      const size_t close = p_.find(')', i_);
      const size_t stop = close == std::string_view::npos ? p_.size() : close + 1;
      out_.append(p_.substr(i_, stop - i_));
      i_ = stop;
    } else {
      out_.push_back('(');
      ++i_;
    }
  }

  // Python reads "{,n}" as "{0,n}" and "{,}" as "{0,}"; the engine reads them
  // as literal text.
  void brace() {
    size_t j = i_ + 1;
    if (j < p_.size() && p_[j] == ',') {
      size_t k = j + 1;
      while (k < p_.size() && is_digit(p_[k])) ++k;
      if (k < p_.size() && p_[k] == '}') {
        out_.append("{0").append(p_.substr(j, k + 1 - j));
        i_ = k + 1;
        return;
      }
    }
    out_.push_back('{');
    ++i_;
  }

  std::string_view p_;
  uint32_t flags_;
  size_t i_ = 0;
  std::string out_;
};

}  // namespace

// ---- translation --------------------------------------------------------------

TranslatedPattern translate_pattern(std::string_view pattern, uint32_t flags) {
  return Translator(pattern, flags).run();
}

uint32_t regex_compile_options(uint32_t flags) {
  // Python's MULTILINE "^" also matches after a final newline.
  uint32_t opts = PCRE2_UTF | PCRE2_MATCH_INVALID_UTF | PCRE2_ALT_CIRCUMFLEX;
  if (!(flags & RE_ASCII)) opts |= PCRE2_UCP;
  if (flags & RE_IGNORECASE) opts |= PCRE2_CASELESS;
  if (flags & RE_MULTILINE) opts |= PCRE2_MULTILINE;
  if (flags & RE_DOTALL) opts |= PCRE2_DOTALL;
  if (flags & RE_VERBOSE) opts |= PCRE2_EXTENDED;
  return opts;
}

// ---- Regex and Regex32: one template over the code-unit width; the matching
// rules are in regex_impl.hpp --------------------------------------------------------

template <class Unit>
struct BasicRegex<Unit>::Impl : regex_detail::Compiled<BasicMatch<Unit>> {
  using regex_detail::Compiled<BasicMatch<Unit>>::Compiled;
};

template <class Unit>
BasicRegex<Unit>::BasicRegex(std::string_view pattern, uint32_t flags)
    : pattern_(pattern), impl_(std::make_unique<Impl>(pattern, flags, pattern_)) {}

template <class Unit>
BasicRegex<Unit>::BasicRegex(std::u32string_view pattern, uint32_t flags) requires std::same_as<Unit, char32_t>
    : pattern_(from_u32(pattern)), impl_(std::make_unique<Impl>(pattern_, flags, pattern_)) {}

template <class Unit>
BasicRegex<Unit>::~BasicRegex() = default;
template <class Unit>
BasicRegex<Unit>::BasicRegex(BasicRegex&&) noexcept = default;
template <class Unit>
BasicRegex<Unit>& BasicRegex<Unit>::operator=(BasicRegex&&) noexcept = default;

template <class Unit>
size_t BasicRegex<Unit>::group_count() const {
  return impl_->groups();
}

template <class Unit>
auto BasicRegex<Unit>::match(View subject, size_t pos) const -> std::optional<Match> {
  return impl_->run(subject, pos, regex_detail::Anchor::start, 0, pattern_);
}

template <class Unit>
auto BasicRegex<Unit>::fullmatch(View subject, size_t pos) const -> std::optional<Match> {
  return impl_->run(subject, pos, regex_detail::Anchor::both, 0, pattern_);
}

template <class Unit>
auto BasicRegex<Unit>::search(View subject, size_t pos) const -> std::optional<Match> {
  return impl_->run(subject, pos, regex_detail::Anchor::none, 0, pattern_);
}

template <class Unit>
auto BasicRegex<Unit>::finditer(View subject, size_t pos) const -> std::vector<Match> {
  return impl_->finditer(subject, pos, pattern_);
}

template <class Unit>
auto BasicRegex<Unit>::findall(View subject) const -> std::vector<Text> {
  return impl_->findall(subject, pattern_);
}

template <class Unit>
auto BasicRegex<Unit>::sub_literal(View replacement, View subject, size_t count) const -> Text {
  return sub_fn([replacement](const Match&) { return replacement; }, subject, count);
}

template <class Unit>
auto BasicRegex<Unit>::split(View subject, size_t maxsplit) const -> std::vector<Text> {
  return impl_->split(subject, maxsplit, pattern_);
}

std::string regex_escape(std::string_view literal) { return regex_detail::escape(literal); }
std::u32string regex_escape32(std::u32string_view literal) { return regex_detail::escape(literal); }

// ---- Match, Match32 -------------------------------------------------------------------

template <class Unit>
size_t BasicMatch<Unit>::group_count() const {
  return regex_detail::group_count(*this);
}
template <class Unit>
bool BasicMatch<Unit>::matched(size_t n) const {
  return regex_detail::matched(*this, n);
}
template <class Unit>
size_t BasicMatch<Unit>::start(size_t n) const {
  return regex_detail::group_start(*this, n);
}
template <class Unit>
size_t BasicMatch<Unit>::end(size_t n) const {
  return regex_detail::group_end(*this, n);
}
template <class Unit>
auto BasicMatch<Unit>::group(size_t n) const -> View {
  return regex_detail::group_text(*this, n);
}
template <class Unit>
auto BasicMatch<Unit>::group_opt(size_t n) const -> std::optional<Text> {
  return regex_detail::group_copy(*this, n);
}
template <class Unit>
std::string BasicMatch<Unit>::group_utf8(size_t n) const {
  return regex_detail::utf8_from_units(group(n));
}
template <class Unit>
auto BasicMatch<Unit>::group(std::string_view name) const -> View {
  return group(regex_detail::group_number(*this, name));
}
template <class Unit>
auto BasicMatch<Unit>::group_opt(std::string_view name) const -> std::optional<Text> {
  return group_opt(regex_detail::group_number(*this, name));
}

template class BasicMatch<char>;
template class BasicRegex<char>;
template class BasicMatch<char32_t>;
template class BasicRegex<char32_t>;

}  // namespace velkin
