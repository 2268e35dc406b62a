/*
 * Runs patterns written for Python's re on PCRE2, over UTF-8 bytes or over code points. A pattern
 * is first rewritten into the engine's syntax and then compiled, with the anchored forms compiled
 * when first needed. Matching goes through CompiledRegex::run, which borrows the thread's
 * ThreadEngine for limits, JIT stack and result buffer and copies the offsets into a match object.
 * finditer repeats run, and findall and split build on finditer. A match keeps a view of its
 * subject, so that text must outlive it.
 */
#include "support/regex.hpp"
#include "support/regex32.hpp"
#include "support/regex_parts.hpp"

#ifndef PCRE2_CODE_UNIT_WIDTH
#define PCRE2_CODE_UNIT_WIDTH 0  // declare every width; no generic pcre2_* names
#endif
#include <pcre2.h>

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "support/text.hpp"

static_assert(PCRE2_CODE_UNIT_WIDTH == 0, "regex.cpp picks the width per call");

namespace velkin {

namespace {

// Python's \s: str.isspace() characters. The engine's own \s lacks U+001C..U+001F
// and U+0085.
constexpr std::string_view PY_SPACE_MEMBERS =
    "\\t\\n\\x0b\\f\\r\\x1c-\\x20\\x{85}\\x{a0}\\x{1680}\\x{2000}-\\x{200a}"
    "\\x{2028}\\x{2029}\\x{202f}\\x{205f}\\x{3000}";
// Both lists are bare class members without brackets, so they can be spliced into a larger class
// as well as wrapped into one of their own.
constexpr std::string_view ASCII_SPACE_MEMBERS = "\\t\\n\\x0b\\f\\r\\x20";

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Rewrites the pattern in one pass from left to right, with i_ at the next unread byte and out_
// holding the result so far. Each handler starts with i_ on the character that triggered it and
// moves i_ past what it consumed. Working on bytes is enough, because the characters it looks for
// are ASCII and do not occur inside a multi-byte UTF-8 sequence. One object serves one run(),
// which moves out_ away.
class Translator {
 public:
  Translator(std::string_view p, uint32_t flags) : p_(p), flags_(flags) {}

  TranslatedPattern run() {
    // Has to come first: a leading (?x) decides whether # starts a comment, and (?a) decides what
    // \s expands to.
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
        // A verbose comment is copied whole, newline included. Otherwise a bracket inside it, as
        // in "# a [b", would be taken for the start of a class.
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
    // Loops because several groups may follow each other: "(?i)(?m)abc" leaves "abc" with both
    // flags set.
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
      // Anything but a list of letters closed by ")" is not a global flag group. "(?:", "(?P<" and
      // the scoped "(?i:" all stop here, with i_ unmoved and the collected flags dropped.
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
      // A lone backslash at the end is passed on, so the engine reports the error.
      out_.push_back('\\');
      ++i_;
      return;
    }
    const char d = p_[i_ + 1];
    if (d == 's' || d == 'S') {
      // \s becomes an explicit class of the members and \S the negated class of the same members,
      // so the two stay exact opposites.
      out_.append(d == 's' ? "[" : "[^").append(space_members()).append("]");
      i_ += 2;
    } else if (d == 'Z') {
      // Python's \Z matches at the very end only, while the engine's \Z also matches before a
      // final newline. The engine's \z is the strict one.
      out_.append("\\z");
      i_ += 2;
    } else if (!common_escape(d)) {
      // Both characters are copied together, so the second one is not read as syntax: in "\[" the
      // bracket must not reach char_class().
      out_.push_back('\\');
      out_.push_back(d);
      i_ += 2;
    }
  }

  // Collects the members first and writes the class at the end, because a \S anywhere in it
  // changes the form of the whole output.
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
    // A "]" right after "[" or "[^" is a member, not the end, as in Python: "[]a]" becomes
    // "[\]a]".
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
          // common_escape() appends to out_, so the two buffers trade places for the call and its
          // output lands among the members. The swap back must run whether or not the escape was
          // handled.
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
    // "[\Sa]" becomes "a or a non-space", and "[^\Sa]" becomes "a space character that is not a".
    // The non-capturing group lets a following quantifier cover the whole union without shifting
    // the group numbers. With no other members the plain class is used, because "[]" would not be
    // read as an empty class.
    if (!negated) {
      out_.append(items.empty() ? not_space : "(?:[" + items + "]|" + not_space + ")");
    } else {
      out_.append(items.empty() ? space : "(?:(?![" + items + "])" + space + ")");
    }
  }

  // Renames Python's named groups and references to the engine's forms. For a named group just the
  // prefix is replaced; the name and the body are copied by the main loop, as is everything after
  // a plain "(".
  void group_open() {
    const std::string_view rest = p_.substr(i_);
    if (rest.substr(0, 4) == "(?P<") {
      out_.append("(?<");
      i_ += 4;
    } else if (rest.substr(0, 4) == "(?P=") {
      const size_t close = p_.find(')', i_);
      if (close == std::string_view::npos) {
        // Without a closing parenthesis there is no name to extract, so the rest is handed over
        // unchanged for the engine to judge.
        out_.append(rest);
        i_ = p_.size();
        return;
      }
      // For "(?P=ab)" at offset 0, close is 6 and the length 6 - 0 - 4 = 2 picks out "ab".
      out_.append("\\k<").append(p_.substr(i_ + 4, close - i_ - 4)).append(">");
      i_ = close + 1;
    } else if (rest.substr(0, 3) == "(?#") {
      // Comment groups are copied whole, since brackets and backslashes in them are not pattern
      // syntax.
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
    // For "a{,3}", j stands on the comma and k on the closing brace, so "{0" followed by ",3}" is
    // written. In any other case just the brace is copied and the main loop goes on behind it,
    // which leaves "{2,3}" as it is.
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
  // Starts with the caller's flags and gains the inline ones. run() returns it because the inline
  // groups are removed from the text and would otherwise be lost.
  uint32_t flags_;
  size_t i_ = 0;
  std::string out_;
};

}  // namespace

// ---- translation --------------------------------------------------------------

TranslatedPattern translate_pattern(std::string_view pattern, uint32_t flags) {
  return Translator(pattern, flags).run();
}

// Expects the flags returned by the translation, not the caller's, so that inline flags count.
// PCRE2_MATCH_INVALID_UTF lets subjects with malformed bytes be searched instead of failing with
// an error.
uint32_t regex_compile_options(uint32_t flags) {
  // Python's MULTILINE "^" also matches after a final newline.
  uint32_t opts = PCRE2_UTF | PCRE2_MATCH_INVALID_UTF | PCRE2_ALT_CIRCUMFLEX;
  // Makes \w, \d and \b follow Unicode properties, as for a Python str; RE_ASCII switches that
  // off.
  if (!(flags & RE_ASCII)) opts |= PCRE2_UCP;
  if (flags & RE_IGNORECASE) opts |= PCRE2_CASELESS;
  if (flags & RE_MULTILINE) opts |= PCRE2_MULTILINE;
  if (flags & RE_DOTALL) opts |= PCRE2_DOTALL;
  if (flags & RE_VERBOSE) opts |= PCRE2_EXTENDED;
  return opts;
}

// ---- the engine: one template over the code-unit width ----------------------------
// Regex works on UTF-8 bytes (char), Regex32 on code points (char32_t);
// everything below is the same for both, so a fix lands in both.

namespace {

// Raised limits: legitimate patterns over large bodies stay well inside them,
// while runaway backtracking stops after a bounded amount of work.
constexpr uint32_t MATCH_LIMIT = 100'000'000;
constexpr uint32_t DEPTH_LIMIT = 100'000'000;
// Counted in KiB, so this is 512 MiB.
constexpr uint32_t HEAP_LIMIT_KIB = 512 * 1024;
// The JIT stack starts at 64 KiB and may grow to 64 MiB; each thread that matches has its own for
// each code-unit width it uses.
constexpr size_t JIT_STACK_START = 64 * 1024;
constexpr size_t JIT_STACK_MAX = 64 * 1024 * 1024;

using NameTable = std::vector<std::pair<std::string, size_t>>;

// none searches forward from the start position, start ties the match to that position, and both
// also requires it to end at the end of the subject.
enum class Anchor { none, start, both };

// The library's entry points for one code-unit width.
template <class Unit>
struct Pcre;

// Stamps out one specialization per width, so templated code can write P::match and reach the
// right library function. The primary template has no definition, so a unit type that is not
// listed below fails to compile.
#define VELKIN_PCRE2_API(W, UNIT)                                                     \
  template <>                                                                         \
  struct Pcre<UNIT> {                                                                 \
    using code = pcre2_code_##W;                                                      \
    using compile_context = pcre2_compile_context_##W;                                \
    using match_context = pcre2_match_context_##W;                                    \
    using match_data = pcre2_match_data_##W;                                          \
    using jit_stack = pcre2_jit_stack_##W;                                            \
    using uchar = PCRE2_UCHAR##W;                                                     \
    using sptr = PCRE2_SPTR##W;                                                       \
    static constexpr auto compile = &pcre2_compile_##W;                               \
    static constexpr auto code_free = &pcre2_code_free_##W;                           \
    static constexpr auto jit_compile = &pcre2_jit_compile_##W;                       \
    static constexpr auto pattern_info = &pcre2_pattern_info_##W;                     \
    static constexpr auto compile_context_create = &pcre2_compile_context_create_##W; \
    static constexpr auto compile_context_free = &pcre2_compile_context_free_##W;     \
    static constexpr auto set_newline = &pcre2_set_newline_##W;                       \
    static constexpr auto match_context_create = &pcre2_match_context_create_##W;     \
    static constexpr auto match_context_free = &pcre2_match_context_free_##W;         \
    static constexpr auto set_match_limit = &pcre2_set_match_limit_##W;               \
    static constexpr auto set_depth_limit = &pcre2_set_depth_limit_##W;               \
    static constexpr auto set_heap_limit = &pcre2_set_heap_limit_##W;                 \
    static constexpr auto jit_stack_create = &pcre2_jit_stack_create_##W;             \
    static constexpr auto jit_stack_free = &pcre2_jit_stack_free_##W;                 \
    static constexpr auto jit_stack_assign = &pcre2_jit_stack_assign_##W;             \
    static constexpr auto match_data_create = &pcre2_match_data_create_##W;           \
    static constexpr auto match_data_free = &pcre2_match_data_free_##W;               \
    static constexpr auto get_ovector_count = &pcre2_get_ovector_count_##W;           \
    static constexpr auto get_ovector_pointer = &pcre2_get_ovector_pointer_##W;       \
    static constexpr auto match = &pcre2_match_##W;                                   \
    static constexpr auto get_error_message = &pcre2_get_error_message_##W;           \
  };
VELKIN_PCRE2_API(8, char)
VELKIN_PCRE2_API(32, char32_t)
#undef VELKIN_PCRE2_API

// UTF-8 text (patterns, names, messages) to and from the code units of a width.
template <class Unit>
std::basic_string<Unit> units_from_utf8(std::string utf8);
template <>
inline std::string units_from_utf8<char>(std::string utf8) {
  return utf8;
}
template <>
inline std::u32string units_from_utf8<char32_t>(std::string utf8) {
  return to_u32(utf8);
}
inline std::string utf8_from_units(std::string_view units) { return std::string(units); }
inline std::string utf8_from_units(std::u32string_view units) { return from_u32(units); }

template <class Unit>
std::string engine_message(int code) {
  typename Pcre<Unit>::uchar buf[256];
  // The size is given in code units, not bytes, hence the division: for the 32-bit library the
  // buffer is 1024 bytes but 256 units. A negative result means no usable text, and the bare
  // number is reported.
  const int n = Pcre<Unit>::get_error_message(code, buf, sizeof buf / sizeof buf[0]);
  if (n < 0) return "error " + std::to_string(code);
  return utf8_from_units(std::basic_string_view<Unit>(reinterpret_cast<const Unit*>(buf), static_cast<size_t>(n)));
}

// Per-thread engine state: the JIT stack must not be shared between threads.
template <class Unit>
class ThreadEngine {
  using P = Pcre<Unit>;

 public:
  ThreadEngine() {
    context = P::match_context_create(nullptr);
    P::set_match_limit(context, MATCH_LIMIT);
    P::set_depth_limit(context, DEPTH_LIMIT);
    P::set_heap_limit(context, HEAP_LIMIT_KIB);
    jit_stack_ = P::jit_stack_create(JIT_STACK_START, JIT_STACK_MAX, nullptr);
    // The stack is optional: if it could not be created, JIT code runs on its small default stack
    // and reaches its stack limit sooner.
    if (jit_stack_) P::jit_stack_assign(context, nullptr, jit_stack_);
  }
  ~ThreadEngine() {
    if (match_data_) P::match_data_free(match_data_);
    if (jit_stack_) P::jit_stack_free(jit_stack_);
    P::match_context_free(context);
  }
  // Not copyable, since two owners would free the same engine objects twice.
  ThreadEngine(const ThreadEngine&) = delete;
  ThreadEngine& operator=(const ThreadEngine&) = delete;

  static ThreadEngine& get() {
    // Built on the thread's first match for this width and destroyed when the thread ends.
    thread_local ThreadEngine engine;
    return engine;
  }

  // One reusable result buffer per thread (its offsets are copied out before
  // the next match), so loops over many matches do not allocate per match.
  typename P::match_data* data_for(size_t pairs) {
    // The buffer is replaced when a pattern needs more pairs and is not shrunk. Starting at 16
    // pairs spares small patterns a reallocation. If creation fails, match_data_ is left null, so
    // the destructor frees nothing twice and a later call tries again.
    if (!match_data_ || P::get_ovector_count(match_data_) < pairs) {
      if (match_data_) P::match_data_free(match_data_);
      match_data_ = P::match_data_create(static_cast<uint32_t>(std::max<size_t>(pairs, 16)), nullptr);
      if (!match_data_) throw RegexError("out of memory while matching");
    }
    return match_data_;
  }

  typename P::match_context* context = nullptr;

 private:
  typename P::jit_stack* jit_stack_ = nullptr;
  typename P::match_data* match_data_ = nullptr;
};

// re.escape: Python escapes only these ASCII characters, whatever the width.
template <class Unit>
std::basic_string<Unit> python_escape(std::basic_string_view<Unit> literal) {
  static constexpr std::string_view SPECIAL = "()[]{}?*+-|^$\\.&~# \t\n\r\v\f";
  std::basic_string<Unit> out;
  // At worst each unit gets a backslash, so twice the length is enough.
  out.reserve(literal.size() * 2);
  for (Unit c : literal) {
    // Compared as unsigned, so UTF-8 bytes from 0x80 up do not look negative and pass as ASCII.
    // The range check also has to come before the narrowing to char: U+0128 cut to one byte would
    // be 0x28, an opening parenthesis.
    const auto code = static_cast<std::make_unsigned_t<Unit>>(c);
    if (code < 0x80 && SPECIAL.find(static_cast<char>(code)) != std::string_view::npos) out.push_back(Unit('\\'));
    out.push_back(c);
  }
  return out;
}

}  // namespace

// The one way into a match's state (regex.hpp names it a friend), and the
// group readers that Match and Match32 forward to.
struct RegexMatchAccess {
  template <class M>
  static auto& subject(M& m) {
    return m.subject_;
  }
  template <class M>
  static auto& ovector(M& m) {
    return m.ovector_;
  }
  template <class M>
  static auto& names(M& m) {
    return m.names_;
  }

  template <class M>
  static size_t group_count(const M& m) {
    // The offsets are start and end pairs, with pair 0 for the whole match: 8 offsets mean 3
    // groups. This relies on run() having stored at least pair 0.
    return ovector(m).size() / 2 - 1;
  }

  template <class M>
  static bool matched(const M& m, size_t n) {
    // The other readers call matched() first and so share this range check. A number past the last
    // group throws, while a group that exists but took no part in the match gives false.
    if (n > group_count(m)) throw RegexError("no such group");
    return ovector(m)[2 * n] != PCRE2_UNSET;
  }

  template <class M>
  static size_t group_start(const M& m, size_t n) {
    return matched(m, n) ? ovector(m)[2 * n] : std::string_view::npos;
  }

  template <class M>
  static size_t group_end(const M& m, size_t n) {
    return matched(m, n) ? ovector(m)[2 * n + 1] : std::string_view::npos;
  }

  template <class M>
  static auto group_text(const M& m, size_t n) -> typename M::View {
    // An unset group and one that matched nothing both read as an empty view; group_copy() tells
    // them apart by returning nullopt for the unset one.
    if (!matched(m, n)) return {};
    // \K inside a lookahead can report an end before the start.
    const size_t s = ovector(m)[2 * n], e = ovector(m)[2 * n + 1];
    return e > s ? subject(m).substr(s, e - s) : typename M::View{};
  }

  template <class M>
  static auto group_copy(const M& m, size_t n) -> std::optional<std::basic_string<typename M::View::value_type>> {
    if (!matched(m, n)) return std::nullopt;
    return std::basic_string<typename M::View::value_type>(group_text(m, n));
  }

  template <class M>
  static size_t group_number(const M& m, std::string_view name) {
    // Names are kept as UTF-8 for both widths, so one lookup serves both. An unknown name throws
    // and is not treated as an unset group.
    const auto* table = static_cast<const NameTable*>(names(m).get());
    if (table)
      for (const auto& [n, number] : *table)
        if (n == name) return number;
    throw RegexError("no such group: " + std::string(name));
  }
};

// The compiled pattern behind Regex::Impl and Regex32::Impl.
// `shown` is the pattern as the caller wrote it, for messages; the owner keeps it.
template <class M>
class CompiledRegex {
 public:
  using View = typename M::View;
  using Unit = typename View::value_type;
  using Text = std::basic_string<Unit>;
  using P = Pcre<Unit>;

  CompiledRegex(std::string_view pattern, uint32_t flags, const std::string& shown) {
    // Translated once per compile; matching only ever sees the engine text.
    TranslatedPattern t = translate_pattern(pattern, flags);
    // The order matters: compile() reads engine_text_ and options_, and the group count and names
    // are read from the code it returns. The options come from t.flags, which include the inline
    // flags.
    engine_text_ = units_from_utf8<Unit>(std::move(t.text));
    options_ = regex_compile_options(t.flags);
    code_ = compile(0, shown);

    uint32_t count = 0;
    P::pattern_info(code_, PCRE2_INFO_CAPTURECOUNT, &count);
    groups_ = count;
    read_names();
  }
  // An anchored form that was not used is still null, which the library's free function accepts.
  ~CompiledRegex() {
    P::code_free(code_);
    for (auto* c : anchored_) P::code_free(c);
  }
  CompiledRegex(const CompiledRegex&) = delete;
  CompiledRegex& operator=(const CompiledRegex&) = delete;

  size_t groups() const { return groups_; }

  std::optional<M> run(View subject, size_t pos, Anchor anchor, uint32_t options, const std::string& shown) const {
    pos = std::min(pos, subject.size());  // like Python, a start past the end means the end
    const typename P::code* code = code_for(anchor, shown);
    ThreadEngine<Unit>& engine = ThreadEngine<Unit>::get();
    typename P::match_data* md = engine.data_for(groups_ + 1);
    // The whole subject is passed with pos as an offset, so a lookbehind or \b at pos still sees
    // the text before it.
    const int rc = P::match(code, reinterpret_cast<typename P::sptr>(subject.data()), subject.size(), pos, options, md,
                            engine.context);
    // No match is an ordinary result, but its code is negative too, so it must be handled before
    // the error check.
    if (rc == PCRE2_ERROR_NOMATCH) return std::nullopt;
    if (rc < 0) {
      // Hitting a limit leaves open whether the pattern matches, so it throws instead of reporting
      // no match.
      switch (rc) {
        case PCRE2_ERROR_MATCHLIMIT:
        case PCRE2_ERROR_DEPTHLIMIT:
        case PCRE2_ERROR_HEAPLIMIT:
        case PCRE2_ERROR_JIT_STACKLIMIT:
          throw RegexError("regular expression '" + shown +
                           "' needs too much backtracking on this input: " + engine_message<Unit>(rc));
        default:
          throw RegexError("regular expression '" + shown + "' failed: " + engine_message<Unit>(rc));
      }
    }
    M m;
    RegexMatchAccess::subject(m) = subject;
    const PCRE2_SIZE* ov = P::get_ovector_pointer(md);
    // The thread's buffer may hold more pairs than this pattern has. Copying exactly groups_ + 1
    // of them is what makes the group count derived from this vector correct.
    RegexMatchAccess::ovector(m).assign(ov, ov + 2 * (groups_ + 1));
    // The name table is shared, not copied, so names can still be looked up after the regex itself
    // is gone.
    RegexMatchAccess::names(m) = names_;
    return m;
  }

  std::vector<M> finditer(View subject, size_t pos, const std::string& shown) const {
    std::vector<M> out;
    pos = std::min(pos, subject.size());
    uint32_t options = 0;
    // "a*" on "baac" gives an empty match at 0, then "aa" from 1 to 3, then empty matches at 3 and
    // at 4, where the loop ends.
    for (;;) {
      std::optional<M> m = run(subject, pos, Anchor::none, options, shown);
      if (!m) break;
      // The offsets are read before the match is moved into the result, because the rest of the
      // loop needs them.
      const size_t s = RegexMatchAccess::group_start(*m, 0), e = RegexMatchAccess::group_end(*m, 0);
      out.push_back(std::move(*m));
      // After an empty match the next one may not be empty at the same place
      // (it may start there if it is longer); after a non-empty match an empty
      // match right at its end is allowed.
      options = e == s ? PCRE2_NOTEMPTY_ATSTART : 0;
      // After an empty match at the end there is no text left for a longer one.
      if (e == s && e >= subject.size()) break;
      // \K can put the start after the end; taking the larger keeps the search from going back.
      pos = std::max(e, s);
    }
    return out;
  }

  std::vector<Text> findall(View subject, const std::string& shown) const {
    std::vector<Text> out;
    // With exactly one group the result is that group's text; with none or several it is the whole
    // match. A group that took no part gives an empty string.
    const size_t g = groups_ == 1 ? 1 : 0;
    for (const M& m : finditer(subject, 0, shown)) out.emplace_back(RegexMatchAccess::group_text(m, g));
    return out;
  }

  std::vector<Text> split(View subject, size_t maxsplit, const std::string& shown) const {
    std::vector<Text> out;
    size_t last = 0, n = 0;
    for (const M& m : finditer(subject, 0, shown)) {
      // A maxsplit of 0 means no limit. The matches have all been collected by now, so a small
      // limit shortens the result but not the search.
      if (maxsplit && n >= maxsplit) break;
      // Adds the text between two matches and then the groups of the separator: "(,)" on "a,b"
      // gives "a", "," and "b".
      out.emplace_back(subject.substr(last, RegexMatchAccess::group_start(m, 0) - last));
      for (size_t g = 1; g <= groups_; ++g) out.emplace_back(RegexMatchAccess::group_text(m, g));
      last = RegexMatchAccess::group_end(m, 0);
      ++n;
    }
    // The tail is added even when empty, so "a," split on "," gives "a" and an empty string, and a
    // subject without a match comes back as one piece.
    out.emplace_back(subject.substr(last));
    return out;
  }

 private:
  typename P::code* compile(uint32_t extra, const std::string& shown) const {
    typename P::compile_context* cc = P::compile_context_create(nullptr);
    // Fixes \n as the line end for ".", "^" and "$", whatever default the library was built with.
    P::set_newline(cc, PCRE2_NEWLINE_LF);
    int err = 0;
    PCRE2_SIZE offset = 0;
    typename P::code* c = P::compile(reinterpret_cast<typename P::sptr>(engine_text_.data()), engine_text_.size(),
                                     options_ | extra, &err, &offset, cc);
    // Freed before the result is checked, so the throwing path releases it too.
    P::compile_context_free(cc);
    if (!c) throw RegexError("invalid regular expression '" + shown + "': " + engine_message<Unit>(err));
    P::jit_compile(c, PCRE2_JIT_COMPLETE);  // falls back to the interpreter when unavailable
    return c;
  }

  // The anchored forms (match, fullmatch) are compiled on first use only.
  const typename P::code* code_for(Anchor anchor, const std::string& shown) const {
    if (anchor == Anchor::none) return code_;
    const int k = anchor == Anchor::start ? 0 : 1;
    // Threads may share one regex, so the first use is guarded. If compile() throws, the flag
    // stays unset and the next call tries again.
    std::call_once(anchored_once_[k], [&] {
      // The end anchor is part of the pattern, so the engine backtracks to satisfy it: a full
      // match of "a|ab" on "ab" succeeds, where checking the end after finding "a" would reject
      // it.
      anchored_[k] = compile(k == 0 ? PCRE2_ANCHORED : PCRE2_ANCHORED | PCRE2_ENDANCHORED, shown);
    });
    return anchored_[k];
  }

  // Entries are the group number (two bytes wide, high first, in the 8-bit
  // library; one unit otherwise), then the zero-terminated name.
  void read_names() {
    constexpr size_t NUMBER_UNITS = sizeof(Unit) == 1 ? 2 : 1;
    uint32_t name_count = 0, entry_size = 0;
    typename P::sptr table = nullptr;
    P::pattern_info(code_, PCRE2_INFO_NAMECOUNT, &name_count);
    P::pattern_info(code_, PCRE2_INFO_NAMEENTRYSIZE, &entry_size);
    P::pattern_info(code_, PCRE2_INFO_NAMETABLE, &table);
    auto names = std::make_shared<NameTable>();
    names->reserve(name_count);
    for (uint32_t k = 0; k < name_count; ++k) {
      typename P::sptr entry = table + static_cast<size_t>(k) * entry_size;
      size_t number = 0;
      // Joins the units high first: the bytes 1 and 2 give 1 * 256 + 2 = 258. In the 32-bit
      // library the loop runs once and takes the unit as it is.
      for (size_t u = 0; u < NUMBER_UNITS; ++u) number = (number << (8 * sizeof(entry[u]))) | entry[u];
      // No length is stored, so the view finds the end of the name by its terminating zero.
      const std::basic_string_view<Unit> name(reinterpret_cast<const Unit*>(entry + NUMBER_UNITS));
      names->emplace_back(utf8_from_units(name), number);
    }
    names_ = std::move(names);
  }

  // Kept after construction together with options_, because code_for() compiles the anchored forms
  // from them later.
  Text engine_text_;
  uint32_t options_ = 0;
  typename P::code* code_ = nullptr;            // unanchored (search, finditer)
  // Mutable because the const run() fills them in through code_for(); each slot is written under
  // its own once_flag.
  mutable typename P::code* anchored_[2] = {};  // start / both ends
  mutable std::once_flag anchored_once_[2];
  std::shared_ptr<const NameTable> names_;
  size_t groups_ = 0;
};

// ---- Regex and Regex32 ----------------------------------------------------------------

template <class Unit>
struct BasicRegex<Unit>::Impl : CompiledRegex<BasicMatch<Unit>> {
  using CompiledRegex<BasicMatch<Unit>>::CompiledRegex;
};

// The initializer of impl_ reads pattern_, so the class has to declare pattern_ before impl_.
template <class Unit>
BasicRegex<Unit>::BasicRegex(std::string_view pattern, uint32_t flags)
    : pattern_(pattern), impl_(std::make_unique<Impl>(pattern, flags, pattern_)) {}

// Converts to UTF-8 first, because the translator reads bytes; the translated text is turned back
// into code points before compiling.
template <class Unit>
BasicRegex<Unit>::BasicRegex(std::u32string_view pattern, uint32_t flags) requires std::same_as<Unit, char32_t>
    : pattern_(from_u32(pattern)), impl_(std::make_unique<Impl>(pattern_, flags, pattern_)) {}

// Defaulted here and not in the header, because destroying impl_ needs the complete Impl type.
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
  return impl_->run(subject, pos, Anchor::start, 0, pattern_);
}

template <class Unit>
auto BasicRegex<Unit>::fullmatch(View subject, size_t pos) const -> std::optional<Match> {
  return impl_->run(subject, pos, Anchor::both, 0, pattern_);
}

template <class Unit>
auto BasicRegex<Unit>::search(View subject, size_t pos) const -> std::optional<Match> {
  return impl_->run(subject, pos, Anchor::none, 0, pattern_);
}

template <class Unit>
auto BasicRegex<Unit>::finditer(View subject, size_t pos) const -> std::vector<Match> {
  return impl_->finditer(subject, pos, pattern_);
}

template <class Unit>
auto BasicRegex<Unit>::findall(View subject) const -> std::vector<Text> {
  return impl_->findall(subject, pattern_);
}

// The replacement is returned for each match without being read, so backslashes and group
// references in it have no special meaning.
template <class Unit>
auto BasicRegex<Unit>::sub_literal(View replacement, View subject, size_t count) const -> Text {
  return sub_fn([replacement](const Match&) { return replacement; }, subject, count);
}

template <class Unit>
auto BasicRegex<Unit>::split(View subject, size_t maxsplit) const -> std::vector<Text> {
  return impl_->split(subject, maxsplit, pattern_);
}

std::string regex_escape(std::string_view literal) { return python_escape(literal); }
std::u32string regex_escape32(std::u32string_view literal) { return python_escape(literal); }

// ---- Match, Match32 -------------------------------------------------------------------

template <class Unit>
size_t BasicMatch<Unit>::group_count() const {
  return RegexMatchAccess::group_count(*this);
}
template <class Unit>
bool BasicMatch<Unit>::matched(size_t n) const {
  return RegexMatchAccess::matched(*this, n);
}
template <class Unit>
size_t BasicMatch<Unit>::start(size_t n) const {
  return RegexMatchAccess::group_start(*this, n);
}
template <class Unit>
size_t BasicMatch<Unit>::end(size_t n) const {
  return RegexMatchAccess::group_end(*this, n);
}
// The view points into the subject and is valid as long as that text is; group_opt() and
// group_utf8() return copies.
template <class Unit>
auto BasicMatch<Unit>::group(size_t n) const -> View {
  return RegexMatchAccess::group_text(*this, n);
}
template <class Unit>
auto BasicMatch<Unit>::group_opt(size_t n) const -> std::optional<Text> {
  return RegexMatchAccess::group_copy(*this, n);
}
template <class Unit>
std::string BasicMatch<Unit>::group_utf8(size_t n) const {
  return utf8_from_units(group(n));
}
template <class Unit>
auto BasicMatch<Unit>::group(std::string_view name) const -> View {
  return group(RegexMatchAccess::group_number(*this, name));
}
template <class Unit>
auto BasicMatch<Unit>::group_opt(std::string_view name) const -> std::optional<Text> {
  return group_opt(RegexMatchAccess::group_number(*this, name));
}

// The member templates are defined in this source file, so the two widths are instantiated here
// for other sources to link against. Another unit type would need its own Pcre specialization and
// its own lines here.
template class BasicMatch<char>;
template class BasicRegex<char>;
template class BasicMatch<char32_t>;
template class BasicRegex<char32_t>;

}  // namespace velkin
