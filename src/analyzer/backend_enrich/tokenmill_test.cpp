/*
 * Runs the Java text scanners over tables of small inputs and the repository walk over real files
 * in a scratch folder. Rows written in UTF-8 pass through U before the call and come back through
 * from_u32 for comparison, so the expected offsets count code points, not bytes. The walk tests
 * share the JavaWalk fixture, which creates files, lists them relative to its root and sorts the
 * list where directory-listing order is not fixed. One test measures time and memory growth on
 * deeply nested annotations and sets the time against plain copying of the same text.
 */
#include "analyzer/backend_enrich/tokenmill.hpp"
#include "analyzer/backend_enrich/tokenmill_parts.hpp"

#include <gtest/gtest.h>
#ifndef _WIN32
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif
#endif

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/files.hpp"
#include "support/os.hpp"
#include "support/text.hpp"
#include "testkit/growth.hpp"
#include "testkit/scratch.hpp"

namespace velkin::tokenmill {
namespace {

using testkit::permissions_bind;
namespace fs = std::filesystem;
using Strings = std::vector<std::string>;
using U32s = std::vector<std::u32string>;

// Turns UTF-8 into code points, so a Chinese character takes one index: in "中文" with its quotes
// the closing quote is at 3, though the characters before it take seven bytes.
std::u32string U(std::string_view s) { return to_u32(s); }
U32s Us(const Strings& v) {
  U32s out;
  for (const auto& s : v) out.push_back(U(s));
  return out;
}

// ---- repository walk ---------------------------------------------------------------

class JavaWalk : public ::testing::Test {
 protected:
  // A folder a test locks must open again, or the scratch folder cannot go.
  void TearDown() override {
    // Most tests create no app/locked folder; the overload taking an error code lets the call fail
    // quietly there, where the other one would throw out of TearDown.
    std::error_code ec;
    fs::permissions(root_ / "app" / "locked", fs::perms::owner_all, ec);
  }
  // The walk picks files by name and kind, so the content rarely matters and has a default. Nested
  // paths such as "m/b/c/Deeper.java" rely on write_file to create the missing parent folders.
  void touch(const std::string& rel, const std::string& content = "class X {}") {
    testkit::write_file(root_ / rel, content);
  }
  // Gives the paths in walk order and keeps duplicates, so a test can check either; compare
  // through sorted when the order depends on the directory listing.
  Strings walk(const Strings& module_roots = {}) const {
    Strings out;
    // lexically_relative works on the path text alone. fs::relative would resolve links, and
    // "linked/R.java" would then show up as "real/R.java" and hide which way the walk had gone.
    for (const std::string& p : list_java_files(root_.string(), module_roots))
      out.push_back(fs::path(p).lexically_relative(root_).generic_string());
    return out;
  }
  static Strings sorted(Strings v) {
    std::sort(v.begin(), v.end());
    return v;
  }

  // Must stay declared before root_: members are initialised in declaration order, and root_ takes
  // its path from this one.
  testkit::ScratchDir scratch_{"tokenmill_walk"};
  fs::path root_ = scratch_.path();
};

// Names are compared exactly, so "Test" is walked while "test" and "tests" are not, and a skipped
// name counts at any depth below the base, as x/bin and a/.hidden show.
TEST_F(JavaWalk, SkipsBuildOutputTestAndHiddenDirectoriesCaseSensitively) {
  for (const char* rel : {"A.java", "src/main/B.java", "src/test/T.java", "target/G.java", ".idea/I.java",
                          "node_modules/N.java", "a/.hidden/H.java", "a/generated-sources/S.java", "a/tests/T2.java",
                          "Test/C.java", "x/bin/E.java", "x/out/F.java", "x/build/G.java"})
    touch(rel);
  // Where names ignore case "Target" is the folder "target" itself.
  if (!os::NAMES_IGNORE_CASE) touch("Target/D.java");
  // The expected lists are in byte order, where capitals sort before small letters: "Test/C.java"
  // comes before "src/main/B.java".
  EXPECT_EQ(sorted(walk()),
            (os::NAMES_IGNORE_CASE ? Strings{"A.java", "Test/C.java", "src/main/B.java"}
                                   : Strings{"A.java", "Target/D.java", "Test/C.java", "src/main/B.java"}));
}

// The leading-dot rule is for directories, so a file named just ".java" is listed. A directory
// named "x.java" is entered like another folder and is not itself given as a file.
TEST_F(JavaWalk, OnlyExactJavaSuffixOnFilesCounts) {
  for (const char* rel : {"Foo.JAVA", "Foo.java.bak", ".java", "Ok.java"}) touch(rel);
  fs::create_directories(root_ / "x.java");
  touch("x.java/In.java");
  EXPECT_EQ(sorted(walk()), (Strings{".java", "Ok.java", "x.java/In.java"}));
}

// Compares just the first two entries, and those sorted: the order of files within one directory,
// and of the sibling folders a and b, is up to the file system. What must hold is that both Top
// files precede the two deeper ones.
TEST_F(JavaWalk, OwnFilesComeBeforeSubdirectories) {
  touch("m/a/Deep.java");
  touch("m/Top1.java");
  touch("m/Top2.java");
  touch("m/b/c/Deeper.java");
  const Strings got = walk();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(sorted(Strings(got.begin(), got.begin() + 2)), (Strings{"m/Top1.java", "m/Top2.java"}));
}

TEST_F(JavaWalk, ModuleRoots) {
  touch("Root.java");
  touch("app/App.java");
  touch("app/core/Core.java");
  touch("test/InTestModule.java");
  struct Row {
    Strings roots;
    Strings want;
  };
  // Overlapping roots are walked separately, so {"app", "app/core"} gives Core.java twice. Two
  // empty texts still make a non-empty list, hence no fallback to the whole root. For "." the
  // joined base must come out without the dot, since lexically_relative would keep it in the
  // result.
  const Row rows[] = {
      {{}, {"Root.java", "app/App.java", "app/core/Core.java"}},
      {{"", ""}, {}},
      {{"app", "missing"}, {"app/App.java", "app/core/Core.java"}},
      {{"app", "app/core"}, {"app/App.java", "app/core/Core.java", "app/core/Core.java"}},
      {{"."}, {"Root.java", "app/App.java", "app/core/Core.java"}},
      {{"test"}, {"test/InTestModule.java"}},  // a base itself is never filtered
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(::testing::PrintToString(r.roots));
    EXPECT_EQ(sorted(walk(r.roots)), r.want);
  }
  // Paths begin with the base: resolved root joined with the module root.
  EXPECT_EQ(list_java_files(root_.string(), {"app/core"}),
            (Strings{(root_ / "app" / "core" / "Core.java").generic_string()}));
}

// Links are treated by what they point to: one to a directory is not entered during the walk, one
// to a file is listed, and a dangling one is listed too, so a caller may get a path that read_text
// then refuses with FileError.
TEST_F(JavaWalk, MissingRootFileRootLinksAndUnreadableDirectories) {
  EXPECT_TRUE(list_java_files((root_ / "nope").string()).empty());
  touch("Single.java");
  EXPECT_TRUE(list_java_files((root_ / "Single.java").string()).empty());

  touch("real/R.java");
  if (!testkit::make_symlink(root_ / "real", root_ / "linked", true)) GTEST_SKIP() << "no symbolic links here";
  if (!testkit::make_symlink(root_ / "real" / "R.java", root_ / "FileLink.java"))
    GTEST_SKIP() << "no symbolic links here";
  if (!testkit::make_symlink(root_ / "gone.java", root_ / "Dangling.java")) GTEST_SKIP() << "no symbolic links here";
  EXPECT_EQ(sorted(walk()), (Strings{"Dangling.java", "FileLink.java", "Single.java", "real/R.java"}));
  // A module root that is itself a link is walked; a dangling one is skipped.
  if (!testkit::make_symlink(root_ / "nowhere", root_ / "broken", true)) GTEST_SKIP() << "no symbolic links here";
  // The same link that the walk above passed over is entered when it is named as a base, and the
  // path keeps the link's name.
  EXPECT_EQ(walk({"linked", "broken"}), (Strings{"linked/R.java"}));

  // A process with root rights ignores permission bits and would list L.java as well, so this part
  // depends on permissions_bind. TearDown gives the rights back afterwards.
  if (permissions_bind()) {
    touch("app/locked/L.java");
    touch("app/Open.java");
    fs::permissions(root_ / "app" / "locked", fs::perms::none);
    EXPECT_EQ(walk({"app"}), (Strings{"app/Open.java"}));
  }
}

// FIFOs and device files in the tree exist on POSIX only.
#ifndef _WIN32
TEST_F(JavaWalk, PipesAndDevicesNamedJavaArePassedOver) {
  // Reading either would hang or fill memory; the alarm turns a hang into a failure.
  touch("a/Real.java");
  // Opening a FIFO for reading waits until some process opens it for writing, and none does here.
  // /dev/zero is the opposite case: it opens at once and never ends. Both the walk and read_text
  // have to refuse them by file type, not by trying to read.
  ASSERT_EQ(::mkfifo((root_ / "a" / "X.java").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", root_ / "a" / "Zero.java");
  fs::create_symlink("/dev/null", root_ / "Null.java");
  ::alarm(20);
  EXPECT_EQ(walk(), (Strings{"a/Real.java"}));
  EXPECT_THROW(read_text((root_ / "a" / "X.java").string()), FileError);
  EXPECT_THROW(read_text((root_ / "a" / "Zero.java").string()), FileError);
  ::alarm(0);
}
#endif

// The five files lie in five sibling folders, so the false returned for the second file has to end
// the walk across folders and not just within the current one. If it ended one folder only, seen
// would reach 5.
TEST_F(JavaWalk, StopsWhenTheVisitorSaysSo) {
  for (int k = 0; k < 5; ++k) touch("d" + std::to_string(k) + "/F.java");
  int seen = 0;
  iter_java_files(root_.string(), {}, [&seen](const std::string&) { return ++seen < 2; });
  EXPECT_EQ(seen, 2);
}

TEST_F(JavaWalk, ReadTextFallsBackFromUtf8ToGbkToLatin1) {
  struct Row {
    std::string bytes;
    std::string want;  // UTF-8
  };
  // The bytes D6 D0 CE C4 are not valid UTF-8 but are 中文 in GBK. FF is valid in neither, so the
  // last row falls through to Latin-1. That literal is split in two because "\xFFb" would be read
  // as one longer hex escape.
  const Row rows[] = {
      {"\xEF\xBB\xBFpackage a;", "\uFEFFpackage a;"},
      {"", ""},
      {"// \xD6\xD0\xCE\xC4\nclass A {}", "// 中文\nclass A {}"},  // GBK
      {"x = \"\xE4\xB8\xAD\";", "x = \"中\";"},                    // UTF-8 wins
      {"a\xFF"
       "b\x80",
       "a\u00FFb\u0080"},  // neither: one character per byte
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.want);
    // The temporary stream is closed at the end of this statement, so the bytes are on file before
    // read_text opens it. Each row overwrites the previous one, and binary mode keeps line feeds
    // from being translated on Windows.
    std::ofstream(root_ / "F.java", std::ios::binary) << r.bytes;
    EXPECT_EQ(from_u32(read_text((root_ / "F.java").string())), r.want);
  }
  EXPECT_THROW(read_text((root_ / "Missing.java").string()), FileError);
  EXPECT_THROW(read_text(root_.string()), FileError);
}

// ---- package ---------------------------------------------------------------------------

TEST(TokenmillPackage, FindPackage) {
  // White space, line feeds included, may surround the name, but the semicolon is required. The
  // word must come first on its line apart from blanks: an annotation before it hides it, and so
  // does the byte-order mark that read_text leaves in the text.
  const std::pair<std::string, std::string> rows[] = {
      {"package a.b.c;", "a.b.c"},
      {"  package  a.b  ;", "a.b"},
      {"package\n  a.b\n;", "a.b"},
      {"package a.b", ""},
      {"@Anno package a.b;", ""},
      {"\uFEFFpackage a.b;", ""},
      {"import x;\npackage first.one;\npackage second;", "first.one"},
      {"package 中文.包;", "中文.包"},
  };
  for (const auto& [text, want] : rows) {
    SCOPED_TRACE(text);
    EXPECT_EQ(from_u32(find_package(U(text))), want);
  }
}

// ---- comments and literals ----------------------------------------------------------------

TEST(TokenmillComments, StripComments) {
  const std::pair<std::string, std::string> rows[] = {
      {"int a; // note\nint b;", "int a; \nint b;"},
      {"x // tail", "x "},
      {"a // c\r\nb", "a \nb"},
      {"a /* one\ntwo */ b", "a  b"},
      {"a/*x*/b", "ab"},
      {"s = \"a//b\"; // c", "s = \"a//b\"; "},
      {"c = '/'; d = '\"';", "c = '/'; d = '\"';"},
      {"a /* never closed\nmore\nlines", "a "},
      {"a /*/ b */c", "a c"},
      {"/* \"quote in comment */ x = \"y\";", " x = \"y\";"},
      {"s = \"unclosed /* not a comment", "s = \"unclosed /* not a comment"},
      {"a /", "a /"},
      {"x = \"\"\"\nblock // kept?\n\"\"\"; // gone", "x = \"\"\"\nblock // kept?\n\"\"\"; "},
      {"中文 /* 注释 */ 字", "中文  字"},
  };
  for (const auto& [text, want] : rows) {
    SCOPED_TRACE(text);
    EXPECT_EQ(from_u32(strip_comments(U(text))), want);
  }
}

TEST(TokenmillComments, LiteralEnds) {
  struct Row {
    std::string text;
    size_t start;
    bool string;
    size_t want;
  };
  // An escaped quote is stepped over: in the first row the one at 4 is skipped and the one at 6
  // closes. An unclosed literal gives the last index, which for a lone quote is the start itself,
  // so the result alone does not tell closed from unclosed.
  const Row rows[] = {
      {"\"ab\\\"c\" x", 0, true, 6}, {"\"abc", 0, true, 3},      {"\"", 0, true, 0},
      {"\"ab\\", 0, true, 3},        {"x\"a\nb\"", 1, true, 5},  // a line feed does not end a literal
      {"'\\''", 0, false, 3},        {"'a' + 'b'", 6, false, 8}, {"\"中文\"x", 0, true, 3},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    const std::u32string t = U(r.text);
    EXPECT_EQ(r.string ? string_end(t, r.start) : char_end(t, r.start), r.want);
  }
}

TEST(TokenmillComments, ParseStringLiteral) {
  struct Row {
    std::u32string text;
    size_t start;
    std::u32string value;
    size_t end;
  };
  const Row rows[] = {
      {U"\"a\\tb\"", 0, U"a\tb", 6},
      {U"\"\\u0041\\u00e9\"", 0, U"Aé", 14},
      {U"\"\\uZZ\"", 0, U"uZZ", 6},
      {U"\"ab", 0, U"ab", 3},
      {U"x\"q\"", 1, U"q", 4},
      {U"\"\\012\"", 0,
       std::u32string(U"\0"
                      U"12",
                      3),
       6},
      {U"\"\\s\\1\\n\\r\\b\\f\\\"\\'\\\\\"", 0, U"s1\n\r\b\f\"'\\", 20},
      {U"\"a\\", 0, U"a\\", 3},
      {U"\"\\u00\"", 0, U"u00", 6},  // too few digits before the end
      {U"\"\\uD83D\\uDE00\"", 0, U"😀", 14},
      {U"\"中\\u6587\"", 0, U"中文", 9},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(from_u32(r.text));
    const auto [value, end] = parse_string_literal(r.text, r.start);
    EXPECT_EQ(value, r.value);
    EXPECT_EQ(end, r.end);
  }
}

TEST(TokenmillComments, ParseStringLiteralRefusesAMissingQuote) {
  // At the end of the text there is no character to show, so the message quotes nothing; this must
  // be reported rather than read past the end.
  const std::pair<std::pair<std::u32string, size_t>, std::string> rows[] = {
      {{U"abc", 1}, "expected '\"' at offset 1, got 'b'"},  {{U"\"q\"", 1}, "expected '\"' at offset 1, got 'q'"},
      {{U"ab", 2}, "expected '\"' at offset 2, got ''"},    {{U"", 0}, "expected '\"' at offset 0, got ''"},
      {{U"x中", 1}, "expected '\"' at offset 1, got '中'"},
  };
  for (const auto& [in, message] : rows) {
    try {
      parse_string_literal(in.first, in.second);
      // Reached when the call returns normally; without it a row that raises no error would pass
      // unnoticed.
      ADD_FAILURE() << "no error for " << message;
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
  }
}

// ---- brackets and annotations -------------------------------------------------------------

TEST(TokenmillBrackets, FindBalanced) {
  struct Row {
    std::string text;
    size_t open_at;
    size_t want;
  };
  const Row rows[] = {
      {"f(a, (b), \"x)\") + 1", 1, 14},
      {"{ a[0] }", 0, 7},
      {"(a]", 0, NPOS},
      {"x(", 0, NPOS},
      {"x(", 1, NPOS},
      {"(')')", 0, 4},
      {"(a /* ) */ b)", 0, 6},
      {"()", 2, NPOS},
      {"(\"unclosed)", 0, NPOS},
      {"[中(文)]", 0, 5},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(find_balanced(U(r.text), r.open_at), r.want);
  }
}

TEST(TokenmillAnnotations, FindAnnotations) {
  struct Row {
    std::string text;
    std::vector<std::tuple<std::string, std::string, size_t, size_t>> want;
  };
  // End offsets differ by case: "@Anno\n(x)" ends at 5, after the name, because its bracket is on
  // the next line, while "@A(@B(1))" ends at 9, after its own closing bracket, with the inner
  // match at 3 to 8 listed second. The scan also reports the at sign of "@interface" and one
  // inside a string literal, so callers must expect such matches. A digit cannot begin a name.
  const Row rows[] = {
      {"@Size(min = 1, max = 30) String name", {{"Size", "min = 1, max = 30", 0, 24}}},
      {"@NotNull String a", {{"NotNull", "", 0, 8}}},
      {"@ Foo . Bar (1)", {{"Bar", "1", 0, 15}}},
      {"@Anno\n(x)", {{"Anno", "", 0, 5}}},
      {"@A(@B(1))", {{"A", "@B(1)", 0, 9}, {"B", "1", 3, 8}}},
      {"@Anno(x", {}},
      {"public @interface Tag", {{"interface", "", 7, 17}}},
      {"@PreAuthorize(\"@ss.hasPermi('a')\")",
       {{"PreAuthorize", "\"@ss.hasPermi('a')\"", 0, 34}, {"hasPermi", "'a'", 15, 32}}},
      {"@a.b.c.RequestMapping(\"/x\")\t(y)", {{"RequestMapping", "\"/x\"", 0, 27}}},
      {"名字 @Valid\t(\"x\") 中", {{"Valid", "\"x\"", 3, 15}}},
      {"@1x @_ok", {{"_ok", "", 4, 8}}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    std::vector<AnnotationMatch> want;
    for (const auto& [name, args, start, end] : r.want) want.push_back({U(name), U(args), start, end});
    EXPECT_EQ(find_annotations(U(r.text)), want);
  }
  const std::u32string text = U"@RequestMapping(\"/x\") @GetMapping @org.x.GetMapping(\"/y\")";
  const auto only_get = find_annotations(text, NameSet{U"GetMapping"});
  ASSERT_EQ(only_get.size(), 2u);
  EXPECT_EQ(only_get[0].start, 22u);
  EXPECT_EQ(only_get[1].raw_args, U"\"/y\"");
  // An empty set filters out every name; a null pointer, the default, is what turns filtering off.
  EXPECT_TRUE(find_annotations(text, NameSet{}).empty());
}

// `open` repeated `levels` times, then "x", the closing parentheses and a field.
std::u32string nested_annotations(std::u32string_view open, size_t levels) {
  std::u32string text;
  for (size_t i = 0; i < levels; ++i) text += open;
  text += U"x";
  // One closing bracket is needed for each "(" in the repeated piece: "@Operation(@NotNull(" holds
  // two, so 4,000 levels end in 8,000 of them.
  text.append(levels * static_cast<size_t>(std::count(open.begin(), open.end(), U'(')), U')');
  return text + U" String name;";
}

// Thousands of annotations nested on one member (damaged or hostile source):
// listing them stops 16 levels down, so the argument texts copied stay within
// 16 times the text, and the work grows linearly with the text.
TEST(TokenmillAnnotations, DeepNestingStaysLinear) {
  static const NameSet OPERATION{U"Operation"};
  struct Shape {
    const char* name;
    std::function<std::u32string(size_t)> make;
    const NameSet* names;
    size_t records;  // for 4,000 levels
  };
  // The filtered shape yields 16 matches, not 8, because the limit counts listed annotations and
  // the passed-over @NotNull ones use up no level. In the literal shape the outer @A takes one of
  // the 16 places, which leaves 15 for @B. Unclosed annotations are dropped, so they give none,
  // yet must still not cost a full scan each.
  const Shape shapes[] = {
      {"closed", [](size_t n) { return nested_annotations(U"@NotNull(", n); }, nullptr, 16},
      {"closed, filtered by name", [](size_t n) { return nested_annotations(U"@Operation(@NotNull(", n); }, &OPERATION,
       16},
      {"never closed",
       [](size_t n) {
         std::u32string text;
         for (size_t i = 0; i < n; ++i) text += U"@Operation(";
         return text;
       },
       nullptr, 0},
      {"inside a string literal", [](size_t n) { return U"@A(\"" + nested_annotations(U"@B(", n) + U"\")"; }, nullptr,
       16},
  };
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    const std::u32string text = shape.make(4000);
    const std::vector<AnnotationMatch> found = find_annotations(text, shape.names);
    EXPECT_EQ(found.size(), shape.records);
    size_t copied = 0;
    for (const AnnotationMatch& a : found) copied += a.raw_args.size();
    // Nested argument texts overlap, and each is shorter than the whole text, so with 16 levels
    // the copies cannot exceed 16 times its length. Without the limit, 4,000 levels would copy a
    // share of the text for each level.
    EXPECT_LE(copied, 16 * text.size());
    // Sixteen copies of a long text cost more time per byte once they leave
    // the cache and need fresh pages (more so on a busy machine), so the
    // time's growth is set against that of making the same copies: linear
    // work stays near it, quadratic work is 128 times it.
    const testkit::Growth growth = testkit::measure_growth(
        4000, shape.make, [&shape](const std::u32string& t) { find_annotations(t, shape.names); });
    size_t copied_chars = 0;  // read below, so the copies are really made
    const testkit::Growth copying = testkit::measure_growth(4000, shape.make, [&copied_chars](const std::u32string& t) {
      std::vector<std::u32string> copies(16, t);
      copied_chars += copies.back().size();
    });
    EXPECT_GT(copied_chars, 0u);
    EXPECT_LT(growth.bytes, testkit::LINEAR_BYTES_BOUND);
    // Where an allocation costs more than filling it (the Windows heap), the
    // copies grow less than the text; linear work still grows with the text,
    // so the size factor is the least the copies stand for.
    const double copies_growth = std::max(copying.seconds, static_cast<double>(testkit::GROWTH_FACTOR));
    // Dividing the bound by GROWTH_FACTOR takes out the growth that the larger text alone explains
    // and leaves the slack allowed over copying. When the copies grow by exactly that factor, the
    // check comes down to growth.seconds against LINEAR_TIME_BOUND.
    EXPECT_LT(growth.seconds / copies_growth, testkit::LINEAR_TIME_BOUND / testkit::GROWTH_FACTOR)
        << growth.seconds << " against " << copying.seconds;
  }
  // Shallow nesting is listed whole.
  EXPECT_EQ(find_annotations(nested_annotations(U"@NotNull(", 16)).size(), 16u);
}

TEST(TokenmillAnnotations, SplitAnnotationArgs) {
  // The rows fit one depth count shared by all bracket kinds. In "{a, [b, c)}, d" it goes 1, 2, 1,
  // 0, so the ")" closes the "[" and the last comma splits. In "a) , b" it falls to -1, and the
  // comma is no longer at depth 0, so the text stays whole.
  const std::pair<std::string, Strings> rows[] = {
      {"\"a,b\", {1, 2}, f(x, y)", {"\"a,b\"", "{1, 2}", "f(x, y)"}},
      {"a,,b", {"a", "", "b"}},
      {"a, b,", {"a", "b"}},
      {"a) , b", {"a) , b"}},
      {"',', x", {"','", "x"}},
      {"   ", {}},
      {"", {}},
      {"{a, [b, c)}, d", {"{a, [b, c)}", "d"}},
      {",", {""}},
      {" x ", {"x"}},
  };
  for (const auto& [args, want] : rows) {
    SCOPED_TRACE(args);
    EXPECT_EQ(split_annotation_args(U(args)), Us(want));
  }
}

TEST(TokenmillAnnotations, ParseAnnotationArgsAndAssignments) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // A part that is no plain assignment, such as "x == y" or the dotted "a.b = 1", is stored whole
  // under "value". A positional part and a named value share that key, so the later one wins. In
  // "a = 1, b = 2, a = 3" the key a takes the new value but keeps its first place.
  const std::pair<std::string, Pairs> rows[] = {
      {"\"/users/{id}\"", {{"value", "\"/users/{id}\""}}},
      {"value = \"/users\", method = RequestMethod.POST", {{"value", "\"/users\""}, {"method", "RequestMethod.POST"}}},
      {"min = 1, max = 30, message = \"too long\"", {{"min", "1"}, {"max", "30"}, {"message", "\"too long\""}}},
      {"\"a\", value = \"b\"", {{"value", "\"b\""}}},
      {"x == y", {{"value", "x == y"}}},
      {"a.b = 1", {{"value", "a.b = 1"}}},
      {"a = 1, b = 2, a = 3", {{"a", "3"}, {"b", "2"}}},
      {"", {}},
  };
  for (const auto& [args, want] : rows) {
    SCOPED_TRACE(args);
    AnnotationArgs expected;
    for (const auto& [k, v] : want) expected.emplace_back(U(k), U(v));
    EXPECT_EQ(parse_annotation_args(U(args)), expected);
  }
  const AnnotationArgs parsed = parse_annotation_args(U"value = \"/a\", name = x");
  ASSERT_NE(arg_value(parsed, U"name"), nullptr);
  EXPECT_EQ(*arg_value(parsed, U"name"), U"x");
  EXPECT_EQ(arg_value(parsed, U"method"), nullptr);

  using Split = std::optional<std::pair<std::string, std::string>>;
  // The split is at the first "=", so later ones stay in the value, and "a=" gives an empty value
  // rather than no result. The key must be a bare name; 名 is accepted inside it, as in "x名", but
  // not as its first character.
  const std::pair<std::string, Split> splits[] = {
      {"message = \"x = y\"", std::pair<std::string, std::string>{"message", "\"x = y\""}},
      {"groups = {A.class}", std::pair<std::string, std::string>{"groups", "{A.class}"}},
      {"a=", std::pair<std::string, std::string>{"a", ""}},
      {"a == b, c = d", Split{}},
      {"名称 = 1", Split{}},
      {"x名 = 1", std::pair<std::string, std::string>{"x名", "1"}},
      {"f(a = 1)", Split{}},
      {"1 = 2", Split{}},
      {"= x", Split{}},
      {"\"k = v\"", Split{}},
  };
  for (const auto& [part, want] : splits) {
    SCOPED_TRACE(part);
    const auto got = split_assignment(U(part));
    if (!want) {
      EXPECT_FALSE(got);
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(from_u32(got->first), want->first);
      EXPECT_EQ(from_u32(got->second), want->second);
    }
  }
}

TEST(TokenmillAnnotations, DecodeValues) {
  // The literal must be the whole text: in "\"a\" + \"b\"" something follows the first closing
  // quote, so nothing is decoded. An unclosed literal is accepted and runs to the end. An empty
  // literal gives an empty text, which callers must keep apart from nullopt.
  const std::pair<std::string, std::optional<std::string>> strings[] = {
      {"  \"a\\\"b\"  ", "a\"b"},
      {"\"a\" + \"b\"", std::nullopt},
      {"Foo.BAR", std::nullopt},
      {"123", std::nullopt},
      {"", std::nullopt},
      {"\"abc", "abc"},
      {"\"\"", ""},
      {"\"用户名\"", "用户名"},
  };
  for (const auto& [raw, want] : strings) {
    SCOPED_TRACE(raw);
    const auto got = decode_string_value(U(raw));
    EXPECT_EQ(got ? std::optional<std::string>(from_u32(*got)) : std::nullopt, want);
  }
  // Only the outer two characters decide whether this is an array. "{a}, {b}" therefore passes,
  // its inside "a}, {b" puts the comma at depth -1, and one odd part comes back. A single "{"
  // cannot serve as both ends, and "{}" is an empty list, not nullopt.
  const std::pair<std::string, std::optional<Strings>> arrays[] = {
      {"{\"a\", \"b\"}", Strings{"\"a\"", "\"b\""}},
      {"{}", Strings{}},
      {"{ }", Strings{}},
      {"\"a\"", std::nullopt},
      {"{a}, {b}", Strings{"a}, {b"}},
      {"{", std::nullopt},
      {"  {A.class, B.class}\n", Strings{"A.class", "B.class"}},
  };
  for (const auto& [raw, want] : arrays) {
    SCOPED_TRACE(raw);
    const auto got = decode_array_value(U(raw));
    ASSERT_EQ(got.has_value(), want.has_value());
    if (got) {
      EXPECT_EQ(*got, Us(*want));
    }
  }
}

TEST(TokenmillAnnotations, StripAnnotations) {
  // Each annotation leaves one blank beside the blanks already there, so the first row begins with
  // four. The text changes length, and offsets into the result do not fit the input. Unlike in
  // find_annotations, the argument list may open on the next line.
  const std::pair<std::string, std::string> rows[] = {
      {"@NotNull @Size(max = 5) String name", "    String name"},
      {"List<@Valid Item>", "List<  Item>"},
      {"@Anno\n(x) int a", "  int a"},
      {"x@y z", "x  z"},
      {"int @Anno(x", "int @Anno(x"},
      {"@interface Tag", "  Tag"},
      {"@A(\")\") int b", "  int b"},
      {"@ 中文 x", "@ 中文 x"},
      {"", ""},
  };
  for (const auto& [text, want] : rows) {
    SCOPED_TRACE(text);
    EXPECT_EQ(from_u32(strip_annotations(U(text))), want);
  }
}

// ---- type declarations -------------------------------------------------------------------

TEST(TokenmillTypes, ParseClassRef) {
  // The whole text must be one dotted name ending in ".class", so lists and "Foo.classX" are
  // refused. As with argument keys, a segment may contain 名 but not begin with a non-ASCII letter,
  // wherever it stands in the name.
  const std::pair<std::string, std::optional<std::string>> rows[] = {
      {"Foo.class", "Foo"},
      {"UserCreateReqVO.Add.class", "Add"},
      {"  UserCreateReqVO.Add.class \n", "Add"},
      {"com . acme . Foo . class", "Foo"},
      {"Foo.class\n", "Foo"},
      {"Foo", std::nullopt},
      {"{A.class, B.class}", std::nullopt},
      {"A.class, B.class", std::nullopt},
      {"Ünit.class", std::nullopt},
      {"Outer.Ünit.class", std::nullopt},
      {"Outer.Inner名.class", "Inner名"},
      {"Foo.classX", std::nullopt},
  };
  for (const auto& [raw, want] : rows) {
    SCOPED_TRACE(raw);
    const auto got = parse_class_ref(U(raw));
    EXPECT_EQ(got ? std::optional<std::string>(from_u32(*got)) : std::nullopt, want);
  }
}

TEST(TokenmillTypes, FindClassDecl) {
  struct Want {
    std::string kind, name, extends, implements;
    size_t open, close;
  };
  // In the @Api row the leftmost head is "class Manager" inside the string; the scan after it
  // meets the closing quote, takes it as the start of an unclosed literal and finds no body. A
  // record is not a known kind, so a nested enum is found instead. "@interface" is the kind only
  // after a modifier; at the start of the text the kind is "interface". A permits clause stays in
  // the extends text.
  const std::pair<std::string, std::optional<Want>> rows[] = {
      {"public class UserController extends BaseController implements Api { void f() {} }",
       Want{"class", "UserController", "BaseController", "Api", 66, 80}},
      {"@RestController\n@RequestMapping(\"/u\")\npublic class A {}", Want{"class", "A", "", "", 53, 54}},
      {"public @interface Audit {}", Want{"@interface", "Audit", "", "", 24, 25}},
      {"@interface Audit {}", Want{"interface", "Audit", "", "", 17, 18}},
      {"class Box<T extends Comparable<T>> extends Base<T> implements Cmp<T>, Serializable { }",
       Want{"class", "Box", "Base<T>", "Cmp<T>, Serializable", 83, 85}},
      {"interface A extends B, C {}", Want{"interface", "A", "B, C", "", 25, 26}},
      {"enum Color { RED, GREEN }", Want{"enum", "Color", "", "", 11, 24}},
      {"sealed class S extends Base permits A, B {}", Want{"class", "S", "Base permits A, B", "", 41, 42}},
      {"public record Point(int x, int y) {}", std::nullopt},
      {"public record P(int x) { enum Kind { A } }", Want{"enum", "Kind", "", "", 35, 39}},
      {"class Foo", std::nullopt},
      {"class Foo extends Bar", std::nullopt},
      {"@Api(\"user class Manager\")\npublic class Real {}", std::nullopt},
      {"class G<K extends Map<String, {X}>> {}", Want{"class", "G", "", "", 36, 37}},
      {"class S extends B<\"{\"> { }", Want{"class", "S", "B<\"{\">", "", 23, 25}},
      {"class Open {", std::nullopt},
      {"// 中文\npublic final class 用户 {}", std::nullopt},
      {"/* 中文 */ public final class User名 {}", Want{"class", "User名", "", "", 34, 35}},
      {"public static final class Inner {}", Want{"class", "Inner", "", "", 32, 33}},
      {"non-sealed class N extends S {}", Want{"class", "N", "S", "", 29, 30}},
  };
  for (const auto& [text, want] : rows) {
    SCOPED_TRACE(text);
    const auto got = find_class_decl(U(text));
    ASSERT_EQ(got.has_value(), want.has_value());
    if (!got) continue;
    EXPECT_EQ(*got, (ClassDecl{U(want->kind), U(want->name), U(want->extends), U(want->implements), want->open,
                               want->close}));
  }
}

TEST(TokenmillTypes, SplitExtendsImplements) {
  // Words inside generic brackets are ignored, so a bound such as <T extends Number> is no clause.
  // Once implements is seen the rest belongs to it, even a later extends; with two extends the
  // last wins. A letter or underscore directly before the word, 名 included, prevents a match.
  const std::pair<std::string, std::pair<std::string, std::string>> rows[] = {
      {"", {"", ""}},
      {" extends X ", {"X", ""}},
      {"implements A extends B", {"", "A extends B"}},
      {" extends Base<T> implements Cmp<T>, S", {"Base<T>", "Cmp<T>, S"}},
      {"<T extends Number> extends Box<T>", {"Box<T>", ""}},
      {" Xextends Y", {"", ""}},
      {" 名extends Y", {"", ""}},
      {" _implements Y", {"", ""}},
      {" extendsX", {"X", ""}},  // only the character before the word is tested
      {" extends A extends B", {"B", ""}},
  };
  for (const auto& [rest, want] : rows) {
    SCOPED_TRACE(rest);
    const auto [ext, impl] = split_extends_implements(U(rest));
    EXPECT_EQ(from_u32(ext), want.first);
    EXPECT_EQ(from_u32(impl), want.second);
  }
}

TEST(TokenmillTypes, FindClassBodyOpen) {
  // A brace between generic brackets does not count: in " implements X<{> {" the one at 14 is
  // passed over and 17 is returned. Closing brackets without an opener must not push the depth
  // below zero, or the brace at 4 in " >> {" would be missed.
  const std::pair<std::pair<std::string, size_t>, size_t> rows[] = {
      {{"class A<T extends List<Map<K,V>>> {", 7}, 34},
      {{" implements X<{> {", 0}, 17},
      {{" \"{\" '{' {", 0}, 9},
      {{" >> {", 0}, 4},
      {{" \"open", 0}, NPOS},
      {{"", 0}, NPOS},
  };
  for (const auto& [in, want] : rows) {
    SCOPED_TRACE(in.first);
    EXPECT_EQ(find_class_body_open(U(in.first), in.second), want);
  }
}

}  // namespace
}  // namespace velkin::tokenmill
