/*
 * Checks the error-code search against small Java trees that each repository test writes to disk
 * first. The dictionary tests build an ErrorCodeIndex from such a tree and compare its two views,
 * by name and by code, in order. Pattern tests feed text straight to the escape, method-body and
 * service-field helpers, without files. The endpoint tests share a fixture whose type ledger and
 * error index are snapshots of the tree, so a source written later is seen only after a rebuild.
 * The last test takes the dictionary through its JSON file and through contents that must be
 * refused.
 */
#include "analyzer/backend_enrich/faultbook.hpp"
#include "analyzer/backend_enrich/faultbook_parts.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "analyzer/backend_enrich/sourcecache.hpp"
#include "analyzer/backend_enrich/typeledger_parts.hpp"
#include "support/files.hpp"
#include "support/paths.hpp"
#include "support/text.hpp"
#include "testkit/java_repo.hpp"
#include "testkit/scratch.hpp"

namespace velkin::faultbook {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

class FaultbookRepoTest : public testkit::JavaRepoTest<std::string> {
 protected:
  // Flattens entries to "NAME=code" in their given order, so one comparison checks content, order
  // and the absence of extras.
  static Strings names(const std::vector<ErrorCodeEntry>& entries) {
    Strings out;
    for (const ErrorCodeEntry& e : entries) out.push_back(e.name + "=" + std::to_string(e.code));
    return out;
  }
};

// Mixes declarations that must be found with near misses: a digit separator, a concatenated
// message, a third argument, a qualified constructor, a one-letter name and a commented-out line
// all stay out of the dictionary.
TEST_F(FaultbookRepoTest, DictionaryDeclarationShapes) {
  // Root files come before subdirectories, and a directory's files before
  // its subdirectories: that fixes the walk order the first-wins rule sees.
  java("UserErrorCodeConstants.java",
       "package demo.user;\n"
       "public interface UserErrorCodeConstants {\n"
       "  ErrorCode USER_NOT_EXISTS = new ErrorCode(404, \"用户不存在\");\n"
       "  public static final ErrorCode NEG = new ServiceErrorCode(-1, \"say \\\"hi\\\" \\\\n \\u0041\");\n"
       "  ErrorCode OCTAL = new ErrorCode(007, \"a // not a comment\");\n"
       "  ErrorCode UNDERSCORED = new ErrorCode(1_002, \"x\");\n"
       "  ErrorCode CONCAT = new ErrorCode(5, \"a\" + B);\n"
       "  ErrorCode THIRD = new ErrorCode(6, \"a\", 1);\n"
       "  ErrorCode QUAL = new x.ErrorCode(7, \"q\");\n"
       "  ErrorCode X = new ErrorCode(8, \"one letter\");\n"
       "  // ErrorCode COMMENTED = new ErrorCode(9, \"c\");\n"
       "  ErrorCode SAME_CODE = new ErrorCode(404, \"dup code\");\n"
       "}\n");
  // Once a file's enum implements the error-code interface, any upper-case NAME(number, "text") in
  // it counts, so even the call LOG(1, "called") inside a method becomes an entry.
  java("b/Status.java",
       "package demo.b;\npublic enum Status implements IErrorCode {\n"
       "  SUCCESS(0, \"ok\"), BAD(400, \"bad\");\n"
       "  void f() { LOG(1, \"called\"); }\n}\n");
  // The word ErrorCode stands only in a comment here. Comments are removed before the search, so
  // the enum does not qualify and ALPHA and BETA stay out.
  java("c/NoImpl.java", "enum NoImpl { // ErrorCode\n ALPHA(1, \"a\"), BETA(2, \"b\"); }\n");
  java("d/ErrorCodeHolder.java", "package d; class ErrorCodeHolder { }");
  // Walked after the root file, so its USER_NOT_EXISTS loses by name, while its code 999 is still
  // new.
  java("b/e/Later.java", "class Later { ErrorCode USER_NOT_EXISTS = new ErrorCode(999, \"later\"); }");

  const ErrorCodeIndex index = build_error_code_index(repo_);
  // The first entry of each name wins. SAME_CODE is kept although 404 is taken, because this view
  // does not compare codes.
  EXPECT_EQ(names(index.by_name),
            (Strings{"USER_NOT_EXISTS=404", "NEG=-1", "OCTAL=7", "SAME_CODE=404", "SUCCESS=0", "BAD=400", "LOG=1"}));
  // The first entry of each code wins, independently of the names: SAME_CODE drops out since 404
  // belongs to USER_NOT_EXISTS, and USER_NOT_EXISTS appears a second time under 999.
  EXPECT_EQ(names(index.by_code), (Strings{"USER_NOT_EXISTS=404", "NEG=-1", "OCTAL=7", "SUCCESS=0", "BAD=400", "LOG=1",
                                           "USER_NOT_EXISTS=999"}));
  const ErrorCodeEntry* first = index.find_name("USER_NOT_EXISTS");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->message, "用户不存在");
  EXPECT_EQ(first->file, "UserErrorCodeConstants.java");
  EXPECT_EQ(first->fqn, "demo.user.UserErrorCodeConstants");
  EXPECT_EQ(index.find_name("NEG")->message, "say \"hi\" \\n \\u0041");
  EXPECT_EQ(index.find_name("OCTAL")->message, "a // not a comment");
  // Without a package line the qualified name is just the file stem.
  EXPECT_EQ(index.find_code(999)->fqn, "Later");
  EXPECT_EQ(index.find_code(404)->name, "USER_NOT_EXISTS");
}

TEST_F(FaultbookRepoTest, ModuleRootOutsideTheRepositoryKeepsARelativePath) {
  // A module root that climbs out with ".." is recorded relative to the root,
  // as the class index records it, instead of stopping the build.
  const fs::path sibling = dir_ / "sibling" / "Codes.java";
  fs::create_directories(sibling.parent_path());
  // The stream is a temporary, closed at the end of this statement, so the text is on disk before
  // the build reads it.
  std::ofstream(sibling, std::ios::binary) << "class Codes { ErrorCode GONE = new ErrorCode(410, \"gone\"); }";
  const ErrorCodeIndex index = build_error_code_index(repo_, {"../sibling"});
  ASSERT_EQ(index.by_name.size(), 1u);
  // Compared in the host's separator form, because the recorded path follows the platform.
  EXPECT_EQ(index.by_name[0].file, native_path_text("../sibling/Codes.java"));
  // Both indexes must record the same string for the same source, otherwise entries and class
  // records of one file could not be matched by path.
  EXPECT_EQ(index.by_name[0].file, typeledger::build_typeledger(repo_, {"../sibling"}).by_simple("Codes")[0].file);
}

// Covers decoding from left to right in pairs: an escaped backslash uses up its partner, so the
// following n is plain text. A lone backslash at the end has no partner and is kept.
TEST(Escapes, OnlyTheFivePairsDecode) {
  struct Case {
    const char32_t* raw;
    const char32_t* decoded;
  } cases[] = {
      {U"a\\nb", U"a\nb"},      {U"\\t\\r", U"\t\r"}, {U"\\\"q\\\"", U"\"q\""}, {U"\\\\n", U"\\n"},
      {U"\\u4e2d", U"\\u4e2d"}, {U"end\\", U"end\\"}, {U"\\'\\0", U"\\'\\0"},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_string_escapes(c.raw), c.decoded) << from_u32(c.raw);
  EXPECT_EQ(file_fqn_prefix(U"class A {}", "/x/y/A.java"), "A");
  // A comment before the package line and a space before its semicolon do not hide the package.
  EXPECT_EQ(file_fqn_prefix(U"/* */\n  package a.b ;\n", "/x/y/A.java"), "a.b.A");
}

// The interface method and the call getUser(1) both end in a semicolon and have no body, so the
// search moves on. It accepts a throws clause before the brace and stops at the first overload,
// leaving the String one unseen.
TEST(MethodBody, FirstDeclarationWithABodyWins) {
  const std::u32string text =
      U"interface I { User getUser(Long id); }\n"
      U"class C { void other() { getUser(1); }\n"
      U"  User getUser(Long id) throws NotFound, Other { return one; }\n"
      U"  User getUser(String name) { return two; } }";
  EXPECT_EQ(find_method_body(text, U"getUser"), U" return one; ");
  EXPECT_EQ(find_method_body(text, U"missing"), std::nullopt);
  // An opening parenthesis that is never closed ends the search with no result instead of running
  // past the text.
  EXPECT_EQ(find_method_body(U"void a.b(", U"b"), std::nullopt);
}

TEST(MethodBody, NameMustStartAWordAndBeFollowedByAParenthesis) {
  struct Case {
    std::u32string_view text, name;
    std::optional<std::u32string> body;
  };
  // Each row pairs a source text with the body expected for the name. The second skips getget and
  // xget, where the name is only the tail of a longer word, and accepts an ideographic space
  // before the parenthesis.
  const Case cases[] = {
      {U"void get (int a) { x(); }", U"get", U" x(); "},
      {U"getget(){1} xget(){2} get\u3000(y) {3}", U"get", U"3"},
      {U"get() ; get() {ok}", U"get", U"ok"},
      {U"a.getX( getX(1) {b}", U"getX", U"b"},
      {U"get_x() {1}", U"get", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(find_method_body(c.text, c.name), c.body) << from_u32(c.text);
}

// userService is declared twice, and the annotated type UserService beats the final field's
// UserManager. roleMapper comes in through the final-field form alone, while orderService is
// absent because its annotation carries arguments.
TEST(ServiceFields, AnnotatedWinsOverFinalAndArgumentsDoNotCount) {
  const auto fields = collect_service_fields(
      U"@Resource private UserService userService;\n"
      U"@Autowired(required = false) OrderService orderService;\n"
      U"private final UserManager userService;\n"
      U"private final RoleMapper roleMapper;\n"
      U"private final AuditDao auditDao = new AuditDao();\n");
  EXPECT_EQ(fields.size(), 2u);
  EXPECT_EQ(fields.at(U"userService"), U"UserService");
  EXPECT_EQ(fields.at(U"roleMapper"), U"RoleMapper");
}

class EndpointTest : public FaultbookRepoTest {
 protected:
  // Writes all sources before building the ledger and the index, because both describe the tree as
  // it is at that moment.
  void SetUp() override {
    FaultbookRepoTest::SetUp();
    java("err/Codes.java",
         "package err;\npublic interface Codes {\n"
         "  ErrorCode USER_NOT_EXISTS = new ErrorCode(1001, \"no user\");\n"
         "  ErrorCode USER_LOCKED = new ErrorCode(1002, \"locked\");\n"
         "  ErrorCode A1 = new ErrorCode(1, \"a\");\n  ErrorCode A2 = new ErrorCode(2, \"a\");\n"
         "  ErrorCode A3 = new ErrorCode(3, \"a\");\n}\n");
    java("web/UserController.java",
         "package web;\npublic class UserController {\n"
         "  @Resource private UserService userService;\n"
         "  @Resource private UserService otherService;\n"
         "  @Resource private RoleService roleService;\n"
         "  public R delete(Long id) {\n"
         "    if (id == null) throw exception(USER_NOT_EXISTS);\n"
         "    if (id < 0) throw new ServiceException(USER_NOT_EXISTS, id);\n"
         "    if (id == 1) throw exception0(USER_LOCKED);\n"
         "    if (id == 2) throw exception12(X1);\n"
         "    if (id == 3) throw exception(Codes.QUALIFIED);\n"
         "    if (id == 4) throw new IllegalStateException(\"  bad id \\n\");\n"
         "    if (id == 5) throw new BizException(\"   \");\n"
         "    if (id == 6) throw new BizException(\"prefix\" + id);\n"
         "    userService.deleteUser(id); this.userService.deleteUser(id); otherService.deleteUser(id);\n"
         "    roleService.drop(id); users.deleteUser(id);\n"
         "    return ok();\n  }\n"
         "  public R many() { throw exception(A1); throw exception(A2); throw exception(A3);\n"
         "    throw exception(USER_LOCKED); throw exception(NOT_IN_DICT); }\n"
         "  public R five() { throw exception(A1); throw exception(A2); throw exception(A3);\n"
         "    throw exception(USER_LOCKED); throw exception(USER_NOT_EXISTS); }\n"
         "}\n");
    // An interface without a body: the search has to go from here to the implementing class to
    // find any throw.
    java("svc/UserService.java", "package svc;\npublic interface UserService { void deleteUser(Long id); }");
    // Only the first deleteUser is reachable from the controller. The overload's NEVER_SEEN and
    // the throw in helper are bait that would show up if the search took further overloads or
    // whole classes.
    java("svc/UserServiceImpl.java",
         "package svc;\npublic class UserServiceImpl implements UserService {\n"
         "  public void deleteUser(Long id) { throw new BizException(\"prefix\"); }\n"
         "  public void deleteUser(String s) { throw exception(NEVER_SEEN); }\n"
         "  void helper() { throw exception(USER_LOCKED); } }");
    java("svc/RoleService.java", "package svc;\npublic interface RoleService { void drop(Long id); }");
    ledger_ = typeledger::build_typeledger(repo_);
    index_ = build_error_code_index(repo_);
    // Copies the record out of the ledger, so the tests hold a controller of their own.
    controller_ = *ledger_.find("UserController").record;
  }
  typeledger::Typeledger ledger_;
  ErrorCodeIndex index_;
  typeledger::ClassRecord controller_;
};

// Three calls, through userService, this.userService and otherService, lead to the same
// implementation method, whose body counts once. RoleService has no implementing class and users
// is no injected field, so both calls are passed over without a warning.
TEST_F(EndpointTest, CodesFromControllerAndOneHopOfImplementations) {
  const auto [bodies, warnings] = iter_endpoint_method_bodies(controller_, "delete", repo_, ledger_);
  EXPECT_EQ(bodies.size(), 2u);  // the controller method and UserServiceImpl.deleteUser once
  EXPECT_TRUE(warnings.empty());
  const EndpointFaults faults = collect_endpoint_faultbook(controller_, "delete", repo_, ledger_, index_);
  // Sorted by name, since the controller throws USER_NOT_EXISTS first. The numbered helper
  // exception12 and the qualified Codes.QUALIFIED yield no name, not even an unresolved one.
  EXPECT_EQ(names(faults.resolved), (Strings{"USER_LOCKED=1002", "USER_NOT_EXISTS=1001"}));
  EXPECT_TRUE(faults.unresolved.empty());
  EXPECT_TRUE(faults.warnings.empty());
  // The blank message is dropped and "bad id" loses its surrounding white space, the decoded line
  // feed included. The controller's "prefix" + id is no plain literal; the "prefix" listed here
  // comes from the service body.
  EXPECT_EQ(collect_endpoint_error_messages(controller_, "delete", repo_, ledger_), (Strings{"bad id", "prefix"}));
}

// Pins the threshold from both sides: many throws five names but only four resolve, so it stays
// below the limit, while five resolves all its five and gets the warning.
TEST_F(EndpointTest, ReviewWarningFromFiveCodesAndMissingBodies) {
  const EndpointFaults many = collect_endpoint_faultbook(controller_, "many", repo_, ledger_, index_);
  EXPECT_EQ(names(many.resolved), (Strings{"A1=1", "A2=2", "A3=3", "USER_LOCKED=1002"}));
  EXPECT_EQ(many.unresolved, Strings{"NOT_IN_DICT"});
  EXPECT_TRUE(many.warnings.empty());
  const EndpointFaults five = collect_endpoint_faultbook(controller_, "five", repo_, ledger_, index_);
  EXPECT_EQ(five.warnings, Strings{"endpoint UserController.five resolved to 5 possible error codes \u2014 review "
                                   "manually before locking in"});
  // A method the controller does not have yields a warning and empty lists, not an exception; the
  // message search returns nothing for it.
  const EndpointFaults none = collect_endpoint_faultbook(controller_, "getUser", repo_, ledger_, index_);
  EXPECT_TRUE(none.resolved.empty());
  EXPECT_EQ(none.warnings, Strings{"could not locate method body for UserController.getUser"});
  EXPECT_TRUE(collect_endpoint_error_messages(controller_, "getUser", repo_, ledger_).empty());
}

// The ledger still names the deleted controller file, which is how a source vanishing after
// indexing looks to the search.
TEST_F(EndpointTest, AControllerFileThatCannotBeReadRaisesAlsoFromTheSourceCache) {
  fs::remove(fs::path(repo_) / "web/UserController.java");
  EXPECT_THROW(collect_endpoint_faultbook(controller_, "delete", repo_, ledger_, index_), FileError);
  const sourcecache::Scope scope;
  // Asked twice within one cache scope: the second round shows that a failed read is not
  // remembered as an empty source.
  for (int i = 0; i < 2; ++i)
    EXPECT_THROW(collect_endpoint_error_messages(controller_, "delete", repo_, ledger_), FileError);
}

TEST_F(EndpointTest, ServiceImplementationFallsBackToAClassOfTheServiceName) {
  EXPECT_EQ(find_service_impl("UserService", ledger_)->simple_name, "UserServiceImpl");
  EXPECT_FALSE(find_service_impl("RoleService", ledger_));  // an interface alone leads nowhere
  java("svc2/PlainService.java", "package svc2;\npublic class PlainService { }");
  // Rebuilt because ledger_ was made before PlainService.java existed.
  const typeledger::Typeledger again = typeledger::build_typeledger(repo_);
  EXPECT_EQ(find_service_impl("PlainService", again)->simple_name, "PlainService");
}

TEST_F(FaultbookRepoTest, CacheRoundTripAndUnusableFiles) {
  ErrorCodeIndex index;
  index.add({"A", 1, "中文\n", "a/A.java", "a.A"});
  index.add({"B", 1, "same code", "a/A.java", "a.A"});
  // Loses by name to the first A, so by_name holds just A=1 and B=1.
  index.add({"A", 2, "same name", "b/B.java", "b.B"});
  const std::string path = (dir_ / "deep/backend_index/error_code_dict.json").string();
  save_error_dict(index, path);
  const std::string text = testkit::slurp_text(path);
  EXPECT_NE(text.find("\"message\": \"中文\\n\""), std::string::npos);
  EXPECT_EQ(text.rfind("{\n  \"schema\": \"error_code_dict/1\",\n  \"entries\": [\n", 0), 0u);
  EXPECT_EQ(text.back(), '\n');
  const std::optional<ErrorCodeIndex> loaded = load_error_dict(path);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->by_name, index.by_name);
  // The file carries the by_name entries, and loading derives by_code from them. B=1 gives way to
  // A=1, and A=2 is gone because it was not among the names.
  EXPECT_EQ(names(loaded->by_code), Strings{"A=1"});

  save_error_dict(ErrorCodeIndex{}, path);
  // A dictionary without entries is a valid cache and must not be mistaken for a missing one.
  ASSERT_TRUE(load_error_dict(path));
  EXPECT_TRUE(load_error_dict(path)->by_name.empty());

  // Contents of the cache file and whether loading accepts them. A missing entries member reads as
  // empty, but another schema, a byte order mark, an incomplete entry or entries of the wrong kind
  // makes the whole file unusable.
  struct Case {
    const char* content;
    bool usable;
  } cases[] = {
      {R"({"schema": "error_code_dict/1"})", true},
      {R"({"schema": "error_code_dict/2", "entries": []})", false},
      {R"({"entries": []})", false},
      {R"([1])", false},
      {"{not json", false},
      {"\xef\xbb\xbf{\"schema\": \"error_code_dict/1\"}", false},
      {"{\"schema\": \"error_code_dict/1\", \"entries\": [{\"name\": \"A\"}]}", false},
      {"{\"schema\": \"error_code_dict/1\", \"entries\": {}}", false},
      {"\xff\xfe", false},
  };
  for (const Case& c : cases) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.content;
    EXPECT_EQ(load_error_dict(path).has_value(), c.usable) << c.content;
  }
  // A missing file and a directory are reported like bad content, by an empty result rather than
  // an exception.
  EXPECT_FALSE(load_error_dict((dir_ / "missing.json").string()));
  EXPECT_FALSE(load_error_dict(dir_.string()));
}

}  // namespace
}  // namespace velkin::faultbook
