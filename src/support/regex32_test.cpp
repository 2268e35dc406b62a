#include "support/regex32.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/text.hpp"

namespace velkin {
namespace {

using U32s = std::vector<std::u32string>;

std::optional<std::string> found(const std::optional<Match32>& m) {
  if (!m) return std::nullopt;
  return m->group_utf8();
}

// Offsets count characters: a CJK character or an emoji is one position,
// whatever its UTF-8 or UTF-16 length.
TEST(Regex32, OffsetsCountCodePoints) {
  const std::u32string text = U"中文😀 class Foo {";
  const auto m = Regex32(R"(class\s+(\w+))").search(text);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->start(), 4u);
  EXPECT_EQ(m->end(), 13u);
  EXPECT_EQ(m->start(1), 10u);
  EXPECT_EQ(m->group(1), U"Foo");

  const auto all = Regex32(R"(\w+)").finditer(U"变量a😀b ü");
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].group(), U"变量a");
  EXPECT_EQ(all[1].start(), 4u);
  EXPECT_EQ(all[2].start(), 6u);
}

// The same Python-specific spellings as the byte engine, here as re.search gives them.
TEST(Regex32, SearchLikePython) {
  struct Row {
    std::string pattern;
    uint32_t flags;
    std::u32string subject;
    std::optional<std::string> want;
  };
  const Row rows[] = {
      {R"(a\Z)", RE_NONE, U"a\n", std::nullopt},
      {R"(a$)", RE_NONE, U"a\n", "a"},
      {R"(\w+)", RE_NONE, U"——中文x", "中文x"},
      {R"(\w+)", RE_ASCII, U"é中a", "a"},
      {R"(\d+)", RE_NONE, U"x٣4", "٣4"},
      {R"(\s+)", RE_NONE, U"a\x1c\u0085b", "\x1c\u0085"},
      {R"(\s)", RE_NONE, U"a\u200bb", std::nullopt},
      {"(?m)^\\s*package\\s+([\\w.]+)\\s*;", RE_NONE, U"x\n  package a.b ;", "  package a.b ;"},
      {"^package", RE_NONE, U"x\npackage", std::nullopt},
      {R"((?P<q>["'])x(?P=q))", RE_NONE, U"\"x' 'x'", "'x'"},
      {R"(\u4e2d)", RE_NONE, U"文中", "中"},
      {"straße", RE_IGNORECASE, U"STRAßE", "STRAßE"},
      {R"(\bq\b)", RE_NONE, U"q_q q", "q"},
      {"[A-Za-z_]\\w*", RE_NONE, U"Ünit", "nit"},  // bracket classes stay ASCII
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.pattern);
    EXPECT_EQ(found(Regex32(r.pattern, r.flags).search(r.subject)), r.want);
  }
}

TEST(Regex32, MatchAtOffsetSeesEarlierText) {
  const Regex32 word(R"(\bclass\b)");
  EXPECT_FALSE(word.match(U"subclass x", 3));  // 'b' before the offset blocks \b
  EXPECT_TRUE(word.match(U"中 class x", 2));
  EXPECT_FALSE(word.match(U"中class x", 1));  // a CJK letter is a word character
  EXPECT_EQ(found(Regex32("bar").match(U"😀bar", 1)), "bar");
  EXPECT_FALSE(Regex32("bar").match(U"😀bar", 0));
  EXPECT_TRUE(Regex32("(?<=😀)b").match(U"😀bar", 1));
  EXPECT_FALSE(Regex32("x").match(U"ab", 5));  // past the end clamps to the end
}

TEST(Regex32, FullmatchAndSearchFromOffset) {
  const Regex32 ident("[A-Za-z_]\\w*");
  EXPECT_TRUE(ident.fullmatch(U"user名"));
  EXPECT_FALSE(ident.fullmatch(U"user名 x"));
  EXPECT_TRUE(ident.fullmatch(U"1 abc", 2));
  const auto m = Regex32("b").search(U"b中b", 1);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->start(), 2u);
}

TEST(Regex32, FinditerFindallSplitSub) {
  // Empty matches as Python places them: one may directly follow a non-empty
  // match, and the emoji counts as one position.
  const auto parts = Regex32(R"(x*)").finditer(U"ax😀");
  std::vector<std::pair<size_t, size_t>> spans;
  for (const auto& m : parts) spans.emplace_back(m.start(), m.end());
  EXPECT_EQ(spans, (std::vector<std::pair<size_t, size_t>>{{0, 0}, {1, 2}, {2, 2}, {3, 3}}));

  EXPECT_EQ(Regex32(R"(@(\w+))").findall(U"@A x @中"), (U32s{U"A", U"中"}));
  EXPECT_EQ(Regex32(R"(\s*,\s*)").split(U"a , 中,b"), (U32s{U"a", U"中", U"b"}));
  EXPECT_EQ(Regex32(R"((,))").split(U"a,b", 0), (U32s{U"a", U",", U"b"}));
  EXPECT_EQ(Regex32(R"(\s+)").sub_literal(U"", U" a \u3000b "), U"ab");
  EXPECT_EQ(Regex32("o").sub_literal(U"0", U"oooo", 2), U"00oo");
  EXPECT_EQ(Regex32(R"(\d)").sub_fn(
                [](const Match32& m) { return std::u32string(U"<") + std::u32string(m.group()) + U">"; }, U"a1b2"),
            U"a<1>b<2>");
}

TEST(Regex32, NamedGroupsAndOptionalGroups) {
  const Regex32 re(U"(?P<key>[a-z]+)(?:=(?P<val>\\d+))?");
  const auto m = re.match(U"abc");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->group("key"), U"abc");
  EXPECT_FALSE(m->matched(2));
  EXPECT_EQ(m->group_opt("val"), std::nullopt);
  EXPECT_EQ(m->start(2), std::u32string_view::npos);
  EXPECT_THROW(m->group("nope"), RegexError);
  EXPECT_EQ(re.group_count(), 2u);
}

TEST(Regex32, EscapeKeepsLiteralsLiteral) {
  EXPECT_EQ(regex_escape32(U"a.b(c)中 *"), U"a\\.b\\(c\\)中\\ \\*");
  const std::u32string name = U"get$Item[0]";
  const Regex32 re(U"\\b" + regex_escape32(name) + U"\\s*\\(");
  EXPECT_TRUE(re.search(U"x = get$Item[0] (1)"));
  EXPECT_FALSE(re.search(U"x = getXItem0 (1)"));
}

// Decoded Java literals may hold a lone surrogate; such a position matches
// nothing, and the text around it is searched as usual.
TEST(Regex32, InvalidCodePointsAreBarriersNotErrors) {
  std::u32string s = U"ab";
  s.push_back(char32_t(0xD800));
  s += U"cd";
  s.push_back(char32_t(0x110000));
  s += U"ef";
  std::vector<std::pair<size_t, size_t>> spans;
  for (const auto& m : Regex32(R"(\w+)").finditer(s)) spans.emplace_back(m.start(), m.end());
  EXPECT_EQ(spans, (std::vector<std::pair<size_t, size_t>>{{0, 2}, {3, 5}, {6, 8}}));
  EXPECT_FALSE(Regex32(".").fullmatch(std::u32string(1, char32_t(0xD800))));
}

TEST(Regex32, BadPatternsAndRunawayBacktrackingRaise) {
  EXPECT_THROW(Regex32("(a"), RegexError);
  const Regex32 runaway("(a+)+$");
  const std::u32string subject = std::u32string(40, U'a') + U"!";
  EXPECT_THROW(runaway.search(subject), RegexError);
}

}  // namespace
}  // namespace velkin
