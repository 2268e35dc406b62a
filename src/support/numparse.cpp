#include "support/numparse.hpp"

#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "support/text.hpp"

namespace velkin {

namespace {

// Python first rewrites the text: every non-ASCII whitespace character
// becomes ' ' and every non-ASCII decimal digit its ASCII digit; any other
// non-ASCII character makes the text invalid. ASCII stays as it is, so the
// separators U+001C..U+001F, which str.isspace() accepts, are not stripped
// later: int("\x1c5") fails while int("\xa05") is 5. Returns false for such
// text or for bytes that are not UTF-8.
bool to_ascii_form(std::string_view s, std::string& out) {
  out.clear();
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
      out += static_cast<char>(b0);
      ++i;
      continue;
    }
    const Utf8Char c = decode_utf8_at(s, i);
    if (!c.valid) return false;
    i += c.len;
    if (py_isspace_cp(c.cp)) {
      out += ' ';
    } else if (int d = py_decimal_value_cp(c.cp); d >= 0) {
      out += static_cast<char>('0' + d);
    } else {
      return false;
    }
  }
  return true;
}

// Only ASCII whitespace is stripped after the rewrite.
bool ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && ascii_space(s.back())) s.remove_suffix(1);
  return s;
}

// The text Python's parsers read: rewritten to ASCII where needed, then
// trimmed. `buf` holds the rewritten form. nullopt when the rewrite fails.
std::optional<std::string_view> ascii_number_text(std::string_view text, std::string& buf) {
  if (py_isascii(text)) return trim_ascii(text);
  if (!to_ascii_form(text, buf)) return std::nullopt;
  return trim_ascii(buf);
}

// Digits with single underscores between them, starting at s[i]; appends the
// digits to `out` and advances i. False when no digit starts the run or an
// underscore is not followed by a digit.
bool take_digit_part(std::string_view s, size_t& i, std::string& out) {
  if (i >= s.size() || !is_digit(s[i])) return false;
  while (i < s.size()) {
    if (is_digit(s[i])) {
      out += s[i++];
    } else if (s[i] == '_' && i + 1 < s.size() && is_digit(s[i + 1])) {
      ++i;
    } else {
      break;
    }
  }
  return true;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t k = 0; k < a.size(); ++k) {
    if (std::tolower(static_cast<unsigned char>(a[k])) != b[k]) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> py_int_text(std::string_view text) {
  std::string buf;
  const auto body = ascii_number_text(text, buf);
  if (!body) return std::nullopt;
  const std::string_view s = *body;
  bool negative = false;
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  std::string digits;
  if (!take_digit_part(s, i, digits) || i != s.size()) return std::nullopt;
  // Python refuses to convert more than 4300 digits (leading zeros count).
  if (digits.size() > 4300) return std::nullopt;
  const size_t nz = digits.find_first_not_of('0');
  if (nz == std::string::npos) return std::string("0");
  return (negative ? "-" : "") + digits.substr(nz);
}

std::optional<int64_t> py_int(std::string_view text) {
  auto digits = py_int_text(text);
  if (!digits) return std::nullopt;
  int64_t value = 0;
  auto res = std::from_chars(digits->data(), digits->data() + digits->size(), value);
  if (res.ec != std::errc() || res.ptr != digits->data() + digits->size()) return std::nullopt;
  return value;
}

std::optional<double> py_float(std::string_view text) {
  std::string buf;
  const auto body = ascii_number_text(text, buf);
  if (!body) return std::nullopt;
  const std::string_view s = *body;
  size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  const std::string_view rest = s.substr(i);
  if (iequals(rest, "inf") || iequals(rest, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (iequals(rest, "nan")) {
    return negative ? -std::numeric_limits<double>::quiet_NaN() : std::numeric_limits<double>::quiet_NaN();
  }
  // [digits] ["." digits] [e [sign] digits], at least one mantissa digit.
  std::string clean;
  if (negative) clean += '-';
  const size_t mantissa_start = clean.size();
  bool int_digits = take_digit_part(s, i, clean);
  bool frac_digits = false;
  if (i < s.size() && s[i] == '.') {
    clean += '.';
    ++i;
    frac_digits = take_digit_part(s, i, clean);
  }
  if (!int_digits && !frac_digits) return std::nullopt;
  int exp_sign = 1;
  std::string exp_digits;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) exp_sign = s[i++] == '-' ? -1 : 1;
    if (!take_digit_part(s, i, exp_digits)) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  if (!exp_digits.empty()) {
    clean += exp_sign < 0 ? "e-" : "e";
    clean += exp_digits;
  }
  double value = 0;
  auto res = std::from_chars(clean.data(), clean.data() + clean.size(), value);
  if (res.ec == std::errc::result_out_of_range) {
    // Too large gives inf and too small gives zero, as Python does. The sign
    // of the decimal magnitude tells which one happened.
    long long magnitude = 0;
    const size_t point = clean.find('.', mantissa_start);
    const size_t epos = clean.find('e', mantissa_start);
    const std::string_view mant = std::string_view(clean).substr(
        mantissa_start, (epos == std::string::npos ? clean.size() : epos) - mantissa_start);
    const size_t first = mant.find_first_not_of("0.");
    const size_t int_len = (point == std::string::npos ? mant.size() : point - mantissa_start);
    magnitude = static_cast<long long>(int_len) - static_cast<long long>(first);
    if (first > int_len) magnitude += 1;
    if (!exp_digits.empty()) {
      // The exponent is saturated well inside long long, so adding the
      // mantissa's magnitude (bounded by the text's length) cannot overflow.
      constexpr long long EXPONENT_CAP = std::numeric_limits<long long>::max() / 4;
      long long e = 0;
      auto er = std::from_chars(exp_digits.data(), exp_digits.data() + exp_digits.size(), e);
      if (er.ec == std::errc::result_out_of_range || e > EXPONENT_CAP) e = EXPONENT_CAP;
      magnitude += exp_sign * e;
    }
    value = magnitude > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    if (negative) value = -value;
    return value;
  }
  if (res.ec != std::errc() || res.ptr != clean.data() + clean.size()) return std::nullopt;
  return value;
}

int64_t py_int_of_float(double value) {
  // 2^63 is exact as a double; every double below it converts without overflow.
  constexpr double TWO_POW_63 = 9223372036854775808.0;
  if (std::isnan(value)) return 0;
  if (value >= TWO_POW_63) return std::numeric_limits<int64_t>::max();
  if (value < -TWO_POW_63) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(std::trunc(value));
}

int64_t saturated_int64(uint64_t value) {
  constexpr auto MAX = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  return value > MAX ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(value);
}

}  // namespace velkin
