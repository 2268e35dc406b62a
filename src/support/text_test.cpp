/*
 * Checks the UTF-8, Python-style string, slicing, splitting and quoting helpers against fixed
 * expected results, mostly with tables of literals walked by a loop. Where a table is not enough,
 * a test scans a whole range of code points or recomputes the expected value with a simpler
 * helper, as the byte offset check does with the one-character decoder. The tests share only
 * constant data, so they can run in any order. Expected text is written directly in narrow
 * literals, so the compiler must store those as UTF-8 or the comparisons lose their meaning.
 */
#include "support/text.hpp"
#include "support/text_parts.hpp"

#include "support/error.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace velkin {
namespace {

using Lines = std::vector<std::string>;
// One-letter names keep the flag columns of the tables below narrow enough to read.
constexpr bool T = true;
constexpr bool F = false;

// What Python 3.11 returns for each input. Traps for naive C++: U+001C..U+001F,
// U+0085 and U+3000 are whitespace while U+200B and U+FEFF are not; lower() is a
// full mapping ("İ" -> "i̇", final sigma), upper() expands ("ß" -> "SS");
// splitlines() breaks at \v, \f, \x1c..\x1e, U+0085, U+2028/2029.
struct StrCase {
  // The input, then the expected results of stripping, lower-casing and upper-casing it. Rows fill
  // these from C string literals, so an embedded NUL would cut the text short.
  std::string in, strip, lower, upper;
  // Expected pieces without their line ends. An empty input gives no pieces at all, while a lone
  // "\n" gives one empty piece.
  Lines splitlines;
  // Rows are filled by position and all six flags are bool, so two swapped columns still compile.
  // Keep this order: "²" reads T, F, T, F, T, F because it is a digit, numeric and alphanumeric,
  // but not decimal.
  bool isdigit, isdecimal, isnumeric, isalpha, isalnum, isspace;
  // Counted in code points, not bytes: "中文" has 2 here although it takes six bytes in UTF-8.
  size_t len;
};

// In the second row the tab stays in the first piece because it is no line break, and \n, \v, \f
// and \r each end a piece. After " x " the characters \034, \035 and \036 end three more, which
// leaves "\037": whitespace for strip(), but not a line end. The long a-to-l row has 12 letters
// and 11 breaks, and since \r\n is one break of two code points its length is 24.
const StrCase STR_CASES[] = {
    {"  a b  ", "a b", "  a b  ", "  A B  ", {"  a b  "}, F, F, F, F, F, F, 7},
    {"\t\n\v\f\r x \034\035\036\037",
     "x",
     "\t\n\v\f\r x \034\035\036\037",
     "\t\n\v\f\r X \034\035\036\037",
     {"\t", "", "", "", " x ", "", "", "\037"},
     F,
     F,
     F,
     F,
     F,
     F,
     12},
    {"\u0085\u00a0x\u3000",
     "x",
     "\u0085\u00a0x\u3000",
     "\u0085\u00a0X\u3000",
     {"", "\u00a0x\u3000"},
     F,
     F,
     F,
     F,
     F,
     F,
     4},
    {"\u200bx\u200b", "\u200bx\u200b", "\u200bx\u200b", "\u200bX\u200b", {"\u200bx\u200b"}, F, F, F, F, F, F, 3},
    {"\ufeffx", "\ufeffx", "\ufeffx", "\ufeffX", {"\ufeffx"}, F, F, F, F, F, F, 2},
    {"\u2028x\u2029", "x", "\u2028x\u2029", "\u2028X\u2029", {"", "x"}, F, F, F, F, F, F, 3},
    {"\u1680\u2000\u200a\u202f\u205fx",
     "x",
     "\u1680\u2000\u200a\u202f\u205fx",
     "\u1680\u2000\u200a\u202f\u205fX",
     {"\u1680\u2000\u200a\u202f\u205fx"},
     F,
     F,
     F,
     F,
     F,
     F,
     6},
    {"İstanbul", "İstanbul", "i\u0307stanbul", "İSTANBUL", {"İstanbul"}, F, F, F, T, T, F, 8},
    {"ß", "ß", "ß", "SS", {"ß"}, F, F, F, T, T, F, 1},
    {"Straße", "Straße", "straße", "STRASSE", {"Straße"}, F, F, F, T, T, F, 6},
    {"ǅ", "ǅ", "ǆ", "Ǆ", {"ǅ"}, F, F, F, T, T, F, 1},
    {"ΣΑΣ", "ΣΑΣ", "σας", "ΣΑΣ", {"ΣΑΣ"}, F, F, F, T, T, F, 3},
    {"Kelvin\u212a", "Kelvin\u212a", "kelvink", "KELVIN\u212a", {"Kelvin\u212a"}, F, F, F, T, T, F, 7},
    {"ﬁ", "ﬁ", "ﬁ", "FI", {"ﬁ"}, F, F, F, T, T, F, 1},
    {"a\r\nb\rc\nd\ve\ff\034g\035h\036i\u0085j\u2028k\u2029l",
     "a\r\nb\rc\nd\ve\ff\034g\035h\036i\u0085j\u2028k\u2029l",
     "a\r\nb\rc\nd\ve\ff\034g\035h\036i\u0085j\u2028k\u2029l",
     "A\r\nB\rC\nD\vE\fF\034G\035H\036I\u0085J\u2028K\u2029L",
     {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l"},
     F,
     F,
     F,
     F,
     F,
     F,
     24},
    {"a\n", "a", "a\n", "A\n", {"a"}, F, F, F, F, F, F, 2},
    {"\n", "", "\n", "\n", {""}, F, F, F, F, F, T, 1},
    {"", "", "", "", {}, F, F, F, F, F, F, 0},
    {"x\r\n", "x", "x\r\n", "X\r\n", {"x"}, F, F, F, F, F, F, 3},
    {"²", "²", "²", "²", {"²"}, T, F, T, F, T, F, 1},
    {"٣", "٣", "٣", "٣", {"٣"}, T, T, T, F, T, F, 1},
    {"١٢", "١٢", "١٢", "١٢", {"١٢"}, T, T, T, F, T, F, 2},
    {"١.٥", "١.٥", "١.٥", "١.٥", {"١.٥"}, F, F, F, F, F, F, 3},
    {"½", "½", "½", "½", {"½"}, F, F, T, F, T, F, 1},
    {"Ⅻ", "Ⅻ", "ⅻ", "Ⅻ", {"Ⅻ"}, F, F, T, F, T, F, 1},
    {"中文", "中文", "中文", "中文", {"中文"}, F, F, F, T, T, F, 2},
    {"abc123", "abc123", "abc123", "ABC123", {"abc123"}, F, F, F, F, T, F, 6},
    {"a_b", "a_b", "a_b", "A_B", {"a_b"}, F, F, F, F, F, F, 3},
    {"-1", "-1", "-1", "-1", {"-1"}, F, F, F, F, F, F, 2},
    {" 12 ", "12", " 12 ", " 12 ", {" 12 "}, F, F, F, F, F, F, 4},
};

// Runs each row through eleven functions. EXPECT rather than ASSERT lets the remaining checks and
// rows go on after a mismatch, so one run shows every difference.
TEST(PyStrMethods, MatchPython) {
  for (const StrCase& c : STR_CASES) {
    // Adds the input to each failure message, because the comparisons below print only the
    // expression and the two results.
    SCOPED_TRACE(c.in);
    EXPECT_EQ(py_strip(c.in), c.strip);
    EXPECT_EQ(py_lower(c.in), c.lower);
    EXPECT_EQ(py_upper(c.in), c.upper);
    EXPECT_EQ(py_splitlines(c.in), c.splitlines);
    EXPECT_EQ(py_isdigit(c.in), c.isdigit);
    EXPECT_EQ(py_isdecimal(c.in), c.isdecimal);
    EXPECT_EQ(py_isnumeric(c.in), c.isnumeric);
    EXPECT_EQ(py_isalpha(c.in), c.isalpha);
    EXPECT_EQ(py_isalnum(c.in), c.isalnum);
    EXPECT_EQ(py_isspace(c.in), c.isspace);
    EXPECT_EQ(cp_len(c.in), c.len);
  }
}

// Covers mappings that depend on neighbouring letters or change the number of code points. A sigma
// takes its final form only when a letter comes before it and none follows, so a mapping done one
// character at a time cannot pass. "ŉ" and "ǰ" each become two code points in upper case.
TEST(PyStrMethods, CaseMappingContext) {
  struct Row {
    std::string in, lower, upper;
  };
  // Columns are input, lower case, upper case. The dotless "ı" is already lower case and maps up
  // to a plain "I", but "I" would not map back to it.
  const Row rows[] = {
      {"ΑΣ b", "ας b", "ΑΣ B"},  // final sigma before a blank
      {"Σ", "σ", "Σ"},           // a lone sigma is not final
      {"ı", "ı", "I"},           // no Turkish locale rules
      {"ŉ", "ŉ", "ʼN"},         {"ǰ", "ǰ", "J\u030c"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.in);
    EXPECT_EQ(py_lower(r.in), r.lower);
    EXPECT_EQ(py_upper(r.in), r.upper);
  }
  // The ASCII forms change only A-Z or a-z and must leave the bytes of "Ä" and "ä" untouched.
  EXPECT_EQ(ascii_lower("ÄBC"), "Äbc");
  EXPECT_EQ(ascii_upper("äbc"), "äBC");
}

// Tests both directions: each listed code point must be accepted and everything else refused, so
// an extra character fails just as a missing one does.
TEST(PyStrMethods, IsspaceIsExactlyPythonsSet) {
  // The 29 members in decimal: 133 is U+0085 and 12288 is U+3000. The run 8192 to 8202 stops just
  // short of U+200B, which is 8203.
  const std::set<char32_t> python_space = {9,    10,   11,   12,   13,   28,   29,   30,   31,   32,
                                           133,  160,  5760, 8192, 8193, 8194, 8195, 8196, 8197, 8198,
                                           8199, 8200, 8201, 8202, 8232, 8233, 8239, 8287, 12288};
  // The bound is inclusive, so the last code point is tested, and surrogates are passed in as
  // plain numbers. ASSERT ends the test at the first mismatch, since a broken class could
  // otherwise report over a million failures.
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp)
    ASSERT_EQ(py_isspace_cp(cp), python_space.count(cp) == 1) << std::hex << unsigned(cp);
}

// Every code point below U+3000 that repr() escapes, plus a few above. U+0CF3 is
// assigned in newer Unicode data than Python 3.11 has, so it must stay unprintable.
TEST(PyStrMethods, PrintableFollowsPythonsUnicodeVersion) {
  // Each pair is a first and last code point, both included, so a single character repeats its
  // value. Up to U+3000 the list must be complete, because the scan below takes everything absent
  // from it as printable. For example, {0x0, 0x1f} followed by {0x7f, 0xa0} says that U+0020 to
  // U+007E are printable and the no-break space U+00A0 is not.
  const std::pair<char32_t, char32_t> nonprintable[] = {
      {0x0, 0x1f},      {0x7f, 0xa0},     {0xad, 0xad},     {0x378, 0x379},   {0x380, 0x383},   {0x38b, 0x38b},
      {0x38d, 0x38d},   {0x3a2, 0x3a2},   {0x530, 0x530},   {0x557, 0x558},   {0x58b, 0x58c},   {0x590, 0x590},
      {0x5c8, 0x5cf},   {0x5eb, 0x5ee},   {0x5f5, 0x605},   {0x61c, 0x61c},   {0x6dd, 0x6dd},   {0x70e, 0x70f},
      {0x74b, 0x74c},   {0x7b2, 0x7bf},   {0x7fb, 0x7fc},   {0x82e, 0x82f},   {0x83f, 0x83f},   {0x85c, 0x85d},
      {0x85f, 0x85f},   {0x86b, 0x86f},   {0x88f, 0x897},   {0x8e2, 0x8e2},   {0x984, 0x984},   {0x98d, 0x98e},
      {0x991, 0x992},   {0x9a9, 0x9a9},   {0x9b1, 0x9b1},   {0x9b3, 0x9b5},   {0x9ba, 0x9bb},   {0x9c5, 0x9c6},
      {0x9c9, 0x9ca},   {0x9cf, 0x9d6},   {0x9d8, 0x9db},   {0x9de, 0x9de},   {0x9e4, 0x9e5},   {0x9ff, 0xa00},
      {0xa04, 0xa04},   {0xa0b, 0xa0e},   {0xa11, 0xa12},   {0xa29, 0xa29},   {0xa31, 0xa31},   {0xa34, 0xa34},
      {0xa37, 0xa37},   {0xa3a, 0xa3b},   {0xa3d, 0xa3d},   {0xa43, 0xa46},   {0xa49, 0xa4a},   {0xa4e, 0xa50},
      {0xa52, 0xa58},   {0xa5d, 0xa5d},   {0xa5f, 0xa65},   {0xa77, 0xa80},   {0xa84, 0xa84},   {0xa8e, 0xa8e},
      {0xa92, 0xa92},   {0xaa9, 0xaa9},   {0xab1, 0xab1},   {0xab4, 0xab4},   {0xaba, 0xabb},   {0xac6, 0xac6},
      {0xaca, 0xaca},   {0xace, 0xacf},   {0xad1, 0xadf},   {0xae4, 0xae5},   {0xaf2, 0xaf8},   {0xb00, 0xb00},
      {0xb04, 0xb04},   {0xb0d, 0xb0e},   {0xb11, 0xb12},   {0xb29, 0xb29},   {0xb31, 0xb31},   {0xb34, 0xb34},
      {0xb3a, 0xb3b},   {0xb45, 0xb46},   {0xb49, 0xb4a},   {0xb4e, 0xb54},   {0xb58, 0xb5b},   {0xb5e, 0xb5e},
      {0xb64, 0xb65},   {0xb78, 0xb81},   {0xb84, 0xb84},   {0xb8b, 0xb8d},   {0xb91, 0xb91},   {0xb96, 0xb98},
      {0xb9b, 0xb9b},   {0xb9d, 0xb9d},   {0xba0, 0xba2},   {0xba5, 0xba7},   {0xbab, 0xbad},   {0xbba, 0xbbd},
      {0xbc3, 0xbc5},   {0xbc9, 0xbc9},   {0xbce, 0xbcf},   {0xbd1, 0xbd6},   {0xbd8, 0xbe5},   {0xbfb, 0xbff},
      {0xc0d, 0xc0d},   {0xc11, 0xc11},   {0xc29, 0xc29},   {0xc3a, 0xc3b},   {0xc45, 0xc45},   {0xc49, 0xc49},
      {0xc4e, 0xc54},   {0xc57, 0xc57},   {0xc5b, 0xc5c},   {0xc5e, 0xc5f},   {0xc64, 0xc65},   {0xc70, 0xc76},
      {0xc8d, 0xc8d},   {0xc91, 0xc91},   {0xca9, 0xca9},   {0xcb4, 0xcb4},   {0xcba, 0xcbb},   {0xcc5, 0xcc5},
      {0xcc9, 0xcc9},   {0xcce, 0xcd4},   {0xcd7, 0xcdc},   {0xcdf, 0xcdf},   {0xce4, 0xce5},   {0xcf0, 0xcf0},
      {0xcf3, 0xcff},   {0xd0d, 0xd0d},   {0xd11, 0xd11},   {0xd45, 0xd45},   {0xd49, 0xd49},   {0xd50, 0xd53},
      {0xd64, 0xd65},   {0xd80, 0xd80},   {0xd84, 0xd84},   {0xd97, 0xd99},   {0xdb2, 0xdb2},   {0xdbc, 0xdbc},
      {0xdbe, 0xdbf},   {0xdc7, 0xdc9},   {0xdcb, 0xdce},   {0xdd5, 0xdd5},   {0xdd7, 0xdd7},   {0xde0, 0xde5},
      {0xdf0, 0xdf1},   {0xdf5, 0xe00},   {0xe3b, 0xe3e},   {0xe5c, 0xe80},   {0xe83, 0xe83},   {0xe85, 0xe85},
      {0xe8b, 0xe8b},   {0xea4, 0xea4},   {0xea6, 0xea6},   {0xebe, 0xebf},   {0xec5, 0xec5},   {0xec7, 0xec7},
      {0xece, 0xecf},   {0xeda, 0xedb},   {0xee0, 0xeff},   {0xf48, 0xf48},   {0xf6d, 0xf70},   {0xf98, 0xf98},
      {0xfbd, 0xfbd},   {0xfcd, 0xfcd},   {0xfdb, 0xfff},   {0x10c6, 0x10c6}, {0x10c8, 0x10cc}, {0x10ce, 0x10cf},
      {0x1249, 0x1249}, {0x124e, 0x124f}, {0x1257, 0x1257}, {0x1259, 0x1259}, {0x125e, 0x125f}, {0x1289, 0x1289},
      {0x128e, 0x128f}, {0x12b1, 0x12b1}, {0x12b6, 0x12b7}, {0x12bf, 0x12bf}, {0x12c1, 0x12c1}, {0x12c6, 0x12c7},
      {0x12d7, 0x12d7}, {0x1311, 0x1311}, {0x1316, 0x1317}, {0x135b, 0x135c}, {0x137d, 0x137f}, {0x139a, 0x139f},
      {0x13f6, 0x13f7}, {0x13fe, 0x13ff}, {0x1680, 0x1680}, {0x169d, 0x169f}, {0x16f9, 0x16ff}, {0x1716, 0x171e},
      {0x1737, 0x173f}, {0x1754, 0x175f}, {0x176d, 0x176d}, {0x1771, 0x1771}, {0x1774, 0x177f}, {0x17de, 0x17df},
      {0x17ea, 0x17ef}, {0x17fa, 0x17ff}, {0x180e, 0x180e}, {0x181a, 0x181f}, {0x1879, 0x187f}, {0x18ab, 0x18af},
      {0x18f6, 0x18ff}, {0x191f, 0x191f}, {0x192c, 0x192f}, {0x193c, 0x193f}, {0x1941, 0x1943}, {0x196e, 0x196f},
      {0x1975, 0x197f}, {0x19ac, 0x19af}, {0x19ca, 0x19cf}, {0x19db, 0x19dd}, {0x1a1c, 0x1a1d}, {0x1a5f, 0x1a5f},
      {0x1a7d, 0x1a7e}, {0x1a8a, 0x1a8f}, {0x1a9a, 0x1a9f}, {0x1aae, 0x1aaf}, {0x1acf, 0x1aff}, {0x1b4d, 0x1b4f},
      {0x1b7f, 0x1b7f}, {0x1bf4, 0x1bfb}, {0x1c38, 0x1c3a}, {0x1c4a, 0x1c4c}, {0x1c89, 0x1c8f}, {0x1cbb, 0x1cbc},
      {0x1cc8, 0x1ccf}, {0x1cfb, 0x1cff}, {0x1f16, 0x1f17}, {0x1f1e, 0x1f1f}, {0x1f46, 0x1f47}, {0x1f4e, 0x1f4f},
      {0x1f58, 0x1f58}, {0x1f5a, 0x1f5a}, {0x1f5c, 0x1f5c}, {0x1f5e, 0x1f5e}, {0x1f7e, 0x1f7f}, {0x1fb5, 0x1fb5},
      {0x1fc5, 0x1fc5}, {0x1fd4, 0x1fd5}, {0x1fdc, 0x1fdc}, {0x1ff0, 0x1ff1}, {0x1ff5, 0x1ff5}, {0x1fff, 0x200f},
      {0x2028, 0x202f}, {0x205f, 0x206f}, {0x2072, 0x2073}, {0x208f, 0x208f}, {0x209d, 0x209f}, {0x20c1, 0x20cf},
      {0x20f1, 0x20ff}, {0x218c, 0x218f}, {0x2427, 0x243f}, {0x244b, 0x245f}, {0x2b74, 0x2b75}, {0x2b96, 0x2b96},
      {0x2cf4, 0x2cf8}, {0x2d26, 0x2d26}, {0x2d28, 0x2d2c}, {0x2d2e, 0x2d2f}, {0x2d68, 0x2d6e}, {0x2d71, 0x2d7e},
      {0x2d97, 0x2d9f}, {0x2da7, 0x2da7}, {0x2daf, 0x2daf}, {0x2db7, 0x2db7}, {0x2dbf, 0x2dbf}, {0x2dc7, 0x2dc7},
      {0x2dcf, 0x2dcf}, {0x2dd7, 0x2dd7}, {0x2ddf, 0x2ddf}, {0x2e5e, 0x2e7f}, {0x2e9a, 0x2e9a}, {0x2ef4, 0x2eff},
      {0x2fd6, 0x2fef}, {0x2ffc, 0x3000}, {0xd800, 0xd800}, {0xe000, 0xe000}, {0xfeff, 0xfeff}, {0x10ffff, 0x10ffff},
  };
  // Expands the ranges into single code points so that the scan needs just one lookup per
  // character.
  std::set<char32_t> hidden;
  for (auto [lo, hi] : nonprintable)
    for (char32_t cp = lo; cp <= hi; ++cp) hidden.insert(cp);
  // Stops at U+3000, the end of the last contiguous range in the table. Raising this limit means
  // extending the table to match first.
  for (char32_t cp = 0; cp <= 0x3000; ++cp)
    ASSERT_EQ(py_isprintable_cp(cp), hidden.count(cp) == 0) << std::hex << unsigned(cp);
  // These lie beyond the scan and need their own checks: a surrogate, a private-use character, the
  // byte order mark and a noncharacter.
  for (char32_t cp : {0xD800, 0xE000, 0xFEFF, 0x10FFFF}) EXPECT_FALSE(py_isprintable_cp(cp));
  EXPECT_TRUE(py_isprintable_cp(U'中'));
  EXPECT_TRUE(py_isprintable_cp(U'😀'));
}

// Picks characters on which the numeric classes disagree, so that an implementation answering two
// of them from the same test is caught.
TEST(PyStrMethods, ClassesOfSingleCharacters) {
  struct Row {
    char32_t cp;
    bool alpha, decimal, digit, numeric, printable;
  };
  // Columns follow the Row fields: alpha, decimal, digit, numeric, printable. In these rows
  // decimal implies digit and digit implies numeric, but not the other way round: U+2460 is a
  // digit without being decimal, and U+4E00 is numeric without being a digit.
  const Row rows[] = {
      {U'\u4e00', T, F, F, T, T},      // CJK "one" is a letter and numeric
      {U'\U0001d7ce', F, T, T, T, T},  // mathematical bold digit zero
      {U'\u2460', F, F, T, T, T},      // circled digit one: digit, not decimal
      {U'\U00011f00', F, F, F, F, F},  // assigned after Python 3.11's Unicode 14.0
      {U'_', F, F, F, F, T},
  };
  for (const Row& r : rows) {
    // Shows the code point as a decimal number, so U+4E00 appears as 19968.
    SCOPED_TRACE(std::to_string(r.cp));
    EXPECT_EQ(py_isalpha_cp(r.cp), r.alpha);
    EXPECT_EQ(py_isdecimal_cp(r.cp), r.decimal);
    EXPECT_EQ(py_isdigit_cp(r.cp), r.digit);
    EXPECT_EQ(py_isnumeric_cp(r.cp), r.numeric);
    // Has no column of its own. Alpha or numeric is enough, because every decimal or digit row
    // here is numeric as well.
    EXPECT_EQ(py_isalnum_cp(r.cp), r.alpha || r.numeric);
    EXPECT_EQ(py_isprintable_cp(r.cp), r.printable);
  }
  // No character breaks the rule in an empty string, so this is true, whereas the other
  // whole-string classes return false for it.
  EXPECT_TRUE(py_isascii(""));
  EXPECT_FALSE(py_isascii("caf\u00e9"));
}

// Checks how many U+FFFD marks a broken sequence yields. A prefix that could still have become a
// character counts once, and a byte that can never continue it starts afresh.
TEST(Utf8, DecodeReplaceUsesMaximalSubparts) {
  struct Row {
    std::string bytes, text;
  };
  // In ED A0 80 the A0 may not follow ED, so the lead byte fails alone and the two others fail
  // after it: three marks. F1 80 80 E1 80 C2 holds three cut-off characters of three, two and one
  // bytes, so it gives three marks too. Some letters are written as \x61 or \x62 because a hex
  // escape would swallow a plain "a" or "b" after it.
  const Row rows[] = {
      {"\x61\x80\x62", "a\ufffdb"},
      {"\xe2\x82", "\ufffd"},  // truncated: one mark
      {"\xe2\x82\x61", "\ufffda"},
      {"\xf0\x9f\x98", "\ufffd"},
      {"\xf0\x9f\x98\x80", "😀"},
      {"\xed\xa0\x80", "\ufffd\ufffd\ufffd"},  // surrogate
      {"\xc0\xaf", "\ufffd\ufffd"},            // overlong
      {"\xe0\x80\xaf", "\ufffd\ufffd\ufffd"},
      {"\xf4\x90\x80\x80", "\ufffd\ufffd\ufffd\ufffd"},  // above U+10FFFF
      {"\xff\xfe", "\ufffd\ufffd"},
      {"\xf1\x80\x80\xe1\x80\xc2", "\ufffd\ufffd\ufffd"},
      {"\xc3\xa9\xc3", "é\ufffd"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(decode_utf8_replace(r.bytes), r.text);
    // Validity needs no column: replacement leaves the bytes unchanged exactly when they were
    // valid. That is so only for the complete "😀" row.
    EXPECT_EQ(is_valid_utf8(r.bytes), r.bytes == r.text);
    EXPECT_EQ(decode_utf8_strict(r.bytes).has_value(), r.bytes == r.text);
  }
}

// The unit one decoding step consumes: a whole character, or the maximal
// subpart of a broken one (never a continuation byte that could start over).
TEST(Utf8, DecodeOneCharacterAtAnOffset) {
  // A decoding loop moves forward by len, so a wrong length would skip good text or split a
  // character even if cp were right.
  struct Row {
    std::string bytes;
    // A byte offset, not a character index. In "x\xc3\xa9" offset 1 is the lead byte of "é".
    size_t at;
    char32_t cp;
    size_t len;
    bool valid;
  };
  // For E2 82 61 the length is 2, not 3: the "a" is not part of the broken sequence and must be
  // decoded by the next step.
  const Row rows[] = {
      {"a", 0, U'a', 1, T},
      {"x\xc3\xa9", 1, U'\u00e9', 2, T},
      {"\xf0\x9f\x98\x80", 0, U'\U0001f600', 4, T},
      {"\xe2\x82\x61", 0, 0xFFFD, 2, F},  // truncated before an ASCII byte
      {"\xe2\x82", 0, 0xFFFD, 2, F},      // truncated by the end
      {"\xed\xa0\x80", 0, 0xFFFD, 1, F},  // surrogate: the lead byte alone
      {"\xc0\xaf", 0, 0xFFFD, 1, F},      // overlong
      {"\x80", 0, 0xFFFD, 1, F},
  };
  for (const Row& r : rows) {
    const Utf8Char c = decode_utf8_at(r.bytes, r.at);
    EXPECT_EQ(c.cp, r.cp) << r.bytes;
    EXPECT_EQ(c.len, r.len) << r.bytes;
    EXPECT_EQ(c.valid, r.valid) << r.bytes;
  }
}

// unicodedata.decimal(c, -1): superscripts are digits but have no decimal
// value; Kawi digits came after Python 3.11's Unicode 14.0.
TEST(PyStrMethods, DecimalValueOfCharacters) {
  // U+1D7CE has the value 0, which is a real digit value, so callers must compare with -1 and not
  // treat the result as a truth value.
  const std::pair<char32_t, int> rows[] = {
      {U'7', 7},       {U'a', -1},      {U'\u0663', 3},  {U'\u0e55', 5},      {U'\U0001d7ce', 0},
      {U'\u00b2', -1}, {U'\u2460', -1}, {U'\u4e00', -1}, {U'\U00011f55', -1},
  };
  for (auto [cp, value] : rows) EXPECT_EQ(py_decimal_value_cp(cp), value) << std::hex << unsigned(cp);
}

// The sample mixes characters of one, two, three and four bytes. Checking the code points in the
// middle keeps two opposite errors in the conversions from cancelling out.
TEST(Utf8, CodePointRoundTrip) {
  const std::string text = "a\u00e9中😀\u0085";
  const std::u32string cps = to_u32(text);
  EXPECT_EQ(cps, U"a\u00e9中😀\u0085");
  EXPECT_EQ(from_u32(cps), text);
  // Lone surrogates and values past U+10FFFF have no UTF-8 form.
  EXPECT_EQ(from_u32(std::u32string{char32_t(0xD800), char32_t(0x110000)}), "\ufffd\ufffd");
}

TEST(Utf8, LegacyDecoders) {
  // An optional equals a string only when it holds a value, so this checks both that decoding
  // succeeds and what it gives.
  EXPECT_EQ(decode_gbk("\xd6\xd0\xce\xc4"), "中文");
  // The literal is split because "b" is a hex digit and would otherwise be read as part of the
  // preceding \xa1 escape.
  EXPECT_EQ(decode_gbk("a\xa1\xa1"
                       "b"),
            "a\u3000b");
  EXPECT_EQ(decode_gbk("plain"), "plain");
  // ICU's wider table would accept these; strict GBK does not.
  for (std::string bad : {"\xd6", "\x80", "\xfe\xfe", "\xa1\x40", "\xd6\x30"})
    EXPECT_EQ(decode_gbk(bad), std::nullopt) << bad;
  // Latin-1 maps each byte to the code point of the same number, so no input can fail and the
  // result is a plain string, not an optional.
  EXPECT_EQ(decode_latin1("caf\xe9\xff"), "caf\u00e9\u00ff");
}

// The sample has 5 code points in 10 bytes, starting at byte offsets 0, 1, 4, 5 and 9, so mixing
// up the two units gives visibly wrong slices.
TEST(CodePoints, SliceLikePython) {
  const std::string s = "a中b😀c";
  // Larger than any 32-bit value, to show that a huge stop is clamped to the end and not truncated
  // to a smaller number.
  constexpr long long BIG = 1LL << 40;
  struct Row {
    long long start, stop;
    std::string want;
  };
  // Negative indices have the length 5 added: {2, -1} means 2 to 4 and gives "b😀". -100 is still
  // negative after that and clamps to 0. A start at or after the stop gives an empty string, as in
  // {4, 2}.
  const Row rows[] = {
      {0, 2, "a中"},  {1, 3, "中b"}, {-2, BIG, "😀c"}, {-100, 2, "a中"},
      {3, 100, "😀c"}, {4, 2, ""},    {-1, -3, ""},    {2, -1, "b😀"},
  };
  for (const Row& r : rows) EXPECT_EQ(cp_slice(s, r.start, r.stop), r.want) << r.start << ":" << r.stop;
  EXPECT_EQ(cp_slice_from(s, 3), "😀c");
  EXPECT_EQ(cp_slice_from(s, -2), "😀c");
  EXPECT_EQ(cp_slice_from(s, 9), "");
  // Index 2 is "b", which follows one byte of "a" and three of "中".
  EXPECT_EQ(cp_byte_offset(s, 2), 4u);
  EXPECT_EQ(cp_byte_offset(s, 99), s.size());
  // Every index of texts with long ASCII runs and bytes that are no UTF-8
  // (one character each, as the decoder steps over them).
  const std::string texts[] = {std::string(37, 'x') + "中" + std::string(9, 'y') + "\xff\xE4\xB8" + "z\x80",
                               "\xF0\x9F\x98" + std::string(16, 'a') + "😀", std::string(8, 'q'), ""};
  // Walks each text one character at a time and uses the running offset as the expected answer for
  // every index.
  for (const std::string& t : texts) {
    size_t byte = 0;
    // A character takes at least one byte, so this range reaches past the last index and also
    // tests clamping. The first text has 54 bytes but 51 characters, so k from 51 to 55 must all
    // give 54.
    for (size_t k = 0; k <= t.size() + 1; ++k) {
      EXPECT_EQ(cp_byte_offset(t, k), byte) << k;
      // Stops moving at the end, where the decoder has no byte to read and the expected offset
      // stays at the size.
      if (byte < t.size()) byte += decode_utf8_at(t, byte).len;
    }
  }
}

// Runs both directions on the same input. They agree without a limit unless separators can
// overlap, and differ once maxsplit leaves some separators uncut.
TEST(Splitting, SplitAndRsplit) {
  struct Row {
    std::string s, sep;
    int maxsplit;
    Lines split, rsplit;
  };
  // maxsplit counts cuts, not pieces, and -1 means no limit. "aaa" split by "aa" depends on the
  // direction: from the left the match is at 0 and leaves "a" behind it, from the right it is at 1
  // and leaves "a" in front.
  const Row rows[] = {
      {"a,b,,c", ",", -1, {"a", "b", "", "c"}, {"a", "b", "", "c"}},
      {"a,b,,c", ",", 1, {"a", "b,,c"}, {"a,b,", "c"}},
      {",a,", ",", -1, {"", "a", ""}, {"", "a", ""}},
      {"a::b::c", "::", 1, {"a", "b::c"}, {"a::b", "c"}},
      {"", "x", -1, {""}, {""}},
      {"aaa", "aa", -1, {"", "a"}, {"a", ""}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.s + " / " + r.sep);
    EXPECT_EQ(py_split(r.s, r.sep, r.maxsplit), r.split);
    EXPECT_EQ(py_rsplit(r.s, r.sep, r.maxsplit), r.rsplit);
  }
  EXPECT_THROW(py_split("abc", ""), Error);
}

TEST(Splitting, SplitOnWhitespaceAndLines) {
  // Runs of mixed whitespace count as one separator and the ends give no empty pieces. U+200B is
  // not whitespace, so it stays inside the last word. The extra parentheses keep the preprocessor
  // from splitting the list at its commas.
  EXPECT_EQ(py_split_ws("  a  b\u3000c\034 d\u200be "), (Lines{"a", "b", "c", "d\u200be"}));
  // Blank text gives no pieces, unlike splitting an empty string by a separator, which gives one
  // empty piece.
  EXPECT_EQ(py_split_ws("   "), Lines{});
  // With line ends kept, the pieces joined together give back the input. The final U+2028 closes
  // the last line and does not open an empty one.
  EXPECT_EQ(py_splitlines("a\r\nb\n\nc\u2028", true), (Lines{"a\r\n", "b\n", "\n", "c\u2028"}));
  // Empty parts keep their separators, so joining does not merge them away.
  EXPECT_EQ(join({"a", "", "b"}, ", "), "a, , b");
  EXPECT_EQ(join({}, ","), "");
}

// The second argument is a set of characters, not a prefix or suffix: "ab" removes both "ab" at
// the front and "ba" at the back of "abcba".
TEST(Trimming, StripGivenCharacters) {
  struct Row {
    std::string s, chars, strip, lstrip, rstrip;
  };
  // An empty set removes nothing, so "  a " keeps its blanks. It does not fall back to stripping
  // whitespace.
  const Row rows[] = {
      {"xxhixx", "x", "hi", "hixx", "xxhi"}, {"<中>", "<>", "中", "中>", "<中"},     {"abcba", "ab", "c", "cba", "abc"},
      {"  a ", "", "  a ", "  a ", "  a "},  {"中文中", "中", "文", "文中", "中文"},  // multi-byte set member
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.s);
    EXPECT_EQ(py_strip_chars(r.s, r.chars), r.strip);
    EXPECT_EQ(py_lstrip_chars(r.s, r.chars), r.lstrip);
    EXPECT_EQ(py_rstrip_chars(r.s, r.chars), r.rstrip);
  }
  // Both ends carry whitespace, so each one-sided form must also show that it leaves the other end
  // alone.
  EXPECT_EQ(py_lstrip("\u3000 a\u0085"), "a\u0085");
  EXPECT_EQ(py_rstrip("\u3000 a\u0085"), "\u3000 a");
}

// Outputs of urllib.parse.quote.
TEST(Replacing, UrlQuote) {
  // Escaping works on bytes, so "ü" becomes two escapes, C3 and BC. The slash stays because it is
  // in the default safe set.
  EXPECT_EQ(url_quote("a b/ü~.-_!*'()@:"), "a%20b/%C3%BC~.-_%21%2A%27%28%29%40%3A");
  // An empty safe set escapes the slash as well. A "%" in the input is itself escaped, so quoting
  // text twice changes it twice.
  EXPECT_EQ(url_quote("a b/ü%", ""), "a%20b%2F%C3%BC%25");
  EXPECT_EQ(url_quote("/tmp/my report ü.html"), "/tmp/my%20report%20%C3%BC.html");
  EXPECT_EQ(url_quote(""), "");
}

TEST(Replacing, ReplaceAll) {
  EXPECT_EQ(replace_all("a.b.c", ".", "::"), "a::b::c");
  // Matches do not overlap and the search goes on after each one, so four letters hold two
  // matches, not three.
  EXPECT_EQ(replace_all("aaaa", "aa", "b"), "bb");
  EXPECT_EQ(replace_all("abc", "", "-"), "-a-b-c-");
  // An empty pattern matches before every character and at the end. The boundaries are those of
  // code points: two characters give three insertions, where going byte by byte would cut the
  // sequences apart.
  EXPECT_EQ(replace_all("中文", "", "|"), "|中|文|");
  // An empty text still has one boundary, so the replacement is inserted once.
  EXPECT_EQ(replace_all("", "", "x"), "x");
}

}  // namespace
}  // namespace velkin
