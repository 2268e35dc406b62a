#include "support/regex32.hpp"

#define PCRE2_CODE_UNIT_WIDTH 32
#include <pcre2.h>

#include <algorithm>
#include <mutex>
#include <utility>

#include "support/text.hpp"

namespace velkin {

namespace {

// Same limits as the byte-offset engine: runaway backtracking raises instead
// of passing for "no match".
constexpr uint32_t MATCH_LIMIT = 100'000'000;
constexpr uint32_t DEPTH_LIMIT = 100'000'000;
constexpr uint32_t HEAP_LIMIT_KIB = 512 * 1024;
constexpr size_t JIT_STACK_MAX = 64 * 1024 * 1024;

using NameTable = std::vector<std::pair<std::string, size_t>>;

// Per-thread engine state; the JIT stack must not be shared between threads.
struct ThreadEngine32 {
  pcre2_match_context* context = nullptr;
  pcre2_jit_stack* jit_stack = nullptr;
  pcre2_match_data* match_data = nullptr;

  ThreadEngine32() {
    context = pcre2_match_context_create(nullptr);
    pcre2_set_match_limit(context, MATCH_LIMIT);
    pcre2_set_depth_limit(context, DEPTH_LIMIT);
    pcre2_set_heap_limit(context, HEAP_LIMIT_KIB);
    jit_stack = pcre2_jit_stack_create(64 * 1024, JIT_STACK_MAX, nullptr);
    if (jit_stack) pcre2_jit_stack_assign(context, nullptr, jit_stack);
  }
  ~ThreadEngine32() {
    if (match_data) pcre2_match_data_free(match_data);
    if (jit_stack) pcre2_jit_stack_free(jit_stack);
    pcre2_match_context_free(context);
  }
  ThreadEngine32(const ThreadEngine32&) = delete;
  ThreadEngine32& operator=(const ThreadEngine32&) = delete;

  pcre2_match_data* data_for(size_t pairs) {
    if (!match_data || pcre2_get_ovector_count(match_data) < pairs) {
      if (match_data) pcre2_match_data_free(match_data);
      match_data = pcre2_match_data_create(static_cast<uint32_t>(std::max<size_t>(pairs, 16)), nullptr);
      if (!match_data) throw RegexError("out of memory while matching");
    }
    return match_data;
  }
};

ThreadEngine32& thread_engine32() {
  thread_local ThreadEngine32 engine;
  return engine;
}

std::string engine_message(int code) {
  PCRE2_UCHAR buf[256];
  const int n = pcre2_get_error_message(code, buf, sizeof buf / sizeof buf[0]);
  if (n < 0) return "error " + std::to_string(code);
  return from_u32(std::u32string_view(reinterpret_cast<const char32_t*>(buf), static_cast<size_t>(n)));
}

}  // namespace

struct Regex32::Impl {
  std::u32string engine_text;
  uint32_t options = 0;
  pcre2_code* code = nullptr;
  mutable pcre2_code* anchored[2] = {};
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
    pcre2_jit_compile(c, PCRE2_JIT_COMPLETE);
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

Regex32::Regex32(std::string_view pattern, uint32_t flags) : pattern_(pattern), impl_(std::make_unique<Impl>()) {
  compile(pattern, flags);
}

Regex32::Regex32(std::u32string_view pattern, uint32_t flags)
    : pattern_(from_u32(pattern)), impl_(std::make_unique<Impl>()) {
  compile(pattern_, flags);
}

void Regex32::compile(std::string_view pattern, uint32_t flags) {
  // The Python-syntax translation is shared with the byte engine; its output
  // is plain pattern text, which only changes code-unit width here.
  TranslatedPattern t = translate_pattern(pattern, flags);
  impl_->engine_text = to_u32(t.text);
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
    // 32-bit entries: the group number in the first unit, then the name,
    // zero-terminated.
    PCRE2_SPTR entry = table + static_cast<size_t>(k) * entry_size;
    const size_t number = entry[0];
    std::u32string_view name(reinterpret_cast<const char32_t*>(entry + 1));
    names->emplace_back(from_u32(name), number);
  }
  impl_->names = std::move(names);
}

Regex32::~Regex32() = default;
Regex32::Regex32(Regex32&&) noexcept = default;
Regex32& Regex32::operator=(Regex32&&) noexcept = default;

size_t Regex32::group_count() const { return impl_->groups; }

std::optional<Match32> Regex32::run(std::u32string_view subject, size_t pos, Anchor anchor,
                                    uint32_t options) const {
  pos = std::min(pos, subject.size());
  const pcre2_code* code = impl_->code_for(anchor, pattern_);
  ThreadEngine32& engine = thread_engine32();
  pcre2_match_data* md = engine.data_for(impl_->groups + 1);
  const int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), pos, options,
                             md, engine.context);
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
  Match32 m;
  m.subject_ = subject;
  const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
  m.ovector_.assign(ov, ov + 2 * (impl_->groups + 1));
  m.names_ = impl_->names;
  return m;
}

std::optional<Match32> Regex32::match(std::u32string_view subject, size_t pos) const {
  return run(subject, pos, Anchor::start, 0);
}

std::optional<Match32> Regex32::fullmatch(std::u32string_view subject, size_t pos) const {
  return run(subject, pos, Anchor::both, 0);
}

std::optional<Match32> Regex32::search(std::u32string_view subject, size_t pos) const {
  return run(subject, pos, Anchor::none, 0);
}

std::vector<Match32> Regex32::finditer(std::u32string_view subject, size_t pos) const {
  std::vector<Match32> out;
  pos = std::min(pos, subject.size());
  uint32_t options = 0;
  for (;;) {
    std::optional<Match32> m = run(subject, pos, Anchor::none, options);
    if (!m) break;
    const size_t s = m->start(), e = m->end();
    out.push_back(std::move(*m));
    // After an empty match the next one may start at the same place only if
    // it is longer, as in Python.
    options = e == s ? PCRE2_NOTEMPTY_ATSTART : 0;
    if (e == s && e >= subject.size()) break;
    pos = std::max(e, s);
  }
  return out;
}

std::vector<std::u32string> Regex32::findall(std::u32string_view subject) const {
  std::vector<std::u32string> out;
  const size_t g = impl_->groups == 1 ? 1 : 0;
  for (const Match32& m : finditer(subject)) out.emplace_back(m.group(g));
  return out;
}

std::u32string Regex32::sub_literal(std::u32string_view replacement, std::u32string_view subject,
                                    size_t count) const {
  return sub_fn([replacement](const Match32&) { return replacement; }, subject, count);
}

std::vector<std::u32string> Regex32::split(std::u32string_view subject, size_t maxsplit) const {
  std::vector<std::u32string> out;
  size_t last = 0, n = 0;
  for (const Match32& m : finditer(subject)) {
    if (maxsplit && n >= maxsplit) break;
    out.emplace_back(subject.substr(last, m.start() - last));
    for (size_t g = 1; g <= impl_->groups; ++g) out.emplace_back(m.group(g));
    last = m.end();
    ++n;
  }
  out.emplace_back(subject.substr(last));
  return out;
}

std::u32string regex_escape32(std::u32string_view literal) {
  static constexpr std::u32string_view SPECIAL = U"()[]{}?*+-|^$\\.&~# \t\n\r\v\f";
  std::u32string out;
  out.reserve(literal.size() * 2);
  for (char32_t c : literal) {
    if (SPECIAL.find(c) != std::u32string_view::npos) out.push_back(U'\\');
    out.push_back(c);
  }
  return out;
}

// ---- Match32 ------------------------------------------------------------------------

size_t Match32::group_count() const { return ovector_.size() / 2 - 1; }

bool Match32::matched(size_t n) const {
  if (n > group_count()) throw RegexError("no such group");
  return ovector_[2 * n] != PCRE2_UNSET;
}

size_t Match32::start(size_t n) const { return matched(n) ? ovector_[2 * n] : std::u32string_view::npos; }

size_t Match32::end(size_t n) const { return matched(n) ? ovector_[2 * n + 1] : std::u32string_view::npos; }

std::u32string_view Match32::group(size_t n) const {
  if (!matched(n)) return {};
  const size_t s = ovector_[2 * n], e = ovector_[2 * n + 1];
  return e > s ? subject_.substr(s, e - s) : std::u32string_view{};
}

std::optional<std::u32string> Match32::group_opt(size_t n) const {
  if (!matched(n)) return std::nullopt;
  return std::u32string(group(n));
}

std::string Match32::group_utf8(size_t n) const { return from_u32(group(n)); }

namespace {
size_t group_number32(const std::shared_ptr<const void>& names, std::string_view name) {
  const auto* table = static_cast<const NameTable*>(names.get());
  if (table)
    for (const auto& [n, number] : *table)
      if (n == name) return number;
  throw RegexError("no such group: " + std::string(name));
}
}  // namespace

std::u32string_view Match32::group(std::string_view name) const { return group(group_number32(names_, name)); }

std::optional<std::u32string> Match32::group_opt(std::string_view name) const {
  return group_opt(group_number32(names_, name));
}

}  // namespace velkin
