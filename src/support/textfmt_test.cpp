#include "support/textfmt.hpp"
#include "support/textfmt_parts.hpp"

#include <gtest/gtest.h>

namespace velkin {
namespace {

// csv.writer(lineterminator="\n") output on Python 3.11, except for the lone
// "\r", which is quoted here so the record stays one record.
TEST(CsvRow, MinimalQuotingLikePython) {
  const std::pair<std::vector<std::string>, const char*> cases[] = {
      {{"a", "b,c", "d\"e", "f\ng", "", " j "}, "a,\"b,c\",\"d\"\"e\",\"f\ng\",, j \n"},
      {{""}, "\"\"\n"},
      {{"", ""}, ",\n"},
      {{}, "\n"},
      {{"h\ri"}, "\"h\ri\"\n"},
      {{"\"", "中文,逗号"}, "\"\"\"\",\"中文,逗号\"\n"},
      {{"plain text", "'single'"}, "plain text,'single'\n"},
  };
  for (const auto& [fields, want] : cases) EXPECT_EQ(csv_row(fields), want);
}

TEST(CsvRow, ValuesInTheirTextForm) {
  EXPECT_EQ(csv_row_values(Json::parse(R"(["x", null, 3, 1.5, true, 1e16])")), "x,,3,1.5,True,1e+16\n");
  EXPECT_EQ(csv_row_values(Json::parse(R"([null])")), "\"\"\n");
}

TEST(HtmlEscape, MatchesPython) {
  const std::pair<const char*, const char*> cases[] = {
      {"<a href=\"x\">'&'</a>", "&lt;a href=&quot;x&quot;&gt;&#x27;&amp;&#x27;&lt;/a&gt;"},
      {"&amp;", "&amp;amp;"},
      {"plain", "plain"},
      {"中<文>", "中&lt;文&gt;"},
      {"", ""},
      {"\"\"", "&quot;&quot;"},
      {"x'", "x&#x27;"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(html_escape(in), want);
    std::string out = "kept>";
    append_html_escaped(out, in);
    EXPECT_EQ(out, std::string("kept>") + want);
  }
  // Long texts are escaped in blocks: no seam may show.
  std::string longer, want;
  for (int i = 0; i < 70000; ++i) {
    longer += "a<'\"";
    want += "a&lt;&#x27;&quot;";
  }
  EXPECT_EQ(html_escape(longer), want);
}

TEST(ConsoleText, EscapesControlCharactersAndBrokenBytes) {
  using namespace std::string_literals;
  const struct {
    std::string in;
    const char* out;
    const char* out_keeping_lines;
  } cases[] = {
      {"plain ASCII, C:\\dir", "plain ASCII, C:\\dir", "plain ASCII, C:\\dir"},
      {"\x1b[2J\x1b]0;owned\x07", "\\x1b[2J\\x1b]0;owned\\x07", "\\x1b[2J\\x1b]0;owned\\x07"},
      {"a\tb\r\nc\x7f", "a\\tb\\r\\nc\\x7f", "a\\tb\\r\nc\\x7f"},
      {"nul\0end"s, "nul\\x00end", "nul\\x00end"},
      // C1 controls as characters (CSI, NEL), and as lone bytes.
      {"\xc2\x9bm\xc2\x85", "\\x9bm\\x85", "\\x9bm\\x85"},
      {"\x9bm\xff", "\\x9bm\\xff", "\\x9bm\\xff"},
      {"cut \xe4\xb8", "cut \\xe4\\xb8", "cut \\xe4\\xb8"},
      // Printable non-ASCII text stays as it is, the no-break space included.
      {"基线录制\xc2\xa0", "基线录制\xc2\xa0", "基线录制\xc2\xa0"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(console_text(c.in), c.out) << c.in;
    EXPECT_EQ(console_text(c.in, true), c.out_keeping_lines) << c.in;
  }
}

}  // namespace
}  // namespace velkin
