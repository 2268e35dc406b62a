/*
 * Checks how Java controller source becomes HTTP endpoint records: first the helpers that decode
 * annotations, paths and signatures, then the repository scan built on them, the JSON cache, and
 * the lookup by method and path. Many tests are tables of snippets run in a loop, with the input
 * streamed into the failure message to identify the failing row. The parsing functions take UTF-32
 * text while expectations are written in UTF-8, so small helpers convert between the two. Scan and
 * cache tests work on real files below the fixture's directories. The position key joins the
 * halves: a scan stores it with each endpoint, and a lookup compares against it.
 */
#include "analyzer/backend_enrich/routemap.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/error.hpp"
#include "support/files.hpp"
#include "support/paths.hpp"
#include "support/text.hpp"
#include "testkit/java_repo.hpp"
#include "testkit/scratch.hpp"

namespace velkin::routemap {
namespace {

namespace fs = std::filesystem;
using namespace detail;
using Strings = std::vector<std::string>;

std::u32string u(std::string_view s) { return to_u32(s); }
std::string s8(std::u32string_view s) { return from_u32(s); }

Strings utf8_list(const std::vector<std::u32string>& v) {
  Strings out;
  for (const auto& x : v) out.push_back(s8(x));
  return out;
}

// Puts a present value in angle brackets, so a present but empty string prints as "<>" and stays
// distinct from "absent". One text column in a table can then express both outcomes.
std::string opt_text(const std::optional<std::u32string>& v) { return v ? "<" + s8(*v) + ">" : "absent"; }

// An endpoint built from its six leading fields, the rest at their defaults.
ControllerEndpoint make(std::string m, std::string p, std::string k, std::string f, std::string c, std::string j) {
  // position_key is taken as given and not derived from path_template. That lets a test hold a key
  // such as "er/list", which to_position_key would never return because it adds a leading slash.
  ControllerEndpoint e;
  e.http_method = std::move(m);
  e.path_template = std::move(p);
  e.position_key = std::move(k);
  e.file = std::move(f);
  e.class_name = std::move(c);
  e.java_method = std::move(j);
  return e;
}

// Goes through the real annotation finder instead of hand-built matches, so each table below
// covers the finder and the decoder together.
std::vector<AnnotationMatch> anns(std::string_view java) { return tokenmill::find_annotations(u(java)); }

// ---- position key ----------------------------------------------------------------------

TEST(PositionKey, CollapsesPlaceholdersAndNormalisesSlashesOnly) {
  // A placeholder is a brace pair with no slash and no further opening brace inside. So "{b/c}"
  // stays as it is, "{{b}" becomes "{{*}", and in "{x:[0-9]{3}}" just the inner "{3}" collapses. A
  // non-empty path gains a leading slash if it has none and loses its trailing ones, unless it is
  // the root; doubled slashes at the front stay. The empty path stays empty and does not turn into
  // "/".
  struct Case {
    const char* path;
    const char* key;
  } cases[] = {
      {"", ""},
      {"/", "/"},
      {"///", "/"},
      {"system/user/{id}/", "/system/user/{*}"},
      {"/a/{id}/b", "/a/{*}/b"},
      {"/a/{userId}/b", "/a/{*}/b"},
      {"/a/{}", "/a/{*}"},
      {"/a/b{c}d", "/a/b{*}d"},
      {"/a/{x}{y}", "/a/{*}{*}"},
      {"/a/{b/c}", "/a/{b/c}"},
      {"/a/{x:[0-9]{3}}", "/a/{x:[0-9]{*}}"},
      {"//a//", "//a"},
      {"/Users/{ID}?page={p}", "/Users/{*}?page={*}"},
      {"/a/{{b}", "/a/{{*}"},
      {"/订单/{编号}", "/订单/{*}"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(to_position_key(c.path), c.key) << c.path;
    // Applying the function to its own result must change nothing, because "{*}" is itself a
    // placeholder that collapses to "{*}". Keys can therefore be normalised again without harm.
    EXPECT_EQ(to_position_key(to_position_key(c.path)), c.key) << "idempotent: " << c.path;
  }
}

TEST(Records, DefaultsAreFreshPerEndpoint) {
  ControllerEndpoint a = make("GET", "/a", "/a", "A.java", "A", "a");
  ControllerEndpoint b = make("GET", "/b", "/b", "B.java", "B", "b");
  EXPECT_FALSE(a.permission || a.operation_summary || a.class_tag || a.request_body);
  EXPECT_TRUE(a.path_params.empty());
  EXPECT_EQ(a.return_type_raw, "");
  EXPECT_EQ(a.package, "");
  // Changing one record's list must not show up in the other, so the default warnings cannot be
  // shared state.
  a.warnings.push_back("x");
  EXPECT_TRUE(b.warnings.empty());
}

// ---- mapping annotations ---------------------------------------------------------------

TEST(FindMapping, MethodsAndPathsOfTheFirstMappingAnnotation) {
  // The first mapping annotation decides, even when a more specific one follows. @RequestMapping
  // falls back to GET when no known method is decoded: RequestMethod.TRACE decodes to an empty
  // list and ends as {"GET"}. The shortcut annotations fix their method and ignore a method
  // attribute. A path that is not a plain string literal, such as PATHS or "/a" + SUFFIX, gives a
  // single empty path, so the endpoint is kept at its class's base path. A present value attribute
  // beats path even when it is empty.
  struct Case {
    const char* java;
    Strings methods;
    Strings paths;
  } cases[] = {
      {"@GetMapping", {"GET"}, {""}},
      {"@GetMapping(\"/a\")", {"GET"}, {"/a"}},
      {"@PostMapping(value = {\"/a\", \"/b\"})", {"POST"}, {"/a", "/b"}},
      {"@PutMapping(path = \"/a\")", {"PUT"}, {"/a"}},
      {"@DeleteMapping(\"/a\")", {"DELETE"}, {"/a"}},
      {"@org.springframework.web.bind.annotation.PatchMapping(\"/p\")", {"PATCH"}, {"/p"}},
      {"@RequestMapping(\"/a\")", {"GET"}, {"/a"}},
      {"@RequestMapping(value = \"/a\", method = RequestMethod.POST)", {"POST"}, {"/a"}},
      {"@RequestMapping(value = \"/a\", method = {RequestMethod.GET, RequestMethod.POST})", {"GET", "POST"}, {"/a"}},
      {"@RequestMapping(value = \"/a\", method = {})", {"GET"}, {"/a"}},
      {"@RequestMapping(value = \"/a\", method = RequestMethod.TRACE)", {"GET"}, {"/a"}},
      {"@RequestMapping(method = RequestMethod.HEAD)", {"HEAD"}, {""}},
      {"@GetMapping(value = \"/a\", method = RequestMethod.POST)", {"GET"}, {"/a"}},
      {"@RequestMapping(\"/a\") @GetMapping(\"/b\")", {"GET"}, {"/a"}},
      {"@PreAuthorize(\"x\") @GetMapping(\"/b\")", {"GET"}, {"/b"}},
      {"@GetMapping(PATHS)", {"GET"}, {""}},
      {"@GetMapping(produces = \"application/json\")", {"GET"}, {""}},
      {"@GetMapping({})", {"GET"}, {""}},
      {"@GetMapping({A, B})", {"GET"}, {""}},
      {"@GetMapping(value = \"\", path = \"/a\")", {"GET"}, {""}},
      {"@GetMapping({\"\", \"/x\"})", {"GET"}, {"", "/x"}},
      {"@GetMapping(\"/a\" + SUFFIX)", {"GET"}, {""}},
  };
  for (const Case& c : cases) {
    const auto m = find_mapping(anns(c.java));
    // Has to be an assertion that stops the test, since the next lines dereference the optional.
    ASSERT_TRUE(m) << c.java;
    EXPECT_EQ(m->methods, c.methods) << c.java;
    EXPECT_EQ(utf8_list(m->paths), c.paths) << c.java;
  }
  // Without any mapping annotation the result is absent, not a GET with an empty path. That
  // difference is what keeps unmapped methods from becoming endpoints.
  EXPECT_FALSE(find_mapping(anns("@PreAuthorize(\"x\") @Operation(summary = \"s\")")));
  EXPECT_FALSE(find_mapping({}));
}

// Each entry is trimmed, cut to the part after its last dot and upper-cased, so
// "org.x.RequestMethod.patch" gives "PATCH". Unknown names such as x or TRACE are dropped and
// duplicates are kept. An empty result is valid here; the GET default belongs to find_mapping.
TEST(DecodeMethods, QualifiedBareAndLowerCaseNames) {
  struct Case {
    const char* raw;
    Strings methods;
  } cases[] = {
      {" RequestMethod.DELETE ", {"DELETE"}},
      {"{GET, GET}", {"GET", "GET"}},
      {"post", {"POST"}},
      {"RequestMethod.TRACE", {}},
      {"", {}},
      {"{RequestMethod.OPTIONS, x, org.x.RequestMethod.patch}", {"OPTIONS", "PATCH"}},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_methods(u(c.raw)), c.methods) << c.raw;
}

// An annotation whose value is no single string literal, such as the array in @RequiresPermissions
// or the constant PERM, is passed over and the next one is tried. If the text holds a
// hasPermission or hasPermissionAny call, its quoted argument is returned, and the first call wins
// when there are two. Other expressions come back whole and trimmed, like hasRole('X'). An empty
// literal counts as readable and gives an empty permission, not an absent one.
TEST(Permission, FirstReadableAnnotationWins) {
  struct Case {
    const char* java;
    const char* expected;
  } cases[] = {
      {"@RequiresPermissions({\"a\", \"b\"}) @PreAuthorize(\"hasRole('X')\")", "<hasRole('X')>"},
      {"@RequiresPermissions({\"a\", \"b\"})", "absent"},
      {"@PreAuthorize(\"\")", "<>"},
      {"@PreAuthorize(\"  spaced  \")", "<spaced>"},
      {"@PreAuthorize(\"@perm.hasPermission('system:user:list')\")", "<system:user:list>"},
      {"@PreAuthorize(\"@perm.hasPermissionAny('a:b')\")", "<a:b>"},
      {"@PreAuthorize(\"@ss.hasPermission(\\\"q:r\\\")\")", "<q:r>"},
      {"@PreAuthorize(\"@p.hasPermission('a:1') or @p.hasPermission('b:2')\")", "<a:1>"},
      {"@Secured(\"ROLE_ADMIN\")", "<ROLE_ADMIN>"},
      {"@SaCheckPermission(value = \"user:add\")", "<user:add>"},
      {"@PreAuthorize(PERM)", "absent"},
      {"@GetMapping(\"/x\")", "absent"},
  };
  for (const Case& c : cases) EXPECT_EQ(opt_text(extract_permission(anns(c.java))), c.expected) << c.java;
}

// Here an empty string counts as missing, unlike in the permission table: an empty summary falls
// through to value, and an annotation with nothing usable falls through to the next one. So an
// empty @ApiOperation followed by @Operation(summary = "List") gives "List".
TEST(OperationSummary, SummaryThenValueOnEitherAnnotation) {
  struct Case {
    const char* java;
    const char* expected;
  } cases[] = {
      {"@ApiOperation(value = \"\") @Operation(summary = \"List\")", "<List>"},
      {"@Operation(\"x\")", "<x>"},
      {"@ApiOperation(\"查询用户\")", "<查询用户>"},
      {"@Operation(summary = \"\", value = \"v\")", "<v>"},
      {"@Operation(description = \"d\")", "absent"},
      {"@Operation(summary = NAME)", "absent"},
  };
  for (const Case& c : cases) EXPECT_EQ(opt_text(extract_operation_summary(anns(c.java))), c.expected) << c.java;
}

// Both sides are trimmed first. The seam gets exactly one slash and the result a leading one,
// while doubled slashes inside either part and a trailing slash on the sub path survive: "api" and
// "users/" give "/api/users/". With an empty sub path there is no seam, so "api/" keeps its slash
// and becomes "/api/". Two empty parts stay empty.
TEST(JoinPaths, OnlyTheSeamIsNormalised) {
  struct Case {
    const char* base;
    const char* sub;
    const char* joined;
  } cases[] = {
      {"/api/", "/users", "/api/users"},
      {"api", "users/", "/api/users/"},
      {"", "users", "/users"},
      {"", "", ""},
      {"/api", "", "/api"},
      {"  ", " /x ", "/x"},
      {"api/", "", "/api/"},
      {"/", "/x", "/x"},
      {"/a//b", "c//d", "/a//b/c//d"},
  };
  for (const Case& c : cases) EXPECT_EQ(s8(join_paths(u(c.base), u(c.sub))), c.joined) << c.base << "|" << c.sub;
}

// ---- signature parts ---------------------------------------------------------------------

TEST(MethodName, IdentifierBeforeTheParenthesis) {
  // The second argument is the index of the opening parenthesis. The name is read backwards from
  // there, over whitespace including line breaks and then over identifier characters. With the
  // parenthesis at index 0 there is nothing to read, and the search must stop at the start of the
  // text.
  EXPECT_EQ(s8(extract_method_name(U"(", 0)), "");
  const std::u32string sig = U"public Foo getUser  (";
  EXPECT_EQ(s8(extract_method_name(sig, sig.size() - 1)), "getUser");
  const std::u32string broken = U"public Foo getUser\r\n\t(";
  EXPECT_EQ(s8(extract_method_name(broken, broken.size() - 1)), "getUser");
  const std::u32string unicode = U"public Foo 查询2_x(";
  EXPECT_EQ(s8(extract_method_name(unicode, unicode.size() - 1)), "查询2_x");
  // A character that cannot belong to an identifier, directly before the parenthesis, leaves an
  // empty name.
  const std::u32string none = U"public Foo <(";
  EXPECT_EQ(s8(extract_method_name(none, none.size() - 1)), "");
}

TEST(ReturnType, ModifiersAndAnnotationsDropped) {
  // Leading annotations and the modifiers public, static, final and synchronized are removed, but
  // native stays and so do type parameters like "<T>". Runs of whitespace shrink to one space,
  // which joins a generic type split over two lines. The result is empty when nothing precedes the
  // name, as in "listAll(", or when the given name does not occur, as with "other".
  struct Case {
    const char* sig;
    const char* name;
    const char* expected;
  } cases[] = {
      {"public static <T> CommonResult<List<T>> listAll(", "listAll", "<T> CommonResult<List<T>>"},
      {"\n  @GetMapping(\"/x\")\n  public CommonResult<Map<String,\n  Object>> stats(", "stats",
       "CommonResult<Map<String, Object>>"},
      {"listAll(", "listAll", ""},
      {"public native long count(", "count", "native long"},
      {"  @PreAuthorize(\"@p.hasPermission('a')\") public synchronized final R<Void> del(", "del", "R<Void>"},
      {"public Result<Item> getItem(", "getItem", "Result<Item>"},
      {"Item get(", "other", ""},
  };
  for (const Case& c : cases) {
    const std::u32string sig = u(c.sig);
    // Every signature in the table ends with its opening parenthesis, so size() - 1 is the index
    // the function expects.
    EXPECT_EQ(s8(extract_return_type(sig, sig.size() - 1, u(c.name))), c.expected) << c.sig;
  }
}

TEST(SplitParams, TopLevelCommasOnly) {
  // Commas inside generics, brackets, strings and character literals do not split, so ',' and
  // "a,b" stay whole. Parts are trimmed. An empty part in the middle is kept, as in "a,,b", but
  // one after the last comma is dropped, and blank text gives no parts at all.
  struct Case {
    const char* text;
    Strings parts;
  } cases[] = {
      {"Map<String, Object> params, Long id", {"Map<String, Object> params", "Long id"}},
      {"@RequestParam(defaultValue = \"a,b\") String s", {"@RequestParam(defaultValue = \"a,b\") String s"}},
      {"a,,b", {"a", "", "b"}},
      {"a,", {"a"}},
      {"  \n ", {}},
      {"char c = ',', int[] x", {"char c = ','", "int[] x"}},
      {"@Validated({A.class, B.class}) Req r, Long id", {"@Validated({A.class, B.class}) Req r", "Long id"}},
  };
  for (const Case& c : cases) EXPECT_EQ(utf8_list(split_top_level_params(u(c.text))), c.parts) << c.text;
}

TEST(ParseParam, LeadingAnnotationsTypeAndName) {
  // Annotations are taken from the front alone, and their arguments must follow the name without a
  // space. In "@RequestParam (\"x\") String x" the parenthesised text therefore lands in the type,
  // and after a leading final the annotation does too. An annotation whose parenthesis never
  // closes is not recognised. Qualified names shrink to their last segment. The last word left is
  // the name and the text before it the type, so a single word such as "Long" gives no parameter.
  struct Case {
    const char* part;
    bool present;
    Strings annotations;  // "name|args"
    const char* type;
    const char* name;
  } cases[] = {
      {"   ", false, {}, "", ""},
      {"Long", false, {}, "", ""},
      {"final Long id", true, {}, "final Long", "id"},
      {"String... names", true, {}, "String...", "names"},
      {"Long[] ids", true, {}, "Long[]", "ids"},
      {"String name[]", true, {}, "String", "name[]"},
      {"@RequestParam(value = \"x\", required = false) String x",
       true,
       {"RequestParam|value = \"x\", required = false"},
       "String",
       "x"},
      {"@Valid@RequestBody Req r", true, {"Valid|", "RequestBody|"}, "Req", "r"},
      {"@RequestParam (\"x\") String x", true, {"RequestParam|"}, "(\"x\") String", "x"},
      {"@Foo(x String s", true, {}, "@Foo(x String", "s"},
      {"final @PathVariable Long id", true, {}, "final @PathVariable Long", "id"},
      {"@org.x.PathVariable(\"id\") Long id", true, {"PathVariable|\"id\""}, "Long", "id"},
      {"@PathVariable", false, {}, "", ""},
      {"Map<String,\n Object>\tm", true, {}, "Map<String,\n Object>", "m"},
  };
  for (const Case& c : cases) {
    const auto p = parse_param(u(c.part));
    ASSERT_EQ(p.has_value(), c.present) << c.part;
    // The assertion above has already checked that absence was expected, so there is nothing more
    // to compare for this row.
    if (!p) continue;
    Strings got;
    for (const auto& [n, a] : p->annotations) got.push_back(s8(n) + "|" + s8(a));
    EXPECT_EQ(got, c.annotations) << c.part;
    EXPECT_EQ(s8(p->type), c.type) << c.part;
    EXPECT_EQ(s8(p->name), c.name) << c.part;
  }
}

TEST(PathParams, NamesFromArgumentsAndPositionsAmongPathVariables) {
  // The name comes from a non-empty value, then a non-empty name attribute, then the Java
  // variable. Positions count path variables alone: with page as a request parameter before a and
  // b, a gets 0 and b gets 1. Since parse_param reads annotations from the front only, "final
  // @PathVariable Long id" contributes nothing.
  struct Case {
    const char* params;
    std::vector<PathParam> expected;
  } cases[] = {
      {"@PathVariable Long id", {{"id", "Long", 0}}},
      {"@PathVariable(\"userId\") Long id", {{"userId", "Long", 0}}},
      {"@PathVariable(name = \"uid\") Long id", {{"uid", "Long", 0}}},
      {"@PathVariable(value = \"\", name = \"uid\") Long id", {{"uid", "Long", 0}}},
      {"@PathVariable(required = false) Long id", {{"id", "Long", 0}}},
      {"@RequestParam Long page, @PathVariable Long a, @PathVariable Long b", {{"a", "Long", 0}, {"b", "Long", 1}}},
      {"final @PathVariable Long id", {}},
      {"@RequestBody Req r", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(extract_path_params(u(c.params)), c.expected) << c.params;
}

TEST(RequestBody, TypeNameAndValidationGroups) {
  // type_name is the type without package and generic arguments, while raw_type keeps both; a
  // leading final stays in each. Validation groups come from @Validated on the same parameter, on
  // either side of @RequestBody, with ".class" removed. A group on another parameter is not
  // carried over. The first body parameter wins when there are several.
  struct Case {
    const char* params;
    std::optional<RequestBodyInfo> expected;
  } cases[] = {
      {"@RequestBody List<ItemReq> items", RequestBodyInfo{"List", "List<ItemReq>", {}}},
      {"@RequestBody org.shop.dto.ItemReq r", RequestBodyInfo{"ItemReq", "org.shop.dto.ItemReq", {}}},
      {"@RequestBody final ItemReq r", RequestBodyInfo{"final ItemReq", "final ItemReq", {}}},
      {"@Validated(Create.class) @RequestBody ItemReq r", RequestBodyInfo{"ItemReq", "ItemReq", {"Create"}}},
      {"@RequestBody @Validated({Create.class, Update.class}) ItemReq r",
       RequestBodyInfo{"ItemReq", "ItemReq", {"Create", "Update"}}},
      {"@Valid @RequestBody ItemReq r", RequestBodyInfo{"ItemReq", "ItemReq", {}}},
      {"@RequestBody A a, @RequestBody B b", RequestBodyInfo{"A", "A", {}}},
      {"@Validated(Create.class) Long id, @RequestBody A a", RequestBodyInfo{"A", "A", {}}},
      {"@RequestParam Long id", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(extract_request_body(u(c.params)), c.expected) << c.params;
}

// ---- class context and member spans -------------------------------------------------------

TEST(ClassContext, ControllerBasePathAndTag) {
  // The base path is read whether or not the type is a controller, and the first of several paths
  // is used; the scan relies on this for classes that have just a @RequestMapping. The tag comes
  // from the name of @Tag or the value of @Api. The tags attribute of @Api is not read, so in the
  // row with two @Api annotations the tag remains "first".
  struct Case {
    const char* prefix;
    bool controller;
    const char* base;
    const char* tag;
  } cases[] = {
      {"@RestController @RequestMapping(\"/system/user\") @Tag(name = \"用户\") public class A", true, "/system/user",
       "<用户>"},
      {"@Controller public class A", true, "", "absent"},
      {"@RequestMapping({\"/a\", \"/b\"}) public class A", false, "/a", "absent"},
      {"@Api(\"unnamed\") @RestController class A", true, "", "<unnamed>"},
      {"@Api(value = \"v\") @RestController class A", true, "", "<v>"},
      {"@Api(tags = {\"t\"}) @RestController class A", true, "", "absent"},
      {"@Tag(name = \"first\") @Api(\"second\") @RestController class A", true, "", "<second>"},
      {"@Api(\"first\") @Api(tags = \"x\") @RestController class A", true, "", "<first>"},
      {"@Service public class A", false, "", "absent"},
  };
  for (const Case& c : cases) {
    const ClassContext ctx = extract_class_context(u(c.prefix), U"A");
    EXPECT_EQ(ctx.is_controller, c.controller) << c.prefix;
    EXPECT_EQ(s8(ctx.base_path), c.base) << c.prefix;
    EXPECT_EQ(opt_text(ctx.tag), c.tag) << c.prefix;
  }
}

// Name before "(" of every span, with the text from sig_start to the name.
Strings span_names(std::string_view body) {
  const std::u32string b = u(body);
  Strings out;
  for (const SignatureSpan& s : method_signatures(b)) {
    // The offsets are checked against the characters they must point at: sig_end lies on the brace
    // that opens the body, so the signature text excludes it.
    EXPECT_EQ(b[s.sig_end], U'{');
    EXPECT_EQ(b[s.paren_open], U'(');
    EXPECT_EQ(b[s.paren_close], U')');
    const std::u32string sig = b.substr(s.sig_start, s.sig_end - s.sig_start);
    // Span offsets count from the start of the whole body, but sig starts at sig_start, so the
    // parenthesis index has to be shifted by that amount.
    out.push_back(s8(extract_method_name(sig, s.paren_open - s.sig_start)));
  }
  return out;
}

TEST(MethodSignatures, TopLevelMembersWithBodies) {
  // A span needs parentheses followed by a brace at the top level, with at most a throws clause
  // between. Field initialisers ending in a semicolon, abstract methods, static blocks and the
  // contents of nested classes give none. The anonymous class does give one, because "Runnable()
  // {" has the same shape. Braces, semicolons and parentheses inside string or character literals
  // are ignored. The method named 方法 yields no span, although extract_method_name can read such
  // characters.
  struct Case {
    const char* body;
    Strings names;
  } cases[] = {
      {"public A a() { return x(); } void b(int x) throws IOException, X { }", {"a", "b"}},
      {"@GetMapping(value = {\"/a;\", \"/b}\"}) public R c(@RequestParam(\"(\") String s) { }", {"c"}},
      {"private final Foo foo = new Foo(1); void d() {}", {"d"}},
      {"static { init(); } void e() {}", {"e"}},
      {"class Inner { void hidden() {} } void f() {}", {"f"}},
      {"abstract void g(); void h() {}", {"h"}},
      {"Runnable r = new Runnable() { public void run() {} }; void i() {}", {"Runnable", "i"}},
      {"A() { } void j() { int k() {}", {"A", "j"}},  // an unclosed body ends the sequence after its span
      {"void 方法() {} void x_1() {}", {"x_1"}},
      {"int notAmethod; ab1cd(){}", {"ab1cd"}},
      {"@X(\"}\") void k(char c = '{') {}", {"k"}},
  };
  for (const Case& c : cases) EXPECT_EQ(span_names(c.body), c.names) << c.body;
}

TEST(MethodSignatures, SignatureStartsAfterThePreviousMember) {
  // The signature begins right behind the static block's closing brace, so it includes the
  // whitespace and the annotations of its own method but nothing of the members before. Callers
  // can thus read mapping and permission annotations from the same text as the return type.
  const std::u32string body = U"int x; static { a(); }\n  @GetMapping(\"/q\") public R q() throws E {}";
  const auto spans = method_signatures(body);
  ASSERT_EQ(spans.size(), 1u);
  const std::u32string sig = body.substr(spans[0].sig_start, spans[0].sig_end - spans[0].sig_start);
  EXPECT_EQ(s8(sig), "\n  @GetMapping(\"/q\") public R q() throws E ");
}

// ---- repository scan --------------------------------------------------------------------

using RoutemapRepoTest = testkit::JavaRepoTest<>;

// "METHOD key java_method" per endpoint.
Strings brief(const std::vector<ControllerEndpoint>& eps) {
  // The middle part is path_template, so placeholders appear here with their own names, as in
  // "/system/user/{id}".
  Strings out;
  for (const auto& e : eps) out.push_back(e.http_method + " " + e.path_template + " " + e.java_method);
  return out;
}

// Sample with several traps for a text-based scan: an unbalanced brace in the Javadoc, a lone
// quote in a line comment, a constructor, a method without mapping, a nested class and a second
// controller in the same file. A scanner that did not skip comments would lose its place at the
// brace or the quote.
constexpr const char* USER_CONTROLLER = R"JAVA(package org.shop.system;

import org.springframework.web.bind.annotation.*;

/** Users { of the shop */
@Tag(name = "用户管理")
@RestController
@RequestMapping("/system/user")
@PreAuthorize("@ss.hasPermission('class:level')")
public class UserController {
    private final UserService userService; // comment with "quote

    public UserController(UserService s) { this.userService = s; }

    @Operation(summary = "查询用户")
    @PreAuthorize("@ss.hasPermission('system:user:query')")
    @GetMapping("/{id}")
    public CommonResult<UserVO> getUser(@PathVariable("id") Long userId) {
        return ok(userService.get(userId));
    }

    @RequestMapping(value = {"/a", "/b"}, method = {RequestMethod.GET, RequestMethod.POST})
    public CommonResult<Void> both(@Validated(Create.class) @RequestBody UserReq req) throws IOException {
        return ok();
    }

    @PostMapping
    public void plain() {}

    public void helper() {}

    static class Inner {
        @GetMapping("/inner") public void inner() {}
    }
}

@RestController
class Second { @GetMapping("/second") public void s() {} }
)JAVA";

TEST_F(RoutemapRepoTest, ControllerMethodsBecomeEndpointsInSourceOrder) {
  java("src/main/java/org/shop/system/UserController.java", USER_CONTROLLER);
  const auto eps = scan_repo(repo_.string());
  // The method with two HTTP methods and two paths expands to four endpoints, methods in the outer
  // loop and paths in the inner one. With getUser and plain that makes six. The constructor,
  // helper, the nested class and the second top-level class add none.
  EXPECT_EQ(brief(eps), (Strings{"GET /system/user/{id} getUser", "GET /system/user/a both", "GET /system/user/b both",
                                 "POST /system/user/a both", "POST /system/user/b both", "POST /system/user plain"}));
  ASSERT_EQ(eps.size(), 6u);
  const ControllerEndpoint& get = eps[0];
  EXPECT_EQ(get.position_key, "/system/user/{*}");
  // The recorded path is relative to the repository root and uses the platform's separators, hence
  // the conversion of the expected text.
  EXPECT_EQ(get.file, native_path_text("src/main/java/org/shop/system/UserController.java"));
  EXPECT_EQ(get.class_name, "UserController");
  EXPECT_EQ(get.permission, "system:user:query");
  EXPECT_EQ(get.operation_summary, "查询用户");
  EXPECT_EQ(get.class_tag, "用户管理");
  // The name is "id" from the annotation's argument, not the Java variable userId.
  EXPECT_EQ(get.path_params, (std::vector<PathParam>{{"id", "Long", 0}}));
  EXPECT_FALSE(get.request_body);
  EXPECT_EQ(get.return_type_raw, "CommonResult<UserVO>");
  EXPECT_EQ(get.package, "org.shop.system");
  EXPECT_TRUE(get.warnings.empty());

  const ControllerEndpoint& both = eps[1];
  EXPECT_FALSE(both.permission);  // the class-level permission never reaches a method
  ASSERT_TRUE(both.request_body);
  EXPECT_EQ(both.request_body->validation_groups, Strings{"Create"});
  EXPECT_EQ(eps[5].return_type_raw, "void");
}

TEST_F(RoutemapRepoTest, WhichTypesAreScanned) {
  // A file counts if its first type is annotated as a controller or has a class-level base path.
  // NoController has neither, BaseOnly qualifies by its path, and in Later.java the first type is
  // the plain class First, so the controller behind it is not reached. The interface contributes
  // only d, since i has no body and hence no span. A file without any type is passed over without
  // an error.
  java("a/NoController.java", "public class NoController { @GetMapping(\"/x\") public void x() {} }");
  java("b/BaseOnly.java", "@RequestMapping(\"/base\") public class BaseOnly { @GetMapping public void y() {} }");
  java("c/PlainController.java", "@Controller public class PlainController { @GetMapping(\"z\") void z() {} }");
  java("d/Api.java",
       "@RestController public interface Api { @GetMapping(\"/i\") R i(); "
       "@GetMapping(\"/d\") default R d() { return null; } }");
  java("e/Later.java", "class First {} @RestController class Later { @GetMapping(\"/l\") void l() {} }");
  java("f/Empty.java", "package x;");
  Strings got = brief(scan_repo(repo_.string()));
  // Sorting makes the comparison independent of the order in which the directory listing returns
  // the files.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (Strings{"GET /base y", "GET /d d", "GET /z z"}));
}

TEST_F(RoutemapRepoTest, UnreadableFileGivesPlaceholderAndTheWalkGoesOn) {
  java("a/A.java", "@RestController class A { @GetMapping(\"/a\") void a() {} }");
  fs::create_directories(repo_ / "b");
  // The link's target is never created, so the walk meets a .java name whose content cannot be
  // opened. Where links cannot be made, the test is skipped, not failed.
  if (!testkit::make_symlink(repo_ / "missing.java", repo_ / "b" / "Broken.java"))
    GTEST_SKIP() << "no symbolic links here";
  java("c/C.java", "@RestController class C { @GetMapping(\"/c\") void c() {} }");
  // Files come in directory-listing order, which differs between file systems.
  const auto eps = scan_repo(repo_.string());
  ASSERT_EQ(eps.size(), 3u);
  Strings methods;
  const ControllerEndpoint* ph = nullptr;
  for (const auto& e : eps) {
    methods.push_back(e.java_method);
    // The placeholder is found by its file, the one leading field that keeps a real value; the
    // others are all "?". Its index is not fixed because the listing order is not.
    if (e.file == native_path_text("b/Broken.java")) ph = &e;
  }
  std::sort(methods.begin(), methods.end());
  EXPECT_EQ(methods, (Strings{"?", "a", "c"}));
  ASSERT_TRUE(ph);
  for (const std::string* f : {&ph->http_method, &ph->path_template, &ph->position_key, &ph->class_name})
    EXPECT_EQ(*f, "?");
  ASSERT_EQ(ph->warnings.size(), 1u);
  // rfind with position 0 tests for a prefix. Only the start is compared, as the rest of the
  // message depends on the system's error text.
  EXPECT_EQ(ph->warnings[0].rfind("scan_failed: OSError(", 0), 0u) << ph->warnings[0];
  EXPECT_FALSE(ph->permission || ph->request_body || ph->class_tag);
}

TEST_F(RoutemapRepoTest, ModuleRootsLimitTheWalk) {
  java("one/A.java", "@RestController class A { @GetMapping(\"/a\") void a() {} }");
  java("two/B.java", "@RestController class B { @GetMapping(\"/b\") void b() {} }");
  // Module roots are taken relative to the repository, and an empty list means the whole
  // repository, not nothing.
  EXPECT_EQ(scan_repo(repo_.string(), {"two"}).size(), 1u);
  EXPECT_EQ(scan_repo(repo_.string(), {}).size(), 2u);
}

// ---- cache ------------------------------------------------------------------------------

std::vector<ControllerEndpoint> sample_endpoints() {
  // The first record fills nearly every field, with Chinese text and a backslash in the path to
  // exercise encoding and escaping; class_tag stays unset so that a null is written. The second
  // has the shape of a failed scan, with a warning and no request body.
  ControllerEndpoint a = make("GET", "/订单/{id}", "/订单/{*}", "src\\Order.java", "OrderController", "get");
  a.permission = "order:query";
  a.operation_summary = "查询";
  a.path_params = {{"id", "Long", 0}, {"sub", "String", 1}};
  a.request_body = RequestBodyInfo{"Req", "Req", {"Create", "Update"}};
  a.return_type_raw = "R<Order>";
  a.package = "org.shop";
  ControllerEndpoint ph = make("?", "?", "?", "b/Broken.java", "?", "?");
  ph.warnings = {"scan_failed: OSError('x')"};
  return {a, ph};
}

using RoutemapCacheTest = RoutemapRepoTest;

TEST_F(RoutemapCacheTest, SaveThenLoadGivesEqualRecords) {
  // The test does not create these nested folders, so save_index has to.
  const fs::path path = dir_ / "deep" / "backend_index" / "path_index.json";
  save_index(sample_endpoints(), path.string());
  const auto loaded = load_index(path.string());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, sample_endpoints());

  const std::string text = testkit::slurp_text(path);
  // Fixes the file layout as well as the data: schema first, two-space indentation, non-ASCII text
  // written directly, backslashes doubled, unset optionals as null, and a final newline. A change
  // in any of these fails here even if loading still works.
  EXPECT_EQ(text.rfind("{\n  \"schema\": \"routemap/2\",\n  \"endpoints\": [\n    {\n", 0), 0u);
  EXPECT_NE(text.find("\"http_method\": \"GET\",\n      \"path_template\": \"/订单/{id}\""), std::string::npos);
  EXPECT_NE(text.find("\"file\": \"src\\\\Order.java\""), std::string::npos);
  EXPECT_NE(text.find("\"class_tag\": null,"), std::string::npos);
  EXPECT_NE(text.find("\"request_body\": null,"), std::string::npos);
  EXPECT_NE(text.find("\"warnings\": []\n"), std::string::npos);
  EXPECT_EQ(text.substr(text.size() - 3), "\n}\n");
}

TEST_F(RoutemapCacheTest, EmptyListIsAnEmptyIndexNotAbsent) {
  const fs::path path = dir_ / "path_index.json";
  save_index({}, path.string());
  EXPECT_EQ(testkit::slurp_text(path), "{\n  \"schema\": \"routemap/2\",\n  \"endpoints\": []\n}\n");
  const auto loaded = load_index(path.string());
  // A present but empty list means that a scan found no endpoints, while an absent result means
  // there is no usable cache. Callers can tell the two apart only if this stays so.
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->empty());
}

TEST_F(RoutemapCacheTest, UnusableFilesCountAsAbsent) {
  const fs::path path = dir_ / "path_index.json";
  EXPECT_FALSE(load_index(path.string()));
  // These contents give an absent result without an exception: empty text, a different or missing
  // schema, JSON cut off in the middle, and a leading byte order mark. The missing file above and
  // the directory below are treated alike.
  const char* absent[] = {
      "",
      "{\"schema\": \"routemap/1\", \"endpoints\": []}",
      "{\"endpoints\": []}",
      "{\"schema\": \"routemap/2\", \"endpoints\": [",
      "\xEF\xBB\xBF{\"schema\": \"routemap/2\"}",
  };
  for (const char* text : absent) {
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before load_index opens it.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    EXPECT_FALSE(load_index(path.string())) << text;
  }
  fs::remove(path);
  fs::create_directories(path);
  EXPECT_FALSE(load_index(path.string()));
}

TEST_F(RoutemapCacheTest, MalformedDocumentsRaise) {
  const fs::path path = dir_ / "path_index.json";
  // Holds the six required members and leaves the object open, so each row can append one doubtful
  // member and close it. The failure then stems from that member and not from a missing field.
  const std::string lead = R"({"http_method": "GET", "path_template": "/a", "position_key": "/a", "file": "A.java",
                               "class_name": "A", "java_method": "a")";
  // In contrast to the absent cases, these raise an Error. The rows cover documents that parse but
  // have the wrong shape: a top level that is no object, endpoints of the wrong type, missing
  // required members, and unknown members in an endpoint, a request body or a path parameter. A
  // null list is not accepted in place of an empty one. Invalid UTF-8 raises as well, even though
  // the schema matches.
  const std::string bad[] = {
      "null",
      "[]",
      "{\"schema\": \"routemap/2\", \"endpoints\": 3}",
      "{\"schema\": \"routemap/2\", \"endpoints\": [1]}",
      R"({"schema": "routemap/2", "endpoints": [{"http_method": "GET"}]})",
      R"({"schema": "routemap/2", "endpoints": [)" + lead + R"(, "extra": 1}]})",
      R"({"schema": "routemap/2", "endpoints": [)" + lead + R"(, "request_body": {"type_name": "A"}}]})",
      R"({"schema": "routemap/2", "endpoints": [)" + lead +
          R"(, "request_body": {"type_name": "A", "raw_type": "A", "x": 1}}]})",
      R"({"schema": "routemap/2", "endpoints": [)" + lead + R"(, "path_params": null}]})",
      R"({"schema": "routemap/2", "endpoints": [)" + lead + R"(, "path_params": [{"name": "a", "java_type": "L"}]}]})",
      R"({"schema": "routemap/2", "endpoints": [)" + lead +
          R"(, "path_params": [{"name": "a", "java_type": "L", "position": 0, "y": 1}]}]})",
      "{\"schema\": \"routemap/2\", \"endpoints\": [], \"x\": \"\xff\"}",
  };
  for (const std::string& text : bad) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    EXPECT_THROW(load_index(path.string()), Error) << text;
  }
}

TEST_F(RoutemapCacheTest, MissingOptionalMembersTakeDefaults) {
  const fs::path path = dir_ / "path_index.json";
  std::ofstream(path, std::ios::binary) << R"({"schema": "routemap/2", "endpoints": [
    {"http_method": "GET", "path_template": "/a", "position_key": "/a", "file": "A.java",
     "class_name": "A", "java_method": "a", "request_body": "Req"},
    {"http_method": "POST", "path_template": "/b", "position_key": "/b", "file": "B.java",
     "class_name": "B", "java_method": "b", "request_body": {"type_name": "R", "raw_type": "R"}}]})";
  const auto loaded = load_index(path.string());
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->size(), 2u);
  // Comparing the whole record shows that every omitted member took its default, and that a
  // request_body which is a string instead of an object loads as no request body.
  EXPECT_EQ((*loaded)[0], make("GET", "/a", "/a", "A.java", "A", "a"));
  ASSERT_TRUE((*loaded)[1].request_body);
  EXPECT_TRUE((*loaded)[1].request_body->validation_groups.empty());
}

// ---- lookup -----------------------------------------------------------------------------

ControllerEndpoint ep(const char* method, const char* path, const char* name) {
  // Derives the key from the path as the position key function defines it, so these records look
  // like the ones a scan stores.
  return make(method, path, to_position_key(path), "F.java", "C", name);
}

TEST(Lookup, ExactThenUniqueSuffix) {
  // The queried method is upper-cased but the recorded one is compared as stored, so the record
  // with "get" is never found. The two records for "/users/{*}" share a key, and an exact match
  // returns the first. "/users/7" finds nothing, because keys are compared as text and "7" is not
  // "{*}". Without an exact match, a recorded key that ends the queried one is accepted if it is
  // the only such key: "/api/x" ends with "/x", but "/ax" does not.
  const std::vector<ControllerEndpoint> eps = {
      ep("GET", "/approval/instance/{id}", "instance"),
      ep("GET", "/users/{userId}", "first"),
      ep("GET", "/users/{uid}", "second"),
      ep("POST", "/approval/instance/{id}", "postInstance"),
      ep("get", "/lower", "lower"),
      ep("GET", "/", "root"),
      ep("GET", "/x", "x"),
      ep("DELETE", "/a/b", "ab"),
      ep("DELETE", "/b", "b"),
      ep("PUT", "", "nopath"),
  };
  struct Case {
    const char* method;
    const char* path;
    const char* found;  // java_method, or "" for none
  } cases[] = {
      {"GET", "/users/{id}", "first"},
      {"get", "/users/7", ""},
      {"get", "/users/{id}", "first"},
      {"GET", "/api/approval/instance/{id}", "instance"},
      {"POST", "/api/approval/instance/{id}", "postInstance"},
      {"GET", "approval/instance/{id}", "instance"},
      {"GET", "/approval/instance/{id}/", "instance"},
      {"GET", "/lower", ""},
      {"GET", "/", "root"},
      {"GET", "", ""},
      {"GET", "/ax", ""},
      {"GET", "/api/x", "x"},
      {"DELETE", "/a/b", "ab"},   // exact wins over the suffix /b
      {"DELETE", "/gw/a/b", ""},  // /a/b and /b both end it
      {"PUT", "/anything", ""},   // an endpoint without a path is no suffix of everything
      {"PUT", "", "nopath"},
      {"PATCH", "/users/{id}", ""},
  };
  // The hashed table answers exactly as the walk over the list.
  const RouteTable table(eps);
  for (const Case& c : cases) {
    // Each row is run through both implementations, the linear walk and the prebuilt table, so a
    // rule changed in one alone fails here.
    for (const ControllerEndpoint* hit : {lookup(eps, c.method, c.path), table.lookup(c.method, c.path)}) {
      EXPECT_EQ(hit ? hit->java_method : std::string(), c.found) << c.method << " " << c.path;
      if (hit) {
        EXPECT_GE(hit, &eps.front());  // the list's own record, not a copy
      }
    }
  }
  EXPECT_EQ(lookup({}, "GET", "/x"), nullptr);
  EXPECT_EQ(RouteTable({}).lookup("GET", "/x"), nullptr);
  // Both keys end "/api/approval/instance/{*}", so the result is null. The longer suffix gets no
  // preference.
  const std::vector<ControllerEndpoint> two = {ep("GET", "/approval/instance/{id}", "a"),
                                               ep("GET", "/instance/{id}", "b")};
  EXPECT_EQ(lookup(two, "GET", "/api/approval/instance/{id}"), nullptr);
  EXPECT_EQ(RouteTable(two).lookup("GET", "/api/approval/instance/{id}"), nullptr);
}

TEST(Lookup, TableAgreesWithTheWalkOnKeysNoScanMakes) {
  // A cache edited by hand may hold keys without the leading "/", which can
  // end a recorded key anywhere; and duplicates of one suffix are ambiguous.
  std::vector<ControllerEndpoint> eps = {
      make("GET", "/a", "er/list", "F.java", "C", "bare"),    make("GET", "/b", "/v1/item", "F.java", "C", "item1"),
      make("GET", "/c", "/v1/item", "F.java", "C", "item2"),  make("GET", "/d", "/only", "F.java", "C", "only"),
      make("GET", "/e", "x/only", "F.java", "C", "bareOnly"),
  };
  const RouteTable table(eps);
  // The key "er/list" ends "/user/list" in the middle of a segment and still counts as a suffix.
  // "/v1/item" is recorded twice, which is fine for the exact path but ambiguous behind "/api".
  // "/ax/only" is ended by both "x/only" and "/only", whereas "/api/only" is ended by "/only"
  // alone. The last path gains a leading slash when normalised, so it meets the bare key as a
  // suffix, not as an exact match.
  for (const char* path : {"/user/list", "/gw/user/list", "/er/list", "/api/v1/item", "/v1/item", "/api/only",
                           "/x/only", "/ax/only", "/only", "er/list"}) {
    // Compares pointers, so both sides must return the very same record or both null; equal
    // contents in another record would not do.
    EXPECT_EQ(table.lookup("GET", path), lookup(eps, "GET", path)) << path;
  }
}

}  // namespace
}  // namespace velkin::routemap
