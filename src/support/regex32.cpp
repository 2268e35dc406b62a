/*
 * Binds the shared regex engine to code-point text, so offsets count characters. Construction
 * stores the pattern as UTF-8 and then builds the engine state from it; the matching calls forward
 * to that state, and the results read their groups back through the shared helpers. The stored
 * pattern goes along with each matching call so that errors can quote it.
 */
#include "support/regex32.hpp"

#include <utility>

#include "support/regex_impl.hpp"
#include "support/text.hpp"

namespace velkin {

// The Python-syntax translation and all matching rules are shared with the
// byte engine (regex_impl.hpp); only the code-unit width differs here.
struct Regex32::Impl : regex_detail::Compiled<Match32> {
  using Compiled::Compiled;
};

Regex32::Regex32(std::string_view pattern, uint32_t flags) : pattern_(pattern) { compile(pattern, flags); }

Regex32::Regex32(std::u32string_view pattern, uint32_t flags) : pattern_(from_u32(pattern)) {
  compile(pattern_, flags);
}

void Regex32::compile(std::string_view pattern, uint32_t flags) {
  // pattern_ must already be set here, because a RegexError from the compile quotes it.
  impl_ = std::make_unique<Impl>(pattern, flags, pattern_);
}

// Defaulted here, where Impl is complete, since unique_ptr needs the full type to delete it.
Regex32::~Regex32() = default;
// The moved-from object has a null impl_, so assign to it before matching again.
Regex32::Regex32(Regex32&&) noexcept = default;
Regex32& Regex32::operator=(Regex32&&) noexcept = default;

size_t Regex32::group_count() const { return impl_->groups(); }

std::optional<Match32> Regex32::run(std::u32string_view subject, size_t pos, Anchor anchor, uint32_t options) const {
  return impl_->run(subject, pos, regex_detail::anchor_of(anchor), options, pattern_);
}

std::optional<Match32> Regex32::match(std::u32string_view subject, size_t pos) const {
  return run(subject, pos, Anchor::start, 0);
}

std::optional<Match32> Regex32::fullmatch(std::u32string_view subject, size_t pos) const {
  // The end anchor is part of the compiled pattern, so alternatives are retried: a|ab fully
  // matches "ab", although search would stop at "a".
  return run(subject, pos, Anchor::both, 0);
}

std::optional<Match32> Regex32::search(std::u32string_view subject, size_t pos) const {
  return run(subject, pos, Anchor::none, 0);
}

std::vector<Match32> Regex32::finditer(std::u32string_view subject, size_t pos) const {
  return impl_->finditer(subject, pos, pattern_);
}

std::vector<std::u32string> Regex32::findall(std::u32string_view subject) const {
  return impl_->findall(subject, pattern_);
}

std::u32string Regex32::sub_literal(std::u32string_view replacement, std::u32string_view subject, size_t count) const {
  // All matches are collected before count applies, so a small count does not shorten the scan.
  return sub_fn([replacement](const Match32&) { return replacement; }, subject, count);
}

std::vector<std::u32string> Regex32::split(std::u32string_view subject, size_t maxsplit) const {
  // Empty matches split too: x* on "ab" gives "", "a", "b", "".
  return impl_->split(subject, maxsplit, pattern_);
}

std::u32string regex_escape32(std::u32string_view literal) { return regex_detail::escape(literal); }

// ---- Match32 ------------------------------------------------------------------------

size_t Match32::group_count() const { return regex_detail::group_count(*this); }
bool Match32::matched(size_t n) const { return regex_detail::matched(*this, n); }
size_t Match32::start(size_t n) const { return regex_detail::group_start(*this, n); }
size_t Match32::end(size_t n) const { return regex_detail::group_end(*this, n); }
std::u32string_view Match32::group(size_t n) const { return regex_detail::group_text(*this, n); }
std::optional<std::u32string> Match32::group_opt(size_t n) const { return regex_detail::group_copy(*this, n); }
std::string Match32::group_utf8(size_t n) const { return from_u32(group(n)); }

std::u32string_view Match32::group(std::string_view name) const {
  // The match shares ownership of the name table, so lookup works even after the regex is gone. An
  // unknown name throws.
  return group(regex_detail::group_number(*this, name));
}

std::optional<std::u32string> Match32::group_opt(std::string_view name) const {
  return group_opt(regex_detail::group_number(*this, name));
}

}  // namespace velkin
