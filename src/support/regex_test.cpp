#include "support/regex.hpp"
#include "support/regex_parts.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace velkin {
namespace {

using Strings = std::vector<std::string>;
constexpr std::optional<std::string> NONE = std::nullopt;

std::optional<std::string> found(const std::optional<Match>& m) {
  if (!m) return std::nullopt;
  return std::string(m->group());
}

// re.search(pattern, subject, flags).group() as Python 3.11 gives it. Each row is
// a place where an engine with its own defaults (or std::regex) answers otherwise.
TEST(Regex, SearchLikePython) {
  struct Row {
    std::string pattern;
    uint32_t flags;
    std::string subject;
    std::optional<std::string> want;
  };
  const Row rows[] = {
      {R"(a\Z)", RE_NONE, "a\n", NONE},  // \Z is the very end
      {R"(a$)", RE_NONE, "a\n", "a"},    // $ also before a final newline
      {R"(\w+)", RE_NONE, "——中文x", "中文x"},
      {R"(\w+)", RE_ASCII, "é中a", "a"},
      {R"(\d+)", RE_NONE, "x٣4", "٣4"},
      {R"(\d+)", RE_ASCII, "٣4", "4"},
      {"straße", RE_IGNORECASE, "STRAßE", "STRAßE"},
      {"[a-z]+", RE_IGNORECASE, "ſ\u212a", "ſ\u212a"},  // long s and Kelvin sign fold to s, k
      {"(?i)ABC", RE_NONE, "xabc", "abc"},              // leading inline flags
      {"(?s)a.b", RE_NONE, "a\nb", "a\nb"},
      {"a.b", RE_NONE, "a\nb", NONE},
      {R"((?P<q>["'])x(?P=q))", RE_NONE, "\"x' 'x'", "'x'"},
      {R"(\u4e2d)", RE_NONE, "文中", "中"},
      {R"([[:a]+)", RE_NONE, "a:[b", "a:["},  // no POSIX classes
      {R"(\v)", RE_NONE, "a\nb", NONE},       // \v is only the vertical tab
      {R"([\v]+)", RE_NONE, "\n\v\v", "\v\v"},
      {"(?x) \\d+ # digits [x\n | [#]", RE_NONE, "ab # 1", "#"},
      {R"((?<!\w)中)", RE_NONE, "a中 中", "中"},
      {R"(\bq\b)", RE_NONE, "q_q q", "q"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.pattern);
    EXPECT_EQ(found(Regex(r.pattern, r.flags).search(r.subject)), r.want);
  }
}

// Python's \s is str.isspace(): it takes U+001C..U+001F and U+0085, not U+200B or
// U+180E; the same holds inside classes, negated classes and \S.
TEST(Regex, WhitespaceClassIsPythons) {
  struct Row {
    std::string pattern, subject;
    Strings want;
  };
  const Row rows[] = {
      {R"(\s)",
       "a\x1c"
       "b\u0085c\u200bd\u180ee",
       {"\x1c", "\u0085"}},
      {R"(\S+)",
       "a\x1c"
       "b\u0085c",
       {"a", "b", "c"}},
      {R"([\s]+)",
       "a\x1f\x1e"
       "b",
       {"\x1f\x1e"}},
      {R"([^\s]+)",
       "a\x1f"
       "b",
       {"a", "b"}},
      {R"([\S,]+)",
       "a,b\x1c"
       "c d",
       {"a,b", "c", "d"}},
      {R"([^\S\n]+)",
       "a \n\x1c"
       "b",
       {" ", "\x1c"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.pattern);
    EXPECT_EQ(Regex(r.pattern).findall(r.subject), r.want);
  }
  EXPECT_EQ(Regex(R"(\s+)").sub_literal(" ",
                                        " a\u3000\x1f"
                                        "b\u200b "),
            " a b\u200b ");
}

TEST(Regex, MatchIsAnchoredButSeesEarlierText) {
  EXPECT_FALSE(Regex(R"(\bbar)").match("foobar", 3));  // \b sees the 'o' before
  EXPECT_EQ(found(Regex("bar").match("foobar", 3)), "bar");
  EXPECT_FALSE(Regex("^bar").match("foobar", 3));
  EXPECT_EQ(found(Regex("(?<=a)b").match("ab", 1)), "b");
  EXPECT_FALSE(Regex("b").match("ab"));
  EXPECT_EQ(found(Regex("").match("ab", 10)), "");  // a start past the end is the end
}

TEST(Regex, FullmatchBacktracksToReachTheEnd) {
  EXPECT_EQ(found(Regex("a|ab").fullmatch("ab")), "ab");
  EXPECT_EQ(found(Regex("a{,3}").fullmatch("aaa")), "aaa");
  EXPECT_FALSE(Regex("a{,3}").fullmatch("aaaa"));
  EXPECT_EQ(Regex("a{,}b").findall("aaab b"), (Strings{"aaab", "b"}));
  EXPECT_EQ(Regex("a{}").findall("a{}"), Strings{"a{}"});
  EXPECT_FALSE(Regex("b").fullmatch("ab"));
  EXPECT_EQ(found(Regex("b").fullmatch("ab", 1)), "b");
}

// Python 3.7+ rules: an empty match may directly follow a non-empty one, but
// never sits at the place where the previous empty match was.
TEST(Regex, EmptyMatchesLikePython) {
  struct Row {
    std::string pattern, subject;
    Strings findall, split;
    std::string sub_dash;
  };
  const Row rows[] = {
      {"x*", "axxb", {"", "xx", "", ""}, {"", "a", "", "b", ""}, "-a--b-"},
      {"x*", "abxd", {"", "", "x", "", ""}, {"", "a", "b", "", "d", ""}, "-a-b--d-"},
      {R"(\b)", "a b", {"", "", "", ""}, {"", "a", " ", "b", ""}, "-a- -b-"},
      {"", "ab", {"", "", ""}, {"", "a", "b", ""}, "-a-b-"},
      {"(?m)^", "a\nb\n", {"", "", ""}, {"", "a\n", "b\n", ""}, "-a\n-b\n-"},
      {"$", "a\n", {"", ""}, {"a", "\n", ""}, "a-\n-"},
      {"^$", "", {""}, {"", ""}, "-"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.pattern + " on " + r.subject);
    const Regex re(r.pattern);
    EXPECT_EQ(re.findall(r.subject), r.findall);
    EXPECT_EQ(re.split(r.subject), r.split);
    EXPECT_EQ(re.sub_literal("-", r.subject), r.sub_dash);
  }
}

TEST(Regex, GroupsAndOffsets) {
  const Regex word(R"((?P<word>\w+))");
  const auto m = word.search("——中文x");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->start(), 6u);  // byte offsets
  EXPECT_EQ(m->end(), 13u);
  EXPECT_EQ(m->group("word"), "中文x");
  EXPECT_EQ(m->group_count(), 1u);
  EXPECT_THROW(m->group("other"), RegexError);
  EXPECT_THROW(m->group(2), RegexError);

  const auto alt = Regex("(a)|(b)").match("b");
  ASSERT_TRUE(alt);
  EXPECT_FALSE(alt->matched(1));
  EXPECT_EQ(alt->group_opt(1), NONE);
  EXPECT_EQ(alt->group(1), "");
  EXPECT_EQ(alt->start(1), std::string_view::npos);
  EXPECT_EQ(alt->group_opt(2), "b");

  EXPECT_EQ(Regex(R"((\w)=)").findall("a=1 b=2"), (Strings{"a", "b"}));
  EXPECT_EQ(Regex("(,)|;").split("a,b;c"), (Strings{"a", ",", "b", "", "c"}));
  EXPECT_EQ(Regex(",").split("a,b,c", 1), (Strings{"a", "b,c"}));
  EXPECT_EQ(Regex("a").sub_literal(R"(\1-)", "aaa", 2), R"(\1-\1-a)");  // no escapes in the text
  std::vector<std::string> digits;
  for (const Match& d : Regex(R"(\d)").finditer("1a2b3", 2)) digits.emplace_back(d.group());
  EXPECT_EQ(digits, (Strings{"2", "3"}));
  EXPECT_EQ(Regex("x").sub_fn([](const Match&) { return std::string("yy"); }, "axbx"), "ayybyy");
}

TEST(Regex, EscapeLikePython) {
  EXPECT_EQ(regex_escape("a.b*c 中-_/"), R"(a\.b\*c\ 中\-_/)");
  const std::string odd = "1+1=2? [x] (y) {z} a|b ^$ \\ # ~ &";
  EXPECT_TRUE(Regex(regex_escape(odd)).fullmatch(odd));
  EXPECT_TRUE(Regex(regex_escape(odd), RE_VERBOSE).fullmatch(odd));
}

TEST(Regex, ErrorsAreReported) {
  EXPECT_THROW(Regex("("), RegexError);
  EXPECT_THROW(Regex("[a"), RegexError);
  EXPECT_THROW(Regex("(?L)a"), RegexError);
  // Runaway backtracking must be an error, never a quiet "no match".
  const Regex runaway("(a+)+$");
  EXPECT_THROW(runaway.search(std::string(40, 'a') + "b"), RegexError);
  EXPECT_THROW(runaway.match(std::string(40, 'a') + "b"), RegexError);
}

TEST(Regex, InvalidUtf8NeverMatchesAndNeverFails) {
  const Regex any(".");
  EXPECT_EQ(any.findall("a\xff"
                        "b"),
            (Strings{"a", "b"}));
}

TEST(Regex, ManyMatchesStayLinear) {
  std::string big;
  for (int k = 0; k < 100000; ++k) big += "ab 中 ";
  EXPECT_EQ(Regex(R"(\w+)").finditer(big).size(), 200000u);
  EXPECT_EQ(Regex("").finditer(big).size(), 500001u);
}

TEST(Regex, TranslationKeepsFlagsForOtherEngines) {
  const TranslatedPattern t = translate_pattern("(?ix)(?P<n>a)\\Z", RE_NONE);
  EXPECT_EQ(t.flags, RE_IGNORECASE | RE_VERBOSE);
  EXPECT_EQ(t.text, "(?<n>a)\\z");
}

}  // namespace
}  // namespace velkin
