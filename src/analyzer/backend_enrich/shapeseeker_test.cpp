/*
 * Checks how Java source text becomes field schemas, from the scanners up to whole-repository
 * resolution. The first tests feed literal snippets to the declaration scanner, the type mapping
 * and the annotation decoders, and field_of builds one field against an empty class index. The
 * fixture tests then write Java files into a scratch directory, index it and resolve classes by
 * name. Order matters there: the index describes the files as they were when it was built, while
 * resolution reads the sources again, and one test relies on that gap. Expected values also pin
 * the results for unusual or damaged input, so a changed scanner rule shows up as a changed table
 * row.
 */
#include "analyzer/backend_enrich/shapeseeker.hpp"
#include "analyzer/backend_enrich/shapeseeker_parts.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "analyzer/backend_enrich/typeledger_parts.hpp"
#include "support/pyjson.hpp"
#include "support/text.hpp"
#include "testkit/growth.hpp"
#include "testkit/scratch.hpp"

namespace velkin::shapeseeker {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;
using tokenmill::NPOS;

// "name:type" of every field declaration of a body, as resolve_dto reads them.
Strings decls(std::u32string_view body) {
  // The prefix ends where the name starts, so the type is computed from modifiers, annotations and
  // the type text. The tests thus depend on name_start as much as on the type extraction.
  Strings out;
  for (const FieldDecl& d : iter_field_decls(body)) {
    const std::u32string_view prefix = body.substr(d.decl_start, d.name_start - d.decl_start);
    out.push_back(from_u32(body.substr(d.name_start, d.name_end - d.name_start)) + ":" +
                  from_u32(extract_field_type(prefix)));
  }
  return out;
}

// Rows cover both what is found and what must be passed over. A semicolon inside a literal or
// inside parentheses does not end a declaration, so "int k = f(1; 2);" is still one field. Blocks
// of methods, static initialisers and nested classes are skipped whole, which is why Inner's x is
// absent while the id after it is found. An unclosed method body costs only what follows its
// opening: "before" is still reported.
TEST(FieldDeclScan, WhatCountsAsAField) {
  struct Case {
    const char* body;
    Strings expected;
  } cases[] = {
      {"", {}},
      {"public String getName() { return name; }", {}},
      {"private static final long serialVersionUID = 1L;", {"serialVersionUID:long"}},
      {"@NotNull(groups = {Add.class}) @Size(min = 1, max = 10) private String name;", {"name:String"}},
      {"public String getName() { return name; } private int age;", {"age:int"}},
      {"void reset(); void load() throws IOException;", {}},
      {"private List<Item> items = new ArrayList<>();", {"items:List<Item>"}},
      {"private Map<String, Long> m;", {"m:Map<String,Long>"}},
      {"@NotNull List<@Valid Item> xs;", {"xs:List<Item>"}},
      {"private int[] codes = {1, 2};", {}},
      {"int a, b;", {"b:inta,"}},
      {"int values[];", {}},
      {"String 名字; String a名;", {"a名:String"}},
      {"static { INIT = 1; } public static class Inner { private int x; } Long id;", {"id:Long"}},
      {"String s = \";\"; char c = ';'; int k = f(1; 2);", {"s:String", "c:char", "k:int"}},
      {"int before; void broken() { int x; ", {"before:int"}},
      {"public static final ;", {}},
  };
  // The failing body is printed with the mismatch, since the rows share one assertion.
  for (const Case& c : cases) {
    EXPECT_EQ(decls(to_u32(c.body)), c.expected) << c.body;
  }
}

// The name occurs twice, at 7 in the declaration and at 16 inside the string literal. The last
// whole-word occurrence gives the position, so name_start is 16.
TEST(FieldDeclScan, NameRepeatedInInitialiserPointsAtTheLastWholeWord) {
  const std::u32string body = U"String label = \"label\";";
  const std::vector<FieldDecl> found = iter_field_decls(body);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].name_start, 16u);
  EXPECT_EQ(body.substr(found[0].name_start, 5), U"label");
  // decl_end is the index of the semicolon itself, here 22 in a text of 23 characters, not the
  // position after it.
  EXPECT_EQ(found[0].decl_end, body.size() - 1);
}

// Commas and braces inside the parentheses belong to the argument text, so an annotation's
// arguments arrive as one unsplit string for the later decoders to read.
TEST(FieldDeclScan, PrefixAnnotationsKeepTheirRawArguments) {
  const auto anns =
      iter_prefix_annotations(U"@NotNull(groups = {Add.class}) @Size(min = 1, max = 10) @Valid private String ");
  ASSERT_EQ(anns.size(), 3u);
  EXPECT_EQ(anns[0], std::make_pair(std::u32string(U"NotNull"), std::u32string(U"groups = {Add.class}")));
  EXPECT_EQ(anns[1], std::make_pair(std::u32string(U"Size"), std::u32string(U"min = 1, max = 10")));
  // An annotation without parentheses is still listed, with an empty argument text, because its
  // presence alone can carry meaning.
  EXPECT_EQ(anns[2], std::make_pair(std::u32string(U"Valid"), std::u32string()));
}

// The comma between the type arguments and the angle brackets around them do not hide the "=" at
// 23, because depth is back to 0 there. The "=" inside the character literal is skipped, so the
// next one, at 4, is returned.
TEST(TextHelpers, TopLevelIndexAndIdentifierEnd) {
  EXPECT_EQ(index_top_level(U"Map<String, Integer> m = new HashMap<>()", U'='), 23u);
  EXPECT_EQ(index_top_level(U"a = b", U'('), NPOS);
  EXPECT_EQ(index_top_level(U"'=' == c", U'='), 4u);
  // The sought character may itself be an opening bracket: it is matched at the depth before it
  // opens, otherwise "(" could never be found at depth 0.
  EXPECT_EQ(index_top_level(U"void f(int a)", U'('), 6u);
  // With only modifiers and blanks in the prefix no type remains, and the empty result is what
  // marks such text as having no field type.
  EXPECT_EQ(extract_field_type(U"  public static final "), U"");
}

// The word boundaries of Python's \b over Unicode text, matches taken left
// to right without overlap.
TEST(TextHelpers, IdentifierEndIsTheLastWholeWord) {
  // A match needs a word boundary on both sides, so "id" is not found in "idGen" and letters or
  // digits outside ASCII also extend a word. In "a-a-a" the match at 0 to 3 uses up the middle
  // "a", so the overlapping one ending at 5 is not seen and the result is 3. An empty name matches
  // at the last boundary, the end of "ab cd".
  struct Case {
    std::u32string_view text, name;
    size_t end;
  };
  const Case cases[] = {
      {U"Long id = idGen.next()", U"id", 7},
      {U"idGen", U"id", NPOS},
      {U"int foo_;", U"foo", NPOS},
      {U"x x x", U"x", 5},
      {U"String \u540d\u5b57x \u540d\u5b57;", U"\u540d\u5b57", 13},
      {U"int \u00e9x, x2, x;", U"x", 13},
      {U"Long id\u0663 = id;", U"id", 13},
      {U"a-a-a", U"a-a", 3},
      {U"--a--", U"-", NPOS},
      {U"ab cd", U"", 5},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rfind_identifier_end(c.text, c.name), c.end) << from_u32(c.text) << " / " << from_u32(c.name);
  }
}

// Deep sits two levels below Outer, so asking for it with Outer as parent finds nothing: the
// parent form looks only at types declared directly in the parent's body.
TEST(LocateClassBody, TopLevelAndNestedOneLevelOnly) {
  const std::u32string text = U"package a; public class Outer { int x; static class Inner { class Deep { } } }";
  const auto [open, close] = locate_class_body(text, "Outer", std::nullopt);
  EXPECT_EQ(text[open], U'{');
  // Outer's closing brace is the last character of the text, which shows that the braces of the
  // nested classes were balanced on the way.
  EXPECT_EQ(close, text.size() - 1);
  const auto [in_open, in_close] = locate_class_body(text, "Inner", std::string("Outer"));
  ASSERT_NE(in_open, NPOS);
  EXPECT_EQ(text[in_open], U'{');
  EXPECT_EQ(text[in_close], U'}');
  // The name and one blank stand just before the brace, so stepping back 6 and reading 5
  // characters proves that this is Inner's brace and not Deep's.
  EXPECT_EQ(text.substr(in_open - 6, 5), U"Inner");
  EXPECT_EQ(locate_class_body(text, "Deep", std::string("Outer")).first, NPOS);
  EXPECT_EQ(locate_class_body(text, "Other", std::nullopt).first, NPOS);
  // A class is not a member of its own body, so naming it as its own parent gives NPOS.
  EXPECT_EQ(locate_class_body(text, "Outer", std::string("Outer")).first, NPOS);
  EXPECT_EQ(locate_class_body(text, "Inner", std::string("Nope")).first, NPOS);
}

// The item type exists only when the outermost type is a collection: "HashMap<String, List<Long>>"
// has the innermost type Long but no item type. "List<>" gives an empty item type, which is
// distinct from none. Wrappers such as Result are not opened, and a package-qualified
// "java.util.List<Foo>" is reduced to "List" rather than unwrapped.
TEST(TypeMapping, InnermostSchemaAndItemTypes) {
  struct Case {
    const char* type;
    const char* innermost;
    const char* schema;
    std::optional<std::string> item;
  } cases[] = {
      {"", "", "Object", std::nullopt},
      {"int", "int", "Long", std::nullopt},
      {"java.lang.Integer", "Integer", "Long", std::nullopt},
      {"char", "char", "Object", std::nullopt},
      {"List<Integer>", "Integer", "Long", "Integer"},
      {"Set<List<Foo>>", "Foo", "Object", "Foo"},
      {"List<Map<String, Foo>>", "Foo", "Object", "Foo"},
      {"Map<String, Foo>", "Foo", "Object", std::nullopt},
      {"HashMap<String, List<Long>>", "Long", "Long", std::nullopt},
      {"Map<String>", "String", "String", std::nullopt},
      {"Map<Pair<A,B>,C>", "B>,C", "Object", std::nullopt},
      {"java.util.List<Foo>", "List", "Object", std::nullopt},
      {"String[]", "String[]", "Object", std::nullopt},
      {"List", "List", "Object", std::nullopt},
      {"List<>", "", "Object", ""},
      {"  List<Long> ", "Long", "Long", "Long"},
      {"java.math.BigDecimal", "BigDecimal", "Double", std::nullopt},
      {"Result<Foo>", "Result", "Object", std::nullopt},
      {"List<Foo", "Foo", "Object", "Foo"},  // damaged text: no failure
  };
  for (const Case& c : cases) {
    EXPECT_EQ(innermost_type(c.type), c.innermost) << c.type;
    EXPECT_EQ(simple_schema_type(c.type), c.schema) << c.type;
    EXPECT_EQ(extract_item_type(c.type), c.item) << c.type;
  }
}

// Types nested thousands deep (damaged or hostile source) resolve with work
// linear in the text, with or without their closing brackets.
TEST(TypeMapping, DeepNestingStaysLinear) {
  // Each shape builds its text for any depth n, so the same generator serves both the exact check
  // at one depth and the growth measurement.
  struct Shape {
    const char* name;
    std::function<std::string(size_t)> make;
    const char* innermost;
    std::optional<std::string> item;
  };
  auto repeat = [](std::string_view piece, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += piece;
    return out;
  };
  // The generators capture repeat by reference, which holds because the shapes are used only
  // inside this test. In the never-closed shapes the missing brackets must neither fail nor cause
  // a rescan of the rest at each level.
  const Shape shapes[] = {
      {"lists", [&](size_t n) { return repeat("List<", n) + "Long" + std::string(n, '>'); }, "Long", "Long"},
      {"lists never closed", [&](size_t n) { return repeat("List<", n); }, "", ""},
      {"maps", [&](size_t n) { return repeat("Map<String, ", n) + "Foo" + std::string(n, '>'); }, "Foo", std::nullopt},
      {"maps never closed", [&](size_t n) { return repeat("Map<String, ", n) + "Foo"; }, "Foo", std::nullopt},
      {"lists of maps", [&](size_t n) { return repeat("Set<Map<K, ", n) + "Foo" + std::string(2 * n, '>'); }, "Foo",
       "Foo"},
  };
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    const std::string type = shape.make(4000);
    EXPECT_EQ(innermost_type(type), shape.innermost);
    EXPECT_EQ(extract_item_type(type), shape.item);
    // Results are discarded here because only the cost counts; a scanner that searched for the
    // matching bracket anew at each level would do quadratic work and fail.
    EXPECT_TRUE(testkit::grows_linearly(testkit::measure_growth(32000, shape.make, [](const std::string& t) {
      innermost_type(t);
      simple_schema_type(t);
      extract_item_type(t);
    })));
  }
}

// Accepted are plain decimal numbers, with underscores, a sign, an L or f suffix, or surrounding
// quotes as in the decimal annotations. Hexadecimal, exponent and constant forms give null instead
// of a guess. An integer too large for 64 bits becomes a float, so 99999999999999999999 is read as
// 1e20.
TEST(AnnotationValues, NumbersAndGroups) {
  struct Case {
    const char32_t* raw;
    Json expected;
  } cases[] = {
      {U"10L", 10},       {U"2.5f", 2.5},
      {U"1_000", 1000},   {U"-3", -3},
      {U"1.5D", nullptr}, {U"0x10", nullptr},
      {U"1e3", nullptr},  {U"\"0.01\"", 0.01},
      {U"\"100\"", 100},  {U"Long.MAX_VALUE", nullptr},
      {U"  ", nullptr},   {U"99999999999999999999", 1e20},
  };
  for (const Case& c : cases) {
    const Json got = decode_number(c.raw);
    // Comparing the printed form checks how the number would be written out, not just its numeric
    // value.
    EXPECT_EQ(dumps(got), dumps(c.expected)) << from_u32(c.raw);
  }
  // Only class literals count as groups, each cut to its simple name so that it can be compared
  // with the names in a GroupSet. A constant without ".class" gives an empty list.
  EXPECT_EQ(decode_groups(U"{Create.class, a.b.Update.class}"), (Strings{"Create", "Update"}));
  EXPECT_EQ(decode_groups(U"Create.class"), (Strings{"Create"}));
  EXPECT_EQ(decode_groups(U"SOME_CONST"), Strings{});
  EXPECT_EQ(decode_groups(U""), Strings{});
}

// The field schema of one declaration prefix, against an empty class index.
Json field_of(const char* prefix, const char* type, std::optional<GroupSet> filter = std::nullopt) {
  // The index is shared by all calls and stays empty, so no type resolves to a class and the
  // schema depends on the type text and the prefix alone.
  static const typeledger::Typeledger empty_index;
  // The context holds views and pointers, not copies. The converted prefix and the filter must
  // therefore outlive build_field_schema, which they do as locals of this call.
  const std::u32string p = to_u32(prefix);
  FieldContext ctx;
  ctx.java_type = type;
  ctx.prefix = p;
  ctx.field_name = "f";
  ctx.typeledger = &empty_index;
  ctx.repo_root = "/nonexistent";
  ctx.groups_filter = &filter;
  return schema_to_dict(build_field_schema(ctx));
}

// A filter that matches one of an annotation's groups keeps all of them, while no match drops the
// rule and its groups together. An annotation without groups applies under any filter. Size,
// Length and Range narrow existing bounds: 2 to 20 combined with 5 to 50 gives 5 to 20. Min and
// Max replace instead, so a later @Min(0) lowers 1 to 0 and an undecodable @Max clears 10 to null.
TEST(FieldSchemaBuild, AnnotationsSetRulesInOrder) {
  struct Case {
    const char* prefix;
    std::optional<GroupSet> filter;
    const char* expected;  // the compared keys, as JSON
  } cases[] = {
      {"String ", std::nullopt, R"({"required":false,"required_groups":[],"min":null,"max":null})"},
      {"@NotNull(groups = {Create.class, Update.class}) String ", std::nullopt,
       R"({"required":true,"required_groups":["Create","Update"],"min":null,"max":null})"},
      {"@NotNull(groups = {Create.class, Update.class}) String ", GroupSet{"Update"},
       R"({"required":true,"required_groups":["Create","Update"],"min":null,"max":null})"},
      {"@NotNull(groups = {Create.class, Update.class}) String ", GroupSet{"Delete"},
       R"({"required":false,"required_groups":[],"min":null,"max":null})"},
      {"@NotNull String ", GroupSet{"Delete"}, R"({"required":true,"required_groups":[],"min":null,"max":null})"},
      {"@NotNull(groups = Create.class) @NotBlank(groups = Create.class) String ", std::nullopt,
       R"({"required":true,"required_groups":["Create","Create"],"min":null,"max":null})"},
      {"@Size(min = 2, max = 20) @Length(min = 5, max = 50) String ", std::nullopt,
       R"({"required":false,"required_groups":[],"min":5,"max":20})"},
      {"@Min(5) @Range(min = 1, max = 10) Long ", std::nullopt,
       R"({"required":false,"required_groups":[],"min":5,"max":10})"},
      {"@Range(min = 1, max = 10) @Min(0) Long ", std::nullopt,
       R"({"required":false,"required_groups":[],"min":0,"max":10})"},
      {"@Max(10) @Max(Long.MAX_VALUE) Long ", std::nullopt,
       R"({"required":false,"required_groups":[],"min":null,"max":null})"},
      {"@DecimalMin(value = \"0.01\", inclusive = false) @DecimalMax(\"100\") BigDecimal ", std::nullopt,
       R"({"required":false,"required_groups":[],"min":0.01,"max":100})"},
      {"@Size(10) String ", std::nullopt, R"({"required":false,"required_groups":[],"min":10,"max":10})"},
      {"List<@NotBlank String> ", std::nullopt, R"({"required":true,"required_groups":[],"min":null,"max":null})"},
  };
  for (const Case& c : cases) {
    const Json got = field_of(c.prefix, "String", c.filter);
    // The result is compared as text, so the keys are copied in the same order as the expected
    // strings are written.
    Json picked = Json::object();
    for (const char* key : {"required", "required_groups", "min", "max"}) picked[key] = got[key];
    EXPECT_EQ(dumps(picked, {.compact = true}), c.expected) << c.prefix;
  }
}

TEST(FieldSchemaBuild, PatternFormatDescriptionAndTypes) {
  // The Java literal is unescaped: two backslashes in the source text become one in the stored
  // pattern.
  EXPECT_EQ(field_of("@Pattern(regexp = \"^\\\\d+$\") String ", "String")["pattern"], "^\\d+$");
  // A constant reference cannot be evaluated from text, so the pattern stays null rather than
  // holding the constant's name.
  EXPECT_TRUE(field_of("@Pattern(regexp = Regex.PHONE) String ", "String")["pattern"].is_null());
  // The later, more specific format replaces the "email" set by the first annotation.
  EXPECT_EQ(field_of("@Email @JsonFormat(pattern = \"yyyy-MM-dd\") String ", "String")["format"], "yyyy-MM-dd");
  EXPECT_TRUE(field_of("@DateTimeFormat(iso = ISO.DATE) Date ", "Date")["format"].is_null());
  EXPECT_EQ(field_of("@Email(regexp = \".+\") String ", "String")["format"], "email");
  EXPECT_TRUE(field_of("@Email(regexp = \".+\") String ", "String")["pattern"].is_null());
  EXPECT_EQ(field_of("@ApiModelProperty(value = \"User name\", notes = \"n\") String ", "String")["description"],
            "User name");
  EXPECT_TRUE(field_of("@Schema(description = Texts.NAME) String ", "String")["description"].is_null());
  // For a collection, type describes the element and not the container: List<Integer> gives
  // "Long", with "Integer" as item_type. The declared text survives in raw_java_type.
  const Json list = field_of("@Size(max = 5) List<Integer> ", "List<Integer>");
  EXPECT_EQ(list["type"], "Long");
  EXPECT_EQ(list["item_type"], "Integer");
  EXPECT_EQ(list["max"], 5);
  EXPECT_EQ(list["raw_java_type"], "List<Integer>");
  EXPECT_EQ(list["source"], "backend");
}

FieldSchema typed(const char* type) {
  FieldSchema f;
  f.type = type;
  return f;
}

TEST(SchemaRecords, DefaultsAndPlainDataForm) {
  FieldSchema a = typed("Long"), b = typed("Long");
  a.required_groups.push_back("X");
  EXPECT_TRUE(b.required_groups.empty());
  // Empty maps and lists are still written out, so a reader of the plain form can rely on every
  // key being there.
  DtoSchema empty{"C", "a.C", "a/C.java", {}, {}, {}};
  EXPECT_EQ(
      dumps(schema_to_dict(empty)),
      R"({"class_name": "C", "fqn": "a.C", "file": "a/C.java", "fields": {}, "inherited_from": [], "warnings": []})");
  FieldSchema bounded = typed("Double");
  bounded.min = 1;
  bounded.max = 2.5;
  auto nested = std::make_shared<FieldMap>();
  nested->emplace_back("x", typed("Long"));
  nested->emplace_back("y", typed("String"));
  bounded.nested = nested;
  const Json d = schema_to_dict(bounded);
  EXPECT_EQ(dumps(d["min"]), "1");
  EXPECT_EQ(dumps(d["max"]), "2.5");
  // A nested field is written in full as well, with the same 13 keys as the outer one, even though
  // only its type was set.
  EXPECT_EQ(d["nested"]["y"].size(), 13u);
  // The key order is part of the form, so the keys are collected by iteration and compared as a
  // sequence, not as a set.
  Strings keys;
  for (auto it = d.begin(); it != d.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (Strings{"type", "required", "required_groups", "min", "max", "pattern", "format", "enum_values",
                           "description", "item_type", "nested", "raw_java_type", "source"}));
}

// ---- resolution over a repository -----------------------------------------------------------

class ShapeseekerRepoTest : public ::testing::Test {
 protected:
  // A second call with the same path puts new content in place of the old; an index built earlier
  // does not notice.
  void java(const std::string& rel, std::string_view content) { testkit::write_file(dir_ / rel, content); }
  // Call this after the files are written: classes added later are unknown to the returned index.
  typeledger::Typeledger index() { return typeledger::build_typeledger(dir_.string()); }
  std::optional<DtoSchema> resolve(const typeledger::Typeledger& ix, const char* name, DtoOptions opt = {}) {
    return resolve_dto(name, dir_.string(), ix, opt);
  }
  static Strings names(const FieldMap& fields) {
    Strings out;
    for (const auto& f : fields) out.push_back(f.first);
    return out;
  }
  testkit::ScratchDir scratch_{"shapeseeker"};
  // Must stay declared after scratch_, because members are initialised in declaration order and
  // this one reads the scratch path.
  fs::path dir_ = scratch_.path();
};

TEST_F(ShapeseekerRepoTest, InheritanceNestingEnumsAndGroups) {
  java("d/BaseForm.java", "package d;\npublic class BaseForm<T> { private Long id; private String remark; }");
  java("d/Status.java", "package d;\npublic enum Status { ACTIVE(1, 10), INACTIVE(0, 20); private final int code; }");
  java("d/Address.java", "package d;\npublic class Address { @NotBlank private String city; private Street street; }");
  java("d/Street.java", "package d;\npublic class Street { private Lane lane; }");
  java("d/Lane.java", "package d;\npublic class Lane { private String name; }");
  java("d/UserForm.java",
       "package d;\nimport java.util.*;\n"
       "/** A form. */\npublic class UserForm extends a.b.BaseForm<UserForm> {\n"
       "  // the remark is required on create only\n"
       "  @NotNull(groups = Create.class) private String remark;\n"
       "  @NotNull(groups = Update.class) private Long version;\n"
       "  private Status status;\n  private List<Status> statuses;\n"
       "  private Address address;\n  private Map<String, Address> byName;\n"
       "  public String getRemark() { return remark; }\n}\n");
  const typeledger::Typeledger ix = index();
  DtoOptions opt;
  // With only Create active, the rule on remark applies and the one on version, which names
  // Update, does not.
  opt.groups_filter = GroupSet{"Create"};
  const std::optional<DtoSchema> s = resolve(ix, "UserForm", opt);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->fqn, "d.UserForm");
  // The parent is written as "a.b.BaseForm<UserForm>" but recorded by its simple name, and it
  // still resolves to the class in package d, whose id field appears below.
  EXPECT_EQ(s->inherited_from, Strings{"BaseForm"});
  // UserForm declares remark again, yet it stays second, the place it had in BaseForm; only its
  // schema is replaced by the own, required one.
  EXPECT_EQ(names(s->fields), (Strings{"id", "remark", "version", "status", "statuses", "address", "byName"}));
  EXPECT_TRUE(find_field(s->fields, "remark")->required);
  EXPECT_FALSE(find_field(s->fields, "version")->required);
  EXPECT_EQ(find_field(s->fields, "status")->enum_values, (Strings{"ACTIVE", "INACTIVE"}));
  EXPECT_EQ(find_field(s->fields, "status")->type, "String");
  EXPECT_EQ(find_field(s->fields, "statuses")->item_type, "Status");
  // Address (depth 1) expands Street (depth 2), whose Lane stays unexpanded.
  const FieldSchema* address = find_field(s->fields, "address");
  ASSERT_TRUE(address->nested);
  EXPECT_TRUE(find_field(*address->nested, "city")->required);
  const FieldSchema* street = find_field(*address->nested, "street");
  ASSERT_TRUE(street->nested);
  const FieldSchema* lane = find_field(*street->nested, "lane");
  // Lane would be resolved at depth 3, which is not below MAX_NEST_DEPTH. It stays an Object with
  // null nested, and the cut adds no warning to the top schema.
  EXPECT_EQ(lane->type, "Object");
  EXPECT_FALSE(lane->nested);
  const FieldSchema* by_name = find_field(s->fields, "byName");
  ASSERT_TRUE(by_name->nested);
  // A map's value class is expanded like a plain field's, but a map has no item type.
  EXPECT_FALSE(by_name->item_type);
  EXPECT_TRUE(s->warnings.empty());
}

// Only the classes on the way down count as a cycle: a class met by two
// sibling fields, or by a field after its parent was resolved, is expanded
// each time.
TEST_F(ShapeseekerRepoTest, SiblingUsesOfAClassAreNoCycle) {
  java("s/Leaf.java", "package s;\npublic class Leaf { int x; }");
  // Mid meets Leaf three times, as parent and in two fields. Each use must leave the resolution
  // path before the next begins, or the second would be taken for a cycle.
  java("s/Mid.java", "package s;\npublic class Mid extends Leaf { Leaf left; Leaf right; }");
  java("s/Top.java", "package s;\npublic class Top { Mid one; Mid two; Leaf leaf; }");
  const std::optional<DtoSchema> top = resolve(index(), "Top");
  ASSERT_TRUE(top);
  EXPECT_TRUE(top->warnings.empty());
  for (const char* name : {"one", "two"}) {
    const FieldSchema* mid = find_field(top->fields, name);
    ASSERT_TRUE(mid && mid->nested) << name;
    // The inherited x comes first, then Mid's own fields, and Leaf is still expanded at depth 2
    // under each side.
    EXPECT_EQ(names(*mid->nested), (Strings{"x", "left", "right"})) << name;
    for (const char* side : {"left", "right"}) {
      const FieldSchema* leaf = find_field(*mid->nested, side);
      ASSERT_TRUE(leaf && leaf->nested) << side;
      EXPECT_EQ(names(*leaf->nested), Strings{"x"}) << side;
    }
  }
  const FieldSchema* leaf = find_field(top->fields, "leaf");
  ASSERT_TRUE(leaf && leaf->nested);
  EXPECT_EQ(names(*leaf->nested), Strings{"x"});
}

TEST_F(ShapeseekerRepoTest, FieldDeclaredAgainKeepsItsFirstPlace) {
  java("d/Twice.java", "package d;\npublic class Twice extends Base { int a; String b; long a; String base; }");
  java("d/Base.java", "package d;\npublic class Base { Long base; Long b2; }");
  const std::optional<DtoSchema> s = resolve(index(), "Twice");
  ASSERT_TRUE(s);
  // Redeclaring a or base changes the schema but not the position, so the order is that of first
  // appearance across parent and child.
  EXPECT_EQ(names(s->fields), (Strings{"base", "b2", "a", "b"}));
  EXPECT_EQ(find_field(s->fields, "a")->raw_java_type, "long");
  EXPECT_EQ(find_field(s->fields, "base")->raw_java_type, "String");
}

// Commas inside constructor arguments do not separate constants, and the semicolon ends the list,
// so "code" is not read as one. A constant's own body in braces is skipped, which lets MODERN
// follow LEGACY.
TEST_F(ShapeseekerRepoTest, EnumConstantsFromTheHeadOfTheBody) {
  struct Case {
    const char* body;
    Strings expected;
  } cases[] = {
      {"ACTIVE(1, 10), INACTIVE(0, 20); private final int code;", {"ACTIVE", "INACTIVE"}},
      {"ONE, TWO", {"ONE", "TWO"}},
      {"@Deprecated OLD, NEW", {"NEW"}},
      {"Active, Inactive", {"A", "I"}},
      {"LEGACY { void f() {} }, MODERN;", {"LEGACY", "MODERN"}},
      {"", {}},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Each case gets its own class and file name, so no case reads a source written for another.
    const std::string name = "E" + std::to_string(n++);
    java("e/" + name + ".java", "package e;\npublic enum " + name + " { " + c.body + " }");
    const typeledger::ClassRecord record{name, "e." + name, "e/" + name + ".java", "enum", "e", {}, std::nullopt};
    EXPECT_EQ(resolve_enum_values(record, dir_.string()), c.expected) << c.body;
  }
  // The record names a file that was never written; the result is an empty list, not an exception.
  const typeledger::ClassRecord gone{"Gone", "e.Gone", "e/Gone.java", "enum", "e", {}, std::nullopt};
  EXPECT_EQ(resolve_enum_values(gone, dir_.string()), Strings{});
}

TEST_F(ShapeseekerRepoTest, CyclesMissingParentsAndUnreadableFiles) {
  java("c/A.java", "package c;\npublic class A extends B { private int a; private A self; }");
  java("c/B.java", "package c;\npublic class B extends A { private int b; }");
  java("c/Orphan.java", "package c;\npublic class Orphan extends Missing { private int o; }");
  java("c/Gone.java", "package c;\npublic class Gone { private int g; }");
  java("c/Wrong.java", "package c;\npublic class Wrong { private int w; }");
  // Built before the next two steps on purpose: Gone stays indexed after its file is removed, and
  // Wrong after its file declares another class.
  typeledger::Typeledger ix = index();
  fs::remove(dir_ / "c/Gone.java");
  java("c/Wrong.java", "package c;\npublic class Renamed { private int w; }");

  const std::optional<DtoSchema> a = resolve(ix, "A");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->inherited_from, Strings{"B"});
  EXPECT_EQ(names(a->fields), (Strings{"b", "a", "self"}));
  // A extends B, which extends A again. The inner stop is reported upwards through two parents,
  // each adding its name in brackets, hence "[B] [A]". The second cycle, through the field self,
  // adds nothing to this list.
  EXPECT_EQ(a->warnings, Strings{"[B] [A] recursive DTO cycle on c.A"});
  const FieldSchema* self = find_field(a->fields, "self");
  EXPECT_EQ(self->type, "Object");
  ASSERT_TRUE(self->nested);
  // A cycle leaves an empty field map, whereas a class cut off by the depth limit has a null one,
  // so the two cases can be told apart.
  EXPECT_TRUE(self->nested->empty());

  const std::optional<DtoSchema> orphan = resolve(ix, "Orphan");
  // A parent the index does not hold is still named, without fields or a warning, so
  // inherited_from alone does not prove that the parent was resolved.
  EXPECT_EQ(orphan->inherited_from, Strings{"Missing"});
  EXPECT_EQ(names(orphan->fields), Strings{"o"});
  EXPECT_TRUE(orphan->warnings.empty());

  const std::optional<DtoSchema> gone = resolve(ix, "Gone");
  ASSERT_EQ(gone->warnings.size(), 1u);
  // Only the prefix is checked because the rest of the message is not fixed here; it must,
  // however, stay on one line.
  EXPECT_EQ(gone->warnings[0].rfind("unreadable: ", 0), 0u);
  EXPECT_EQ(gone->warnings[0].find('\n'), std::string::npos);
  EXPECT_TRUE(gone->fields.empty());

  // An indexed class whose body is no longer in its file still gives a schema, with a warning,
  // while a name absent from the index gives nullopt.
  EXPECT_EQ(resolve(ix, "Wrong")->warnings, Strings{"could not locate class body for 'Wrong'"});
  EXPECT_FALSE(resolve(ix, "Nowhere"));
}

TEST_F(ShapeseekerRepoTest, AmbiguousNameWarnsFirstAndNestedClassesResolveInPlace) {
  java("x/Item.java", "package x;\npublic class Item { private int x; }");
  java("y/Item.java", "package y;\npublic class Item { private int y; }");
  java("z/Holder.java",
       "package z;\npublic class Holder extends Base { public static class Part extends Base { private int p; } }");
  const typeledger::Typeledger ix = index();
  const std::optional<DtoSchema> item = resolve(ix, "Item");
  ASSERT_FALSE(item->warnings.empty());
  // The ambiguity warning comes first, and a schema is still returned for one of the two
  // candidates.
  EXPECT_EQ(item->warnings[0].rfind("ambiguous class 'Item'", 0), 0u);
  const std::optional<DtoSchema> part = resolve(ix, "Part");
  ASSERT_TRUE(part);
  EXPECT_EQ(names(part->fields), Strings{"p"});
  // The extends clause is read only from the first type of a text. That is Holder here, so Part's
  // own "extends Base" adds no parent.
  EXPECT_TRUE(part->inherited_from.empty());
  // Package and type arguments are removed from the parent's name, leaving the simple name that
  // inherited_from records.
  EXPECT_EQ(extract_extends_chain(U"class Holder extends a.b.BaseForm<T> {}", "Holder"), Strings{"BaseForm"});
  EXPECT_EQ(extract_extends_chain(U"class Holder {}", "Holder"), Strings{});
  EXPECT_EQ(extract_extends_chain(U"class Holder extends X {}", "Other"), Strings{});
}

}  // namespace
}  // namespace velkin::shapeseeker
