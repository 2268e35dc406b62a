/*
 * Holds a JSON reader and writer to the results of Python's json module, byte for byte and error
 * message for error message. The first tests drive loads and dumps from tables of literal texts,
 * which makes those two the yardstick for the rest. The later tests feed the forms that work
 * straight from the text, try_reformat and try_loads_members, and compare each output and each
 * refusal with what the decoded tree gives. Their inputs come from reformat_texts, a fixed list
 * used by several tests, and from random_json, a seeded generator. The tests share no mutable
 * state, so they can run in any order.
 */
#include "support/pyjson.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "testkit/growth.hpp"

namespace velkin {
namespace {

// json.dumps(x, ensure_ascii=False) in Python's shapes: indent=2, the default
// one-line separators ", " and ": ", sort_keys. Traps: 1e15 written as
// 1000000000000000.0, -0.0 kept, U+2028/DEL/BOM not escaped, control
// characters as lower-case \u00XX, empty containers inside indented output.
TEST(Dumps, MatchesPythonShapes) {
  // One input with its four expected texts: indented or on one line, each with keys in the order
  // read and with keys sorted. Sorting reaches nested objects too: {"z": 1, "a": {"y": 2, "b": 3}}
  // comes out with "a" first and, inside it, "b" before "y".
  struct Case {
    const char* input;
    const char* indent2;
    const char* one_line;
    const char* sorted;
    const char* indent2_sorted;
  };
  // Each input is already written in the one-line form, so its one_line column repeats it and
  // loading then dumping must change nothing. A new row has to be spelt that way too, or its
  // one_line text must differ from its input.
  const std::vector<Case> cases = {
      {"{\"a\": 1, \"b\": [1, 2.5, \"é\"], \"c\": {}, \"d\": [], \"e\": null, \"f\": true}",
       "{\n  \"a\": 1,\n  \"b\": [\n    1,\n    2.5,\n    \"é\"\n  ],\n  \"c\": {},\n  \"d\": [],\n  \"e\": null,\n  "
       "\"f\": true\n}",
       "{\"a\": 1, \"b\": [1, 2.5, \"é\"], \"c\": {}, \"d\": [], \"e\": null, \"f\": true}",
       "{\"a\": 1, \"b\": [1, 2.5, \"é\"], \"c\": {}, \"d\": [], \"e\": null, \"f\": true}",
       "{\n  \"a\": 1,\n  \"b\": [\n    1,\n    2.5,\n    \"é\"\n  ],\n  \"c\": {},\n  \"d\": [],\n  \"e\": null,\n  "
       "\"f\": true\n}"},
      {"{\"nested\": {\"empty_list\": [], \"empty_obj\": {}, \"list\": [[], {}, [1]]}}",
       "{\n  \"nested\": {\n    \"empty_list\": [],\n    \"empty_obj\": {},\n    \"list\": [\n      [],\n      {},\n   "
       "   [\n        1\n      ]\n    ]\n  }\n}",
       "{\"nested\": {\"empty_list\": [], \"empty_obj\": {}, \"list\": [[], {}, [1]]}}",
       "{\"nested\": {\"empty_list\": [], \"empty_obj\": {}, \"list\": [[], {}, [1]]}}",
       "{\n  \"nested\": {\n    \"empty_list\": [],\n    \"empty_obj\": {},\n    \"list\": [\n      [],\n      {},\n   "
       "   [\n        1\n      ]\n    ]\n  }\n}"},
      {"{\"ctl\": \"\\u0000\\u0001\\u001f\177\342\200\250\342\200\251\357\273\277\", \"quote\": \"\\\"\\\\/\", "
       "\"tab\": \"\\t\\n\\r\\b\\f\"}",
       "{\n  \"ctl\": \"\\u0000\\u0001\\u001f\177\342\200\250\342\200\251\357\273\277\",\n  \"quote\": "
       "\"\\\"\\\\/\",\n  \"tab\": \"\\t\\n\\r\\b\\f\"\n}",
       "{\"ctl\": \"\\u0000\\u0001\\u001f\177\342\200\250\342\200\251\357\273\277\", \"quote\": \"\\\"\\\\/\", "
       "\"tab\": \"\\t\\n\\r\\b\\f\"}",
       "{\"ctl\": \"\\u0000\\u0001\\u001f\177\342\200\250\342\200\251\357\273\277\", \"quote\": \"\\\"\\\\/\", "
       "\"tab\": \"\\t\\n\\r\\b\\f\"}",
       "{\n  \"ctl\": \"\\u0000\\u0001\\u001f\177\342\200\250\342\200\251\357\273\277\",\n  \"quote\": "
       "\"\\\"\\\\/\",\n  \"tab\": \"\\t\\n\\r\\b\\f\"\n}"},
      {"{\"floats\": [1000000000000000.0, 1500000000000000.0, 1e+16, 1e-05, 0.1, 100.0, -0.0, 3.0]}",
       "{\n  \"floats\": [\n    1000000000000000.0,\n    1500000000000000.0,\n    1e+16,\n    1e-05,\n    0.1,\n    "
       "100.0,\n    -0.0,\n    3.0\n  ]\n}",
       "{\"floats\": [1000000000000000.0, 1500000000000000.0, 1e+16, 1e-05, 0.1, 100.0, -0.0, 3.0]}",
       "{\"floats\": [1000000000000000.0, 1500000000000000.0, 1e+16, 1e-05, 0.1, 100.0, -0.0, 3.0]}",
       "{\n  \"floats\": [\n    1000000000000000.0,\n    1500000000000000.0,\n    1e+16,\n    1e-05,\n    0.1,\n    "
       "100.0,\n    -0.0,\n    3.0\n  ]\n}"},
      {"{\"cjk\": \"研发部\", \"emoji\": \"😀\", \"mixed\": \"a—b\"}",
       "{\n  \"cjk\": \"研发部\",\n  \"emoji\": \"😀\",\n  \"mixed\": \"a—b\"\n}",
       "{\"cjk\": \"研发部\", \"emoji\": \"😀\", \"mixed\": \"a—b\"}",
       "{\"cjk\": \"研发部\", \"emoji\": \"😀\", \"mixed\": \"a—b\"}",
       "{\n  \"cjk\": \"研发部\",\n  \"emoji\": \"😀\",\n  \"mixed\": \"a—b\"\n}"},
      {"[1, \"two\", 3.0, [4, [5, {\"six\": 6}]]]",
       "[\n  1,\n  \"two\",\n  3.0,\n  [\n    4,\n    [\n      5,\n      {\n        \"six\": 6\n      }\n    ]\n  ]\n]",
       "[1, \"two\", 3.0, [4, [5, {\"six\": 6}]]]", "[1, \"two\", 3.0, [4, [5, {\"six\": 6}]]]",
       "[\n  1,\n  \"two\",\n  3.0,\n  [\n    4,\n    [\n      5,\n      {\n        \"six\": 6\n      }\n    ]\n  "
       "]\n]"},
      {"{\"z\": 1, \"a\": {\"y\": 2, \"b\": 3}, \"m\": [{\"d\": 1, \"c\": 2}]}",
       "{\n  \"z\": 1,\n  \"a\": {\n    \"y\": 2,\n    \"b\": 3\n  },\n  \"m\": [\n    {\n      \"d\": 1,\n      "
       "\"c\": 2\n    }\n  ]\n}",
       "{\"z\": 1, \"a\": {\"y\": 2, \"b\": 3}, \"m\": [{\"d\": 1, \"c\": 2}]}",
       "{\"a\": {\"b\": 3, \"y\": 2}, \"m\": [{\"c\": 2, \"d\": 1}], \"z\": 1}",
       "{\n  \"a\": {\n    \"b\": 3,\n    \"y\": 2\n  },\n  \"m\": [\n    {\n      \"c\": 2,\n      \"d\": 1\n    }\n  "
       "],\n  \"z\": 1\n}"},
      {"\"plain text\"", "\"plain text\"", "\"plain text\"", "\"plain text\"", "\"plain text\""},
      {"12", "12", "12", "12", "12"},
      {"1.0", "1.0", "1.0", "1.0", "1.0"},
      {"null", "null", "null", "null", "null"},
      {"true", "true", "true", "true", "true"},
      {"[]", "[]", "[]", "[]", "[]"},
      {"{}", "{}", "{}", "{}", "{}"},
  };
  // The value is parsed once and written four times, so a writer that reordered or altered the
  // tree while sorting would spoil the checks after it.
  for (const Case& c : cases) {
    const Json v = loads(c.input);
    EXPECT_EQ(dumps_pretty(v), c.indent2) << c.input;
    EXPECT_EQ(dumps(v), c.one_line) << c.input;
    EXPECT_EQ(dumps_sorted(v), c.sorted) << c.input;
    // Sorted and indented output goes through the general options, with indent 2 giving the same
    // layout that dumps_pretty gives for unsorted keys.
    DumpOptions opt;
    opt.indent = 2;
    opt.sort_keys = true;
    EXPECT_EQ(dumps(v, opt), c.indent2_sorted) << c.input;
  }
}

// Covers values and option mixes outside the four usual shapes: numbers JSON has no literal for,
// escaped output, compact separators and an indent of zero.
TEST(Dumps, NonFiniteFloatsAndOtherShapes) {
  const double inf = std::numeric_limits<double>::infinity();
  // These three cannot be compared as numbers in a useful way, since NaN differs from itself, so
  // the check is made on the written text.
  const Json v = Json::array({std::nan(""), inf, -inf});
  EXPECT_EQ(dumps(v), "[NaN, Infinity, -Infinity]");

  const Json m = loads(R"({"b": [1, {"x": "\u00e9\ud83d\ude00\u007f"}], "a": null})");
  // The options are filled by position: indent first, then three flags whose effects show in the
  // rows as sorted keys, ASCII escapes and separators without spaces. Reordering the bool fields
  // of DumpOptions would still compile here but would test other settings.
  struct Case {
    DumpOptions opt;
    const char* out;
  };
  // An indent of 0 is not the same as -1: it still breaks lines after each bracket and comma but
  // puts no spaces before them, while -1 keeps the whole text on one line.
  const std::vector<Case> cases = {
      {{-1, false, true, false}, R"({"b": [1, {"x": "\u00e9\ud83d\ude00\u007f"}], "a": null})"},
      {{-1, true, false, true}, "{\"a\":null,\"b\":[1,{\"x\":\"\xC3\xA9\xF0\x9F\x98\x80\x7F\"}]}"},
      {{0, false, false, false}, "{\n\"b\": [\n1,\n{\n\"x\": \"\xC3\xA9\xF0\x9F\x98\x80\x7F\"\n}\n],\n\"a\": null\n}"},
  };
  // All rows write the same tree, so sorting in the second row must leave it unsorted for the
  // third, which expects "b" before "a" again.
  for (const Case& c : cases) EXPECT_EQ(dumps(m, c.opt), c.out);
}

// Bytes have no JSON form; they are written as their str(), like default=str.
// A value rendered on its own at a depth reads as it does inside the whole
// indented document.
TEST(Dumps, PrettyAppendAtDepthMatchesTheNestedDocument) {
  // The texts include scalars and empty containers, which stay on one line, and nested ones, whose
  // inner lines must be shifted by the starting depth.
  for (const char* text : {"1", "\"é\"", "null", "{}", "[]", "[1, {\"a\": [], \"b\": {\"c\": [2, 3]}}]",
                           "{\"x\": {\"y\": {\"z\": 1.5}}}"}) {
    const Json v = loads(text);
    // Places the value two levels down, inside an array inside an object. Its lines therefore
    // start at 2 * 2 = 4 spaces.
    Json doc = Json::object();
    doc["k"] = Json::array({v});
    // The prefix already ends with the four spaces of the first line, so dumps_pretty_append must
    // add none before the value; only the lines after the first get their indentation from the
    // depth passed in.
    std::string out = "{\n  \"k\": [\n    ";
    // Appends to what out already holds. Clearing it first would lose the prefix and fail the
    // comparison.
    dumps_pretty_append(out, v, 2);
    out += "\n  ]\n}";
    EXPECT_EQ(out, dumps_pretty(doc)) << text;
  }
}

TEST(Dumps, BytesAsTheirTextLikeDefaultStr) {
  // The apostrophe in the first value makes Python choose double quotes for its bytes text,
  // b"it's", while the second value keeps the usual single quotes.
  const Json v = Json::array({Json::binary({'i', 't', '\'', 's'}), {{"b", Json::binary({0xC3, 0xA9})}}});
  // Two layers of escaping meet here. The bytes C3 A9 are first spelt as \xc3\xa9 and not decoded
  // to é, and then each backslash is doubled because the text sits in a JSON string. The double
  // quotes of b"it's" are escaped for the same reason.
  EXPECT_EQ(dumps(v), R"(["b\"it's\"", {"b": "b'\\xc3\\xa9'"}])");
  EXPECT_EQ(dumps_pretty(v), "[\n  \"b\\\"it's\\\"\",\n  {\n    \"b\": \"b'\\\\xc3\\\\xa9'\"\n  }\n]");
}

// Text that is not UTF-8 never reaches the output as raw bytes.
TEST(Dumps, InvalidUtf8BecomesReplacementCharacter) {
  // The literal is split after \xff because a hex escape takes in as many hex digits as follow,
  // and the letter b is one. The expected text is split after \xBD for the same reason.
  EXPECT_EQ(dumps(Json(std::string("a\xff"
                                   "b"))),
            "\"a\xEF\xBF\xBD"
            "b\"");
  DumpOptions ascii;
  ascii.ensure_ascii = true;
  EXPECT_EQ(dumps(Json(std::string("a\xc3")), ascii), "\"a\\ufffd\"");
}

// Plain text is copied in runs of eight bytes: a character that needs care
// must be caught wherever it falls in such a run, and so must the end.
TEST(Dumps, SpecialCharacterAtEveryPlaceOfARun) {
  struct Case {
    const char* raw;
    const char* text;   // json.dumps(..., ensure_ascii=False)
    const char* ascii;  // json.dumps(...)
  };
  // The rows sit on both sides of the limits: 0x1f is escaped but a space is not, and ~ is plain
  // while 0x7f is escaped only for ASCII output. The last two rows take two and four bytes, so
  // they can also straddle two runs.
  const Case cases[] = {
      {"\"", "\\\"", "\\\""},
      {"\\", "\\\\", "\\\\"},
      {"\n", "\\n", "\\n"},
      {"\x01", "\\u0001", "\\u0001"},
      {"\x1f", "\\u001f", "\\u001f"},
      {" ", " ", " "},
      {"~", "~", "~"},
      {"\x7f", "\x7f", "\\u007f"},
      {"é", "é", "\\u00e9"},
      {"😀", "😀", "\\ud83d\\ude00"},
  };
  DumpOptions ascii;
  ascii.ensure_ascii = true;
  for (const Case& c : cases) {
    // The plain letters add up to 17, two runs of eight and one more, and the character under test
    // moves through all 18 places among them. With before = 7, a four-byte emoji fills bytes 7 to
    // 10 and so crosses from the first eight bytes into the next.
    for (size_t before = 0; before < 18; ++before) {
      // The bound of 18 on before keeps this unsigned subtraction from wrapping: the last round
      // gives 17 - 17 = 0 letters after the character.
      const size_t after = 17 - before;
      const std::string a(before, 'a'), b(after, 'b');
      const std::string s = a + c.raw + b;
      EXPECT_EQ(dumps(Json(s)), "\"" + a + c.text + b + "\"") << before << " " << c.text;
      EXPECT_EQ(dumps(Json(s), ascii), "\"" + a + c.ascii + b + "\"") << before << " " << c.ascii;
    }
  }
}

// json.loads: accepted texts shown as Python re-dumps them, rejected texts
// with Python's JSONDecodeError message. Traps: the byte-order mark, NaN and
// Infinity literals, "01" and "1." as extra data, duplicate keys keeping the
// first place, -0.0, positions counted in code points.
TEST(Loads, MatchesPython) {
  // The meaning of result depends on ok: a re-dumped value for accepted input, the full error text
  // for refused input.
  struct Case {
    const char* input;
    bool ok;
    const char* result;  // dumps of the value, or the error message
  };
  const std::vector<Case> cases = {
      {"", false, "Expecting value: line 1 column 1 (char 0)"},
      {" ", false, "Expecting value: line 1 column 2 (char 1)"},
      {"\357\273\277{}", false, "Unexpected UTF-8 BOM (decode using utf-8-sig): line 1 column 1 (char 0)"},
      {"[1,]", false, "Expecting value: line 1 column 4 (char 3)"},
      {"{\"a\" 1}", false, "Expecting ':' delimiter: line 1 column 6 (char 5)"},
      {"{\"a\":1,}", false, "Expecting property name enclosed in double quotes: line 1 column 8 (char 7)"},
      {"[1 2]", false, "Expecting ',' delimiter: line 1 column 4 (char 3)"},
      {"\"abc", false, "Unterminated string starting at: line 1 column 1 (char 0)"},
      {"\"a\\x\"", false, "Invalid \\escape: line 1 column 3 (char 2)"},
      {"\"\\u12\"", false, "Invalid \\uXXXX escape: line 1 column 3 (char 2)"},
      {"\"ab\\u12g4\"", false, "Invalid \\uXXXX escape: line 1 column 5 (char 4)"},
      {"\"\\ud800\\u12\"", false, "Invalid \\uXXXX escape: line 1 column 9 (char 8)"},
      {"\"a\001\"", false, "Invalid control character at: line 1 column 3 (char 2)"},
      {"nul", false, "Expecting value: line 1 column 1 (char 0)"},
      {"1 2", false, "Extra data: line 1 column 3 (char 2)"},
      {"{1:2}", false, "Expecting property name enclosed in double quotes: line 1 column 2 (char 1)"},
      {"[-]", false, "Expecting value: line 1 column 2 (char 1)"},
      {"01", false, "Extra data: line 1 column 2 (char 1)"},
      {"1.", false, "Extra data: line 1 column 2 (char 1)"},
      {"1e", false, "Extra data: line 1 column 2 (char 1)"},
      {"1e+", false, "Extra data: line 1 column 2 (char 1)"},
      {"-", false, "Expecting value: line 1 column 1 (char 0)"},
      {"NaN", true, "NaN"},
      {"-NaN", false, "Expecting value: line 1 column 1 (char 0)"},
      {"Infinity", true, "Infinity"},
      {"-Infinity", true, "-Infinity"},
      {"+1", false, "Expecting value: line 1 column 1 (char 0)"},
      {"1e5", true, "100000.0"},
      {"1E+2", true, "100.0"},
      {".5", false, "Expecting value: line 1 column 1 (char 0)"},
      {"[1,\n  x]", false, "Expecting value: line 2 column 3 (char 6)"},
      {"\"\\ud800\\udc00\"", true, "\"𐀀\""},
      {"9223372036854775807", true, "9223372036854775807"},
      {"-9223372036854775808", true, "-9223372036854775808"},
      {"18446744073709551615", true, "18446744073709551615"},
      {"-0", true, "0"},
      {"-0.0", true, "-0.0"},
      {"1e400", true, "Infinity"},
      {"-1e-400", true, "-0.0"},
      {"{\"data\": 1e9223372036854775807}", true, "{\"data\": Infinity}"},
      {"-1e9223372036854775807", true, "-Infinity"},
      {"{\"a\":1,\"a\":2,\"b\":3}", true, "{\"a\": 2, \"b\": 3}"},
      {"true false", false, "Extra data: line 1 column 6 (char 5)"},
      {" \t\n\r[ ]\r\n", true, "[]"},
      {"[", false, "Expecting value: line 1 column 2 (char 1)"},
      {"{", false, "Expecting property name enclosed in double quotes: line 1 column 2 (char 1)"},
      {"{\"a\"", false, "Expecting ':' delimiter: line 1 column 5 (char 4)"},
      {"{\"a\":", false, "Expecting value: line 1 column 6 (char 5)"},
      {"tru", false, "Expecting value: line 1 column 1 (char 0)"},
      {"\"é\" x", false, "Extra data: line 1 column 5 (char 4)"},
      {"\302\240[]", false, "Expecting value: line 1 column 1 (char 0)"},
      {"\"é\\n\\/\"", true, "\"é\\n/\""},
      {"{\"k\": [1, {\"x\": null}], \"e\": {}}", true, "{\"k\": [1, {\"x\": null}], \"e\": {}}"},
      {"\"tab\there\"", false, "Invalid control character at: line 1 column 5 (char 4)"},
      {"[1]\n\n x", false, "Extra data: line 3 column 2 (char 6)"},
  };
  for (const Case& c : cases) {
    if (c.ok) {
      EXPECT_EQ(dumps(loads(c.input)), c.result) << c.input;
    } else {
      // The catch takes only JsonDecodeError, so any other exception leaves the test body and is
      // reported as a failure. ADD_FAILURE covers the case where loads returns normally.
      try {
        loads(c.input);
        ADD_FAILURE() << "accepted: " << c.input;
      } catch (const JsonDecodeError& e) {
        EXPECT_EQ(std::string(e.what()), c.result) << c.input;
      }
    }
    // try_loads gives no message, so it is held only to the same verdict as loads, for accepted
    // and refused rows alike.
    Json out;
    EXPECT_EQ(try_loads(c.input, out), c.ok) << c.input;
  }
}

TEST(Loads, KeepsKindsAndOrder) {
  // The key "a" appears twice: the later true replaces 1.0 but stays in the second place, between
  // "z" and "m".
  const Json v = loads(R"({"z": 1, "a": 1.0, "m": -0.0, "big": 123456789012345678901234, "a": true})");
  // Five members are written but one key is repeated, which leaves four. This is an ASSERT because
  // the iterator steps below would run past the end of a shorter object.
  ASSERT_EQ(v.size(), 4u);
  // The checks walk the object in its stored order, so each ++it matters: "z", then "a", then "m".
  auto it = v.begin();
  EXPECT_EQ(it.key(), "z");
  EXPECT_TRUE(it.value().is_number_integer());
  ++it;
  EXPECT_EQ(it.key(), "a");
  EXPECT_TRUE(it.value().is_boolean());
  ++it;
  // The sign bit is read directly because -0.0 == 0.0 holds, so an equality check could not tell a
  // lost minus sign.
  EXPECT_TRUE(std::signbit(it.value().get<double>()));
  // Beyond 64 bits an integer becomes the nearest float.
  EXPECT_DOUBLE_EQ(v["big"].get<double>(), 1.2345678901234568e+23);
}

// Lone surrogate escapes, which Python keeps as lone surrogates, read as
// U+FFFD here; pairs join.
TEST(Loads, SurrogateEscapes) {
  struct Case {
    const char* input;
    const char* text;
  };
  const std::vector<Case> cases = {
      {R"("\ud800")", "\xEF\xBF\xBD"},
      {R"("\udc00\ud800")", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {R"("\ud800\u0041")",
       "\xEF\xBF\xBD"
       "A"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\uD83D\uDE00x")", "\xF0\x9F\x98\x80x"},
  };
  for (const Case& c : cases) EXPECT_EQ(loads(c.input).get<std::string>(), c.text) << c.input;
}

// Encoding errors carry the message of Python's decoder rather than that of its JSON parser, yet
// arrive as the same JsonDecodeError type.
TEST(Loads, RejectsInvalidUtf8LikePythonsCodec) {
  struct Case {
    std::string input;
    const char* message;
  };
  // Positions here count bytes from 0. The encoding error wins over a JSON error in the same text:
  // "\"\xe4\xb8" is also an unterminated string, and "[1]\xc3" also has extra data, but both must
  // report the bad byte. ED A0 is refused at its second byte because that pair would start an
  // encoded surrogate.
  const std::vector<Case> cases = {
      {"\"a\xff\"", "'utf-8' codec can't decode byte 0xff in position 2: invalid start byte"},
      {"\"\xc3(\"", "'utf-8' codec can't decode byte 0xc3 in position 1: invalid continuation byte"},
      {"\"\xed\xa0\x80\"", "'utf-8' codec can't decode byte 0xed in position 1: invalid continuation byte"},
      {"\"\xe4\xb8", "'utf-8' codec can't decode byte 0xe4 in position 1: unexpected end of data"},
      {"\xff", "'utf-8' codec can't decode byte 0xff in position 0: invalid start byte"},
      {"[1]\xc3", "'utf-8' codec can't decode byte 0xc3 in position 3: unexpected end of data"},
  };
  for (const Case& c : cases) {
    Json ignored;
    EXPECT_FALSE(try_loads(c.input, ignored)) << c.message;
    try {
      loads(c.input);
      ADD_FAILURE() << "accepted";
    } catch (const JsonDecodeError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

// Deep nesting is a decode error, never a stack overflow.
TEST(Loads, DeepNestingIsAnError) {
  // 900 levels must still be read, while the tables of refused texts in later tests hold 1000
  // levels. A change to the depth limit has to stay between the two.
  const std::string ok = std::string(900, '[') + std::string(900, ']');
  EXPECT_NO_THROW(loads(ok));
  // The depth has to be noticed while reading, before the recursion grows with the input; a check
  // made after parsing would come too late.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_THROW(loads(deep), JsonDecodeError);
}

// Many keys and many duplicates stay fast and keep the first place.
TEST(Loads, LargeObjectWithDuplicates) {
  std::string text = "{";
  // Each member ends with a comma, which is valid only because the repeats and finally "end"
  // follow.
  for (int i = 0; i < 20000; ++i) text += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
  // Repeats 20 keys, k0, k1000 and so on up to k19000, with the value -1. They come after all the
  // first occurrences, so each lookup faces an object that already has 20000 members.
  for (int i = 0; i < 20000; i += 1000) text += "\"k" + std::to_string(i) + "\": -1, ";
  text += "\"end\": 0}";
  const Json v = loads(text);
  // 20000 numbered keys plus "end"; the 20 repeats must add nothing.
  ASSERT_EQ(v.size(), 20001u);
  // k0 got its final value near the end of the text and must still come first, so a repeat may not
  // be handled by removing the member and adding it again.
  EXPECT_EQ(v.begin().key(), "k0");
  EXPECT_EQ(v["k0"], -1);
  EXPECT_EQ(v["k1"], 1);
  EXPECT_EQ(v["k19000"], -1);
}

// Members move into their object once: nothing read is copied on the way,
// so at every level of nesting the blocks allocated are about the blocks kept.
TEST(Loads, BuildsEachValueOnce) {
  // Builds 40 groups of 40 members, each an object with a string, a list and a number. A name sits
  // three objects deep, so copying finished members into their parent would allocate it again at
  // each level.
  std::string text = "{";
  for (int outer = 0; outer < 40; ++outer) {
    text += (outer ? ", \"" : "\"") + std::string("group") + std::to_string(outer) + "\": {";
    for (int inner = 0; inner < 40; ++inner)
      text += (inner ? ", \"" : "\"") + std::string("member") + std::to_string(inner) +
              "\": {\"name\": \"a name longer than a short string\", \"tags\": [\"x\", \"y\"], \"n\": 1}";
    text += "}";
  }
  text += "}";
  // Declared outside the measured call so that the finished tree is still alive when the
  // measurement ends.
  Json v;
  const testkit::AllocationCount c = testkit::allocations_of([&] { v = loads(text); });
  ASSERT_EQ(v.size(), 40u);
  // Compares all bytes allocated with the most held at one time, so the bound scales with the
  // document and needs no fixed figure. Temporary storage for growing containers fits under the
  // factor of two; a copy of the subtree at each level would not.
  EXPECT_LT(c.bytes, 2 * c.peak_bytes);
}

// The one-pass rewrite must give exactly the bytes of writing the decoded
// value, and refuse exactly what loads refuses.
// Documents whose re-written form has to match the decoded tree's.
std::vector<std::string> reformat_texts() {
  std::vector<std::string> texts = {
      R"({"code":0,"msg":"ok","data":{"list":[{"id":1,"name":"用户"}],"total":1}})",
      " \n[ 1 , -0 , 1.50 , 1E5 , -2e-3 , 1e400 , 18446744073709551615 ]\t",
      R"([NaN, Infinity, -Infinity, true, false, null, "", {}, []])",
      R"({"a": 1, "b": 2, "a": 3})",
      R"({"a": 1, "\u0061": 2})",
      R"({"k\"q": "\u00e9\ud83d\ude00\ud800 \/ \n\t", "x": "\u007f"})",
      R"({"1":1,"2":2,"3":3,"4":4,"5":5,"6":6,"7":7,"8":8,"9":9,"3":30})",
      "\"\x7f plain\"",
      "0",
      "[0, -0, 10, -12, 123456789012345678, -123456789012345678, 1234567890123456789]",
      std::string(500, '[') + std::string(500, ']'),
      R"({"nickname": "\u5f20\u4e09", "city": "\u6df1\u5733 \u79d1\u6280\u56ed\u8def 1 \u53f7"})",
      R"(["\u0000\u0001\u001f\u0020\u007f\u0080\u0022\u005c\u002f\b\f\n\r\t\/\"\\", "a\ud83d\ude00b\udc00c\ud83dd"])",
      R"(["plain text long enough for words \u00e9 then more plain text after it \"q\" and the end"])",
      R"({"a\u0062c": 1, "abc\n": 2})",
  };
  // Plain runs of every length around the bytewise start and the words
  // after it, ended by each kind of character that stops a run.
  for (size_t length = 0; length <= 26; ++length) {
    const std::string run(length, 'x');
    // Escapes in this list are doubled, so they reach the reader as JSON escapes, while é, 用户 and
    // \x7f arrive as raw bytes. The empty entry lets the closing quote end the run.
    for (std::string_view end : {"", "\\\"", "\\\\", "\\n", "\\u00e9", "\\ud83d\\ude00", "é", "用户", "\x7f", "\\/"}) {
      // The same run and ending serve as key and as value, and the value goes on with a second
      // run, so plain copying must also resume correctly after the special character. With 27
      // lengths and 10 endings this adds 270 texts.
      texts.push_back("{\"" + run + std::string(end) + "\": \"" + run + std::string(end) + run + "\"}");
    }
  }
  // Objects around the size where repeated keys are looked up in a set
  // rather than by a scan, with and without a repeat at the end.
  for (int size : {31, 32, 33, 40}) {
    std::string object = "{";
    // Leaves a comma at the end, so the object is complete only once one of the three final
    // members below is added.
    for (int k = 0; k < size; ++k) object += "\"k" + std::to_string(k) + "\": " + std::to_string(k) + ", ";
    // No repeat: the object ends up with size + 1 different keys.
    texts.push_back(object + "\"last\": 0}");
    // Repeats the newest numbered key, k31 for a size of 32, whose earlier value must be replaced
    // by -1.
    texts.push_back(object + "\"k" + std::to_string(size - 1) + "\": -1}");
    texts.push_back(object + "\"k\\u0030\": -1}");
  }
  return texts;
}

TEST(Reformat, SameBytesAsLoadsThenDumps) {
  const std::vector<std::string> texts = reformat_texts();
  for (const std::string& text : texts) {
    // A fresh output for each text, so nothing left from an earlier document can hide a missing
    // write.
    std::string out;
    ASSERT_TRUE(try_reformat(text, out)) << text;
    EXPECT_EQ(out, dumps(loads(text))) << text;
  }
  // Integers beyond 64 bits stay exact, as Python keeps them (the value
  // model holds them as floats); beyond 4300 digits Python refuses them.
  const std::string many(4300, '7');
  // The first rows lie just outside the 64-bit ranges: one below the signed minimum and one above
  // the unsigned maximum. The last has 4301 digits before its point but is a float, so the digit
  // limit does not apply and it overflows to Infinity.
  const std::vector<std::pair<std::string, std::string>> exact = {
      {"[99999999999999999999, -9223372036854775809 ]", "[99999999999999999999, -9223372036854775809]"},
      {"18446744073709551616", "18446744073709551616"},
      {"[" + many + "]", "[" + many + "]"},
      {"[" + many + "7.5]", "[Infinity]"},
  };
  for (const auto& [text, expected] : exact) {
    std::string out;
    ASSERT_TRUE(try_reformat(text, out)) << text;
    EXPECT_EQ(out, expected) << text;
  }
  std::string out;
  // 4300 sevens and one more make 4301 digits, one over the limit. The minus sign in the next
  // check is not counted as a digit.
  EXPECT_FALSE(try_reformat("[1, " + many + "7]", out));
  EXPECT_FALSE(try_reformat("-" + many + "7", out));
  try {
    // loads must refuse the number too, even though it would hold it only as a float. Its message
    // names 4301 digits, without the sign, and unlike a syntax error gives no line or column.
    loads("[1, -" + many + "7]");
    ADD_FAILURE() << "an integer of 4301 digits was taken";
  } catch (const JsonDecodeError& e) {
    EXPECT_STREQ(e.what(),
                 "Exceeds the limit (4300 digits) for integer string conversion: value has 4301 digits; "
                 "use sys.set_int_max_str_digits() to increase the limit");
  }
  // Some rows hold valid UTF-8 in a place where JSON allows no such character, for example the
  // bytes E4 B8 AD inside an array but outside a string. A check of the encoding alone would let
  // them through.
  const std::vector<std::string> bad = {
      "",
      "{",
      "[1,]",
      R"({"a" 1})",
      "nul",
      "01",
      "1 2",
      "\"\x01\"",
      "\"\xff\"",
      "\xEF\xBB\xBF{}",
      "\"\\x\"",
      "[01]",
      "[-]",
      "[1e]",
      "[-01]",
      std::string(1000, '[') + std::string(1000, ']'),
      // Bytes that are no UTF-8: in keys and values, cut short, surrogates,
      // overlong forms, outside strings.
      "{\"k\xff\": 1}",
      "[\"\xE4\xB8\"]",
      "\"\xED\xA0\x80\"",
      "\"\xE0\x80\x80\"",
      "[\xE4\xB8\xAD]",
      "\"a\" \xE4\xB8\xAD",
      "\"\xE4\xB8\xAD\xE4\"",
      "{\"token\": \"\xE4\xB8\"}",
      // The same past the bytewise start of a string, and after an escape.
      "\"abcdefghijklmnopqrstuvwxyz\x01\"",
      "\"abcdefghijklmnopqrstuvwxyz\xff\"",
      "\"abcdefghijklmnopqrstuvwxyz\xE4\xB8\"",
      "\"abcdefghijklmnopqrstuvwxyz",
      "\"\\n\xff\"",
      "\"\\u00e9\x01\"",
      "\"\\u12\"",
      "\"\\ud83d\\u12x\"",
      "\"abc\\",
      "\"abc\\n",
      "\"abc\\q\"",
  };
  // Both forms must refuse each text. Only the verdict is checked, so nothing here promises what
  // out holds after a failure.
  for (const std::string& text : bad) {
    std::string out;
    Json ignored;
    EXPECT_FALSE(try_reformat(text, out)) << text;
    EXPECT_FALSE(try_loads(text, ignored)) << text;
  }
}

// Random documents built from the pieces the rewrite treats differently
// (spacing, escapes, non-ASCII text, every number form, repeated and
// escaped keys, nesting; integers beyond 64 bits, which the rewrite keeps
// exact, have their own table), some of them cut or spoiled: the rewrite must
// give the bytes of loads then dumps, and fail exactly where loads fails.
std::string random_json(std::mt19937& rng, int depth) {
  // Gives an index from 0 to n - 1, so n must not be 0. The variable ranges below respect this:
  // pick(members + 4) is reached only inside the member loop and has at least five names to choose
  // from.
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  static const char* const SPACES[] = {"", "", " ", "\n  ", "\t"};
  // "01" is not valid JSON, so a document that draws it must be refused by both readers even when
  // it is not spoiled afterwards.
  static const char* const NUMBERS[] = {"0",
                                        "-0",
                                        "17",
                                        "-4",
                                        "1.5",
                                        "0.25",
                                        "-0.0",
                                        "1.50",
                                        "1e5",
                                        "1E-7",
                                        "2.0",
                                        "0.00001",
                                        "1e400",
                                        "NaN",
                                        "-Infinity",
                                        "9223372036854775807",
                                        "0.1234567890123456",
                                        "01"};
  static const char* const STRINGS[] = {"\"\"",
                                        "\"plain\"",
                                        "\"用户\"",
                                        "\"\\u5f20\\u4e09\"",
                                        "\"a\\\"b\\\\c\\/d\"",
                                        "\"\\n\\t\\u0001\\u007f\"",
                                        "\"\\ud83d\\ude00\\ud800\"",
                                        "\"\x7f\xc3\xa9\"",
                                        "\"created by the API tests xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\"",
                                        "\"\\u00e9 long enough to scan by words\""};
  static const char* const KEYS[] = {"\"id\"", "\"name\"", "\"\\u0069d\"", "\"用户\"", "\"k\\n\"", "\"\""};
  // One spacing is drawn per call and used throughout that value, while nested values draw their
  // own. The 5 must match the length of SPACES.
  const std::string sp = SPACES[pick(5)];
  // Ends the recursion. Below depth 3 only kinds 0 to 3 can come up, which are numbers, strings,
  // words and the empty array; higher up, two of seven draws give an object and one an array.
  const size_t kind = depth > 3 ? pick(4) : pick(7);
  switch (kind) {
    case 0:
      return NUMBERS[pick(std::size(NUMBERS))];
    case 1:
      return STRINGS[pick(std::size(STRINGS))];
    case 2:
      return std::vector<std::string>{"true", "false", "null"}[pick(3)];
    case 3:
      return sp + "[]";
    case 4:
    case 5: {
      std::string object = "{" + sp;
      // Up to 39 members, enough to pass the sizes around 32 that reformat_texts singles out for
      // repeated keys.
      const size_t members = pick(40);
      for (size_t m = 0; m < members; ++m) {
        if (m) object += "," + sp;
        // Two times in three the key is a numbered one from a pool only four names larger than the
        // member count, which makes repeats common: 39 members draw from k0 to k42.
        object += pick(3) ? "\"k" + std::to_string(pick(members + 4)) + "\"" : KEYS[pick(std::size(KEYS))];
        object += sp + ":" + sp + random_json(rng, depth + 1);
      }
      return object + sp + "}";
    }
    default: {
      std::string array = "[" + sp;
      const size_t items = pick(6);
      for (size_t m = 0; m < items; ++m) array += (m ? "," + sp : "") + random_json(rng, depth + 1);
      return array + sp + "]";
    }
  }
}

// The try_ forms turn down at a look a text whose first value cannot
// start; each must still agree with loads() on texts at that edge.
TEST(TryForms, AgreeWithLoadsWhereTheFirstValueStartsOrCannot) {
  // Near misses stand next to valid words: "nul", "null" and "nullx" start alike, but the last is
  // refused only for what follows the value. Form feed and vertical tab are not JSON whitespace,
  // so a text starting with either must be refused.
  const std::vector<std::string> texts = {
      "",        " \t\r\n",  "name=alice&pw=x", "<html></html>", "nul",        "null",   " \n null ",
      "nullx",   "tru",       "true",            "fals",          "false",      "NaN",    "Nan",
      "Infinity", "Inf",      "-",               "-x",            "-1",         "-0.5e3", "-Infinity",
      "-Inf",    "0",         "7 ",              "+1",            ".5",         "[1]",    " {\"a\": 1}",
      "\"s\"",   "'s'",       "\xc3\xa9",         "\x00",          "\f{}",       "\v1",
  };
  MemberPaths everything;
  for (const std::string& text : texts) {
    // loads is the reference, with its exception turned into a flag that the other forms are
    // compared with.
    bool loaded = true;
    Json expected;
    try {
      expected = loads(text);
    } catch (const JsonDecodeError&) {
      loaded = false;
    }
    Json got;
    EXPECT_EQ(try_loads(text, got), loaded) << text;
    // The trees are compared before got is handed to try_loads_members below, which writes to the
    // same variable.
    if (loaded) {
      EXPECT_EQ(dumps(got), dumps(expected)) << text;
    }
    // Only the verdict matters here; which members are kept is checked by the LoadsMembers test.
    EXPECT_EQ(try_loads_members(text, everything, got), loaded) << text;
    // Runs the one-line and the indented writer, since an early refusal has to hold for both.
    for (const ReformatOptions& opt : {ReformatOptions{}, ReformatOptions{.indent = 2}}) {
      std::string out;
      EXPECT_EQ(try_reformat(text, out, opt), loaded) << text;
    }
  }
}

TEST(Reformat, RandomDocumentsMatchLoadsThenDumps) {
  // A fixed seed repeats the same documents on each run, so a failing text can be reproduced. The
  // generator takes plain remainders of the engine's output, whose sequence the C++ standard
  // fixes, and avoids the library's distributions, which may differ between implementations.
  std::mt19937 rng(20261217);
  int loaded_count = 0;
  for (int n = 0; n < 3000; ++n) {
    std::string text = random_json(rng, 0);
    // Spoils every fifth document, 600 of the 3000: those with an odd n are cut, those with an
    // even n get one byte replaced. The result may still be valid JSON, so the test does not
    // assume a failure but asks try_loads.
    if (n % 5 == 0 && !text.empty()) {
      // Spoiled: cut short, or one byte replaced.
      const size_t at = rng() % text.size();
      if (n % 2)
        text.resize(at);
      else
        text[at] = "\"\\,:]}x\x01\xff"[rng() % 9];
    }
    std::string out;
    Json tree;
    const bool loaded = try_loads(text, tree);
    // An ASSERT, so the run stops at the first mismatch and prints that document.
    ASSERT_EQ(try_reformat(text, out), loaded) << text;
    if (loaded) {
      ASSERT_EQ(out, dumps(tree)) << text;
      ++loaded_count;
    }
  }
  // Both outcomes are well represented.
  EXPECT_GT(loaded_count, 1000);
  // Together with the check above, this demands over 1000 accepted and over 300 refused documents.
  // A generator change that made nearly all texts valid or nearly all invalid would fail here
  // instead of quietly weakening the comparison.
  EXPECT_LT(loaded_count, 2700);
}

// The tree form of hiding: what the writer that works on the text must match.
bool hide_token_and_pwd(std::string_view key) { return key == "token" || key == "pwd"; }

// Once a key is hidden, secret stays true for everything below it. Containers keep their shape and
// only truthy scalars are replaced: {"token": {"n": 0, "s": "x"}} becomes {"token": {"n": 0, "s":
// "***"}}. Values such as 0 or an empty string stay visible.
void hide_in_tree(Json& v, bool secret) {
  if (v.is_object()) {
    for (auto& [key, member] : v.get_ref<Json::object_t&>()) hide_in_tree(member, secret || hide_token_and_pwd(key));
  } else if (v.is_array()) {
    for (Json& item : v) hide_in_tree(item, secret);
  } else if (secret && py_truthy(v)) {
    v = "***";
  }
}

// Fractions are copied as they stand only when that is Python's spelling.
TEST(Reformat, FractionsSpeltAsPythonWritesThem) {
  // Mixes spellings that can stand, such as 1234.56, with ones that must change: 1.50 becomes 1.5,
  // 0.00001 becomes 1e-05, and 9999999999999999.0 rounds to 1e+16. "00.5", "1." and ".5" are no
  // JSON numbers and check the refusal.
  const std::vector<std::string> numbers = {"0.0",
                                            "-0.0",
                                            "1.0",
                                            "10.0",
                                            "1.5",
                                            "-2.25",
                                            "1234.56",
                                            "0.1",
                                            "0.0001",
                                            "0.00012",
                                            "0.00001",
                                            "0.000012",
                                            "1.50",
                                            "100.10",
                                            "0.30000000000000004",
                                            "123456789012345.6",
                                            "1234567890123456.7",
                                            "999999999999999.9",
                                            "9999999999999999.0",
                                            "0.123456789012345",
                                            "0.1234567890123456",
                                            "5e-324",
                                            "1.7976931348623157e308",
                                            "00.5",
                                            "1.",
                                            ".5",
                                            "1.0e5",
                                            "2.5E-3",
                                            "12345678901234567890.5",
                                            "0.0000",
                                            "4.35",
                                            "0.1e1"};
  for (const std::string& number : numbers) {
    const std::string text = "[" + number + "]";
    std::string out;
    Json tree;
    // Numbers that loads refuses must be refused by the rewrite too, and have no value left to
    // compare.
    if (!try_loads(text, tree)) {
      EXPECT_FALSE(try_reformat(text, out)) << text;
      continue;
    }
    ASSERT_TRUE(try_reformat(text, out)) << text;
    EXPECT_EQ(out, dumps(tree)) << text;
    // Reuses out, which still holds the first result; the next check expects the new document
    // alone, so the call must replace the old text rather than append.
    ASSERT_TRUE(try_reformat(R"({"token": )" + number + "}", out, ReformatOptions{-1, hide_token_and_pwd}));
    // Under a hidden key a number is masked unless it is zero. So 5e-324, tiny but not zero, gives
    // "***", while 0.0000 stays visible and is written as 0.0.
    EXPECT_EQ(out, py_truthy(tree[0]) ? R"({"token": "***"})" : R"({"token": )" + dumps(tree[0]) + "}") << number;
  }
}

// Deep nesting indents past the widths written in one copy.
TEST(Reformat, DeepIndentationAsPythonWritesIt) {
  constexpr int DEPTH = 40;
  std::string compact, expected;
  for (int d = 0; d < DEPTH; ++d) {
    compact += "[";
    // Builds the expected text by hand, independent of either writer. Each bracket indents its
    // contents by two more spaces, so the innermost value stands 2 * 40 = 80 spaces in.
    expected += "[\n" + std::string(2 * (d + 1), ' ');
  }
  compact += "1";
  expected += "1";
  // Counts d from 39 down to 0. A closing bracket stands one step left of its contents, so the
  // last one gets no indentation.
  for (int d = DEPTH; d-- > 0;) {
    compact += "]";
    expected += "\n" + std::string(2 * d, ' ') + "]";
  }
  std::string out;
  // The null function means nothing is hidden, leaving the indentation as the only thing tested.
  ASSERT_TRUE(try_reformat(compact, out, ReformatOptions{2, nullptr}));
  EXPECT_EQ(out, expected);
  EXPECT_EQ(dumps_pretty(loads(compact)), expected);
}

TEST(Reformat, IndentedAndHiddenSameBytesAsTheTree) {
  std::vector<std::string> texts = reformat_texts();
  // The added texts put truthy and falsy values of many kinds under hidden keys. 1e-400 underflows
  // to 0.0 and 0e7 is zero, so a decision made from the digits alone could go wrong. In {"pwd":
  // "p", "pwd": ""} the later empty string wins and nothing is masked.
  texts.insert(texts.end(),
               {
                   R"({"token": {"v": "abc", "n": 0, "z": -0.0, "f": 1.5, "e": "", "t": true, "no": false, "u": null,)"
                   R"( "l": [1, 0, "", "x", [], {}], "nan": NaN, "tiny": 1e-400, "zi": -0, "ze": 0e7}})",
                   R"([{"\u0074oken": "escaped key"}, {"pwd": 0}, {"pwd": "p", "pwd": ""}, {"other": {"pwd": ["a"]}}])",
                   R"({"token": "a", "token": "b"})",
               });
  for (const std::string& text : texts) {
    for (int indent : {-1, 2}) {
      // Loaded anew for each indent because hide_in_tree changes the tree in place.
      Json tree = loads(text);
      hide_in_tree(tree, false);
      DumpOptions dump;
      dump.indent = indent;
      std::string out;
      ASSERT_TRUE(try_reformat(text, out, ReformatOptions{indent, hide_token_and_pwd})) << text;
      EXPECT_EQ(out, dumps(tree, dump)) << text << " indent " << indent;
    }
  }
  // Beyond 64 bits an integer stays exact when hidden values are around too.
  std::string out;
  // Written out as literal text because the tree cannot serve as reference here: it would hold the
  // large integer as a float.
  ASSERT_TRUE(try_reformat(R"({"token":{"n":0,"s":"x"},"k":[99999999999999999999,{}]})", out,
                           ReformatOptions{2, hide_token_and_pwd}));
  EXPECT_EQ(out,
            "{\n  \"token\": {\n    \"n\": 0,\n    \"s\": \"***\"\n  },\n  \"k\": [\n    99999999999999999999,\n"
            "    {}\n  ]\n}");
  // A hidden value is still checked in full. The bad escape and the cut word would never appear in
  // the output, yet both must make the rewrite fail.
  EXPECT_FALSE(try_reformat(R"({"token": "\x"})", out, ReformatOptions{2, hide_token_and_pwd}));
  EXPECT_FALSE(try_reformat(R"({"token": tru})", out, ReformatOptions{2, hide_token_and_pwd}));
}

// Comparing two runs reads only the message members and the code path of a
// response body; the rest is checked, never built.
TEST(LoadsMembers, KeepsOnlyTheNamedPathsAndFailsExactlyAsLoads) {
  // Paths form a tree: add returns the node for a member, and all keeps everything below that
  // node. "data" is named without all, so only its "code" survives.
  MemberPaths keep;
  keep.add("msg").all = true;
  keep.add("data").add("code").all = true;
  struct Case {
    std::string text;
    std::string expected;  // dumps() of the kept value
  };
  // A container on a path keeps its kind but loses what is not named: "data": [1,2] becomes [],
  // and so does a top-level array, since paths name object members. With a repeated key the last
  // value replaces the earlier one whole, giving code 3 in the third row. Scalars at the top come
  // through unchanged.
  const std::vector<Case> cases = {
      {R"({"code":0,"msg":"成功","data":{"list":[{"id":1}],"code":"E1","x":{"y":[1,2]}}})",
       R"({"msg": "成功", "data": {"code": "E1"}})"},
      {R"({"msg":"a","msg":{"deep":[1]},"data":[1,2]})", R"({"msg": {"deep": [1]}, "data": []})"},
      {R"({"data":{"code":1,"code":2},"data":{"code":3}})", R"({"data": {"code": 3}})"},
      {R"([{"msg": 1}])", "[]"},
      {R"("text")", R"("text")"},
      {"12.5", "12.5"},
      {R"({"other": [NaN, {"\u00e9": "\ud83d\ude00"}], "msg": null})", R"({"msg": null})"},
      {"{}", "{}"},
  };
  for (const Case& c : cases) {
    Json out;
    ASSERT_TRUE(try_loads_members(c.text, keep, out)) << c.text;
    EXPECT_EQ(dumps(out), c.expected) << c.text;
  }
  // Most of the faults sit in members that are not kept, so a reader that merely jumped over them
  // would accept these texts. Limits count there too: 1000 levels of nesting or an integer of 4301
  // digits is refused even when skipped.
  const std::vector<std::string> bad = {
      R"({"skipped": "\x", "msg": 1})", R"({"skipped": [1,], "msg": 1})", R"({"skipped": "\u12"})",
      "{\"skipped\": \"\x01\"}", "{\"skipped\": \"\xff\"}", R"({"skipped": 01})", R"({"msg": 1} x)",
      R"({"skipped": {"a" 1}})", "{\"skipped\": " + std::string(1000, '[') + std::string(1000, ']') + "}",
      "{\"skipped\": [1, " + std::string(4301, '7') + "]}", "\xEF\xBB\xBF{}",
      // Bytes that are no UTF-8, wherever they stand.
      "{\"msg\": \"\xE6\x88\"}", "{\"skipped\": \"\xC0\xAF\"}", "{\"skipped\": [\"\xED\xA0\x80\"]}",
      "{\"k\xF5\x80\x80\x80\": 1}", "{\"msg\": 1, \"x\": \"\x80\"}", "{\"msg\": \xE6\x88\x90}",
      "{\"msg\": 1}\xE6\x88\x90", "\"\xF4\x90\x80\x80\""};
  for (const std::string& text : bad) {
    Json out, ignored;
    EXPECT_FALSE(try_loads_members(text, keep, out)) << text;
    EXPECT_FALSE(try_loads(text, ignored)) << text;
  }
  // With all set at the root nothing is dropped, so the result must equal that of the plain reader
  // on each text of the shared list.
  MemberPaths all;
  all.all = true;
  for (const std::string& text : reformat_texts()) {
    Json whole, out;
    ASSERT_TRUE(try_loads(text, whole));
    ASSERT_TRUE(try_loads_members(text, all, out)) << text;
    EXPECT_EQ(dumps(out), dumps(whole)) << text;
  }
}

}  // namespace
}  // namespace velkin
