/*
 * Writes a few small Java classes to a source tree, builds a type ledger over them and checks how
 * return type texts resolve to envelope and payload. SetUp writes the sources before it builds the
 * ledger, so a test that adds a class later has to build another ledger to see it. The tests go
 * from whole resolution, through the choice of the code, data and message fields, to the in-memory
 * cache and its file. Some delete a source on purpose, to show whether a result came from the
 * cache or from disk.
 */
#include "analyzer/backend_enrich/payloadtrace.hpp"
#include "analyzer/backend_enrich/payloadtrace_parts.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "analyzer/backend_enrich/typeledger_parts.hpp"
#include "support/files.hpp"
#include "testkit/java_repo.hpp"
#include "testkit/scratch.hpp"

namespace velkin::payloadtrace {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;
// Tail of the warning for an envelope that was not found. The table puts "wrapper class '<name>'"
// in front of it and compares the whole text, so a change of wording in the resolver has to be
// made here too.
const char* const NOT_FOUND = " not found in backend repo; response_contract will fall back to recorder inference";

class EnvelopeTest : public testkit::JavaRepoTest<std::string> {
 protected:
  void SetUp() override {
    java("demo/api/CommonResult.java",
         "package demo.api;\npublic class CommonResult<T> implements Serializable {\n"
         "  private Integer code;\n  /** text */ private String msg;\n  private T data;\n"
         "  public static <T> CommonResult<T> success(T data) { return null; }\n}\n");
    java("demo/vo/UserVO.java", "package demo.vo;\npublic class UserVO { private Long id; private String name; }");
    // Neither name is spelled like a plain candidate: errCode is expected as the code field, and
    // Data shows that letter case is ignored.
    java("demo/api/Odd.java", "package demo.api;\npublic class Odd { private int errCode; private Object Data; }");
    // Bare declares no field of its own. Fields of its superclass do not count, so its record ends
    // up with the passthrough warning.
    java("demo/api/Bare.java", "package demo.api;\npublic class Bare extends CommonResult<Object> { }");
    // The file is named after Second, yet its first class is First. Resolving Second is expected
    // to end in the not-found warning.
    java("demo/api/Second.java", "package demo.api;\nclass First { }\nclass Second { int code; }");
    // Built last, because it has to see the sources written above.
    ledger_ = typeledger::build_typeledger(repo_);
  }
  typeledger::Typeledger ledger_;
};

// Each row gives one return type text and the full expected answer, including rows without an
// envelope, with blank text and with a bracket that is not closed.
TEST_F(EnvelopeTest, ReturnTypesResolveToEnvelopeAndPayload) {
  struct Case {
    const char* type;
    const char* wrapper;  // "" for none
    const char* data_type;
    const char* data_type_raw;
    // Describes the payload, not the outer type: "CommonResult<List<UserVO>>" gives true, while a
    // bare "List<UserVO>" gives false because there the payload is UserVO.
    bool is_collection;
    // Peels one level and keeps the outer simple name: the payload List<List<UserVO>> has the item
    // type List, not UserVO.
    std::optional<std::string> item;
    // True in the rows for ResponseEntity, Page and Mono, which name no envelope and give no
    // warning. A List or an unknown outer type has no envelope either, but gives a warning
    // instead.
    bool passthrough;
    Strings warnings;
  } cases[] = {
      {"CommonResult<List<UserVO>>", "CommonResult", "List", "List<UserVO>", true, "UserVO", false, {}},
      {"CommonResult<Page<UserVO>>", "CommonResult", "Page", "Page<UserVO>", true, "UserVO", false, {}},
      {"CommonResult<Map<String, Object>>",
       "CommonResult",
       "Map",
       "Map<String, Object>",
       false,
       std::nullopt,
       false,
       {}},
      {"CommonResult<List<List<UserVO>>>", "CommonResult", "List", "List<List<UserVO>>", true, "List", false, {}},
      {"CommonResult", "CommonResult", "", "", false, std::nullopt, false, {}},
      {"ResponseEntity<CommonResult<UserVO>>",
       "",
       "CommonResult",
       "CommonResult<UserVO>",
       false,
       std::nullopt,
       true,
       {}},
      {"ResponseEntity<List<UserVO>>", "", "List", "List<UserVO>", true, "UserVO", true, {}},
      {"Page<UserVO>", "", "UserVO", "UserVO", false, std::nullopt, true, {}},
      {"Mono", "", "", "", false, std::nullopt, true, {}},
      {"List<UserVO>",
       "",
       "UserVO",
       "UserVO",
       false,
       std::nullopt,
       false,
       {std::string("wrapper class 'List'") + NOT_FOUND}},
      {"void", "", "", "", false, std::nullopt, false, {std::string("wrapper class 'void'") + NOT_FOUND}},
      {"UserVO", "UserVO", "", "", false, std::nullopt, false, {}},
      {"   ", "", "", "", false, std::nullopt, false, {}},
      {" demo.api.CommonResult < demo.vo.UserVO > ",
       "CommonResult",
       "UserVO",
       "demo.vo.UserVO",
       false,
       std::nullopt,
       false,
       {}},
      {"CommonResult<?>", "CommonResult", "?", "?", false, std::nullopt, false, {}},
      {"CommonResult<? extends demo.vo.BaseVO>",
       "CommonResult",
       "BaseVO",
       "? extends demo.vo.BaseVO",
       false,
       std::nullopt,
       false,
       {}},
      {"CommonResult<UserVO[]>", "CommonResult", "UserVO[]", "UserVO[]", false, std::nullopt, false, {}},
      {"CommonResult<List<UserVO[]>>", "CommonResult", "List", "List<UserVO[]>", true, "UserVO[]", false, {}},
      {"Second<UserVO>",
       "",
       "UserVO",
       "UserVO",
       false,
       std::nullopt,
       false,
       {std::string("wrapper class 'Second'") + NOT_FOUND}},
      {"CommonResult<List<UserVO",
       "",
       "",
       "",
       false,
       std::nullopt,
       false,
       {std::string("wrapper class 'CommonResult<List<UserVO'") + NOT_FOUND}},
  };
  for (const Case& c : cases) {
    // No cache is passed, so a row cannot profit from an envelope that an earlier row found.
    const ResponseInfo info = resolve_response(c.type, repo_, ledger_);
    EXPECT_EQ(info.wrapper ? info.wrapper->class_name : "", c.wrapper) << c.type;
    EXPECT_EQ(info.data_type, c.data_type) << c.type;
    EXPECT_EQ(info.data_type_raw, c.data_type_raw) << c.type;
    EXPECT_EQ(info.is_collection, c.is_collection) << c.type;
    EXPECT_EQ(info.data_item_type, c.item) << c.type;
    EXPECT_EQ(info.is_passthrough, c.passthrough) << c.type;
    EXPECT_EQ(info.warnings, c.warnings) << c.type;
  }
}

TEST_F(EnvelopeTest, EnvelopeFieldsByCandidateOrder) {
  const auto common = extract_wrapper_schema("CommonResult", repo_, ledger_);
  ASSERT_TRUE(common);
  // The static success method and the comment in front of msg must leave no trace among the
  // fields, and the order is that of the declarations.
  EXPECT_EQ(common->fields,
            (std::vector<std::pair<std::string, std::string>>{{"code", "Integer"}, {"msg", "String"}, {"data", "T"}}));
  EXPECT_EQ(common->code_field, "code");
  EXPECT_EQ(common->data_field, "data");
  EXPECT_EQ(common->msg_field, "msg");
  EXPECT_TRUE(common->warnings.empty());
  const auto odd = extract_wrapper_schema("Odd", repo_, ledger_);
  EXPECT_EQ(odd->code_field, "errCode");
  EXPECT_EQ(odd->data_field, "Data");
  const Strings passthrough = {"wrapper 'Bare' has no recognised code/data field \u2014 treating as passthrough"};
  EXPECT_EQ(extract_wrapper_schema("Bare", repo_, ledger_)->warnings, passthrough);

  using Fields = std::vector<std::pair<std::string, std::string>>;
  // The order of the candidates decides, not that of the declarations: result is declared first,
  // yet data is asked for first and wins.
  EXPECT_EQ(pick_first_match(Fields{{"result", "T"}, {"data", "T"}}, {"data", "result"}), "data");
  // The two names differ only in case, and the later one, which is also the exact spelling, is
  // expected.
  EXPECT_EQ(pick_first_match(Fields{{"CODE", "int"}, {"code", "int"}}, {"code"}), "code");
  EXPECT_EQ(pick_first_match(Fields{{"status_code", "int"}}, {"code", "status_code"}), "status_code");
  EXPECT_EQ(pick_first_match(Fields{{"x", "int"}}, {"code"}), std::nullopt);
}

TEST_F(EnvelopeTest, CacheServesLaterCallsAndMissesAreRetried) {
  WrapperCache cache;
  const ResponseInfo first = resolve_response("CommonResult<UserVO>", repo_, ledger_, &cache);
  // With the source gone, a second resolution can succeed only from the cache.
  fs::remove(fs::path(repo_) / "demo/api/CommonResult.java");
  const ResponseInfo second = resolve_response("CommonResult<List<UserVO>>", repo_, ledger_, &cache);
  // Compares addresses, not contents: the cache hands out the same record, and only the payload is
  // worked out again.
  EXPECT_EQ(first.wrapper.get(), second.wrapper.get());
  EXPECT_TRUE(second.warnings.empty());
  EXPECT_FALSE(resolve_response("CommonResult", repo_, ledger_).wrapper);  // without the cache the file is read
  resolve_response("Missing<X>", repo_, ledger_, &cache);
  // The failed lookup of Missing left no entry behind. A stored miss would hide the class that is
  // written next.
  EXPECT_EQ(cache.size(), 1u);
  java("demo/api/Missing.java", "package demo.api;\npublic class Missing { int code; }");
  // ledger_ was built before Missing.java existed, so finding the class takes a new ledger along
  // with the same cache.
  const typeledger::Typeledger again = typeledger::build_typeledger(repo_);
  EXPECT_TRUE(resolve_response("Missing<X>", repo_, again, &cache).wrapper);
  EXPECT_EQ(cache.size(), 2u);
}

TEST_F(EnvelopeTest, CacheFileRoundTripAndUnusableFiles) {
  WrapperCache cache;
  // X is not a class of the tree. That does not matter here, since the cache takes the envelope
  // and not the payload.
  resolve_response("CommonResult<X>", repo_, ledger_, &cache);
  resolve_response("Bare", repo_, ledger_, &cache);
  // The directories a/b do not exist yet, so saving has to create them.
  const std::string path = (dir_ / "a/b/wrapper_classes.json").string();
  save_wrapper_cache(cache, path);
  const std::string text = testkit::slurp_text(path);
  // The warning of Bare contains a non-ASCII dash, which must stand in the file as the character
  // itself and not as an escape.
  EXPECT_NE(text.find("\u2014 treating as passthrough"), std::string::npos);
  EXPECT_EQ(text.back(), '\n');
  const WrapperCache loaded = load_wrapper_cache(path);
  ASSERT_EQ(loaded.size(), 2u);
  for (size_t k = 0; k < 2; ++k) {
    EXPECT_EQ(loaded.entries()[k].first, cache.entries()[k].first);
    // Compares the records behind the pointers field by field, as loading creates new objects.
    EXPECT_EQ(*loaded.entries()[k].second, *cache.entries()[k].second);
  }
  // Saving over the earlier file must replace it entirely, and the exact text also fixes indent,
  // member order and final newline.
  save_wrapper_cache(WrapperCache{}, path);
  EXPECT_EQ(testkit::slurp_text(path), "{\n  \"schema\": \"wrapper_classes/1\",\n  \"wrappers\": {}\n}\n");

  struct Case {
    const char* content;
    // A file with one bad record counts as unusable as a whole, so a missing or unknown member
    // gives 0 entries.
    size_t entries;
  } cases[] = {
      {R"({"schema": "wrapper_classes/1", "wrappers": {"R": {"class_name": "R", "fqn": "a.R", "file": "R.java"}}})", 1},
      {R"({"schema": "wrapper_classes/1"})", 0},
      {R"({"schema": "wrapper_classes/2", "wrappers": {"R": {"class_name": "R", "fqn": "a.R", "file": "R.java"}}})", 0},
      {R"({"schema": "Wrapper_classes/1 ", "wrappers": {}})", 0},
      {R"({"schema": "wrapper_classes/1", "wrappers": {"R": {"class_name": "R", "fqn": "a.R"}}})", 0},
      {R"({"schema": "wrapper_classes/1", "wrappers": {"R": {"class_name": "R", "fqn": "a.R", "file": "f", "x": 1}}})",
       0},
      {R"({"schema": "wrapper_classes/1", "wrappers": null})", 0},
      {"{broken", 0},
      {"[]", 0},
      {"\xff\xfe{}", 0},
      {"\xef\xbb\xbf{\"schema\": \"wrapper_classes/1\"}", 0},
  };
  for (const Case& c : cases) {
    // The temporary stream is closed at the end of this statement, so the bytes are on disk before
    // the next line loads them. Binary mode keeps them unchanged.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.content;
    EXPECT_EQ(load_wrapper_cache(path).size(), c.entries) << c.content;
  }
  std::ofstream(path, std::ios::binary | std::ios::trunc) << cases[0].content;
  const auto r = load_wrapper_cache(path).get("R");
  // The first row's record has just its three required members; the others must read as empty or
  // unset.
  EXPECT_TRUE(r->fields.empty());
  EXPECT_FALSE(r->code_field);
  EXPECT_TRUE(r->warnings.empty());
}

}  // namespace
}  // namespace velkin::payloadtrace
