#include "support/numparse.hpp"

#include <unicode/uchar.h>

#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

namespace velkin {

namespace {

bool is_python_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x20) || cp == 0x85 || cp == 0xA0 ||
         cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 ||
         cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

// Decimal value of a Unicode Nd digit as Python 3.11 (Unicode 14) knows it.
int decimal_value(char32_t cp) {
  if (u_charType(static_cast<UChar32>(cp)) != U_DECIMAL_DIGIT_NUMBER) return -1;
  // Kawi and Nag Mundari digits arrived with Unicode 15.
  if ((cp >= 0x11F50 && cp <= 0x11F59) || (cp >= 0x1E4F0 && cp <= 0x1E4F9)) return -1;
  return u_charDigitValue(static_cast<UChar32>(cp));
}

// Python first maps every Unicode space to ' ' and every decimal digit to its
// ASCII digit; any other non-ASCII character makes the text invalid. Returns
// false for such text or for bytes that are not UTF-8.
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
    int len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC2 ? 2 : 0;
    if (len == 0 || b0 > 0xF4 || i + len > s.size()) return false;
    char32_t cp = b0 & (0x7F >> len);
    for (int k = 1; k < len; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b & 0x3F);
    }
    static constexpr char32_t MIN[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < MIN[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
    if (is_python_space(cp)) {
      out += ' ';
    } else if (int d = decimal_value(cp); d >= 0) {
      out += static_cast<char>('0' + d);
    } else {
      return false;
    }
  }
  return true;
}

bool ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && ascii_space(s.back())) s.remove_suffix(1);
  return s;
}

bool all_ascii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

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
  std::string_view s = text;
  if (!all_ascii(text)) {
    if (!to_ascii_form(text, buf)) return std::nullopt;
    s = buf;
  }
  s = trim_ascii(s);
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
  std::string_view s = text;
  if (!all_ascii(text)) {
    if (!to_ascii_form(text, buf)) return std::nullopt;
    s = buf;
  }
  s = trim_ascii(s);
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
    const std::string_view mant =
        std::string_view(clean).substr(mantissa_start, (epos == std::string::npos ? clean.size() : epos) -
                                                           mantissa_start);
    const size_t first = mant.find_first_not_of("0.");
    const size_t int_len = (point == std::string::npos ? mant.size() : point - mantissa_start);
    magnitude = static_cast<long long>(int_len) - static_cast<long long>(first);
    if (first > int_len) magnitude += 1;
    if (!exp_digits.empty()) {
      long long e = 0;
      auto er = std::from_chars(exp_digits.data(), exp_digits.data() + exp_digits.size(), e);
      if (er.ec == std::errc::result_out_of_range) e = std::numeric_limits<long long>::max() / 4;
      magnitude += exp_sign * e;
    }
    value = magnitude > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    if (negative) value = -value;
    return value;
  }
  if (res.ec != std::errc() || res.ptr != clean.data() + clean.size()) return std::nullopt;
  return value;
}

}  // namespace velkin
