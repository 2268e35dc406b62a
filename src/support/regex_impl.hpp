#pragma once
// Private to regex.cpp: the engine glue and the Python-side matching rules,
// written once over the code-unit width. Regex works on UTF-8 bytes (char),
// Regex32 on code points (char32_t); everything below is the same for both, so
// a fix lands in both.
#ifndef PCRE2_CODE_UNIT_WIDTH
#define PCRE2_CODE_UNIT_WIDTH 0  // declare every width; no generic pcre2_* names
#endif
#include <pcre2.h>

#include <algorithm>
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

#include "support/regex.hpp"
#include "support/regex32.hpp"
#include "support/regex_parts.hpp"
#include "support/text.hpp"

static_assert(PCRE2_CODE_UNIT_WIDTH == 0, "regex_impl.hpp picks the width per call");

namespace velkin::regex_detail {

// Raised limits: legitimate patterns over large bodies stay well inside them,
// while runaway backtracking stops after a bounded amount of work.
constexpr uint32_t MATCH_LIMIT = 100'000'000;
constexpr uint32_t DEPTH_LIMIT = 100'000'000;
constexpr uint32_t HEAP_LIMIT_KIB = 512 * 1024;
constexpr size_t JIT_STACK_START = 64 * 1024;
constexpr size_t JIT_STACK_MAX = 64 * 1024 * 1024;

using NameTable = std::vector<std::pair<std::string, size_t>>;

enum class Anchor { none, start, both };

// The library's entry points for one code-unit width.
template <class Unit>
struct Pcre;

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
    if (jit_stack_) P::jit_stack_assign(context, nullptr, jit_stack_);
  }
  ~ThreadEngine() {
    if (match_data_) P::match_data_free(match_data_);
    if (jit_stack_) P::jit_stack_free(jit_stack_);
    P::match_context_free(context);
  }
  ThreadEngine(const ThreadEngine&) = delete;
  ThreadEngine& operator=(const ThreadEngine&) = delete;

  static ThreadEngine& get() {
    thread_local ThreadEngine engine;
    return engine;
  }

  // One reusable result buffer per thread (its offsets are copied out before
  // the next match), so loops over many matches do not allocate per match.
  typename P::match_data* data_for(size_t pairs) {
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

// ---- match results (Match, Match32) ---------------------------------------------

// The one way into a match's state, for the functions below and Compiled.
struct MatchAccess {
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
};

template <class M>
size_t group_count(const M& m) {
  return MatchAccess::ovector(m).size() / 2 - 1;
}

template <class M>
bool matched(const M& m, size_t n) {
  if (n > group_count(m)) throw RegexError("no such group");
  return MatchAccess::ovector(m)[2 * n] != PCRE2_UNSET;
}

template <class M>
size_t group_start(const M& m, size_t n) {
  return matched(m, n) ? MatchAccess::ovector(m)[2 * n] : std::string_view::npos;
}

template <class M>
size_t group_end(const M& m, size_t n) {
  return matched(m, n) ? MatchAccess::ovector(m)[2 * n + 1] : std::string_view::npos;
}

template <class M>
auto group_text(const M& m, size_t n) -> typename M::View {
  if (!matched(m, n)) return {};
  // \K inside a lookahead can report an end before the start.
  const size_t s = MatchAccess::ovector(m)[2 * n], e = MatchAccess::ovector(m)[2 * n + 1];
  return e > s ? MatchAccess::subject(m).substr(s, e - s) : typename M::View{};
}

template <class M>
auto group_copy(const M& m, size_t n) -> std::optional<std::basic_string<typename M::View::value_type>> {
  if (!matched(m, n)) return std::nullopt;
  return std::basic_string<typename M::View::value_type>(group_text(m, n));
}

template <class M>
size_t group_number(const M& m, std::string_view name) {
  const auto* table = static_cast<const NameTable*>(MatchAccess::names(m).get());
  if (table)
    for (const auto& [n, number] : *table)
      if (n == name) return number;
  throw RegexError("no such group: " + std::string(name));
}

// ---- compiled pattern (Regex::Impl, Regex32::Impl) --------------------------------

// `shown` is the pattern as the caller wrote it, for messages; the owner keeps it.
template <class M>
class Compiled {
 public:
  using View = typename M::View;
  using Unit = typename View::value_type;
  using Text = std::basic_string<Unit>;
  using P = Pcre<Unit>;

  Compiled(std::string_view pattern, uint32_t flags, const std::string& shown) {
    // Translated once per compile; matching only ever sees the engine text.
    TranslatedPattern t = translate_pattern(pattern, flags);
    engine_text_ = units_from_utf8<Unit>(std::move(t.text));
    options_ = regex_compile_options(t.flags);
    code_ = compile(0, shown);

    uint32_t count = 0;
    P::pattern_info(code_, PCRE2_INFO_CAPTURECOUNT, &count);
    groups_ = count;
    read_names();
  }
  ~Compiled() {
    P::code_free(code_);
    for (auto* c : anchored_) P::code_free(c);
  }
  Compiled(const Compiled&) = delete;
  Compiled& operator=(const Compiled&) = delete;

  size_t groups() const { return groups_; }

  std::optional<M> run(View subject, size_t pos, Anchor anchor, uint32_t options, const std::string& shown) const {
    pos = std::min(pos, subject.size());  // like Python, a start past the end means the end
    const typename P::code* code = code_for(anchor, shown);
    ThreadEngine<Unit>& engine = ThreadEngine<Unit>::get();
    typename P::match_data* md = engine.data_for(groups_ + 1);
    const int rc = P::match(code, reinterpret_cast<typename P::sptr>(subject.data()), subject.size(), pos, options, md,
                            engine.context);
    if (rc == PCRE2_ERROR_NOMATCH) return std::nullopt;
    if (rc < 0) {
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
    MatchAccess::subject(m) = subject;
    const PCRE2_SIZE* ov = P::get_ovector_pointer(md);
    MatchAccess::ovector(m).assign(ov, ov + 2 * (groups_ + 1));
    MatchAccess::names(m) = names_;
    return m;
  }

  std::vector<M> finditer(View subject, size_t pos, const std::string& shown) const {
    std::vector<M> out;
    pos = std::min(pos, subject.size());
    uint32_t options = 0;
    for (;;) {
      std::optional<M> m = run(subject, pos, Anchor::none, options, shown);
      if (!m) break;
      const size_t s = group_start(*m, 0), e = group_end(*m, 0);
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

  std::vector<Text> findall(View subject, const std::string& shown) const {
    std::vector<Text> out;
    const size_t g = groups_ == 1 ? 1 : 0;
    for (const M& m : finditer(subject, 0, shown)) out.emplace_back(group_text(m, g));
    return out;
  }

  std::vector<Text> split(View subject, size_t maxsplit, const std::string& shown) const {
    std::vector<Text> out;
    size_t last = 0, n = 0;
    for (const M& m : finditer(subject, 0, shown)) {
      if (maxsplit && n >= maxsplit) break;
      out.emplace_back(subject.substr(last, group_start(m, 0) - last));
      for (size_t g = 1; g <= groups_; ++g) out.emplace_back(group_text(m, g));
      last = group_end(m, 0);
      ++n;
    }
    out.emplace_back(subject.substr(last));
    return out;
  }

 private:
  typename P::code* compile(uint32_t extra, const std::string& shown) const {
    typename P::compile_context* cc = P::compile_context_create(nullptr);
    P::set_newline(cc, PCRE2_NEWLINE_LF);
    int err = 0;
    PCRE2_SIZE offset = 0;
    typename P::code* c = P::compile(reinterpret_cast<typename P::sptr>(engine_text_.data()), engine_text_.size(),
                                     options_ | extra, &err, &offset, cc);
    P::compile_context_free(cc);
    if (!c) throw RegexError("invalid regular expression '" + shown + "': " + engine_message<Unit>(err));
    P::jit_compile(c, PCRE2_JIT_COMPLETE);  // falls back to the interpreter when unavailable
    return c;
  }

  // The anchored forms (match, fullmatch) are compiled on first use only.
  const typename P::code* code_for(Anchor anchor, const std::string& shown) const {
    if (anchor == Anchor::none) return code_;
    const int k = anchor == Anchor::start ? 0 : 1;
    std::call_once(anchored_once_[k], [&] {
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
      for (size_t u = 0; u < NUMBER_UNITS; ++u) number = (number << (8 * sizeof(entry[u]))) | entry[u];
      const std::basic_string_view<Unit> name(reinterpret_cast<const Unit*>(entry + NUMBER_UNITS));
      names->emplace_back(utf8_from_units(name), number);
    }
    names_ = std::move(names);
  }

  Text engine_text_;
  uint32_t options_ = 0;
  typename P::code* code_ = nullptr;            // unanchored (search, finditer)
  mutable typename P::code* anchored_[2] = {};  // start / both ends
  mutable std::once_flag anchored_once_[2];
  std::shared_ptr<const NameTable> names_;
  size_t groups_ = 0;
};

// re.escape: Python escapes only these ASCII characters, whatever the width.
template <class Unit>
std::basic_string<Unit> escape(std::basic_string_view<Unit> literal) {
  static constexpr std::string_view SPECIAL = "()[]{}?*+-|^$\\.&~# \t\n\r\v\f";
  std::basic_string<Unit> out;
  out.reserve(literal.size() * 2);
  for (Unit c : literal) {
    const auto code = static_cast<std::make_unsigned_t<Unit>>(c);
    if (code < 0x80 && SPECIAL.find(static_cast<char>(code)) != std::string_view::npos) out.push_back(Unit('\\'));
    out.push_back(c);
  }
  return out;
}

}  // namespace velkin::regex_detail
