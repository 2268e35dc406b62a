#include "support/regex.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <mutex>
#include <utility>

namespace velkin {

namespace {

// Python's \s: str.isspace() characters. The engine's own \s lacks U+001C..U+001F
// and U+0085.
constexpr std::string_view PY_SPACE_MEMBERS =
    "\\t\\n\\x0b\\f\\r\\x1c-\\x20\\x{85}\\x{a0}\\x{1680}\\x{2000}-\\x{200a}"
    "\\x{2028}\\x{2029}\\x{202f}\\x{205f}\\x{3000}";
constexpr std::string_view ASCII_SPACE_MEMBERS = "\\t\\n\\x0b\\f\\r\\x20";

// Raised limits: legitimate patterns over large bodies stay well inside them,
// while runaway backtracking stops after a bounded amount of work.
constexpr uint32_t MATCH_LIMIT = 100'000'000;
constexpr uint32_t DEPTH_LIMIT = 100'000'000;
constexpr uint32_t HEAP_LIMIT_KIB = 512 * 1024;
constexpr size_t JIT_STACK_MAX = 64 * 1024 * 1024;

using NameTable = std::vector<std::pair<std::string, size_t>>;

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }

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
  std::string_view space_members() const {
    return (flags_ & RE_ASCII) ? ASCII_SPACE_MEMBERS : PY_SPACE_MEMBERS;
  }

  // "(?aiLmsux)" groups at the very start apply to the whole pattern.
  void take_global_flags() {
    while (p_.substr(i_, 2) == "(?") {
      size_t j = i_ + 2;
      uint32_t add = 0;
      while (j < p_.size()) {
        const char f = p_[j];
        if (f == 'i') add |= RE_IGNORECASE;
        else if (f == 'm') add |= RE_MULTILINE;
        else if (f == 's') add |= RE_DOTALL;
        else if (f == 'x') add |= RE_VERBOSE;
        else if (f == 'a') add |= RE_ASCII;
        else if (f == 'u') {}
        else if (f == 'L') throw RegexError("bad inline flag: cannot use 'L' flag with a str pattern");
        else break;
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
    if (d == 'v') {   // Python: vertical tab only; the engine: any vertical space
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
    if (i_ >= p_.size()) {   // unterminated: let the engine report it
      out_.append(p_.substr(open));
      return;
    }
    ++i_;   // ']'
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

// Per-thread engine state: the JIT stack must not be shared between threads.
struct ThreadEngine {
  pcre2_match_context* context = nullptr;
  pcre2_jit_stack* jit_stack = nullptr;

  ThreadEngine() {
    context = pcre2_match_context_create(nullptr);
    pcre2_set_match_limit(context, MATCH_LIMIT);
    pcre2_set_depth_limit(context, DEPTH_LIMIT);
    pcre2_set_heap_limit(context, HEAP_LIMIT_KIB);
    jit_stack = pcre2_jit_stack_create(64 * 1024, JIT_STACK_MAX, nullptr);
    if (jit_stack) pcre2_jit_stack_assign(context, nullptr, jit_stack);
  }
  ~ThreadEngine() {
    if (match_data) pcre2_match_data_free(match_data);
    if (jit_stack) pcre2_jit_stack_free(jit_stack);
    pcre2_match_context_free(context);
  }

  // One reusable result buffer per thread (its offsets are copied out before
  // the next match), so loops over many matches do not allocate per match.
  pcre2_match_data* data_for(size_t pairs) {
    if (!match_data || pcre2_get_ovector_count(match_data) < pairs) {
      if (match_data) pcre2_match_data_free(match_data);
      match_data = pcre2_match_data_create(static_cast<uint32_t>(std::max<size_t>(pairs, 16)), nullptr);
      if (!match_data) throw RegexError("out of memory while matching");
    }
    return match_data;
  }
  pcre2_match_data* match_data = nullptr;
  ThreadEngine(const ThreadEngine&) = delete;
  ThreadEngine& operator=(const ThreadEngine&) = delete;
};

ThreadEngine& thread_engine() {
  thread_local ThreadEngine engine;
  return engine;
}

std::string engine_message(int code) {
  PCRE2_UCHAR buf[256];
  if (pcre2_get_error_message(code, buf, sizeof buf) < 0) return "error " + std::to_string(code);
  return reinterpret_cast<const char*>(buf);
}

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

// ---- compiled pattern -------------------------------------------------------------

struct Regex::Impl {
  std::string engine_text;
  uint32_t options = 0;
  pcre2_code* code = nullptr;                  // unanchored (search, finditer)
  mutable pcre2_code* anchored[2] = {};        // start / both ends, compiled on first use
  mutable std::once_flag anchored_once[2];
  std::shared_ptr<const NameTable> names;
  size_t groups = 0;

  ~Impl() {
    pcre2_code_free(code);
    for (pcre2_code* c : anchored) pcre2_code_free(c);
  }

  pcre2_code* compile(uint32_t extra, const std::string& shown) const {
    pcre2_compile_context* cc = pcre2_compile_context_create(nullptr);
    pcre2_set_newline(cc, PCRE2_NEWLINE_LF);
    int err = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* c = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(engine_text.data()), engine_text.size(),
                                  options | extra, &err, &offset, cc);
    pcre2_compile_context_free(cc);
    if (!c) throw RegexError("invalid regular expression '" + shown + "': " + engine_message(err));
    pcre2_jit_compile(c, PCRE2_JIT_COMPLETE);   // falls back to the interpreter when unavailable
    return c;
  }

  const pcre2_code* code_for(Anchor anchor, const std::string& shown) const {
    if (anchor == Anchor::none) return code;
    const int k = anchor == Anchor::start ? 0 : 1;
    std::call_once(anchored_once[k], [&] {
      anchored[k] = compile(k == 0 ? PCRE2_ANCHORED : PCRE2_ANCHORED | PCRE2_ENDANCHORED, shown);
    });
    return anchored[k];
  }
};

Regex::Regex(std::string_view pattern, uint32_t flags) : pattern_(pattern), impl_(std::make_unique<Impl>()) {
  TranslatedPattern t = translate_pattern(pattern, flags);
  impl_->engine_text = std::move(t.text);
  impl_->options = regex_compile_options(t.flags);
  impl_->code = impl_->compile(0, pattern_);

  uint32_t count = 0;
  pcre2_pattern_info(impl_->code, PCRE2_INFO_CAPTURECOUNT, &count);
  impl_->groups = count;
  uint32_t name_count = 0, entry_size = 0;
  PCRE2_SPTR table = nullptr;
  pcre2_pattern_info(impl_->code, PCRE2_INFO_NAMECOUNT, &name_count);
  pcre2_pattern_info(impl_->code, PCRE2_INFO_NAMEENTRYSIZE, &entry_size);
  pcre2_pattern_info(impl_->code, PCRE2_INFO_NAMETABLE, &table);
  auto names = std::make_shared<NameTable>();
  for (uint32_t k = 0; k < name_count; ++k) {
    PCRE2_SPTR entry = table + static_cast<size_t>(k) * entry_size;
    const size_t number = (static_cast<size_t>(entry[0]) << 8) | entry[1];
    names->emplace_back(reinterpret_cast<const char*>(entry + 2), number);
  }
  impl_->names = std::move(names);
}

Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

size_t Regex::group_count() const { return impl_->groups; }

std::optional<Match> Regex::run(std::string_view subject, size_t pos, Anchor anchor, uint32_t options) const {
  pos = std::min(pos, subject.size());   // like Python, a start past the end means the end
  const pcre2_code* code = impl_->code_for(anchor, pattern_);
  ThreadEngine& engine = thread_engine();
  pcre2_match_data* md = engine.data_for(impl_->groups + 1);
  const int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), pos,
                             options, md, engine.context);
  if (rc == PCRE2_ERROR_NOMATCH) return std::nullopt;
  if (rc < 0) {
    switch (rc) {
      case PCRE2_ERROR_MATCHLIMIT:
      case PCRE2_ERROR_DEPTHLIMIT:
      case PCRE2_ERROR_HEAPLIMIT:
      case PCRE2_ERROR_JIT_STACKLIMIT:
        throw RegexError("regular expression '" + pattern_ +
                         "' needs too much backtracking on this input: " + engine_message(rc));
      default:
        throw RegexError("regular expression '" + pattern_ + "' failed: " + engine_message(rc));
    }
  }
  Match m;
  m.subject_ = subject;
  const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
  m.ovector_.assign(ov, ov + 2 * (impl_->groups + 1));
  m.names_ = impl_->names;
  return m;
}

std::optional<Match> Regex::match(std::string_view subject, size_t pos) const {
  return run(subject, pos, Anchor::start, 0);
}

std::optional<Match> Regex::fullmatch(std::string_view subject, size_t pos) const {
  return run(subject, pos, Anchor::both, 0);
}

std::optional<Match> Regex::search(std::string_view subject, size_t pos) const {
  return run(subject, pos, Anchor::none, 0);
}

std::vector<Match> Regex::finditer(std::string_view subject, size_t pos) const {
  std::vector<Match> out;
  pos = std::min(pos, subject.size());
  uint32_t options = 0;
  for (;;) {
    std::optional<Match> m = run(subject, pos, Anchor::none, options);
    if (!m) break;
    const size_t s = m->start(), e = m->end();
    out.push_back(std::move(*m));
    // After an empty match the next one may not be empty at the same place
    // (it may start there if it is longer); after a non-empty match an empty
    // match right at its end is allowed.
    options = e == s ? PCRE2_NOTEMPTY_ATSTART : 0;
    if (e == s && e >= subject.size()) break;
    pos = std::max(e, s);
  }
  return out;
}

std::vector<std::string> Regex::findall(std::string_view subject) const {
  std::vector<std::string> out;
  const size_t g = impl_->groups == 1 ? 1 : 0;
  for (const Match& m : finditer(subject)) out.emplace_back(m.group(g));
  return out;
}

std::string Regex::sub_literal(std::string_view replacement, std::string_view subject, size_t count) const {
  return sub_fn([replacement](const Match&) { return replacement; }, subject, count);
}

std::vector<std::string> Regex::split(std::string_view subject, size_t maxsplit) const {
  std::vector<std::string> out;
  size_t last = 0, n = 0;
  for (const Match& m : finditer(subject)) {
    if (maxsplit && n >= maxsplit) break;
    out.emplace_back(subject.substr(last, m.start() - last));
    for (size_t g = 1; g <= impl_->groups; ++g) out.emplace_back(m.group(g));
    last = m.end();
    ++n;
  }
  out.emplace_back(subject.substr(last));
  return out;
}

std::string regex_escape(std::string_view literal) {
  static constexpr std::string_view SPECIAL = "()[]{}?*+-|^$\\.&~# \t\n\r\v\f";
  std::string out;
  out.reserve(literal.size() * 2);
  for (char c : literal) {
    if (SPECIAL.find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// ---- Match ----------------------------------------------------------------------

size_t Match::group_count() const { return ovector_.size() / 2 - 1; }

bool Match::matched(size_t n) const {
  if (n > group_count()) throw RegexError("no such group");
  return ovector_[2 * n] != PCRE2_UNSET;
}

size_t Match::start(size_t n) const {
  return matched(n) ? ovector_[2 * n] : std::string_view::npos;
}

size_t Match::end(size_t n) const {
  return matched(n) ? ovector_[2 * n + 1] : std::string_view::npos;
}

std::string_view Match::group(size_t n) const {
  if (!matched(n)) return {};
  // \K inside a lookahead can report an end before the start.
  const size_t s = ovector_[2 * n], e = ovector_[2 * n + 1];
  return e > s ? subject_.substr(s, e - s) : std::string_view{};
}

std::optional<std::string> Match::group_opt(size_t n) const {
  if (!matched(n)) return std::nullopt;
  return std::string(group(n));
}

namespace {
size_t group_number(const std::shared_ptr<const void>& names, std::string_view name) {
  const auto* table = static_cast<const NameTable*>(names.get());
  if (table)
    for (const auto& [n, number] : *table)
      if (n == name) return number;
  throw RegexError("no such group: " + std::string(name));
}
}  // namespace

std::string_view Match::group(std::string_view name) const { return group(group_number(names_, name)); }

std::optional<std::string> Match::group_opt(std::string_view name) const {
  return group_opt(group_number(names_, name));
}

}  // namespace velkin
