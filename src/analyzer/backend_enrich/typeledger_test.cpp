/*
 * Builds small Java source trees and hand-made records, runs them through the typeledger and pins
 * what comes out. The tests follow the data: text is scanned for a package, imports and type
 * declarations, build_typeledger turns the hits into ClassRecord entries, find picks among
 * candidates with the same simple name, and save_index with load_index carries the index through a
 * JSON file. The scan and find tests work in memory, while the build and cache tests use scratch
 * directories from a shared fixture. Much of what is pinned is order, because the earliest record
 * wins when nothing else decides.
 */
#include "analyzer/backend_enrich/typeledger.hpp"
#include "analyzer/backend_enrich/typeledger_parts.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/error.hpp"
#include "support/files.hpp"
#include "support/paths.hpp"
#include "support/text.hpp"
#include "testkit/java_repo.hpp"
#include "testkit/scratch.hpp"

namespace velkin::typeledger {
namespace {

using testkit::permissions_bind;
namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// Shared by the build and cache suites through the aliases below. repo_ is the tree that gets
// scanned; it sits directly inside dir_, so a file under dir_ but outside repo_ is reached from
// the repository as "../name".
class TempDir : public testkit::JavaRepoTest<> {
 protected:
  static void write(const fs::path& p, std::string_view content) { testkit::write_file(p, content); }
  static std::string read(const fs::path& p) { return testkit::slurp_text(p); }
};

// simple_name / fqn / parent of every record, in by_simple order.
Strings summary(const Typeledger& index) {
  Strings out;
  // Records that share a simple name come out next to each other, whatever file they came from. A
  // top-level type reads "p.A class", a nested one "p.A.B in A class".
  for (const std::string& name : index.simple_names())
    for (const ClassRecord& r : index.by_simple(name))
      out.push_back(r.fqn + (r.parent_simple ? " in " + *r.parent_simple : "") + " " + r.kind);
  return out;
}

// ---- build ---------------------------------------------------------------------------

using BuildTest = TempDir;

// One file yields one top-level type plus the types directly in its body. TooDeep sits two levels
// down, Local is inside a method, and SecondTop is a second top-level type, so all three are left
// out. The words "class" in the Javadoc and in the string literal must not be taken for
// declarations, and the interface whose name starts with a non-ASCII letter is not recorded.
TEST_F(BuildTest, TopLevelTypeAndItsDirectlyNestedTypes) {
  java("src/main/java/com/acme/dto/UserVO.java", R"(package com.acme.dto;

import java.util.List;
import com.acme.common.*;
import static com.acme.Util.max;
// import com.acme.Gone;

/** class NotThis {} */
@Data
public class UserVO extends BaseVO<UserVO> {
    private String name = "class InString {}";
    public static class Item {
        class TooDeep {}
    }
    public void run() {
        class Local {}
        Runnable r = new Runnable() { public void run() {} };
    }
    enum Status { ON, OFF }
    @interface Marker {}
    public interface 中文 {}
}
public class SecondTop { class HiddenToo {} }
)");
  const Typeledger index = build_typeledger(repo_.string());
  // The nested types appear in source order, not sorted: Status comes before Marker. An annotation
  // type declared without a modifier is recorded with kind "interface".
  EXPECT_EQ(summary(index),
            (Strings{"com.acme.dto.UserVO class", "com.acme.dto.UserVO.Item in UserVO class",
                     "com.acme.dto.UserVO.Status in UserVO enum", "com.acme.dto.UserVO.Marker in UserVO interface"}));
  const ClassRecord* item = index.by_fqn("com.acme.dto.UserVO.Item");
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->file, native_path_text("src/main/java/com/acme/dto/UserVO.java"));
  EXPECT_EQ(item->package, "com.acme.dto");
  // A static import loses the word "static" and keeps its member name, and a wildcard keeps its
  // "*". The commented-out import of com.acme.Gone is not collected.
  EXPECT_EQ(item->imports, (Strings{"java.util.List", "com.acme.common.*", "com.acme.Util.max"}));
  // Imports belong to the file, so the outer and the nested record carry the same list.
  EXPECT_EQ(index.by_simple("UserVO")[0].imports, item->imports);
  EXPECT_EQ(index.size(), 4u);
}

// Without a package the fqn starts at the type name, with no leading dot. A package-info file
// declares no type and a Java record is not a recognised kind, so those two files add nothing.
TEST_F(BuildTest, NoPackageGivesBareNames) {
  java("Foo.java", "public class Foo { public static class Bar {} }");
  java("package-info.java", "package com.acme;");
  java("OnlyRecord.java", "package x; public record P(int a) {}");
  EXPECT_EQ(summary(build_typeledger(repo_.string())), (Strings{"Foo class", "Foo.Bar in Foo class"}));
}

TEST_F(BuildTest, SameFqnInTwoModulesKeepsBothInWalkOrder) {
  java("m1/src/Foo.java", "package com.x; public class Foo {}");
  java("m2/src/Foo.java", "package com.x; public class Foo {}");
  // The module roots are walked in the order given, here m2 before m1. That order decides which of
  // two equal fqns by_fqn returns, while by_simple keeps both and fqns lists the name once.
  const Typeledger index = build_typeledger(repo_.string(), {"m2", "m1"});
  ASSERT_EQ(index.by_simple("Foo").size(), 2u);
  EXPECT_EQ(index.by_simple("Foo")[0].file, native_path_text("m2/src/Foo.java"));
  EXPECT_EQ(index.by_simple("Foo")[1].file, native_path_text("m1/src/Foo.java"));
  EXPECT_EQ(index.by_fqn("com.x.Foo")->file, native_path_text("m2/src/Foo.java"));
  EXPECT_EQ(index.fqns(), (Strings{"com.x.Foo"}));
}

TEST_F(BuildTest, UnreadableFilesAreSkippedAndDecodingFallsBack) {
  java("a/Locked.java", "class Locked {}");
  java("a/Open.java", "class Open {}");
  // GBK-encoded comment: not UTF-8, still read.
  java("a/Gbk.java", "// \xD6\xD0\xCE\xC4\nclass Gbk {}");
  // Removing permissions has no effect for some users, such as root. permissions_bind() tells the
  // two situations apart, and the expectation on Locked flips with it: skipped where permissions
  // bind, indexed where they do not.
  if (permissions_bind()) fs::permissions(repo_ / "a" / "Locked.java", fs::perms::none);
  const Typeledger index = build_typeledger(repo_.string());
  EXPECT_EQ(index.by_simple("Locked").empty(), permissions_bind());
  EXPECT_EQ(index.by_simple("Open").size(), 1u);
  EXPECT_EQ(index.by_simple("Gbk").size(), 1u);
  // The owner gets access back before the fixture is torn down, so no locked file is left behind.
  fs::permissions(repo_ / "a" / "Locked.java", fs::perms::owner_all);
}

TEST_F(BuildTest, ModuleRootsOutsideTheRepository) {
  write(dir_ / "other" / "Out.java", "class Out {}");
  // Climbing out with ".." is judged on the path text: a relative file path.
  const Typeledger climbed = build_typeledger(repo_.string(), {"../other"});
  ASSERT_EQ(climbed.size(), 1u);
  EXPECT_EQ(climbed.by_simple("Out")[0].file, native_path_text("../other/Out.java"));
  // An absolute module root elsewhere has no relative form: the build stops.
  EXPECT_THROW(build_typeledger(repo_.string(), {(dir_ / "other").string()}), Error);
  // A repository directory that does not exist gives an empty index instead of an error.
  EXPECT_EQ(build_typeledger((dir_ / "missing").string()).size(), 0u);
}

// Offsets count code points of the original text. The outer brace is at 38; in UTF-8 bytes it
// would be at 44, because three characters before it take three bytes each. The comment and the
// string literal ahead of the enum must keep their width while being ignored, or 69 and 73 would
// shift.
TEST(TypeledgerScan, TypeDeclarationIndicesCountCodePoints) {
  const std::u32string text = U"package 包;\nclass 中 {}\npublic class A名 { /*x*/ String s = \"类\"; enum E { X } }";
  const std::vector<TypeDecl> decls = iter_type_decls(text);
  ASSERT_EQ(decls.size(), 2u);
  EXPECT_EQ(decls[0], (TypeDecl{U"class", U"A名", 38, 75}));
  EXPECT_EQ(decls[1], (TypeDecl{U"enum", U"E", 69, 73}));
  EXPECT_EQ(text[decls[1].body_open], U'{');
  EXPECT_EQ(text[decls[1].body_close], U'}');
}

TEST(TypeledgerScan, ScanNested) {
  struct Row {
    std::u32string body;
    Strings want;  // kind name
  };
  // Each body is the text between a class's braces, so depth starts at zero there. Braces in
  // string and character literals do not change the depth, "subclass" does not count as the
  // keyword, and closing braces that take the depth below zero hide what follows. In the NoBody
  // row the search takes the braces of Ok as NoBody's body, so Ok is not reported separately. An
  // annotation type is "@interface" after a modifier and "interface" without one.
  const Row rows[] = {
      {U" static class A {} enum B { X; class Deep {} } ", {"class A", "enum B"}},
      {U" void f() { class Local {} } class After {} ", {"class After"}},
      {U" String s = \"class Q {}\"; char c = '{'; class R {} ", {"class R"}},
      {U" @interface Ann {} public @interface Pub {} ", {"interface Ann", "@interface Pub"}},
      {U" subclass X {} myclass Y {} ", {}},
      {U" private static final Map<String, List<Integer>> m = new HashMap<>(); interface I<T extends A> {} ",
       {"interface I"}},
      {U" class NoBody; class Ok {} ", {"class NoBody"}},  // the body search runs on past ";"
      {U" } } class Unbalanced {} ", {}},
      {U" record Rec(int a) {} class C {} ", {"class C"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(from_u32(r.body));
    Strings got;
    for (const TypeDecl& d : scan_nested(r.body)) {
      got.push_back(from_u32(d.kind) + " " + from_u32(d.name));
      // Positions are checked against the untouched body, so whatever the scanner blanks out
      // internally must not move them.
      EXPECT_EQ(r.body[d.body_open], U'{');
      EXPECT_EQ(r.body[d.body_close], U'}');
    }
    EXPECT_EQ(got, r.want);
  }
}

TEST(TypeledgerScan, ParsePackageAndImports) {
  struct Row {
    std::u32string text;
    std::string package;
    Strings imports;
  };
  // A declaration has to start its line, apart from leading blanks: "x package a.b;" is passed
  // over and the next line supplies c.d. Repeated imports are kept as written, and an import that
  // follows a class on the same line is not collected.
  const Row rows[] = {
      {U"", "", {}},
      {U"package a.b;\nimport java.util.List;\nimport com.acme.dto.*;\nimport static com.acme.Util.max;\n",
       "a.b",
       {"java.util.List", "com.acme.dto.*", "com.acme.Util.max"}},
      {U"x package a.b;\n  package c.d;", "c.d", {}},
      {U"import a.B;\nimport a.B;\n  import  c.D ;", "", {"a.B", "a.B", "c.D"}},
      {U"class X { String s = \"x\"; } import late.One;", "", {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(from_u32(r.text));
    const PackageAndImports got = parse_package_and_imports(r.text);
    EXPECT_EQ(got.package, r.package);
    EXPECT_EQ(got.imports, r.imports);
  }
}

// ---- find --------------------------------------------------------------------------------

ClassRecord rec(const std::string& package, const std::string& name, std::optional<std::string> parent = {}) {
  ClassRecord r;
  r.simple_name = name;
  // rec("com.b", "Item", "Outer") gives "com.b.Outer.Item"; an empty package adds no leading dot.
  // The package field stays "com.b", without the outer type.
  r.fqn = (package.empty() ? "" : package + ".") + (parent ? *parent + "." : "") + name;
  r.file = name + ".java";
  r.kind = "class";
  r.package = package;
  // The parent is moved from here, so this must come after the fqn has been built from it.
  r.parent_simple = std::move(parent);
  return r;
}

TEST(TypeledgerFind, ResolvesByImportWildcardPackageThenFirst) {
  Typeledger index;
  // Insertion order matters: com.a.Foo goes in before com.b.Foo and is therefore the fallback when
  // the context does not settle the choice.
  index.add(rec("com.a", "Foo"));
  index.add(rec("com.b", "Foo"));
  index.add(rec("com.b", "Outer"));
  index.add(rec("com.b", "Item", "Outer"));
  index.add(rec("com.c", "Item"));
  index.add(rec("com.x", "Solo"));

  struct Row {
    std::string name;
    Strings imports;
    std::string package;
    std::optional<std::string> fqn;
    std::optional<std::string> warning;
  };
  // A lone candidate is returned even if an import names another class, as for Solo. With several,
  // an exact import decides first, in import order, which is why com.b.Foo beats com.a.Foo in the
  // fourth row. Wildcards decide when they leave a single candidate; with both com.a.* and com.b.*
  // the caller's own package has to break the tie. If that fails too, the first candidate is
  // returned together with a warning.
  const Row rows[] = {
      {"Missing", {}, "", std::nullopt, std::nullopt},
      {"Solo", {"com.other.Solo"}, "com.other", "com.x.Solo", std::nullopt},
      {"Foo", {"com.b.Foo"}, "", "com.b.Foo", std::nullopt},
      {"Foo", {"java.util.List", "com.b.Foo", "com.a.Foo"}, "", "com.b.Foo", std::nullopt},
      {"Foo", {"com.b.*"}, "", "com.b.Foo", std::nullopt},
      {"Foo", {"com.a.*", "com.b.*"}, "com.a", "com.a.Foo", std::nullopt},
      {"Foo", {"com.a.*", "com.b.*"}, "", "com.a.Foo", "ambiguous class 'Foo': 2 candidates (com.a.Foo, com.b.Foo)"},
      {"Foo", {}, "", "com.a.Foo", "ambiguous class 'Foo': 2 candidates (com.a.Foo, com.b.Foo)"},
      {"Foo", {}, "com.b", "com.b.Foo", std::nullopt},
      {"Foo", {}, "com.z", "com.a.Foo", "ambiguous class 'Foo': 2 candidates (com.a.Foo, com.b.Foo)"},
      // A nested type's package is its file's: "Outer.*" names no package.
      {"Item",
       {"com.b.Outer.*"},
       "",
       "com.b.Outer.Item",
       "ambiguous class 'Item': 2 candidates (com.b.Outer.Item, com.c.Item)"},
      {"Item", {"com.c.*"}, "", "com.c.Item", std::nullopt},
      {"Item", {"com.b.Outer.Item"}, "", "com.b.Outer.Item", std::nullopt},
      {"foo", {}, "", std::nullopt, std::nullopt},  // case-sensitive
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name + " " + ::testing::PrintToString(r.imports) + " " + r.package);
    const FindResult got = index.find(r.name, r.imports, r.package);
    // A null record is turned into nullopt, so "not found" and a wrong class both show up as a
    // plain mismatch.
    EXPECT_EQ(got.record ? std::optional<std::string>(got.record->fqn) : std::nullopt, r.fqn);
    EXPECT_EQ(got.warning, r.warning);
  }
}

TEST(TypeledgerFind, WarningListsAtMostThreeCandidates) {
  Typeledger three, four;
  for (const char* pkg : {"a", "b", "c"}) three.add(rec(pkg, "UserVO"));
  // The fourth candidate is still counted in the total, but its name is replaced by an ellipsis
  // directly after the third.
  for (const char* pkg : {"a", "b", "c", "d"}) four.add(rec(pkg, "UserVO"));
  EXPECT_EQ(three.find("UserVO").warning, "ambiguous class 'UserVO': 3 candidates (a.UserVO, b.UserVO, c.UserVO)");
  EXPECT_EQ(four.find("UserVO").warning, "ambiguous class 'UserVO': 4 candidates (a.UserVO, b.UserVO, c.UserVO\u2026)");
  // Equal fqns: the earliest candidate wins an exact import.
  Typeledger twins;
  // Two records share the fqn p.T and differ in file, so the file shows which one was picked. q.T
  // is added first to prove that the import, not the position, selects p.T. The wildcard p.*
  // matches both twins and so settles nothing.
  ClassRecord first = rec("p", "T"), second = rec("p", "T"), other = rec("q", "T");
  second.file = "second.java";
  twins.add(other);
  twins.add(first);
  twins.add(second);
  EXPECT_EQ(twins.find("T", {"p.T"}).record->file, "T.java");
  EXPECT_EQ(twins.find("T", {"p.*"}).warning, "ambiguous class 'T': 3 candidates (q.T, p.T, p.T)");
}

// ---- cache file ------------------------------------------------------------------------

using TypeledgerCacheTest = TempDir;

TEST_F(TypeledgerCacheTest, SaveWritesTheDocumentedLayout) {
  Typeledger index;
  ClassRecord a1 = rec("pkg", "A");
  // The backslashes are part of the stored path and appear doubled in the JSON, while the Chinese
  // characters are written unescaped.
  a1.file = "src\\中文\\A.java";
  a1.imports = {"java.util.List", "com.x.*"};
  ClassRecord b = rec("pkg", "B");
  ClassRecord a2 = rec("pkg", "A", "用户");
  a2.kind = "enum";
  // Added as A, B, A but saved as A, A, B: records are grouped by simple name, in order of each
  // name's first appearance.
  index.add(a1);
  index.add(b);
  index.add(a2);
  const fs::path path = dir_ / "velkin" / "backend_index" / "typeledger.json";
  save_index(index, path.string());
  // The whole text is compared, so key order, indentation, the explicit null and the final newline
  // are all part of the format.
  EXPECT_EQ(read(path), R"({
  "schema": "typeledger/1",
  "records": [
    {
      "simple_name": "A",
      "fqn": "pkg.A",
      "file": "src\\中文\\A.java",
      "kind": "class",
      "package": "pkg",
      "imports": [
        "java.util.List",
        "com.x.*"
      ],
      "parent_simple": null
    },
    {
      "simple_name": "A",
      "fqn": "pkg.用户.A",
      "file": "A.java",
      "kind": "enum",
      "package": "pkg",
      "imports": [],
      "parent_simple": "用户"
    },
    {
      "simple_name": "B",
      "fqn": "pkg.B",
      "file": "B.java",
      "kind": "class",
      "package": "pkg",
      "imports": [],
      "parent_simple": null
    }
  ]
}
)");
  const std::optional<Typeledger> loaded = load_index(path.string());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->simple_names(), (Strings{"A", "B"}));
  EXPECT_EQ(loaded->by_simple("A"), (std::vector<ClassRecord>{a1, a2}));
  EXPECT_EQ(loaded->by_simple("B"), (std::vector<ClassRecord>{b}));
  // by_fqn holds the same entries; its order follows the stored records.
  EXPECT_EQ(loaded->fqns(), (Strings{"pkg.A", "pkg.用户.A", "pkg.B"}));
}

TEST_F(TypeledgerCacheTest, RoundTripOfABuiltIndex) {
  java("a/Foo.java", "package com.a; import x.Y; public class Foo { enum Kind {} }");
  java("b/Foo.java", "package com.b; public class Foo {}");
  java("b/Bar.java", "package com.b; public class Bar {}");
  const Typeledger built = build_typeledger(repo_.string());
  const fs::path path = dir_ / "typeledger.json";
  save_index(built, path.string());
  const std::optional<Typeledger> loaded = load_index(path.string());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->simple_names(), built.simple_names());
  // Saving groups records by simple name, which can reorder the fqns. If directory a is walked
  // first, com.a.Foo.Kind precedes com.b.Foo in the built index but follows it after loading, so
  // both lists are sorted before comparing.
  Strings loaded_fqns = loaded->fqns(), built_fqns = built.fqns();
  std::sort(loaded_fqns.begin(), loaded_fqns.end());
  std::sort(built_fqns.begin(), built_fqns.end());
  EXPECT_EQ(loaded_fqns, built_fqns);
  // No sorting here: the order among records of one simple name must survive, since find falls
  // back to the first of them.
  for (const std::string& name : built.simple_names()) EXPECT_EQ(loaded->by_simple(name), built.by_simple(name));
  for (const std::string& fqn : built.fqns()) EXPECT_EQ(*loaded->by_fqn(fqn), *built.by_fqn(fqn));
}

TEST_F(TypeledgerCacheTest, UnusableCachesCountAsAbsent) {
  const fs::path path = dir_ / "typeledger.json";
  EXPECT_EQ(load_index(path.string()), std::nullopt);  // missing
  // Each of these loads as nullopt, like a missing file: empty or truncated text, another schema
  // version, a schema that is missing or not a string, a leading byte order mark, and text that is
  // not JSON.
  const std::string absent[] = {
      "",
      "{\"schema\": \"typeledger/1\", \"records\": [",
      "{\"schema\": \"typeledger/2\", \"records\": []}",
      "{\"records\": []}",
      "{\"schema\": 1}",
      "\xEF\xBB\xBF{\"schema\": \"typeledger/1\"}",
      "not json",
  };
  for (const std::string& content : absent) {
    SCOPED_TRACE(content);
    write(path, content);
    EXPECT_EQ(load_index(path.string()), std::nullopt);
  }
  fs::remove(path);
  // An existing path that cannot be read as a file is treated like a missing one.
  fs::create_directories(path);  // a directory standing at the path
  EXPECT_EQ(load_index(path.string()), std::nullopt);
}

TEST_F(TypeledgerCacheTest, LenientAndStrictRecords) {
  const fs::path path = dir_ / "typeledger.json";
  // A missing "records" key and an empty string both mean no records. A record may leave out
  // "imports" and "parent_simple", which then take their empty values.
  const std::pair<std::string, size_t> loads[] = {
      {R"({"schema": "typeledger/1"})", 0},
      {R"({"schema": "typeledger/1", "records": []})", 0},
      {R"({"schema": "typeledger/1", "records": ""})", 0},
      {R"({"schema": "typeledger/1", "records": [{"simple_name": "A", "fqn": "p.A", "file": "A.java", "kind": "class", "package": "p"}]})",
       1},
  };
  for (const auto& [content, size] : loads) {
    SCOPED_TRACE(content);
    write(path, content);
    const std::optional<Typeledger> got = load_index(path.string());
    ASSERT_TRUE(got);
    EXPECT_EQ(got->size(), size);
  }
  // The file still holds the last row of the loop, the one with a single record.
  const std::optional<Typeledger> one = load_index(path.string());
  EXPECT_TRUE(one->by_simple("A")[0].imports.empty());
  EXPECT_EQ(one->by_simple("A")[0].parent_simple, std::nullopt);

  // In contrast to unparsable text, JSON of the wrong shape throws: a top level that is not an
  // object, "records" that is null, a number or non-empty text, and a record that is not an
  // object, lacks "package" or has an unknown key. A byte that is not valid UTF-8 throws as well.
  const std::string errors[] = {
      "\"just a text\"",
      "[1, 2]",
      "{\"schema\": \"typeledger/1\", \"records\": null}",
      "{\"schema\": \"typeledger/1\", \"records\": 3}",
      "{\"schema\": \"typeledger/1\", \"records\": \"ab\"}",
      "{\"schema\": \"typeledger/1\", \"records\": [1]}",
      R"({"schema": "typeledger/1", "records": [{"simple_name": "A", "fqn": "p.A", "file": "A.java", "kind": "class"}]})",
      R"({"schema": "typeledger/1", "records": [{"simple_name": "A", "fqn": "p.A", "file": "A.java", "kind": "class", "package": "p", "extra": 1}]})",
      "{\"schema\": \"typeledger/1\", \"records\": [], \"x\": \"\xFF\"}",
  };
  for (const std::string& content : errors) {
    SCOPED_TRACE(content);
    write(path, content);
    EXPECT_THROW(load_index(path.string()), Error);
  }
}

}  // namespace
}  // namespace velkin::typeledger
