/*
 * Feeds YAML texts to yaml_safe_load and compares what comes back, a value or a YamlError, with
 * expectations written out in tables. The scalar tests reduce a value to a (type, text) pair
 * through typed, while the document tests compare the dumped text, so key order and number types
 * count there too. The error tests catch YamlError and check its kind, its place and, where given,
 * its whole message. The limit tests build their input in loops and look at both sides of a cap
 * where the exact edge matters. The tests share no state and may run in any order.
 */
#include "support/yaml.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <utility>

#include "support/pyfmt.hpp"
#include "support/text.hpp"
#include "testkit/growth.hpp"

namespace velkin {
namespace {

// (type, text) in Python's terms, so a table row says what PyYAML returned.
std::pair<std::string, std::string> typed(const Json& v) {
  // The kinds are tested one after another and the first match returns, so the order of these
  // lines is part of the result. A null has no text of its own, which is why null rows in the
  // table have "" as their wanted text.
  if (v.is_null()) return {"null", ""};
  if (v.is_boolean()) return {"bool", v.get<bool>() ? "True" : "False"};
  // This must come before the is_number_integer test, because nlohmann answers true there for
  // unsigned numbers as well. Read as int64_t, 18446744073709551615 would come out as -1 instead
  // of its own digits.
  if (v.is_number_unsigned()) return {"int", std::to_string(v.get<uint64_t>())};
  if (v.is_number_integer()) return {"int", std::to_string(v.get<int64_t>())};
  // Comparing floats as text rather than as numbers lets a nan row match, since nan is unequal to
  // itself, and keeps -0.0 apart from 0.0, which compare equal as doubles.
  if (v.is_number_float()) return {"float", float_repr(v.get<double>())};
  if (v.is_string()) return {"str", v.get<std::string>()};
  // Lists and mappings end up here. No row of the scalar table expects "other", so such a result
  // shows up as a mismatch with its dumped content in the failure text.
  return {"other", v.dump()};
}

// One row of the scalar table. `in` is pasted after "k: ", so it has to be valid as a block
// mapping value, quotes and tags included. `want` is the text that typed gives for the value, in
// Python's spelling: "True", not "true", and "1e-05", not "0.00001".
struct ScalarCase {
  const char* in;
  const char* type;  // "error": `want` is the error kind
  const char* want;
};

// yaml.safe_load("k: " + in)["k"] on Python 3.11 with PyYAML 6.0.
TEST(YamlScalars, ResolveLikePyYaml) {
  // Some rows worked out: 0755 is octal, 7*64 + 5*8 + 5 = 493, while 08 has no octal reading and
  // stays text. 190:20:30 is base 60, 190*3600 + 20*60 + 30 = 685230, and 1:60 stays text because
  // a later base-60 part must be below 60. 0b_ looks like an int but has no digit left once the
  // underscore is dropped, hence ValueError. An explicit tag converts more than plain typing does:
  // 0o17 is text, !!int 0o17 is 15. In aGV=sbG8 three characters carry 18 bits, so two whole
  // bytes, "he", precede the "=".
  const ScalarCase cases[] = {
      {"yes", "bool", "True"},
      {"Yes", "bool", "True"},
      {"YES", "bool", "True"},
      {"yEs", "str", "yEs"},
      {"no", "bool", "False"},
      {"No", "bool", "False"},
      {"on", "bool", "True"},
      {"On", "bool", "True"},
      {"ON", "bool", "True"},
      {"off", "bool", "False"},
      {"Off", "bool", "False"},
      {"true", "bool", "True"},
      {"True", "bool", "True"},
      {"TRUE", "bool", "True"},
      {"tRue", "str", "tRue"},
      {"false", "bool", "False"},
      {"y", "str", "y"},
      {"Y", "str", "Y"},
      {"n", "str", "n"},
      {"N", "str", "N"},
      {"Yes please", "str", "Yes please"},
      {"~", "null", ""},
      {"null", "null", ""},
      {"Null", "null", ""},
      {"NULL", "null", ""},
      {"nUll", "str", "nUll"},
      {"", "null", ""},
      {"0", "int", "0"},
      {"00", "int", "0"},
      {"0000", "int", "0"},
      {"007", "int", "7"},
      {"010", "int", "8"},
      {"0755", "int", "493"},
      {"08", "str", "08"},
      {"09", "str", "09"},
      {"0o17", "str", "0o17"},
      {"0o", "str", "0o"},
      {"0_", "int", "0"},
      {"0x1F", "int", "31"},
      {"0X1F", "str", "0X1F"},
      {"-0x1F", "int", "-31"},
      {"0x_1f", "int", "31"},
      {"0b101", "int", "5"},
      {"+0b101", "int", "5"},
      {"1_000", "int", "1000"},
      {"1__000", "int", "1000"},
      {"1_", "int", "1"},
      {"_1", "str", "_1"},
      {"+12_0", "int", "120"},
      {"1:30", "int", "90"},
      {"1:30:00", "int", "5400"},
      {"-1:30", "int", "-90"},
      {"190:20:30", "int", "685230"},
      {"12:30", "int", "750"},
      {"1:59", "int", "119"},
      {"1:60", "str", "1:60"},
      {"1:75", "str", "1:75"},
      {"0:30", "str", "0:30"},
      {"9223372036854775807", "int", "9223372036854775807"},
      {"9223372036854775808", "int", "9223372036854775808"},
      {"-9223372036854775808", "int", "-9223372036854775808"},
      {"18446744073709551615", "int", "18446744073709551615"},
      {"1e3", "str", "1e3"},
      {"1e5", "str", "1e5"},
      {"1e-3", "str", "1e-3"},
      {"1.0e5", "str", "1.0e5"},
      {"1.0e+5", "float", "100000.0"},
      {"1.0E-5", "float", "1e-05"},
      {"1.0e+9223372036854775807", "float", "inf"},
      {"-1.0e+9223372036854775807", "float", "-inf"},
      {"1.5e+", "str", "1.5e+"},
      {".5E-3", "float", "0.0005"},
      {"1.", "float", "1.0"},
      {".5", "float", "0.5"},
      {"-.5", "str", "-.5"},
      {"+.5", "str", "+.5"},
      {"-0.0", "float", "-0.0"},
      {"1_000.5", "float", "1000.5"},
      {"1.10", "float", "1.1"},
      {"0.1", "float", "0.1"},
      {"3.14", "float", "3.14"},
      {"190:20:30.15", "float", "685230.15"},
      {"+1:30.5", "float", "90.5"},
      {".inf", "float", "inf"},
      {".Inf", "float", "inf"},
      {".INF", "float", "inf"},
      {"-.inf", "float", "-inf"},
      {".nan", "float", "nan"},
      {".NaN", "float", "nan"},
      {"inf", "str", "inf"},
      {"nan", "str", "nan"},
      // Timestamps (date and datetime objects in Python) stay their text.
      {"2024-01-15", "str", "2024-01-15"},
      {"2001-12-14t21:59:43.10-05:00", "str", "2001-12-14t21:59:43.10-05:00"},
      {"2001-12-14 21:59:43.10", "str", "2001-12-14 21:59:43.10"},
      {"2024-01-15 10:00:00 Z", "str", "2024-01-15 10:00:00 Z"},
      {"2024-1-5", "str", "2024-1-5"},
      {"2024-01-15 10:00", "str", "2024-01-15 10:00"},
      {"1,000", "str", "1,000"},
      {"-0", "int", "0"},
      {"+0", "int", "0"},
      {"abc", "str", "abc"},
      {"'0000'", "str", "0000"},
      {"\"0000\"", "str", "0000"},
      {"'yes'", "str", "yes"},
      {"\"null\"", "str", "null"},
      // Tags: "!" resolves even a quoted scalar like a plain one.
      {"! 12", "int", "12"},
      {"! '12'", "int", "12"},
      {"!!str 12", "str", "12"},
      {"!!str", "str", ""},
      {"!!int '12'", "int", "12"},
      {"!!int 0o17", "int", "15"},
      {"!!int -0b11", "int", "-3"},
      {"!!int '1:2:3'", "int", "3723"},
      {"!!float 1e5", "float", "100000.0"},
      {"!!float '12:30'", "float", "750.0"},
      {"!!float '-.nan'", "float", "nan"},
      {"!!null x", "null", ""},
      {"!!binary aGVsbG8=", "str", "hello"},
      // base64.decodebytes: "=" before a quad's third character is skipped,
      // after it ends the data; an open quad is refused.
      {"!!binary a=GVsbG8=", "str", "hello"},
      {"!!binary aGVsbG8=x", "str", "hello"},
      {"!!binary aGV=sbG8", "str", "he"},
      {"!!binary \"aGVs\\nbG8=\"", "str", "hello"},
      {"!!binary aGVsbG8", "error", "ConstructorError"},
      {"!!binary aGVsb", "error", "ConstructorError"},
      {"!!binary aA", "error", "ConstructorError"},
      {"=", "error", "ConstructorError"},
      {"<<", "error", "ConstructorError"},
      {"0b_", "error", "ValueError"},
      {"!!int abc", "error", "ValueError"},
      {"!!bool maybe", "error", "KeyError"},
      {"!foo bar", "error", "ConstructorError"},
  };
  for (const auto& c : cases) {
    // With an empty `in` the document is "k: " and the value is missing, which is how the row for
    // the empty scalar gets its null.
    const std::string doc = std::string("k: ") + c.in;
    SCOPED_TRACE(doc);
    // The std::string around c.type makes this a comparison of contents; two plain char pointers
    // would be compared by address.
    if (std::string(c.type) == "error") {
      try {
        yaml_safe_load(doc);
        // ADD_FAILURE records the failure without throwing, so the handler below does not run and
        // the loop goes on to the next row. An exception that is not a YamlError is not caught
        // here and ends the whole test as failed.
        ADD_FAILURE() << "no error";
      } catch (const YamlError& e) {
        EXPECT_EQ(e.kind, c.want);
      }
      // An error row has no value to compare, so it must not reach the load below, which has no
      // handler and would throw out of the test.
      continue;
    }
    Json v = yaml_safe_load(doc);
    // ASSERT leaves the test function at once, unlike EXPECT. That is wanted here because v["k"]
    // on anything but an object or null makes nlohmann throw a type error.
    ASSERT_TRUE(v.is_object());
    // Both halves are turned into std::string so that the two pairs have the same type and compare
    // by content.
    EXPECT_EQ(typed(v["k"]), std::make_pair(std::string(c.type), std::string(c.want)));
  }
}

TEST(YamlScalars, IntegersBeyond64BitsBecomeFloats) {
  // These are the first integers past either end of the 64-bit range: 2^64 and -2^63 - 1. Their
  // neighbours 18446744073709551615 and -9223372036854775808 are rows of the scalar table and must
  // stay ints, so the two tests together fix the edge from both sides.
  Json v = yaml_safe_load("a: 18446744073709551616\nb: -9223372036854775809\n");
  EXPECT_TRUE(v["a"].is_number_float());
  // 2^64 is a power of two and so has an exact double, which makes the value comparable here. For
  // "b" the nearest double is -2^63, a value that an int64_t could hold too, so there the type is
  // what tells the two outcomes apart.
  EXPECT_DOUBLE_EQ(v["a"].get<double>(), 18446744073709551616.0);
  EXPECT_TRUE(v["b"].is_number_float());
}

// One row of the document table. `name` is printed through SCOPED_TRACE when a row fails, and
// `want` must be in the compact form of dump(), without spaces after commas and colons.
struct DocCase {
  const char* name;
  const char* in;
  const char* want;  // nlohmann dump() of the result, which keeps 1 and 1.0 apart
};

// yaml.safe_load(text) of whole documents (PyYAML 6.0); non-text keys take
// their Python str() form.
TEST(YamlDocuments, LoadLikePyYaml) {
  // In "merge placed after own keys" the merged pairs x: 1, y: 2 come first, then the mapping's
  // own y: 9 replaces the value where y already stands, giving x, y, z. Key equality is decided
  // before keys become text: 0 equals false, so "y" lands under "False", and 1 equals 1.0 but not
  // '1'. Where two different keys share a text form, as 1 and '1' do, they meet in the result and
  // the later value stays. 1.8446744073709551615e+19 rounds to 2^64, so it is not the same key as
  // the integer 18446744073709551615.
  const DocCase cases[] = {
      {"duplicate keys keep the first place", "a: 1\nb: 2\na: 3\n", R"({"a":3,"b":2})"},
      {"merge key", "base: &b {x: 1, y: 2}\nc:\n  <<: *b\n  y: 9\n", R"({"base":{"x":1,"y":2},"c":{"x":1,"y":9}})"},
      {"merge list: earlier mappings win", "p: &p {a: 1}\nq: &q {a: 2, b: 2}\nr:\n  <<: [*p, *q]\n  c: 3\n",
       R"({"p":{"a":1},"q":{"a":2,"b":2},"r":{"a":1,"b":2,"c":3}})"},
      {"merge placed after own keys", "b: &b {x: 1, y: 2}\nc: {y: 9, <<: *b, z: 0}\n",
       R"({"b":{"x":1,"y":2},"c":{"x":1,"y":9,"z":0}})"},
      {"nested merge", "a: &a {x: 1}\nb: &b {<<: *a, y: 2}\nc: {<<: *b, z: 3}\n",
       R"({"a":{"x":1},"b":{"x":1,"y":2},"c":{"x":1,"y":2,"z":3}})"},
      {"quoted << is a plain key", "'<<': 1\n", R"({"<<":1})"},
      {"= as a key is text", "=: 1\n", R"({"=":1})"},
      {"explicit end", "a: 1\n...\n", R"({"a":1})"},
      {"empty", "", "null"},
      {"only comment", "# nothing\n", "null"},
      {"null document", "~\n", "null"},
      {"bare document start", "---\n", "null"},
      {"list at the top", "- 1\n- two\n", R"([1,"two"])"},
      {"non-text keys", "1: a\ntrue: b\nnull: c\n3.5: d\n", R"({"1":"b","None":"c","3.5":"d"})"},
      {"1.0 and 1 are one key, '1' another", "1.0: a\n1: b\n'1': c\n", R"({"1.0":"b","1":"c"})"},
      {"1 and '1' share a text form", "1: a\n'1': b\n", R"({"1":"b"})"},
      {"whole floats at the ends of the 64-bit range",
       "{-1.0e+19: a, -9223372036854775808: b, -9.223372036854775808e+18: c, 1.8446744073709551615e+19: d,"
       " 18446744073709551615: e, 1.9e+19: f}",
       R"({"-1e+19":"a","-9223372036854775808":"c","1.8446744073709552e+19":"d","18446744073709551615":"e","1.9e+19":"f"})"},
      {"a float key equal to a too-large integer key", "{-9.3e+18: a, -9300000000000000000: b}", R"({"-9.3e+18":"b"})"},
      {"tabs in quoted and block scalars and comments", "# c\tc\na: \"x\ty\"\nb: |\n  x\ty\nc: 1 # x\ty\n",
       R"({"a":"x\ty","b":"x\ty\n","c":1})"},
      {"false key", "false: x\n0: y\n", R"({"False":"y"})"},
      {"anchor and alias", "a: &x [1, 2]\nb: *x\n", R"({"a":[1,2],"b":[1,2]})"},
      {"block scalars", "a: |\n  line1\n  line2\nb: >\n  folded\n  text\n",
       R"({"a":"line1\nline2\n","b":"folded text\n"})"},
      {"byte-order mark",
       "\xEF\xBB\xBF"
       "a: 1\n",
       R"({"a":1})"},
      {"CR LF", "a: 1\r\nb: two\r\n", R"({"a":1,"b":"two"})"},
      {"set", "!!set {a, b}\n", R"({"a":null,"b":null})"},
      {"omap", "!!omap [a: 1, b: 2]\n", R"([["a",1],["b",2]])"},
      {"Chinese text", "名称: 用户管理\n", R"({"名称":"用户管理"})"},
      {"binary over lines", "k: !!binary |\n  aGVs\n  bG8=\n", R"({"k":"hello"})"},
      {"? outside flow collections", "a: x?y\n? k?\n: v\n", R"({"a":"x?y","k?":"v"})"},
      {"? in quoted scalars and comments of flow collections", "[\"a?\", 'b?', c #?\n]", R"(["a?","b?","c"])"},
      {"explicit key in a flow sequence", "[? a, b]", R"([{"a":null},"b"])"},
      // In a flow collection a ':' right before one of ",[]{}" ends a plain scalar.
      {"colon before a bracket", "{a:[1]}", R"({"a":[1]})"},
      {"colon before a comma", "[a:,b]", R"([{"a":null},"b"])"},
      {"colon before a brace", "{a:}", R"({"a":null})"},
      {"colons in nested flow collections", "x: {a:{b:{c:}}}\ny: [p:q:, r:]\n",
       R"({"x":{"a":{"b":{"c":null}}},"y":[{"p:q":null},{"r":null}]})"},
      {"two colons", "[a::,]", R"([{"a:":null}])"},
      // An explicit key with no content in a flow sequence is a null key (str() "None" here).
      {"empty explicit key before ': '", "[? : x]", R"([{"None":"x"}])"},
      {"empty explicit key before ':'", "[?:x]", R"([{"None":"x"}])"},
      {"empty explicit keys among entries", "[a, ? : x, ? :, y]", R"(["a",{"None":"x"},{"None":null},"y"])"},
      {"empty explicit key alone", "- [?]\n- a\n", R"([[{"None":null}],"a"])"},
      {"empty explicit key before ','", "[? , y]", R"([{"None":null},"y"])"},
      // An unknown directive and the rest of its line are ignored; any 1.x version is read.
      {"unknown directive", "%FOO bar baz\n---\na: 1\n", R"({"a":1})"},
      {"unknown directive with a tab after its name", "%FOO bar\tbaz\n---\na: 1\n", R"({"a":1})"},
      {"directives among comments", "%YAML 1.1 #c\n%FOO a\n\n# c\n%BAR\n---\na\n", R"("a")"},
      {"version 1.3", "%YAML 1.3\n---\na: 1\n", R"({"a":1})"},
      {"version 01.10", "%YAML 01.10 # c\n--- a\n", R"("a")"},
      {"long version", "%YAML 1.1234567890\n--- a\n", R"("a")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Comparing the dumped text also checks the order of keys, which must be that of their first
    // appearance. The row "non-text keys" shows it: "None" is wanted before "3.5", which a mapping
    // sorted by key would put the other way round.
    EXPECT_EQ(yaml_safe_load(c.in).dump(), c.want);
  }
}

struct ErrorCase {
  const char* in;
  const char* kind;
  size_t line;
  size_t column;
  const char* message;  // str(error) from PyYAML where libyaml words it the same; else "" = not compared
};

TEST(YamlErrors, KindsPositionsAndMessages) {
  // The quoted line is indented by four spaces, so a caret stands after 4 + (column - 1) spaces:
  // eight for column 5 in "a: b: c". The byte-order mark is not counted in the column, which stays
  // 5, but it is part of the quoted line, so the caret there moves to nine spaces. A ReaderError
  // has no quoted line and gives a position counted from 0, so column 4 is "position 3". In the
  // long-line row the caret follows the shortened text, not the column.
  const ErrorCase cases[] = {
      {"a:\tb\n", "ScannerError", 1, 3,
       "while scanning for the next token\nfound character '\\t' that cannot start any token\n"
       "  in \"<unicode string>\", line 1, column 3:\n    a:\tb\n      ^"},
      {"a: b: c\n", "ScannerError", 1, 5,
       "mapping values are not allowed here\n  in \"<unicode string>\", line 1, column 5:\n    a: b: c\n        ^"},
      {"\xEF\xBB\xBF"
       "a: b: c\n",
       "ScannerError", 1, 5,
       "mapping values are not allowed here\n  in \"<unicode string>\", line 1, column 5:\n"
       "    \xEF\xBB\xBF"
       "a: b: c\n         ^"},
      {"a: @b\n", "ScannerError", 1, 4,
       "while scanning for the next token\nfound character '@' that cannot start any token\n"
       "  in \"<unicode string>\", line 1, column 4:\n    a: @b\n       ^"},
      {"a: 'x\n", "ScannerError", 2, 1,
       "while scanning a quoted scalar\n  in \"<unicode string>\", line 1, column 4:\n    a: 'x\n       ^\n"
       "found unexpected end of stream\n  in \"<unicode string>\", line 2, column 1:\n    \n    ^"},
      {"a:\n  b: 1\n c: 2\n", "ParserError", 3, 2,
       "while parsing a block mapping\n  in \"<unicode string>\", line 1, column 1:\n    a:\n    ^\n"
       "expected <block end>, but found '<block mapping start>'\n  in \"<unicode string>\", line 3, column 2:\n"
       "     c: 2\n     ^"},
      {"a: [1, 2\n", "ParserError", 2, 1,
       "while parsing a flow sequence\n  in \"<unicode string>\", line 1, column 4:\n    a: [1, 2\n       ^\n"
       "expected ',' or ']', but got '<stream end>'\n  in \"<unicode string>\", line 2, column 1:\n    \n    ^"},
      {"- desc: [P0] login\n", "ParserError", 1, 14, ""},
      {"- a\nb: 1\n", "ParserError", 2, 1, ""},
      {"{a: 1}\nb: 2\n", "ParserError", 2, 1,
       "expected '<document start>', but found '<block mapping start>'\n"
       "  in \"<unicode string>\", line 2, column 1:\n    b: 2\n    ^"},
      {"a: *\n", "ScannerError", 1, 5,
       "while scanning an alias\n  in \"<unicode string>\", line 1, column 4:\n    a: *\n       ^\n"
       "expected alphabetic or numeric character, but found '\\n'\n  in \"<unicode string>\", line 1, column 5:\n"
       "    a: *\n        ^"},
      {"a: |x\n", "ScannerError", 1, 5, ""},
      {"a: 1\n---\nb: 2\n", "ComposerError", 2, 1,
       "expected a single document in the stream\n  in \"<unicode string>\", line 1, column 1:\n    a: 1\n    ^\n"
       "but found another document\n  in \"<unicode string>\", line 2, column 1:\n    ---\n    ^"},
      {"a: *x\n", "ComposerError", 1, 4,
       "found undefined alias 'x'\n  in \"<unicode string>\", line 1, column 4:\n    a: *x\n       ^"},
      {"a: &x 1\nb: &x 2\n", "ComposerError", 2, 4,
       "found duplicate anchor 'x'; first occurrence\n  in \"<unicode string>\", line 1, column 4:\n    a: &x 1\n"
       "       ^\nsecond occurrence\n  in \"<unicode string>\", line 2, column 4:\n    b: &x 2\n       ^"},
      {"a: !foo bar\n", "ConstructorError", 1, 4,
       "could not determine a constructor for the tag '!foo'\n  in \"<unicode string>\", line 1, column 4:\n"
       "    a: !foo bar\n       ^"},
      {"k: =\n", "ConstructorError", 1, 4,
       "could not determine a constructor for the tag 'tag:yaml.org,2002:value'\n"
       "  in \"<unicode string>\", line 1, column 4:\n    k: =\n       ^"},
      {"? [1]\n: 2\n", "ConstructorError", 1, 3,
       "while constructing a mapping\n  in \"<unicode string>\", line 1, column 1:\n    ? [1]\n    ^\n"
       "found unhashable key\n  in \"<unicode string>\", line 1, column 3:\n    ? [1]\n      ^"},
      {"<<: 3\n", "ConstructorError", 1, 5,
       "while constructing a mapping\n  in \"<unicode string>\", line 1, column 1:\n    <<: 3\n    ^\n"
       "expected a mapping or list of mappings for merging, but found scalar\n"
       "  in \"<unicode string>\", line 1, column 5:\n    <<: 3\n        ^"},
      {"<<: [1]\n", "ConstructorError", 1, 6,
       "while constructing a mapping\n  in \"<unicode string>\", line 1, column 1:\n    <<: [1]\n    ^\n"
       "expected a mapping for merging, but found scalar\n  in \"<unicode string>\", line 1, column 6:\n"
       "    <<: [1]\n         ^"},
      {"a: !!str [1]\n", "ConstructorError", 1, 4,
       "expected a scalar node, but found sequence\n  in \"<unicode string>\", line 1, column 4:\n"
       "    a: !!str [1]\n       ^"},
      // Inside a flow collection PyYAML ends a plain scalar at "?", which
      // starts a key where only "," or the closing bracket may stand.
      {"a: [http://x/y?a=b]", "ParserError", 1, 15,
       "while parsing a flow sequence\n  in \"<unicode string>\", line 1, column 4:\n    a: [http://x/y?a=b]\n       "
       "^\n"
       "expected ',' or ']', but got '?'\n  in \"<unicode string>\", line 1, column 15:\n    a: [http://x/y?a=b]\n"
       "                  ^"},
      {"params: {redirect: http://x/y?a=b}", "ParserError", 1, 30,
       "while parsing a flow mapping\n  in \"<unicode string>\", line 1, column 9:\n"
       "    params: {redirect: http://x/y?a=b}\n            ^\nexpected ',' or '}', but got '?'\n"
       "  in \"<unicode string>\", line 1, column 30:\n    params: {redirect: http://x/y?a=b}\n"
       "                                 ^"},
      {"{k: b?c}", "ParserError", 1, 6, ""},
      // The scalar's anchor is taken before its "?" is met.
      {"k: [&a b, &a x?y]", "ComposerError", 1, 11,
       "found duplicate anchor 'a'; first occurrence\n  in \"<unicode string>\", line 1, column 5:\n"
       "    k: [&a b, &a x?y]\n        ^\nsecond occurrence\n  in \"<unicode string>\", line 1, column 11:\n"
       "    k: [&a b, &a x?y]\n              ^"},
      {"[a?]", "ParserError", 1, 3, ""},
      {"{a?b: c}", "ParserError", 1, 3, ""},
      {"[? a?b]", "ParserError", 1, 5, ""},
      {"[x, y\n  ?z]", "ParserError", 2, 3,
       "while parsing a flow sequence\n  in \"<unicode string>\", line 1, column 1:\n    [x, y\n    ^\n"
       "expected ',' or ']', but got '?'\n  in \"<unicode string>\", line 2, column 3:\n      ?z]\n      ^"},
      {"[a:?]", "ParserError", 1, 4,
       "while parsing a flow sequence\n  in \"<unicode string>\", line 1, column 1:\n    [a:?]\n    ^\n"
       "expected ',' or ']', but got '?'\n  in \"<unicode string>\", line 1, column 4:\n    [a:?]\n       ^"},
      {"k: !!binary aGVsb", "ConstructorError", 1, 4,
       "failed to decode base64 data: Invalid base64-encoded string: number of data characters (5) cannot be 1 "
       "more than a multiple of 4\n  in \"<unicode string>\", line 1, column 4:\n    k: !!binary aGVsb\n       ^"},
      {"k: !!binary aGVsbG8", "ConstructorError", 1, 4,
       "failed to decode base64 data: Incorrect padding\n  in \"<unicode string>\", line 1, column 4:\n"
       "    k: !!binary aGVsbG8\n       ^"},
      {"k: !!binary a\xC3\xA9=", "ConstructorError", 1, 4,
       "failed to convert base64 data into ascii: 'ascii' codec can't encode character '\\xe9' in position 1: "
       "ordinal not in range(128)\n  in \"<unicode string>\", line 1, column 4:\n    k: !!binary a\xC3\xA9=\n"
       "       ^"},
      {"k: !!binary \"a\\u20ac\\u20acb\"", "ConstructorError", 1, 4,
       "failed to convert base64 data into ascii: 'ascii' codec can't encode characters in position 1-2: "
       "ordinal not in range(128)\n  in \"<unicode string>\", line 1, column 4:\n"
       "    k: !!binary \"a\\u20ac\\u20acb\"\n       ^"},
      // Marks after such a ':' stand where the text has them.
      {"{a:[1], b: c: d}", "ParserError", 1, 13,
       "while parsing a flow mapping\n  in \"<unicode string>\", line 1, column 1:\n    {a:[1], b: c: d}\n    ^\n"
       "expected ',' or '}', but got ':'\n  in \"<unicode string>\", line 1, column 13:\n    {a:[1], b: c: d}\n"
       "                ^"},
      {"[a:, b:, c: @]", "ScannerError", 1, 13,
       "while scanning for the next token\nfound character '@' that cannot start any token\n"
       "  in \"<unicode string>\", line 1, column 13:\n    [a:, b:, c: @]\n                ^"},
      // A directive asks for "---" after it; so does an ignored one.
      {"%FOO bar\na: 1\n", "ParserError", 2, 1,
       "expected '<document start>', but found '<scalar>'\n  in \"<unicode string>\", line 2, column 1:\n    a: 1\n"
       "    ^"},
      {"%FOO\n", "ParserError", 2, 1,
       "expected '<document start>', but found '<stream end>'\n  in \"<unicode string>\", line 2, column 1:\n    \n    "
       "^"},
      {"%YAML 1.1\n%FOO\n? a\n", "ScannerError", 3, 1,
       "mapping keys are not allowed here\n  in \"<unicode string>\", line 3, column 1:\n    ? a\n    ^"},
      {"%FOO\n- a\n", "ScannerError", 2, 1,
       "sequence entries are not allowed here\n  in \"<unicode string>\", line 2, column 1:\n    - a\n    ^"},
      {"a: 1\n%FOO\nb: 2\n", "ParserError", 3, 1,
       "expected '<document start>', but found '<scalar>'\n  in \"<unicode string>\", line 3, column 1:\n    b: 2\n"
       "    ^"},
      {"a: 1\n%FOO\n---\nb: 2\n", "ComposerError", 2, 1,
       "expected a single document in the stream\n  in \"<unicode string>\", line 1, column 1:\n    a: 1\n    ^\n"
       "but found another document\n  in \"<unicode string>\", line 2, column 1:\n    %FOO\n    ^"},
      {"%FOO\tbar\n---\na\n", "ScannerError", 1, 5,
       "while scanning a directive\n  in \"<unicode string>\", line 1, column 1:\n    %FOO\tbar\n    ^\n"
       "expected alphabetic or numeric character, but found '\\t'\n  in \"<unicode string>\", line 1, column 5:\n"
       "    %FOO\tbar\n        ^"},
      {"%YAML 2.0\n---\na\n", "ParserError", 1, 1,
       "found incompatible YAML document (version 1.* is required)\n  in \"<unicode string>\", line 1, column 1:\n"
       "    %YAML 2.0\n    ^"},
      {"%YAML 1.3\n%YAML 1.1\n---\na\n", "ParserError", 2, 1,
       "found duplicate YAML directive\n  in \"<unicode string>\", line 2, column 1:\n    %YAML 1.1\n    ^"},
      {"%YAML 1.1\t\n---\na\n", "ScannerError", 1, 10,
       "while scanning a directive\n  in \"<unicode string>\", line 1, column 1:\n    %YAML 1.1\t\n    ^\n"
       "expected a digit or ' ', but found '\\t'\n  in \"<unicode string>\", line 1, column 10:\n    %YAML 1.1\t\n"
       "             ^"},
      {"%TAG ! !\n%TAG ! !\n---\na\n", "ParserError", 2, 1,
       "duplicate tag handle '!'\n  in \"<unicode string>\", line 2, column 1:\n    %TAG ! !\n    ^"},
      {"x: \x07\n", "ReaderError", 1, 4,
       "unacceptable character #x0007: special characters are not allowed\n  in \"<unicode string>\", position 3"},
      {"a: &r [1, *r]\n", "ConstructorError", 1, 11, ""},
      // A long line is cut around the mark.
      {"a: xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx: b\n",
       "ScannerError", 1, 104,
       "mapping values are not allowed here\n  in \"<unicode string>\", line 1, column 104:\n"
       "     ... xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx: b\n                                         ^"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    try {
      // The rows are plain C strings, so a NUL would end the text early. Control characters such
      // as \x07 can be written in this table, while the NUL case is in the next test, which builds
      // a std::string.
      yaml_safe_load(c.in);
      ADD_FAILURE() << "no error";
    } catch (const YamlError& e) {
      EXPECT_EQ(e.kind, c.kind);
      EXPECT_EQ(e.line, c.line);
      EXPECT_EQ(e.column, c.column);
      // An empty message means that the wording is not compared. The kind and place of such a row
      // have been checked by then.
      if (*c.message) {
        EXPECT_EQ(std::string(e.what()), c.message);
      }
    }
  }
}

// The characters on each side of every edge of the accepted set, each in a
// quoted value on the second line: refused with its place, or read.
TEST(YamlErrors, CharactersOnEachSideOfTheAcceptedSet) {
  // The values come in neighbours, such as 0x7E and 0x7F or 0x84, 0x85 and 0x86, so that a range
  // that is off by one fails a row. The list goes from 0xD7FF straight to 0xE000 because the code
  // points between them are surrogates, which have no valid UTF-8 form.
  const std::pair<char32_t, bool> cases[] = {
      {0x00, false},   {0x08, false},    {0x09, true},   {0x0A, true},   {0x0B, false},   {0x0C, false},
      {0x0D, true},    {0x0E, false},    {0x1F, false},  {0x20, true},   {0x7E, true},    {0x7F, false},
      {0x80, false},   {0x84, false},    {0x85, true},   {0x86, false},  {0x9F, false},   {0xA0, true},
      {0xD7FF, true},  {0xE000, true},   {0xFEFF, true}, {0xFFFD, true}, {0xFFFE, false}, {0xFFFF, false},
      {0x10000, true}, {0x10FFFF, true},
  };
  for (const auto& [cp, accepted] : cases) {
    std::string text = "a: 1\nb: 'x";
    // Appending to a std::string keeps U+0000 as a character of the text. The length travels with
    // the string, so the reader meets the NUL instead of stopping before it.
    append_utf8(text, cp);
    text += "'\n";
    // The cast makes a failure print the code point as a number.
    SCOPED_TRACE(static_cast<unsigned>(cp));
    try {
      // The value of "a" is read rather than that of "b", because some accepted characters change
      // what "b" holds: 0x0A, 0x0D and 0x85 are line breaks, which a quoted scalar folds. "a"
      // comes before the tested character and is 1 whichever one it is.
      EXPECT_EQ(yaml_safe_load(text)["a"], 1);
      // Reached when the text has loaded, so for a character marked false this is the line that
      // reports the missing refusal.
      EXPECT_TRUE(accepted);
    } catch (const YamlError& e) {
      // The reverse case: a refusal of a character marked true fails here, with the reader's
      // message added to show why.
      EXPECT_FALSE(accepted) << e.what();
      EXPECT_EQ(e.kind, "ReaderError");
      EXPECT_EQ(e.line, 2u);
      EXPECT_EQ(e.column, 6u);
      EXPECT_NE(std::string(e.what()).find("position 10"), std::string::npos) << e.what();
    }
  }
}

// PyYAML refuses a tab wherever a token could start; libyaml alone would not.
TEST(YamlErrors, TabsOutsideScalarsAndComments) {
  // Each row is a text with the line and column of the tab that is refused. A tab after plain text
  // counts as well: in "a: b\tc" the scalar ends at "b", and the tab at column 5 is then met while
  // looking for the next token. In the last row the tab of the second line is the one to be named.
  const std::tuple<const char*, size_t, size_t> cases[] = {
      {"a: b\tc\n", 1, 5},         {"a: b\t# c\n", 1, 5}, {"a: 'x'\t\n", 1, 7}, {"a:\t\n", 1, 3},
      {"a: \tb\n", 1, 4},          {"- \tx\n", 1, 3},     {"[a,\tb]\n", 1, 4},  {"a: b \tc\n", 1, 6},
      {"a: b\n\t\n", 2, 1},        {"{a:\tb}\n", 1, 4},   {"key\t: v\n", 1, 4}, {"a: b c\td\n", 1, 7},
      {"a: 'q'\nb: x\ty\n", 2, 5},
  };
  for (const auto& [in, line, column] : cases) {
    SCOPED_TRACE(in);
    try {
      yaml_safe_load(in);
      ADD_FAILURE() << "no error";
    } catch (const YamlError& e) {
      EXPECT_EQ(e.kind, "ScannerError");
      // 90 is the exact length of the text compared with: 34 characters for the first line, 49 for
      // the second, line breaks included, and 7 for the start of the mark. Change the two
      // together. The tab must appear in the message as a backslash and a "t", not as a raw tab.
      EXPECT_EQ(std::string(e.what()).substr(0, 90),
                "while scanning for the next token\nfound character '\\t' that cannot start any token\n  in \"<");
      EXPECT_EQ(e.line, line);
      EXPECT_EQ(e.column, column);
    }
  }
}

TEST(YamlLimits, BillionLaughsIsRefusedQuickly) {
  // "a" holds ten scalars and the letters "b" to "j" each hold ten aliases to the letter before,
  // so full expansion multiplies by ten per line: 100 for "b" and 10^10 for "j", out of a text of
  // less than a kilobyte.
  std::string doc = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  for (char c = 'b'; c <= 'j'; ++c) {
    std::string prev(1, static_cast<char>(c - 1));
    doc += std::string(1, c) + ": &" + c + " [";
    // The first alias gets no comma before it. For c = 'b' the finished line reads "b: &b [*a, *a,
    // ...]" with ten aliases.
    for (int i = 0; i < 10; ++i) doc += (i ? ", *" : "*") + prev;
    doc += "]\n";
  }
  // The node count, not the clock, stops it: the refusal names the cap.
  auto expansion_refused = [](const std::string& text) {
    // Gives true just for the refusal that names the node cap. A text that loads, or one refused
    // for some other reason such as a syntax slip in the generated document, gives false and so
    // fails the expectation.
    try {
      yaml_safe_load(text);
    } catch (const YamlError& e) {
      return std::string(e.what()).find("too many nodes through aliases (more than 1000000 added)") !=
             std::string::npos;
    }
    return false;
  };
  EXPECT_TRUE(expansion_refused(doc));

  // The same through merge keys.
  std::string merges = "a0: &a0 {k0: 1, k1: 1, k2: 1, k3: 1, k4: 1, k5: 1, k6: 1, k7: 1, k8: 1, k9: 1}\n";
  // Here the result would stay small: merging the same ten keys over and over still leaves k0 to
  // k9. The pairs to be gone through are what grows, from 10 in a0 to 100 in a1 and 10^12 in a11,
  // so a cap on the size of the finished mappings would not stop this text.
  for (int level = 1; level < 12; ++level) {
    std::string prev = "a" + std::to_string(level - 1);
    std::string name = "a" + std::to_string(level);
    merges += name + ": &" + name + " {<<: [";
    for (int i = 0; i < 10; ++i) merges += (i ? ", *" : "*") + prev;
    merges += "]}\n";
  }
  EXPECT_TRUE(expansion_refused(merges));

  // The brackets are balanced, so the text is well formed and what is wrong with it is its depth,
  // five times the cap of 1000 levels. No alias is involved; the nesting is written out in full.
  EXPECT_THROW(yaml_safe_load(std::string(5000, '[') + std::string(5000, ']')), YamlError);
}

// "- &x" + k nested lists, then "- " + m lists around "*x": the alias puts
// the anchored value's k levels under m + 1 others.
std::string alias_under_lists(int k, int m) {
  // For k = 2 and m = 1 this gives "- &x [[]]" and "- [*x]". Below the root list at level 0, the m
  // lists take levels 1 to m and the aliased ones m + 1 to m + k, so the deepest level is k + m,
  // here 3.
  return "- &x " + std::string(k, '[') + std::string(k, ']') + "\n- " + std::string(m, '[') + "*x" +
         std::string(m, ']') + "\n";
}

TEST(YamlLimits, AliasesCountTowardsTheNestingCap) {
  // The root list is level 0, so 500 + 500 levels end exactly at the cap.
  EXPECT_NO_THROW(yaml_safe_load(alias_under_lists(500, 500)));
  // The same sum of 1000 split unevenly, so that nearly the whole depth comes from the anchored
  // value.
  EXPECT_NO_THROW(yaml_safe_load(alias_under_lists(999, 1)));
  // The three pairs add up to 1001, one past the cap, yet no single part is deeper than 999. As
  // written the text stays within the cap, and it can be refused only if the levels behind the
  // alias are added to those around it.
  for (const auto& [k, m] : {std::pair{500, 501}, std::pair{999, 2}, std::pair{2, 999}}) {
    try {
      yaml_safe_load(alias_under_lists(k, m));
      ADD_FAILURE() << "loaded " << k << " + " << m << " levels";
    } catch (const YamlError& e) {
      EXPECT_EQ(e.kind, "ConstructorError");
      EXPECT_NE(std::string(e.what()).find("nesting deeper than 1000 levels"), std::string::npos) << e.what();
    }
  }
  // A chain of anchors, each adding 500 levels to the last, stops at the
  // first one past the cap instead of building a value 20,000 levels deep.
  std::string chain = "- &a0 " + std::string(500, '[') + std::string(500, ']') + "\n";
  // Anchor a0 is 500 levels deep and a1 is 1000, which still fits below the root as in the 500 +
  // 500 case above. a2 would reach 1500 and is the first to be refused; without that, a39 would be
  // 40 * 500 = 20,000 levels deep.
  for (int i = 1; i < 40; ++i) {
    chain += "- &a" + std::to_string(i) + " " + std::string(500, '[') + "*a" + std::to_string(i - 1) +
             std::string(500, ']') + "\n";
  }
  EXPECT_THROW(yaml_safe_load(chain), YamlError);
}

// Each ':' that ends a flow scalar right before ",[]{}" has the text read
// once more; up to 1000 of them load.
TEST(YamlLimits, ColonsEndingFlowScalarsAreCapped) {
  // For n = 2 the text is "[a:,a:,]". A comma before the closing bracket adds no entry, so the
  // list has exactly n entries, and n is also the number of colons that count towards the cap.
  auto colons = [](int n) {
    std::string doc = "[";
    for (int i = 0; i < n; ++i) doc += "a:,";
    return doc + "]";
  };
  EXPECT_EQ(yaml_safe_load(colons(1000)).size(), 1000u);
  try {
    yaml_safe_load(colons(1001));
    ADD_FAILURE() << "loaded 1001";
  } catch (const YamlError& e) {
    EXPECT_EQ(e.kind, "ScannerError");
    // The bracket is column 1 and an entry "a:," takes three columns, so the first colon is at
    // column 3 and the nth at 3 * n. The error must therefore point at colon 1001, the first past
    // the cap, at column 3003.
    EXPECT_EQ(e.column, 3 * 1001u);
  }
}

TEST(YamlLimits, LargePlainDocumentLoadsInLinearTime) {
  // Keys and anchor names carry the index, so the number of distinct keys in the root mapping and
  // of known anchors grows with the document. A search through the earlier ones for each new entry
  // would make loading quadratic. The repeated "dup" at the end has the duplicate rule applied to
  // a mapping that is already large.
  auto document = [](size_t keys) {
    std::string doc;
    for (size_t i = 0; i < keys; ++i)
      doc += "key" + std::to_string(i) + ": {a: 1, b: [x, y], c: &c" + std::to_string(i) + " v}\n";
    return doc + "dup: 1\ndup: 2\n";
  };
  Json v = yaml_safe_load(document(20000));
  // The 20,000 numbered keys plus one for "dup", whose two lines share an entry.
  EXPECT_EQ(v.size(), 20001u);
  EXPECT_EQ(v["dup"], 2);
  // The linear check covers loading alone as the timed action, with `document` handed over
  // separately to build the text for a given size.
  EXPECT_TRUE(testkit::grows_linearly(
      testkit::measure_growth(20000, document, [](const std::string& doc) { yaml_safe_load(doc); })));
}

}  // namespace
}  // namespace velkin
