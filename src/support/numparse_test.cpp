/*
 * Checks the numeric text parsers and the 64-bit saturation helpers against fixed expected
 * answers, mostly Python's. One table feeds the same text to the integer and the float parser,
 * since many inputs are valid for one and not for the other. Integer results are compared as
 * decimal text, so values past 64 bits can be checked too, and float results go through float_repr
 * first. The remaining tests cover what the table cannot show: the 64-bit limit of py_int,
 * saturation at both ends of the range, and the digit limit. The tests share no state and can run
 * in any order.
 */
#include "support/numparse.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/pyfmt.hpp"

namespace velkin {
namespace {

// int(text) and float(text) as Python 3.11 answers them (float shown as its
// repr). Traps: whitespace is Python's set but ASCII U+001C..U+001F do not
// count; Unicode decimal digits count, superscripts do not; underscores only
// between digits; no hex; "010" is ten; 1e400 is inf and 1e-400 is 0.0;
// digits of newer Unicode than Python's are rejected.
TEST(NumParse, MatchesPython) {
  struct Case {
    // UTF-8 bytes up to the first NUL, so a row cannot hold text with an embedded NUL.
    const char* input;
    // Expected normalised text: no plus sign, no leading zeros, no underscores, ASCII digits, and
    // "-0" becomes "0". nullopt means the text must be refused.
    std::optional<std::string> int_text;
    std::optional<std::string> float_repr_text;
  };
  // Bytes written as octal escapes take at most three digits, so a digit right after one is text
  // of its own: "\342\200\2131" is U+200B followed by "1". A hex escape would swallow that digit.
  const std::vector<Case> cases = {
      {"42", "42", "42.0"},
      {" 42 ", "42", "42.0"},
      {"+42", "42", "42.0"},
      {"-7", "-7", "-7.0"},
      {"1_000", "1000", "1000.0"},
      {"1__000", std::nullopt, std::nullopt},
      {"_1", std::nullopt, std::nullopt},
      {"1_", std::nullopt, std::nullopt},
      {"007", "7", "7.0"},
      {"0x10", std::nullopt, std::nullopt},
      {"010", "10", "10.0"},
      {"1.0", std::nullopt, "1.0"},
      {"1e3", std::nullopt, "1000.0"},
      {"", std::nullopt, std::nullopt},
      {" ", std::nullopt, std::nullopt},
      {"٣", "3", "3.0"},
      {"١٢", "12", "12.0"},
      {"²", std::nullopt, std::nullopt},
      {"　 5 　", "5", "5.0"},
      {"inf", std::nullopt, "inf"},
      {"-inf", std::nullopt, "-inf"},
      {"Infinity", std::nullopt, "inf"},
      {"nan", std::nullopt, "nan"},
      {"NaN", std::nullopt, "nan"},
      {"1.", std::nullopt, "1.0"},
      {".5", std::nullopt, "0.5"},
      {"1e-5", std::nullopt, "1e-05"},
      {"1E+3", std::nullopt, "1000.0"},
      {"1_0.5", std::nullopt, "10.5"},
      {"0x1p3", std::nullopt, std::nullopt},
      {"1,000", std::nullopt, std::nullopt},
      {"12abc", std::nullopt, std::nullopt},
      {"+-1", std::nullopt, std::nullopt},
      {"1e400", std::nullopt, "inf"},
      {"-0", "0", "-0.0"},
      {"99999999999999999999", "99999999999999999999", "1e+20"},
      {"1e1_0", std::nullopt, "10000000000.0"},
      {"1_.5", std::nullopt, std::nullopt},
      {"1._5", std::nullopt, std::nullopt},
      {"1e_5", std::nullopt, std::nullopt},
      {"infinity", std::nullopt, "inf"},
      {"iNfInItY", std::nullopt, "inf"},
      {"+nan", std::nullopt, "nan"},
      {"-nan", std::nullopt, "nan"},
      {"infinit", std::nullopt, std::nullopt},
      {"1e-400", std::nullopt, "0.0"},
      {"-1e-400", std::nullopt, "-0.0"},
      {"١٢.٥", std::nullopt, "12.5"},
      {" -3　", "-3", "-3.0"},
      {"\342\200\2131", std::nullopt, std::nullopt},
      {"5\034", std::nullopt, std::nullopt},
      {"\302\2055\342\200\250", "5", "5.0"},  // U+0085 and U+2028 are stripped
      {"\0375\302\205", std::nullopt, std::nullopt},
      {"0_0", "0", "0.0"},
      {"-0_1", "-1", "-1.0"},
      {"1 2", std::nullopt, std::nullopt},
      {"1.5e", std::nullopt, std::nullopt},
      {"e5", std::nullopt, std::nullopt},
      {".", std::nullopt, std::nullopt},
      {"-.5e-3", std::nullopt, "-0.0005"},
      {"٣_٣", "33", "33.0"},
      {"𑥐", "0", "0.0"},
      {"𑽑", std::nullopt, std::nullopt},
      {"9223372036854775807", "9223372036854775807", "9.223372036854776e+18"},
      {"9223372036854775808", "9223372036854775808", "9.223372036854776e+18"},
      {"-9223372036854775808", "-9223372036854775808", "-9.223372036854776e+18"},
      {"-9223372036854775809", "-9223372036854775809", "-9.223372036854776e+18"},
      {"00000000000000000000000000001", "1", "1.0"},
      {"1e309", std::nullopt, "inf"},
      {"2.5E+308", std::nullopt, "inf"},
      {"0.000000000000000000000000000000000000000000001e-300", std::nullopt, "0.0"},
      // Exponents at and past the 64-bit range saturate instead of wrapping.
      {"1e9223372036854775807", std::nullopt, "inf"},
      {"-1e9223372036854775807", std::nullopt, "-inf"},
      {"0.1e9223372036854775807", std::nullopt, "inf"},
      {"1e-9223372036854775808", std::nullopt, "0.0"},
      {"1e99999999999999999999999", std::nullopt, "inf"},
      {"0e9223372036854775807", std::nullopt, "0.0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(py_int_text(c.input), c.int_text) << c.input;
    const auto f = py_float(c.input);
    // Compared on its own so that a parser which wrongly accepts or refuses a text fails here,
    // before either optional is dereferenced.
    EXPECT_EQ(f.has_value(), c.float_repr_text.has_value()) << c.input;
    if (f && c.float_repr_text) {
      // Comparing the repr and not the doubles keeps "-0" (-0.0) apart from 0.0, which compare
      // equal, and lets "nan" match, although NaN never equals itself.
      EXPECT_EQ(float_repr(*f), *c.float_repr_text) << c.input;
    }
  }
}

TEST(NumParse, IntegerValueLimitedTo64Bits) {
  EXPECT_EQ(py_int("9223372036854775807"), 9223372036854775807LL);
  // The minimum comes from numeric_limits because 9223372036854775808, without its sign, does not
  // fit a signed 64-bit literal.
  EXPECT_EQ(py_int("-9223372036854775808"), std::numeric_limits<int64_t>::min());
  // One past the maximum gives nullopt here and is not saturated, while py_int_text accepts the
  // same digits in the table above.
  EXPECT_EQ(py_int("9223372036854775808"), std::nullopt);
  EXPECT_EQ(py_int(" +12 "), 12);
  // A lone 0xff byte is not valid UTF-8 and must be refused as well.
  EXPECT_EQ(py_int("\xff"), std::nullopt);
}

// int(float) where the exact Python value leaves 64 bits: the saturated value
// orders against every 64-bit number as the big int would.
TEST(NumParse, IntOfFloatSaturatesAt64Bits) {
  constexpr int64_t MAX = std::numeric_limits<int64_t>::max();
  constexpr int64_t MIN = std::numeric_limits<int64_t>::min();
  // Fractions are cut toward zero, so -2.9 gives -2. Doubles just below 2^63 lie 1024 apart:
  // 9223372036854774784 is the largest that still converts exactly, and the next one, 2^63, is
  // already one more than MAX. On the negative side -2^63 is MIN itself, so saturation first shows
  // beyond it, at -1e19.
  const std::vector<std::pair<double, int64_t>> cases = {
      {-2.9, -2},
      {2.9, 2},
      {-0.0, 0},
      {9223372036854774784.0, 9223372036854774784LL},
      {9223372036854775808.0, MAX},
      {1e19, MAX},
      {1e300, MAX},
      {-9223372036854775808.0, MIN},
      {-1e19, MIN},
      {-1e300, MIN},
      {std::nan(""), 0},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(py_int_of_float(in), want) << in;
  EXPECT_EQ(saturated_int64(18446744073709551615ULL), MAX);
  // INT64_MAX itself passes through unchanged; the line before takes the largest unsigned value,
  // which must be clamped to the same result.
  EXPECT_EQ(saturated_int64(9223372036854775807ULL), MAX);
  EXPECT_EQ(saturated_int64(42), 42);
}

TEST(NumParse, IntTextStopsAt4300DigitsLikePython) {
  EXPECT_TRUE(py_int_text(std::string(4300, '1')).has_value());
  // The value is just zero, yet it is refused: the limit counts the digits as written, leading
  // zeros included, not those left after normalising.
  EXPECT_FALSE(py_int_text(std::string(4301, '0')).has_value());
}

}  // namespace
}  // namespace velkin
