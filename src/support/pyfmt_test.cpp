/*
 * Checks the Python text forms against tables of expected output. One group feeds doubles to
 * float_repr, another feeds JSON values to py_repr and py_str, and the rest drive py_repr_str with
 * invalid bytes, a sweep of code points and chosen escape widths. The expected texts are literals,
 * so nothing here needs a Python interpreter. Failure messages carry the expected text or the code
 * point, because the loops run many cases from a single line.
 */
#include "support/pyfmt.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "support/text.hpp"

namespace velkin {
namespace {

// Lets the tests name a character by its number and still pass encoded text to py_repr_str, which
// takes UTF-8 and not code points.
std::string utf8(char32_t cp) {
  std::string out;
  append_utf8(out, cp);
  return out;
}

// repr(float) as Python 3.11 prints it. Traps: the switch to exponent form
// at 1e16 and below 1e-4, two-digit exponents, ".0" on integral values,
// shortest digits (0.1 not 0.1000000000000000055).
TEST(FloatRepr, MatchesPython) {
  // Holds the exact double and the whole expected text, sign and suffix included.
  struct Case {
    double in;
    const char* out;
  };
  // Finite inputs are hexadecimal literals, which fix the exact double without any decimal
  // rounding. Neighbours matter: 0x1.1c37937e07fffp+53 is the last double below 1e16 and prints in
  // full with ".0", while the next one is 1e16 itself and switches to exponent form. The rows also
  // take in negative zero, which must keep its sign, the smallest subnormal 5e-324, the smallest
  // normal and the largest finite double.
  const std::vector<Case> cases = {
      {0x0.0p+0, "0.0"},
      {-0x0.0p+0, "-0.0"},
      {0x1.0000000000000p+0, "1.0"},
      {-0x1.0000000000000p+0, "-1.0"},
      {0x1.999999999999ap-4, "0.1"},
      {0x1.999999999999ap-3, "0.2"},
      {0x1.3333333333334p-2, "0.30000000000000004"},
      {0x1.5555555555555p-2, "0.3333333333333333"},
      {0x1.5555555555555p-1, "0.6666666666666666"},
      {0x1.0000000000000p-1, "0.5"},
      {0x1.8000000000000p+0, "1.5"},
      {0x1.9000000000000p+6, "100.0"},
      {0x1.a36e2eb1c432dp-14, "0.0001"},
      {0x1.4f8b588e368f1p-17, "1e-05"},
      {0x1.f75104d551d69p-14, "0.00012"},
      {0x1.92a737110e454p-17, "1.2e-05"},
      {0x1.d6f3454000000p+26, "123456789.0"},
      {0x1.c6bf526340000p+49, "1000000000000000.0"},
      {0x1.550f7dca70000p+50, "1500000000000000.0"},
      {0x1.1c37937e07fffp+53, "9999999999999998.0"},
      {0x1.1c37937e08000p+53, "1e+16"},
      {0x1.6345785d8a000p+56, "1e+17"},
      {0x1.5eddb25e04800p+53, "1.2345e+16"},
      {0x1.0f0cf064dd592p+73, "1e+22"},
      {0x1.249ad2594c37dp+332, "1e+100"},
      {0x1.fffffffffffffp+1023, "1.7976931348623157e+308"},
      {0x0.0000000000001p-1022, "5e-324"},
      {0x1.0000000000000p-1022, "2.2250738585072014e-308"},
      {0x1.0c6f7a0b5ed8dp-22, "2.5e-07"},
      {0x1.91eb851eb851fp+1, "3.14"},
      {0x1.34a456d5cfaadp+10, "1234.5678"},
      {0x1.8000000000000p+3, "12.0"},
      {0x1.5000000000000p+5, "42.0"},
      {0x1.b333333333333p-1, "0.85"},
      {0x1.ccccccccccccdp-2, "0.45"},
      {0x1.e666666666666p-1, "0.95"},
      {0x1.b1ae4d6e2ef50p+69, "1e+21"},
      {0x1.ad7f29abcaf48p-24, "1e-07"},
      {0x1.6b082c2148b8ep-60, "1.23e-18"},
      {0x1.1666666666666p+2, "4.35"},
      {0x1.3333333333333p-2, "0.3"},
      {0x1.6666666666666p-1, "0.7"},
      {0x1.ccccccccccccdp-1, "0.9"},
      {0x1.3333333333333p-1, "0.6"},
      {0x1.999999999999ap-1, "0.8"},
      {0x1.f400000000000p+9, "1000.0"},
      {0x1.fffe000000000p+15, "65535.0"},
      {0x1.19799812dea11p-40, "1e-12"},
      {0x1.5fd7fe1796495p-40, "1.25e-12"},
      {0x1.5fd7fe1796495p-37, "1e-11"},
      {0x1.b7cdfd9d7bdbap-37, "1.2499999999999999e-11"},
      {0x1.b7cdfd9d7bdbbp-34, "1e-10"},
      {0x1.12e0be826d695p-33, "1.25e-10"},
      {0x1.12e0be826d695p-30, "1e-09"},
      {0x1.5798ee2308c3ap-30, "1.25e-09"},
      {0x1.5798ee2308c3ap-27, "1e-08"},
      {0x1.ad7f29abcaf48p-27, "1.25e-08"},
      {0x1.0c6f7a0b5ed8dp-23, "1.25e-07"},
      {0x1.0c6f7a0b5ed8dp-20, "1e-06"},
      {0x1.4f8b588e368f0p-20, "1.2499999999999999e-06"},
      {0x1.a36e2eb1c432dp-17, "1.25e-05"},
      {0x1.0624dd2f1a9fcp-13, "0.000125"},
      {0x1.0624dd2f1a9fcp-10, "0.001"},
      {0x1.47ae147ae147bp-10, "0.00125"},
      {0x1.47ae147ae147bp-7, "0.01"},
      {0x1.999999999999ap-7, "0.0125"},
      {0x1.0000000000000p-3, "0.125"},
      {0x1.4000000000000p+0, "1.25"},
      {0x1.4000000000000p+3, "10.0"},
      {0x1.9000000000000p+3, "12.5"},
      {0x1.f400000000000p+6, "125.0"},
      {0x1.3880000000000p+10, "1250.0"},
      {0x1.3880000000000p+13, "10000.0"},
      {0x1.86a0000000000p+13, "12500.0"},
      {0x1.86a0000000000p+16, "100000.0"},
      {0x1.e848000000000p+16, "125000.0"},
      {0x1.e848000000000p+19, "1000000.0"},
      {0x1.312d000000000p+20, "1250000.0"},
      {0x1.312d000000000p+23, "10000000.0"},
      {0x1.7d78400000000p+23, "12500000.0"},
      {0x1.7d78400000000p+26, "100000000.0"},
      {0x1.dcd6500000000p+26, "125000000.0"},
      {0x1.dcd6500000000p+29, "1000000000.0"},
      {0x1.2a05f20000000p+30, "1250000000.0"},
      {0x1.2a05f20000000p+33, "10000000000.0"},
      {0x1.74876e8000000p+33, "12500000000.0"},
      {0x1.74876e8000000p+36, "100000000000.0"},
      {0x1.d1a94a2000000p+36, "125000000000.0"},
      {0x1.d1a94a2000000p+39, "1000000000000.0"},
      {0x1.2309ce5400000p+40, "1250000000000.0"},
      {0x1.2309ce5400000p+43, "10000000000000.0"},
      {0x1.6bcc41e900000p+43, "12500000000000.0"},
      {0x1.6bcc41e900000p+46, "100000000000000.0"},
      {0x1.c6bf526340000p+46, "125000000000000.0"},
      {0x1.1c37937e08000p+50, "1250000000000000.0"},
      {0x1.6345785d8a000p+53, "1.25e+16"},
      {0x1.bc16d674ec800p+56, "1.25e+17"},
      {0x1.bc16d674ec800p+59, "1e+18"},
      {0x1.158e460913d00p+60, "1.25e+18"},
      {0x1.158e460913d00p+63, "1e+19"},
      {0x1.5af1d78b58c40p+63, "1.25e+19"},
      {0x1.5af1d78b58c40p+66, "1e+20"},
      {0x1.b1ae4d6e2ef50p+66, "1.25e+20"},
      {0x1.0f0cf064dd592p+70, "1.25e+21"},
      {0x1.52d02c7e14af6p+73, "1.25e+22"},
      {0x1.52d02c7e14af7p+76, "1.0000000000000001e+23"},
      {0x1.a784379d99db5p+76, "1.2500000000000001e+23"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::nan(""), "nan"},
  };
  // float_repr returns a std::string, so this compares contents and not pointers. The expected
  // text is added to the message to tell which row failed.
  for (const Case& c : cases) EXPECT_EQ(float_repr(c.in), c.out) << c.out;
}

// Runs each value through both functions, since they differ only for text at the top level: py_str
// returns it unchanged, py_repr quotes and escapes it. Text inside a list or dict is quoted by
// both.
TEST(PyStrRepr, ValuesMatchPython) {
  // A null str means that only the repr is checked for that row.
  struct Case {
    Json in;
    const char* repr;
    const char* str;
  };
  // Text holding both kinds of quote is wrapped in single ones, so its apostrophe gets a backslash
  // and its double quote does not. The row starting with a NUL byte passes its length, 6, because
  // a plain literal would end at that byte; its str is null since a C string could not hold the
  // expected text either. 18446744073709551615 is above the int64_t maximum and so exercises the
  // unsigned branch. Binary values give the same text from both functions.
  const std::vector<Case> cases = {
      {"it's", "\"it's\"", "it's"},
      {"say \"hi\"", "'say \"hi\"'", "say \"hi\""},
      {"both ' and \"", "'both \\' and \"'", "both ' and \""},
      {"back\\slash", "'back\\\\slash'", "back\\slash"},
      {"tab\there\r\n", "'tab\\there\\r\\n'", "tab\there\r\n"},
      {"é中", "'é中'", "é中"},
      {std::string("\x00\x7f\xc2\x80\xc2\x9f", 6), "'\\x00\\x7f\\x80\\x9f'", nullptr},
      {"\u200b", "'\\u200b'", "\u200b"},
      {"\ufffd", "'\ufffd'", "\ufffd"},
      {1, "1", "1"},
      {-2, "-2", "-2"},
      {18446744073709551615ULL, "18446744073709551615", "18446744073709551615"},
      {1.0, "1.0", "1.0"},
      {1e-05, "1e-05", "1e-05"},
      {true, "True", "True"},
      {false, "False", "False"},
      {nullptr, "None", "None"},
      {Json::parse(R"([1, "a", null])"), "[1, 'a', None]", "[1, 'a', None]"},
      {Json::parse(R"({"a": null, "b": [true, 1.5]})"), "{'a': None, 'b': [True, 1.5]}",
       "{'a': None, 'b': [True, 1.5]}"},
      {Json::parse(R"({"it's": ["x\"y"]})"), "{\"it's\": ['x\"y']}", "{\"it's\": ['x\"y']}"},
      {Json::array(), "[]", "[]"},
      {Json::object(), "{}", "{}"},
      // bytes pick their quotes like str does
      {Json::binary({'i', 't', '\'', 's'}), "b\"it's\"", "b\"it's\""},
      {Json::binary({'a', 0xFF, '\'', '"'}), "b'a\\xff\\'\"'", "b'a\\xff\\'\"'"},
      {Json::binary({'\t', 0x00, '~', 0x7F, '\\'}), "b'\\t\\x00~\\x7f\\\\'", "b'\\t\\x00~\\x7f\\\\'"},
      {Json::binary({}), "b''", "b''"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(py_repr(c.in), c.repr) << c.repr;
    // Skips rows without an expected str; comparing a std::string with a null pointer would be
    // undefined.
    if (c.str) {
      EXPECT_EQ(py_str(c.in), c.str) << c.repr;
    }
  }
}

// Bytes that are not UTF-8 show as lone surrogates, like a text read with
// surrogateescape; never passed through raw.
TEST(PyStrRepr, InvalidUtf8IsEscaped) {
  // The literal is split because a hex escape takes every hex digit that follows, and b is one.
  // 0xFF gives 0xDC00 + 0xFF, U+DCFF; 0xC3 opens a two-byte sequence that the end of the text cuts
  // short, so it becomes U+DCC3. The letters between them stay as they are.
  EXPECT_EQ(py_repr_str("a\xff"
                        "b\xc3"),
            "'a\\udcffb\\udcc3'");
  EXPECT_EQ(py_repr_str("\xed\xa0\x80"), "'\\udced\\udca0\\udc80'");
}

// Every code point below U+3000 that Python's repr escapes; all others in
// that range print as themselves. U+0CF3 and U+0ECE are assigned in newer
// Unicode than Python 3.11 knows, so Python still escapes them.
TEST(PyStrRepr, NonPrintableSetBelow3000MatchesPython) {
  // Each pair is a first and last code point, both included; a single one is written twice. The
  // pairs must stay in ascending order without overlaps, because the loop below walks the table
  // once and never goes back.
  const std::vector<std::pair<char32_t, char32_t>> nonprintable = {
      {0x0, 0x1F},      {0x7F, 0xA0},     {0xAD, 0xAD},     {0x378, 0x379},   {0x380, 0x383},   {0x38B, 0x38B},
      {0x38D, 0x38D},   {0x3A2, 0x3A2},   {0x530, 0x530},   {0x557, 0x558},   {0x58B, 0x58C},   {0x590, 0x590},
      {0x5C8, 0x5CF},   {0x5EB, 0x5EE},   {0x5F5, 0x605},   {0x61C, 0x61C},   {0x6DD, 0x6DD},   {0x70E, 0x70F},
      {0x74B, 0x74C},   {0x7B2, 0x7BF},   {0x7FB, 0x7FC},   {0x82E, 0x82F},   {0x83F, 0x83F},   {0x85C, 0x85D},
      {0x85F, 0x85F},   {0x86B, 0x86F},   {0x88F, 0x897},   {0x8E2, 0x8E2},   {0x984, 0x984},   {0x98D, 0x98E},
      {0x991, 0x992},   {0x9A9, 0x9A9},   {0x9B1, 0x9B1},   {0x9B3, 0x9B5},   {0x9BA, 0x9BB},   {0x9C5, 0x9C6},
      {0x9C9, 0x9CA},   {0x9CF, 0x9D6},   {0x9D8, 0x9DB},   {0x9DE, 0x9DE},   {0x9E4, 0x9E5},   {0x9FF, 0xA00},
      {0xA04, 0xA04},   {0xA0B, 0xA0E},   {0xA11, 0xA12},   {0xA29, 0xA29},   {0xA31, 0xA31},   {0xA34, 0xA34},
      {0xA37, 0xA37},   {0xA3A, 0xA3B},   {0xA3D, 0xA3D},   {0xA43, 0xA46},   {0xA49, 0xA4A},   {0xA4E, 0xA50},
      {0xA52, 0xA58},   {0xA5D, 0xA5D},   {0xA5F, 0xA65},   {0xA77, 0xA80},   {0xA84, 0xA84},   {0xA8E, 0xA8E},
      {0xA92, 0xA92},   {0xAA9, 0xAA9},   {0xAB1, 0xAB1},   {0xAB4, 0xAB4},   {0xABA, 0xABB},   {0xAC6, 0xAC6},
      {0xACA, 0xACA},   {0xACE, 0xACF},   {0xAD1, 0xADF},   {0xAE4, 0xAE5},   {0xAF2, 0xAF8},   {0xB00, 0xB00},
      {0xB04, 0xB04},   {0xB0D, 0xB0E},   {0xB11, 0xB12},   {0xB29, 0xB29},   {0xB31, 0xB31},   {0xB34, 0xB34},
      {0xB3A, 0xB3B},   {0xB45, 0xB46},   {0xB49, 0xB4A},   {0xB4E, 0xB54},   {0xB58, 0xB5B},   {0xB5E, 0xB5E},
      {0xB64, 0xB65},   {0xB78, 0xB81},   {0xB84, 0xB84},   {0xB8B, 0xB8D},   {0xB91, 0xB91},   {0xB96, 0xB98},
      {0xB9B, 0xB9B},   {0xB9D, 0xB9D},   {0xBA0, 0xBA2},   {0xBA5, 0xBA7},   {0xBAB, 0xBAD},   {0xBBA, 0xBBD},
      {0xBC3, 0xBC5},   {0xBC9, 0xBC9},   {0xBCE, 0xBCF},   {0xBD1, 0xBD6},   {0xBD8, 0xBE5},   {0xBFB, 0xBFF},
      {0xC0D, 0xC0D},   {0xC11, 0xC11},   {0xC29, 0xC29},   {0xC3A, 0xC3B},   {0xC45, 0xC45},   {0xC49, 0xC49},
      {0xC4E, 0xC54},   {0xC57, 0xC57},   {0xC5B, 0xC5C},   {0xC5E, 0xC5F},   {0xC64, 0xC65},   {0xC70, 0xC76},
      {0xC8D, 0xC8D},   {0xC91, 0xC91},   {0xCA9, 0xCA9},   {0xCB4, 0xCB4},   {0xCBA, 0xCBB},   {0xCC5, 0xCC5},
      {0xCC9, 0xCC9},   {0xCCE, 0xCD4},   {0xCD7, 0xCDC},   {0xCDF, 0xCDF},   {0xCE4, 0xCE5},   {0xCF0, 0xCF0},
      {0xCF3, 0xCFF},   {0xD0D, 0xD0D},   {0xD11, 0xD11},   {0xD45, 0xD45},   {0xD49, 0xD49},   {0xD50, 0xD53},
      {0xD64, 0xD65},   {0xD80, 0xD80},   {0xD84, 0xD84},   {0xD97, 0xD99},   {0xDB2, 0xDB2},   {0xDBC, 0xDBC},
      {0xDBE, 0xDBF},   {0xDC7, 0xDC9},   {0xDCB, 0xDCE},   {0xDD5, 0xDD5},   {0xDD7, 0xDD7},   {0xDE0, 0xDE5},
      {0xDF0, 0xDF1},   {0xDF5, 0xE00},   {0xE3B, 0xE3E},   {0xE5C, 0xE80},   {0xE83, 0xE83},   {0xE85, 0xE85},
      {0xE8B, 0xE8B},   {0xEA4, 0xEA4},   {0xEA6, 0xEA6},   {0xEBE, 0xEBF},   {0xEC5, 0xEC5},   {0xEC7, 0xEC7},
      {0xECE, 0xECF},   {0xEDA, 0xEDB},   {0xEE0, 0xEFF},   {0xF48, 0xF48},   {0xF6D, 0xF70},   {0xF98, 0xF98},
      {0xFBD, 0xFBD},   {0xFCD, 0xFCD},   {0xFDB, 0xFFF},   {0x10C6, 0x10C6}, {0x10C8, 0x10CC}, {0x10CE, 0x10CF},
      {0x1249, 0x1249}, {0x124E, 0x124F}, {0x1257, 0x1257}, {0x1259, 0x1259}, {0x125E, 0x125F}, {0x1289, 0x1289},
      {0x128E, 0x128F}, {0x12B1, 0x12B1}, {0x12B6, 0x12B7}, {0x12BF, 0x12BF}, {0x12C1, 0x12C1}, {0x12C6, 0x12C7},
      {0x12D7, 0x12D7}, {0x1311, 0x1311}, {0x1316, 0x1317}, {0x135B, 0x135C}, {0x137D, 0x137F}, {0x139A, 0x139F},
      {0x13F6, 0x13F7}, {0x13FE, 0x13FF}, {0x1680, 0x1680}, {0x169D, 0x169F}, {0x16F9, 0x16FF}, {0x1716, 0x171E},
      {0x1737, 0x173F}, {0x1754, 0x175F}, {0x176D, 0x176D}, {0x1771, 0x1771}, {0x1774, 0x177F}, {0x17DE, 0x17DF},
      {0x17EA, 0x17EF}, {0x17FA, 0x17FF}, {0x180E, 0x180E}, {0x181A, 0x181F}, {0x1879, 0x187F}, {0x18AB, 0x18AF},
      {0x18F6, 0x18FF}, {0x191F, 0x191F}, {0x192C, 0x192F}, {0x193C, 0x193F}, {0x1941, 0x1943}, {0x196E, 0x196F},
      {0x1975, 0x197F}, {0x19AC, 0x19AF}, {0x19CA, 0x19CF}, {0x19DB, 0x19DD}, {0x1A1C, 0x1A1D}, {0x1A5F, 0x1A5F},
      {0x1A7D, 0x1A7E}, {0x1A8A, 0x1A8F}, {0x1A9A, 0x1A9F}, {0x1AAE, 0x1AAF}, {0x1ACF, 0x1AFF}, {0x1B4D, 0x1B4F},
      {0x1B7F, 0x1B7F}, {0x1BF4, 0x1BFB}, {0x1C38, 0x1C3A}, {0x1C4A, 0x1C4C}, {0x1C89, 0x1C8F}, {0x1CBB, 0x1CBC},
      {0x1CC8, 0x1CCF}, {0x1CFB, 0x1CFF}, {0x1F16, 0x1F17}, {0x1F1E, 0x1F1F}, {0x1F46, 0x1F47}, {0x1F4E, 0x1F4F},
      {0x1F58, 0x1F58}, {0x1F5A, 0x1F5A}, {0x1F5C, 0x1F5C}, {0x1F5E, 0x1F5E}, {0x1F7E, 0x1F7F}, {0x1FB5, 0x1FB5},
      {0x1FC5, 0x1FC5}, {0x1FD4, 0x1FD5}, {0x1FDC, 0x1FDC}, {0x1FF0, 0x1FF1}, {0x1FF5, 0x1FF5}, {0x1FFF, 0x200F},
      {0x2028, 0x202F}, {0x205F, 0x206F}, {0x2072, 0x2073}, {0x208F, 0x208F}, {0x209D, 0x209F}, {0x20C1, 0x20CF},
      {0x20F1, 0x20FF}, {0x218C, 0x218F}, {0x2427, 0x243F}, {0x244B, 0x245F}, {0x2B74, 0x2B75}, {0x2B96, 0x2B96},
      {0x2CF4, 0x2CF8}, {0x2D26, 0x2D26}, {0x2D28, 0x2D2C}, {0x2D2E, 0x2D2F}, {0x2D68, 0x2D6E}, {0x2D71, 0x2D7E},
      {0x2D97, 0x2D9F}, {0x2DA7, 0x2DA7}, {0x2DAF, 0x2DAF}, {0x2DB7, 0x2DB7}, {0x2DBF, 0x2DBF}, {0x2DC7, 0x2DC7},
      {0x2DCF, 0x2DCF}, {0x2DD7, 0x2DD7}, {0x2DDF, 0x2DDF}, {0x2E5E, 0x2E7F}, {0x2E9A, 0x2E9A}, {0x2EF4, 0x2EFF},
      {0x2FD6, 0x2FEF}, {0x2FFC, 0x3000},
  };
  // Index of the first range that does not end before cp. It only moves forward, as cp does, so
  // the sweep needs no search per code point.
  size_t r = 0;
  // The upper bound is included because the last range ends at U+3000 itself.
  for (char32_t cp = 0; cp <= 0x3000; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    while (r < nonprintable.size() && nonprintable[r].second < cp) ++r;
    // The range at r ends at or after cp, so only its start is left to test. For cp 0x20 the range
    // is 0x7F to 0xA0, which starts later, so a space is printable; for 0xA0 the same range
    // applies and it is escaped. Past the last range, everything counts as printable.
    const bool escaped = r < nonprintable.size() && nonprintable[r].first <= cp;
    const std::string text = utf8(cp);
    const std::string repr = py_repr_str(text);
    // A lone apostrophe comes out in double quotes and a backslash is doubled, though neither is
    // in the table, so the plain comparison below would fail for them. These characters have rows
    // of their own in ValuesMatchPython.
    if (cp == '\'' || cp == '\\' || cp == '\t' || cp == '\n' || cp == '\r') continue;
    if (escaped) {
      // repr[0] is the opening quote, so an escape must start at index 1. Only its presence is
      // checked here; EscapeWidthsMatchPython covers the number of digits. The cast makes the
      // message show the code point as a hex number.
      EXPECT_EQ(repr[1], '\\') << std::hex << static_cast<uint32_t>(cp);
    } else {
      // Compares the whole text, so the character's bytes must come back unchanged inside single
      // quotes. This holds for the double quote too, as text with no apostrophe keeps single
      // quotes.
      EXPECT_EQ(repr, "'" + text + "'") << std::hex << static_cast<uint32_t>(cp);
    }
  }
}

// Covers the form of each escape and reaches code points beyond the sweep above, up to U+10FFFF,
// the highest there is.
TEST(PyStrRepr, EscapeWidthsMatchPython) {
  // The code point is encoded by utf8 before the call, so a row tests decoding as well as
  // escaping.
  struct Case {
    char32_t cp;
    const char* repr;
  };
  const std::vector<Case> cases = {
      {0x85, "'\\x85'"},
      {0xAD, "'\\xad'"},
      {0xA0, "'\\xa0'"},
      {0x2028, "'\\u2028'"},
      {0x3000, "'\\u3000'"},
      {0xFEFF, "'\\ufeff'"},
      {0xE000, "'\\ue000'"},
      {0x0CF3, "'\\u0cf3'"},
      {0x10FFFF, "'\\U0010ffff'"},
      {0xE0001, "'\\U000e0001'"},
      {0x1E4D0, "'\\U0001e4d0'"},
      {0x11F50, "'\\U00011f50'"},
      {0x31350, "'\\U00031350'"},
      {0x1FADA, "'\\U0001fada'"},
      {0x1F600, "'\xF0\x9F\x98\x80'"},
      {0x20000, "'\xF0\xA0\x80\x80'"},
  };
  for (const Case& c : cases) EXPECT_EQ(py_repr_str(utf8(c.cp)), c.repr) << c.repr;
}

}  // namespace
}  // namespace velkin
