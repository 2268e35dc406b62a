/*
 * Runs whole enrichment passes, and some of their building blocks, against a small Java backend
 * written to a scratch folder. The fixture makes the sources, each test adds the analysis
 * documents it needs, and the checks read both the returned report and the files left on disk.
 * Several tests run a second pass over the same folders, because reuse of the caches depends on
 * what the first one stored. File counts, listing order and line positions in the expectations
 * follow from the fixture texts, so editing those texts changes the expected values.
 */
#include "analyzer/backend_enrich/merge.hpp"
#include "analyzer/backend_enrich/merge_parts.hpp"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "analyzer/backend_enrich/faultbook_parts.hpp"
#include "analyzer/backend_enrich/routemap_parts.hpp"
#include "analyzer/backend_enrich/tokenmill.hpp"
#include "analyzer/backend_enrich/typeledger_parts.hpp"
#include "support/files.hpp"
#include "support/os.hpp"
#include "support/paths.hpp"
#include "support/pyjson.hpp"
#include "testkit/scratch.hpp"

namespace velkin::merge {
namespace {

namespace stdfs = std::filesystem;

// The tests name files in folders that were not made before, so this relies on write_file creating
// the parents.
void write(const stdfs::path& p, const std::string& text) { testkit::write_file(p, text); }

Json read_json(const stdfs::path& p) { return loads(read_file_bytes(p.string())); }

// Each endpoint takes a different route through the enrichment. The create call throws one error
// code that the backend defines and one that it does not, the get call returns a list and throws a
// literal message, and the import call takes a DTO that has no source file.
const char* const USER_CONTROLLER = R"java(package com.acme.app.system.controller;

import com.acme.app.common.R;
import com.acme.app.common.ErrorCodes;
import com.acme.app.system.dto.UserCreateDTO;

@Tag(name = "用户管理")
@RestController
@RequestMapping("/system/user")
public class UserController {

    @Operation(summary = "创建用户")
    @PreAuthorize("@ss.hasPermission('system:user:create')")
    @PostMapping("/create")
    public R<Long> createUser(@Valid @RequestBody UserCreateDTO dto) {
        if (dto == null) {
            throw new ServiceException(USER_EXISTS);
        }
        throw new ServiceException(UNKNOWN_CODE);
    }

    @GetMapping("/get/{id}")
    public R<List<UserVO>> getUser(@PathVariable("id") Long id) {
        throw new IllegalArgumentException("用户不存在");
    }

    @PostMapping("/import")
    public R<Boolean> importUsers(@RequestBody MissingDTO body) {
        return R.ok(true);
    }
}
)java";

// The return type is ResponseEntity instead of the R envelope, which is the passthrough case. With
// a second controller package the common prefix ends at "com.acme.app.", before "system" and
// "infra".
const char* const FILE_CONTROLLER = R"java(package com.acme.app.infra.controller;

@RestController
@RequestMapping("/infra/file")
public class FileController {
    @GetMapping("/list")
    public ResponseEntity<String> list() {
        return null;
    }
}
)java";

// A tiny backend: two controller packages below com.acme.app, an envelope,
// an error-code interface, a DTO and a base entity with audit fields.
class EnrichFixture : public ::testing::Test {
 protected:
  // Writes six Java files. Tests that check the source fingerprint count from this number, so a
  // file added here changes their "5 files" and "8 files" expectations.
  void SetUp() override {
    const stdfs::path java = repo_ / "src" / "main" / "java" / "com" / "acme" / "app";
    write(java / "system" / "controller" / "UserController.java", USER_CONTROLLER);
    write(java / "infra" / "controller" / "FileController.java", FILE_CONTROLLER);
    write(java / "common" / "R.java",
          "package com.acme.app.common;\npublic class R<T> {\n  private Integer code;\n  private T data;\n"
          "  private String msg;\n}\n");
    write(java / "common" / "ErrorCodes.java",
          "package com.acme.app.common;\npublic interface ErrorCodes {\n"
          "  ErrorCode USER_EXISTS = new ErrorCode(1002001, \"用户已存在\");\n}\n");
    // `nickname` sits beside two audit fields to show that being declared in the base class is not
    // enough to be reported as one.
    write(java / "common" / "BaseDO.java",
          "package com.acme.app.common;\npublic class BaseDO {\n  private LocalDateTime createTime;\n"
          "  private String creator;\n  private String nickname;\n}\n");
    write(java / "system" / "dto" / "UserCreateDTO.java",
          "package com.acme.app.system.dto;\npublic class UserCreateDTO {\n"
          "  @NotBlank(message = \"required\")\n  @Size(max = 30)\n  private String username;\n"
          "  private Integer age;\n}\n");
  }

  // `extra_api` is spliced in after "permission", so it must start with a comma, and `meta` must
  // be a complete JSON object. The module "user" and the wrapper "Unknown" are starting values
  // that a matched api has replaced; checks for untouched apis look for them unchanged.
  void write_doc(const std::string& name, const std::string& method, const std::string& path,
                 const std::string& extra_api = "", const std::string& meta = R"({"schema_version": "2.1",
      "backend_repo": null, "source": "proxy_recording"})") {
    write(vdir_ / name, R"({"_meta": )" + meta + R"(, "apis": [{"name": "", "module": "user", "method": ")" + method +
                            R"(", "path": ")" + path +
                            R"(", "controller_file": null, "controller_method": "x", "permission": null)" + extra_api +
                            R"(, "response": {"wrapper": "Unknown", "data_type": "Object"}}],
      "test_cases": []})");
  }

  // Members are initialised in declaration order, so `scratch_` has to come before the paths built
  // from it.
  testkit::ScratchDir scratch_{"merge_test"};
  stdfs::path root_ = scratch_.path();
  stdfs::path repo_ = root_ / "backend";
  stdfs::path vdir_ = root_ / "project" / ".velkin";
};

// One pass over documents of each kind: matched, unmatched, too old, unreadable and skipped. A
// single report holds all the outcomes, so the checks below address results by their position in
// the sorted listing.
TEST_F(EnrichFixture, FullPassWritesEnrichedCopiesCachesAndReport) {
  // The lower-case method must come out as "POST". The recorded body has one field the DTO lacks
  // and one it declares, in that order, to show which entries are kept and which are replaced.
  write_doc("system_user_create.json", "post", "/system/user/create",
            R"(, "body_schema": {"nickname": {"type": "String"}, "username": {"type": "String", "example": "a"}})");
  // The parameter is called `user_id` here and `id` in the controller, so a match shows that
  // parameter names do not take part in the path comparison.
  write_doc("system_user_get.json", "GET", "/system/user/get/{user_id}");
  write_doc("infra_file_list.json", "GET", "/infra/file/list");
  write_doc("nope.json", "GET", "/nope/1");
  write_doc("old.json", "GET", "/x", "", R"({"schema_version": "1.5"})");
  write_doc("nometa.json", "GET", "/x", "", "{}");
  write(vdir_ / "bom.json", "\xEF\xBB\xBF{\"apis\": []}");
  // The length is given because the text contains zero bytes, at which a plain C string would end:
  // two leading bytes, then "{" and "}" with a zero after each, make 6.
  write(vdir_ / "utf16.json", std::string("\xFF\xFE{\0}\0", 6));
  stdfs::create_directories(vdir_ / "folder.json");
  // This file and the next parse as JSON but hold no list of apis. They are passed over without a
  // result, unlike the unreadable ones.
  write(vdir_ / "array.json", "[1, 2]");
  write(vdir_ / "noapis.json", R"({"apis": {}})");
  // Its content would give a parse warning if the file were listed, so its absence from the
  // results proves that the name alone excludes it.
  write(vdir_ / "stale.enriched.json", "not json");

  EnrichReport report = enrich_directory(vdir_.string(), repo_.string());

  // Listing order; unusable files in place; skipped files leave no trace.
  std::vector<std::string> seen;
  for (const EndpointResult& r : report.endpoints) seen.push_back(r.json_file + " " + r.method + " " + r.path);
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "bom.json ? bom.json", "folder.json ? folder.json", "infra_file_list.json GET /infra/file/list",
                      "nometa.json ? nometa.json", "nope.json GET /nope/1", "old.json ? old.json",
                      "system_user_create.json POST /system/user/create",
                      "system_user_get.json GET /system/user/get/{user_id}", "utf16.json ? utf16.json"}));
  // Positions 0, 1 and 8 are the byte order mark, the folder and the UTF-16 file. Each fails
  // before an api is read, so its result names no enriched file.
  for (size_t i : {0, 1, 8}) {
    ASSERT_EQ(report.endpoints[i].warnings.size(), 1u);
    EXPECT_EQ(report.endpoints[i].warnings[0].rfind("unreadable JSON: ", 0), 0u) << report.endpoints[i].warnings[0];
    EXPECT_FALSE(report.endpoints[i].enriched_file.has_value());
  }
  // The failures read exactly as the standard library's exceptions show them.
  EXPECT_EQ(
      report.endpoints[0].warnings[0],
      "unreadable JSON: JSONDecodeError('Unexpected UTF-8 BOM (decode using utf-8-sig): line 1 column 1 (char 0)')");
  EXPECT_EQ(report.endpoints[1].warnings[0], "unreadable JSON: IsADirectoryError(21, 'Is a directory')");
  EXPECT_EQ(report.endpoints[8].warnings[0],
            "unreadable JSON: UnicodeDecodeError('utf-8', b'\\xff\\xfe{\\x00}\\x00', 0, 1, 'invalid start byte')");
  // A document without a version is treated as version '0', which takes it down the same path as
  // one that is too old.
  EXPECT_EQ(report.endpoints[3].warnings,
            (std::vector<std::string>{"schema_version '0' < 2.0; re-run analyze convert"}));
  EXPECT_EQ(report.endpoints[5].warnings,
            (std::vector<std::string>{"schema_version '1.5' < 2.0; re-run analyze convert"}));
  // Neither the rejected document nor the two skipped ones leave a copy behind.
  EXPECT_FALSE(stdfs::exists(vdir_ / "old.enriched.json"));
  EXPECT_FALSE(stdfs::exists(vdir_ / "array.enriched.json"));
  EXPECT_FALSE(stdfs::exists(vdir_ / "noapis.enriched.json"));

  // Caches and report.
  for (const char* f :
       {"typeledger.json", "path_index.json", "error_code_dict.json", "audit_fields.json", "wrapper_classes.json"}) {
    EXPECT_TRUE(stdfs::exists(vdir_ / "backend_index" / f)) << f;
  }
  Json rep = read_json(vdir_ / "enrich_report.json");
  EXPECT_EQ(rep["schema"], "enrich_report/1");
  EXPECT_EQ(rep["backend_repo"], native_path_text(path_resolve(repo_.string())));
  // The scratch backend is not a git repository, so the commit is null and the pass still
  // completes.
  EXPECT_EQ(rep["backend_commit"], nullptr);
  // Nine results are five unusable files (bom, folder, nometa, old, utf16) and four apis. Three of
  // the apis match; /nope/1 does not.
  EXPECT_EQ(rep["summary"]["total"], 9);
  EXPECT_EQ(rep["summary"]["matched"], 3);
  // All three matched apis were recorded under "user" and moved to "system", "system" and "infra".
  // The unmatched one keeps its module and is not counted.
  EXPECT_EQ(rep["module_overrides"], 3);
  EXPECT_EQ(std::string(read_file_bytes((vdir_ / "enrich_report.json").string())).back(), '\n');

  // A matched POST with DTO, envelope, permission, summary and error codes.
  Json doc = read_json(vdir_ / "system_user_create.enriched.json");
  const Json& meta = doc["_meta"];
  EXPECT_EQ(meta["schema_version"], "2.1");
  // The recorded source is kept and the suffix appended, so the origin of the document stays
  // readable.
  EXPECT_EQ(meta["source"], "proxy_recording+backend_enrich");
  EXPECT_EQ(meta["backend_repo"], native_path_text(path_resolve(repo_.string())));
  EXPECT_EQ(dumps(meta["audit_fields"]), "[\"createTime\", \"creator\"]");
  EXPECT_EQ(dumps(meta["audit_field_sources"]), "{\"createTime\": \"BaseDO\", \"creator\": \"BaseDO\"}");
  const Json& api = doc["apis"][0];
  // The controller's package is com.acme.app.system.controller; after the shared prefix
  // "com.acme.app." its next segment is the module.
  EXPECT_EQ(api["module"], "system");
  // The recorded name was empty, so the summary takes its place and no `name_alt` is written.
  EXPECT_EQ(api["name"], "创建用户");
  EXPECT_FALSE(api.contains("name_alt"));
  EXPECT_EQ(api["permission"], "system:user:create");
  EXPECT_EQ(api["controller_method"], "createUser");
  EXPECT_EQ(api["module_label"], "用户管理");
  EXPECT_EQ(api["request_body_type"], "UserCreateDTO");
  EXPECT_EQ(api["request_body_validation_groups"], Json::array());
  // Recorded entries keep their place and are marked; DTO fields replace or follow.
  std::vector<std::string> keys;
  for (auto& [k, v] : api["body_schema"].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"nickname", "username", "age"}));
  EXPECT_EQ(api["body_schema"]["nickname"]["source"], "recording");
  EXPECT_EQ(api["body_schema"]["username"]["source"], "backend");
  // `required` comes from @NotBlank and the limit 30 from @Size(max = 30) on the DTO field.
  EXPECT_EQ(api["body_schema"]["username"]["required"], true);
  EXPECT_EQ(api["body_schema"]["username"]["max"], 30);
  EXPECT_EQ(api["response"]["wrapper"], "R");
  EXPECT_EQ(api["response"]["wrapper_class"], "R");
  EXPECT_EQ(dumps(api["response"]["wrapper_fields"]), "{\"code\": \"code\", \"data\": \"data\", \"msg\": \"msg\"}");
  // The payload type is the argument of the envelope: R<Long> gives "Long".
  EXPECT_EQ(api["response"]["data_type"], "Long");
  EXPECT_EQ(dumps(api["possible_faultbook"]),
            "[{\"code\": 1002001, \"name\": \"USER_EXISTS\", \"message\": \"用户已存在\"}]");
  const Json& enrich = api["_enrich"];
  EXPECT_EQ(enrich["matched"], true);
  EXPECT_EQ(enrich["matched_via"], "routemap");
  // The replaced values stay on record here, so a reader can see what the recording said before
  // the backend overruled it.
  EXPECT_EQ(enrich["module_overridden_from"], "user");
  EXPECT_EQ(enrich["wrapper_overridden_from"], "Unknown");
  // The name has no definition in ErrorCodes, so it is listed here by name and stays out of
  // `possible_faultbook`.
  EXPECT_EQ(dumps(enrich["unresolved_error_code_names"]), "[\"UNKNOWN_CODE\"]");
  EXPECT_EQ(report.endpoints[6].enriched_file, "system_user_create.enriched.json");
  EXPECT_EQ(report.endpoints[6].matched_via, "routemap");

  // A collection payload, path parameters and a literal exception message.
  Json get = read_json(vdir_ / "system_user_get.enriched.json")["apis"][0];
  // The name is the controller's `id`, not the `user_id` of the recorded path.
  EXPECT_EQ(dumps(get["path_params"]), "[{\"name\": \"id\", \"java_type\": \"Long\", \"position\": 0}]");
  // R<List<UserVO>> is unwrapped twice: the envelope gives the list, the list gives the item type.
  // UserVO has no source in the backend, so the item type is taken from the signature alone.
  EXPECT_EQ(get["response"]["data_is_collection"], true);
  EXPECT_EQ(get["response"]["data_item_type"], "UserVO");
  EXPECT_EQ(dumps(get["possible_error_messages"]), "[\"用户不存在\"]");

  // A passthrough return type writes no envelope.
  Json file = read_json(vdir_ / "infra_file_list.enriched.json")["apis"][0];
  EXPECT_EQ(file["module"], "infra");
  EXPECT_EQ(file["response"]["passthrough_wrapper"], true);
  // The recorded wrapper stays as it was, since ResponseEntity is not treated as an envelope with
  // fields of its own.
  EXPECT_EQ(file["response"]["wrapper"], "Unknown");
  EXPECT_FALSE(file["response"].contains("wrapper_class"));

  // No match: only _enrich changes.
  Json nope = read_json(vdir_ / "nope.enriched.json")["apis"][0];
  EXPECT_EQ(nope["module"], "user");
  EXPECT_EQ(nope["_enrich"]["matched"], false);
  EXPECT_EQ(nope["_enrich"]["warnings"].size(), 1u);
  // The same warning goes to the report and into the document, so either can be read alone.
  EXPECT_EQ(report.endpoints[4].warnings,
            (std::vector<std::string>{nope["_enrich"]["warnings"][0].get<std::string>()}));
  EXPECT_FALSE(report.endpoints[4].matched_via.has_value());
}

TEST_F(EnrichFixture, DtoMissingFromTheClassIndexIsAWarning) {
  write_doc("imp.json", "POST", "/system/user/import");
  EnrichReport report = enrich_directory(vdir_.string(), repo_.string());
  ASSERT_EQ(report.endpoints.size(), 1u);
  EXPECT_EQ(report.endpoints[0].warnings, (std::vector<std::string>{"DTO 'MissingDTO' not found in class index"}));
  Json api = read_json(vdir_ / "imp.enriched.json")["apis"][0];
  // Neither key is written, so the document does not name a request type whose fields could not be
  // found. The api itself still matched, and the warning is the only trace.
  EXPECT_FALSE(api.contains("request_body_type"));
  EXPECT_FALSE(api.contains("body_schema"));
}

// In place, the output of the first pass is the input of the second, so what a pass appends must
// be either recognised or allowed to pile up. Both cases are checked.
TEST_F(EnrichFixture, InPlaceTwiceKeepsOneSuffixAndGrowsWarnings) {
  write_doc("nope.json", "GET", "/nope/1");
  EnrichOptions options;
  options.in_place = true;
  EnrichReport first = enrich_directory(vdir_.string(), repo_.string(), options);
  ASSERT_EQ(first.endpoints.size(), 1u);
  EXPECT_EQ(first.endpoints[0].enriched_file, "nope.json");
  EXPECT_FALSE(stdfs::exists(vdir_ / "nope.enriched.json"));
  enrich_directory(vdir_.string(), repo_.string(), options);
  Json doc = read_json(vdir_ / "nope.json");
  // The second pass finds the suffix already present and does not add it again.
  EXPECT_EQ(doc["_meta"]["source"], "proxy_recording+backend_enrich");
  // Warnings do accumulate: the one from the first pass is kept and the second adds its own, 1 + 1
  // = 2.
  EXPECT_EQ(doc["apis"][0]["_enrich"]["warnings"].size(), 2u);
}

TEST_F(EnrichFixture, FilterMatchesUpperCasedMethodAndStillWritesOthers) {
  write_doc("a.json", "POST", "/system/user/create");
  write_doc("b.json", "GET", "/infra/file/list");
  EnrichOptions options;
  // The filter is given as "post" while the api is compared as "POST", so the option has to be
  // upper-cased before the lookup.
  options.api_filter = {{"post", "/system/user/create"}};
  options.write_error_dict = (root_ / "elsewhere" / "codes.json").string();
  EnrichReport report = enrich_directory(vdir_.string(), repo_.string(), options);
  // An api outside the filter gives no result at all, which is different from being unmatched.
  ASSERT_EQ(report.endpoints.size(), 1u);
  EXPECT_EQ(report.endpoints[0].json_file, "a.json");
  // The document is still written and its metadata updated; only its apis stay as recorded.
  Json b = read_json(vdir_ / "b.enriched.json");
  EXPECT_FALSE(b["apis"][0].contains("_enrich"));
  EXPECT_EQ(b["_meta"]["source"], "proxy_recording+backend_enrich");
  EXPECT_TRUE(stdfs::exists(root_ / "elsewhere" / "codes.json"));
  // The given path replaces the default one, so no second dictionary is left in the cache folder.
  EXPECT_FALSE(stdfs::exists(vdir_ / "backend_index" / "error_code_dict.json"));
}

// The folder does not exist before the call. Creating the cache folder below it makes it, so the
// report has somewhere to go even with no document to enrich.
TEST_F(EnrichFixture, MissingAnalysisDirectoryGivesEmptyReport) {
  EnrichReport report = enrich_directory((vdir_ / "fresh").string(), repo_.string());
  EXPECT_TRUE(report.endpoints.empty());
  EXPECT_TRUE(stdfs::exists(vdir_ / "fresh" / "backend_index" / "error_code_dict.json"));
  Json rep = read_json(vdir_ / "fresh" / "enrich_report.json");
  EXPECT_EQ(dumps(rep["summary"]), "{\"total\": 0, \"matched\": 0, \"unmatched\": 0, \"module_overrides\": 0}");
}

// The warnings follow Python's text for the same failures, including its quoting of bytes and its
// line and column counting, so they are compared in full.
TEST_F(EnrichFixture, UndecodableFilesShowTheDecoderErrorExactly) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* warning;
  };
  // The letters at the start of the names fix the sorted order, as results are matched to cases by
  // index. In the first case seven bytes come before the cut character, hence 7 to 9. Bytes
  // holding only a single quote are shown in double quotes; with both kinds, the single ones are
  // escaped. Line ends count after translation to one newline: in the CRLF case the closing brace
  // is character 18 and the last newline character 15, giving column 3.
  const std::vector<Case> cases = {
      {"a_truncated.json", "{\"a\": \"\xE4\xB8",
       "unreadable JSON: UnicodeDecodeError('utf-8', b'{\"a\": \"\\xe4\\xb8', 7, 9, 'unexpected end of data')"},
      {"b_quote.json",
       "it's \xE4\xB8"
       "a",
       "unreadable JSON: UnicodeDecodeError('utf-8', b\"it's \\xe4\\xb8a\", 5, 7, 'invalid continuation byte')"},
      {"c_both_quotes.json", "\"x\" 'y' \\ \xE0\x80\n\t",
       "unreadable JSON: UnicodeDecodeError('utf-8', b'\"x\" \\'y\\' \\\\ \\xe0\\x80\\n\\t', 10, 11, "
       "'invalid continuation byte')"},
      {"d_malformed.json", "{\"apis\": [1,}",
       "unreadable JSON: JSONDecodeError('Expecting value: line 1 column 13 (char 12)')"},
      {"d_malformed_cr.json", "{\r\"apis\": [1,}",
       "unreadable JSON: JSONDecodeError('Expecting value: line 2 column 12 (char 13)')"},
      {"d_malformed_crlf.json", "{\r\n  \"apis\": [1,\r\n  }",
       "unreadable JSON: JSONDecodeError('Expecting value: line 3 column 3 (char 18)')"},
  };
  for (const Case& c : cases) write(vdir_ / c.name, c.bytes);
  // A link whose target is gone is listed but cannot be opened.
  if (!testkit::make_symlink(vdir_ / "gone.json", vdir_ / "e_dangling.json")) GTEST_SKIP() << "no symbolic links here";
  EnrichReport report = enrich_directory(vdir_.string(), repo_.string());
  // One more than the table, for the dangling link, whose name sorts last.
  ASSERT_EQ(report.endpoints.size(), cases.size() + 1);
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(report.endpoints[i].warnings, (std::vector<std::string>{cases[i].warning})) << cases[i].name;
  }
  EXPECT_EQ(report.endpoints.back().warnings,
            (std::vector<std::string>{"unreadable JSON: FileNotFoundError(2, 'No such file or directory')"}));
}

// Each cache is judged by itself: one missing file has its index rebuilt without discarding the
// others.
TEST_F(EnrichFixture, CachedIndexesAreReusedIndexByIndex) {
  build_or_load_indexes(repo_.string(), {}, (vdir_ / "backend_index").string(), true);
  EXPECT_TRUE(stdfs::exists(vdir_ / "backend_index" / "audit_fields.json"));
  // Building the indexes saves neither the error dictionary nor the wrapper cache, so those two
  // files appear only after a full pass.
  EXPECT_FALSE(stdfs::exists(vdir_ / "backend_index" / "error_code_dict.json"));
  EXPECT_FALSE(stdfs::exists(vdir_ / "backend_index" / "wrapper_classes.json"));
  // A stale audit cache is used as it is while the removed path index is
  // rebuilt, as long as it was written for these sources.
  Json audit = read_json(vdir_ / "backend_index" / "audit_fields.json");
  // Only the payload is changed. The repository root and fingerprint in the file stay, so it still
  // counts as written for these sources, and "remark", which no Java file declares, shows that it
  // was really loaded.
  audit["audit"] = loads(R"({"field_names": ["remark"], "sources": {"remark": "Old"}})");
  write(vdir_ / "backend_index" / "audit_fields.json", dumps(audit));
  stdfs::remove(vdir_ / "backend_index" / "path_index.json");
  IndexSet set = build_or_load_indexes(repo_.string(), {}, (vdir_ / "backend_index").string(), true);
  EXPECT_EQ(set.audit_fields.field_names, (std::vector<std::string>{"remark"}));
  // Four endpoints: three in the user controller and one in the file controller.
  EXPECT_EQ(set.path_index.size(), 4u);
  EXPECT_TRUE(stdfs::exists(vdir_ / "backend_index" / "path_index.json"));
  EXPECT_EQ(set.controller_common_prefix, "com.acme.app.");
  // Without the cache the planted value is ignored and the fields come from the Java sources
  // again.
  IndexSet fresh = build_or_load_indexes(repo_.string(), {}, (vdir_ / "backend_index").string(), false);
  EXPECT_EQ(fresh.audit_fields.field_names, (std::vector<std::string>{"createTime", "creator"}));
}

// The index set is built in one walk over the sources, while each builder can also walk them
// alone. Both ways must give the same indexes.
TEST_F(EnrichFixture, OneWalkBuildsWhatEachBuilderBuildsAlone) {
  // A link whose target is gone is listed but cannot be read: left out of the
  // class and error indexes, a placeholder among the endpoints.
  if (!testkit::make_symlink(root_ / "gone.java", repo_ / "src/main/java/com/acme/app/Gone.java"))
    GTEST_SKIP() << "no symbolic links here";
  // An enum adds a second way of declaring error codes beside the interface, and its inner class
  // adds a nested type to the class index.
  write(repo_ / "src/main/java/com/acme/app/system/Codes.java",
        "package com.acme.app.system;\npublic enum Codes implements IErrorCode {\n"
        "  ROLE_MISSING(1002002, \"角色不存在\"),\n  ;\n  public static class Inner {}\n}\n");
  const std::string dir = (vdir_ / "backend_index").string();
  const IndexSet set = build_or_load_indexes(repo_.string(), {}, dir, false);
  // The build walk takes the fingerprint the next pass checks the caches against.
  EXPECT_EQ(set.stamp.sources, tokenmill::java_tree_fingerprint(repo_.string()));
  // Six fixture files, Codes.java and the dangling link: the link counts as a file although it
  // cannot be read.
  EXPECT_EQ(set.stamp.sources.rfind("8 files ", 0), 0u) << set.stamp.sources;
  const stdfs::path alone = root_ / "alone";
  // Each pair is saved through the same function without a stamp, so a difference in bytes can
  // only come from the index content.
  typeledger::save_index(typeledger::build_typeledger(repo_.string()), (alone / "t.json").string());
  typeledger::save_index(set.typeledger, (alone / "t2.json").string());
  routemap::save_index(routemap::scan_repo(repo_.string()), (alone / "r.json").string());
  routemap::save_index(set.path_index, (alone / "r2.json").string());
  faultbook::save_error_dict(faultbook::build_error_code_index(repo_.string()), (alone / "e.json").string());
  faultbook::save_error_dict(set.error_index, (alone / "e2.json").string());
  for (const char* name : {"t", "r", "e"}) {
    const std::string one = testkit::slurp(alone / (std::string(name) + ".json"));
    EXPECT_EQ(testkit::slurp(alone / (std::string(name) + "2.json")), one) << name;
  }
  // Two equal files could both lack the special cases, so these checks confirm that the failed
  // file, the enum constant and the nested class are really in them.
  EXPECT_NE(testkit::slurp(alone / "r.json").find("scan_failed: "), std::string::npos);
  EXPECT_NE(testkit::slurp(alone / "e.json").find("ROLE_MISSING"), std::string::npos);
  EXPECT_NE(testkit::slurp(alone / "t.json").find("com.acme.app.system.Codes.Inner"), std::string::npos);
}

TEST_F(EnrichFixture, CachesBuiltForAnotherRootAreNotUsed) {
  write_doc("a.json", "POST", "/system/user/create");
  write_doc("b.json", "GET", "/infra/file/list");
  // This pass fills the caches for the first repository. The second one below uses the same
  // analysis folder, and so finds them.
  enrich_directory(vdir_.string(), repo_.string());
  // Another checkout without the user controller: the cached endpoints of the
  // first would send the pass to a file that is not there.
  const stdfs::path other = root_ / "other";
  stdfs::copy(repo_, other, stdfs::copy_options::recursive);
  stdfs::remove(other / "src/main/java/com/acme/app/system/controller/UserController.java");

  EnrichReport report = enrich_directory(vdir_.string(), other.string());
  // Still two results: the enriched copies written by the first pass are not taken for documents.
  ASSERT_EQ(report.endpoints.size(), 2u);
  EXPECT_FALSE(report.endpoints[0].matched);
  EXPECT_EQ(report.endpoints[0].warnings.size(), 1u);
  EXPECT_TRUE(report.endpoints[1].matched);
  EXPECT_TRUE(stdfs::exists(vdir_ / "enrich_report.json"));
  for (const char* f :
       {"typeledger.json", "path_index.json", "error_code_dict.json", "audit_fields.json", "wrapper_classes.json"}) {
    const Json cache = read_json(vdir_ / "backend_index" / f);
    // The caches store the resolved path as it is, while the report stores the platform's form, so
    // the expectation has no native_path_text.
    EXPECT_EQ(cache["backend_repo"], path_resolve(other.string())) << f;
    // Six fixture files less the removed controller make five.
    EXPECT_EQ(cache["source_fingerprint"].get<std::string>().rfind("5 files ", 0), 0u) << f;
  }
}

// Each row changes the sources between two passes in a way that an index kept from the first would
// get wrong: a file gone, a file edited, a class moved.
TEST_F(EnrichFixture, SourcesChangedAfterCachingAreReadAgain) {
  write_doc("a.json", "POST", "/system/user/create");
  write_doc("b.json", "GET", "/infra/file/list");
  const std::string controller = "src/main/java/com/acme/app/system/controller/UserController.java";
  // `apply` changes the repository after the first pass; `check` receives the report of the second
  // and the first api of the enriched "a.json".
  struct Row {
    const char* change;
    std::function<void(const stdfs::path& repo)> apply;
    std::function<void(const EnrichReport&, const Json& api)> check;
  };
  const std::vector<Row> rows = {
      {"controller deleted", [&](const stdfs::path& repo) { stdfs::remove(repo / controller); },
       [](const EnrichReport& report, const Json& api) {
         EXPECT_FALSE(report.endpoints[0].matched);
         EXPECT_EQ(api["_enrich"]["warnings"].back(), report.endpoints[0].warnings.back());
         EXPECT_TRUE(report.endpoints[1].matched);
       }},
      {"permission edited, same size",
       [&](const stdfs::path& repo) {
         std::string text = testkit::slurp(repo / controller);
         // Both permission texts have 18 characters, so neither the path nor the size of the file
         // changes and only its modification time can reveal the edit.
         text.replace(text.find("system:user:create"), 18, "system:user:insert");
         write(repo / controller, text);
       },
       [](const EnrichReport&, const Json& api) { EXPECT_EQ(api["permission"], "system:user:insert"); }},
      {"request DTO moved to another file",
       [](const stdfs::path& repo) {
         const stdfs::path dto = repo / "src/main/java/com/acme/app/system/dto";
         // The class keeps its name and package but moves to another file. A class index kept from
         // before would point to a path that no longer exists.
         stdfs::rename(dto / "UserCreateDTO.java", dto / "Requests.java");
       },
       [](const EnrichReport& report, const Json& api) {
         EXPECT_EQ(report.endpoints[0].warnings, std::vector<std::string>{});
         EXPECT_EQ(api["body_schema"]["username"]["source"], "backend");
       }},
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].change);
    // Each row gets its own repository and analysis folder, so a change made by one row does not
    // reach the next.
    const stdfs::path repo = root_ / ("repo" + std::to_string(i));
    const stdfs::path vdir = root_ / ("project" + std::to_string(i)) / ".velkin";
    stdfs::copy(repo_, repo, stdfs::copy_options::recursive);
    write(vdir / "a.json", testkit::slurp(vdir_ / "a.json"));
    write(vdir / "b.json", testkit::slurp(vdir_ / "b.json"));
    // The first pass is only there to write the caches that the change then makes outdated.
    enrich_directory(vdir.string(), repo.string());
    rows[i].apply(repo);
    const EnrichReport report = enrich_directory(vdir.string(), repo.string());
    ASSERT_EQ(report.endpoints.size(), 2u);
    rows[i].check(report, read_json(vdir / "a.enriched.json")["apis"][0]);
  }
}

// Drives enrich_doc directly, because the file has to vanish between the building of the indexes
// and the resolving of the api, a moment that a whole pass does not expose.
TEST_F(EnrichFixture, SourceGoneDuringThePassIsAWarningOnThatApiOnly) {
  write_doc("a.json", "POST", "/system/user/create");
  IndexSet set = build_or_load_indexes(repo_.string(), {}, (vdir_ / "backend_index").string(), true);
  // After the indexes were made, before the api is resolved.
  const stdfs::path controller = repo_ / "src/main/java/com/acme/app/system/controller/UserController.java";
  stdfs::remove(controller);
  Json doc = read_json(vdir_ / "a.json");
  // The second api belongs to the other controller, whose file is still there. It shows that the
  // failure ends with the api it happened in.
  doc["apis"].push_back(loads(R"({"method": "GET", "path": "/infra/file/list"})"));
  EnrichReport report;
  // The filter and the route table stay null, so both apis are handled and the match walks the
  // endpoint list.
  DocContext ctx;
  ctx.repo = repo_.string();
  ctx.indexes = &set;
  ctx.audit_fields = &set.audit_fields;
  ctx.report = &report;
  ctx.json_path = (vdir_ / "a.json").string();
  ctx.velkin_dir = vdir_.string();
  // `doc` is passed by value, so the enriched document is the returned one and the local stays as
  // read.
  const Json out = enrich_doc(doc, ctx);

  const std::string warning = "backend source unreadable, enrichment of this api is incomplete: cannot read '" +
                              native_path_text(controller.generic_string()) + "': No such file or directory";
  ASSERT_EQ(report.endpoints.size(), 2u);
  // Matching uses the endpoints in memory, so the api is matched although its controller is gone.
  EXPECT_TRUE(report.endpoints[0].matched);
  EXPECT_EQ(report.endpoints[0].warnings, (std::vector<std::string>{warning}));
  const Json& api = out["apis"][0];
  EXPECT_EQ(api["_enrich"]["warnings"], Json::array({warning}));
  // What was resolved before the controller was needed stays.
  EXPECT_EQ(api["request_body_type"], "UserCreateDTO");
  EXPECT_EQ(api["response"]["wrapper_class"], "R");
  // The error codes come from the controller's source, which is where the reading failed.
  EXPECT_FALSE(api.contains("possible_faultbook"));
  EXPECT_TRUE(report.endpoints[1].matched);
  EXPECT_TRUE(report.endpoints[1].warnings.empty());
}

// FIFOs in the tree exist on POSIX only.
#ifndef _WIN32
TEST_F(EnrichFixture, FifoNamedJavaInTheBackendIsPassedOver) {
  // Opening it for reading would wait for a writer forever: the alarm turns a
  // hang into a failure.
  ASSERT_EQ(::mkfifo((repo_ / "src/main/java/com/acme/app/X.java").c_str(), 0600), 0);
  // The create endpoint lives in the same source tree as the FIFO, so the match below shows that
  // the walk went on past it.
  write_doc("a.json", "POST", "/system/user/create");
  ::alarm(30);
  // No process opens the other end, so a blocking open would not return. After 30 seconds the
  // signal, which has no handler here, would end the test program.
  const EnrichReport report = enrich_directory(vdir_.string(), repo_.string());
  ::alarm(0);
  ASSERT_EQ(report.endpoints.size(), 1u);
  EXPECT_TRUE(report.endpoints[0].matched);
}
#endif

// Watches the identity of the cache file across three passes. Comparing content alone could not
// tell an unchanged file from one rewritten with the same bytes.
TEST_F(EnrichFixture, WrapperCacheIsWrittenOncePerPassAndOnlyWhenItChanged) {
  write_doc("a.json", "POST", "/system/user/create");
  write_doc("b.json", "GET", "/system/user/get/{id}");
  const stdfs::path cache = vdir_ / "backend_index" / "wrapper_classes.json";
  // Gives 0 when there is no stamp for the file. The comparisons rely on a save putting a new file
  // in place of the old, so that a write shows as a different id.
  auto inode = [&cache] {
    const std::optional<os::ChangeStamp> stamp = os::change_stamp(cache.string());
    return stamp ? stamp->file_id : 0;
  };
  enrich_directory(vdir_.string(), repo_.string());
  const std::string first = testkit::slurp(cache);
  const Json wrappers = loads(first)["wrappers"];
  // Both documents return the envelope R with different payloads, and the cache holds it once, by
  // class name.
  ASSERT_EQ(wrappers.size(), 1u);
  EXPECT_TRUE(wrappers.contains("R"));
  const auto written = inode();

  enrich_directory(vdir_.string(), repo_.string());  // nothing new: the file stays
  EXPECT_EQ(inode(), written);
  EnrichOptions rebuild;
  rebuild.use_cache = false;
  // Without the cache the mapping starts empty and counts as changed when R is resolved again, so
  // the file is written even though its content ends up the same.
  enrich_directory(vdir_.string(), repo_.string(), rebuild);  // starts empty: written again
  EXPECT_NE(inode(), written);
  EXPECT_EQ(testkit::slurp(cache), first);
}

TEST(VersionAtLeast, AgainstTwoPointZero) {
  // Missing parts count as 0, so "2" equals "2.0", and a fourth part is ignored. Numbers are
  // compared by value, not as text: "10.0" passes and "1.99" fails. Text that does not begin with
  // a digit fails, as do null and true, whose Python forms are "None" and "True". The last row
  // uses full-width digits, which count as digits too.
  const std::vector<std::pair<Json, bool>> cases = {
      {"2.1", true}, {"2", true},      {"2.0", true},     {"2.0-beta", true}, {"10.0", true},   {2.1, true},
      {2, true},     {"1.9.9", false}, {"1.99", false},   {"0", false},       {"v2.1", false},  {nullptr, false},
      {true, false}, {"", false},      {"2.0.0.9", true}, {"002.000", true},  {"１０.0", true},
  };
  for (const auto& [version, expected] : cases) {
    EXPECT_EQ(version_at_least(version, Json("2.0")), expected) << dumps(version);
  }
}

TEST(FieldSchemaToDict, OptionalKeysFollowTheirOwnTests) {
  shapeseeker::FieldSchema fs;
  fs.type = "Long";
  fs.raw_java_type = "Long";
  // The source in the schema is ignored: the output says "backend" whatever is set here.
  fs.source = "elsewhere";
  // A minimum of 0 is kept, because for this key presence decides and not truth. The empty pattern
  // and the empty list of enum values set next are left out instead.
  fs.min = 0;
  fs.pattern = "";
  fs.enum_values = std::vector<std::string>{};
  auto nested = std::make_shared<shapeseeker::FieldMap>();
  shapeseeker::FieldSchema child;
  child.type = "String";
  child.raw_java_type = "String";
  child.required = true;
  child.description = "名字";
  // The child is copied into the map, and the nested fields are written by the same rules as the
  // outer one.
  nested->emplace_back("name", child);
  fs.nested = nested;
  EXPECT_EQ(dumps(field_schema_to_dict(fs)),
            "{\"type\": \"Long\", \"required\": false, \"source\": \"backend\", \"raw_java_type\": \"Long\", "
            "\"min\": 0, \"nested\": {\"name\": {\"type\": \"String\", \"required\": true, \"source\": \"backend\", "
            "\"raw_java_type\": \"String\", \"description\": \"名字\"}}}");
}

TEST(GitHead, ShortCommitOrNothing) {
  if (os::WINDOWS) GTEST_SKIP() << "the repository is made with a POSIX shell and git, which this Windows has not";
  const testkit::ScratchDir scratch("merge_git");
  const stdfs::path dir = scratch.path();
  // A folder that does not exist and one that is no repository both give nothing, so the caller
  // needs no check beforehand.
  EXPECT_EQ(git_head((dir / "missing").string()), std::nullopt);
  EXPECT_EQ(git_head(dir.string()), std::nullopt);
  // The path is quoted for the shell, which would otherwise split it at a space.
  const std::string q = "'" + dir.string() + "'";
  // The user name and mail are given on the command line, so the commit does not depend on the
  // machine's git settings, and it may be empty because only its id matters.
  ASSERT_EQ(std::system(("git -C " + q + " init -q && git -C " + q +
                         " -c user.name=t -c user.email=t@t commit -q --allow-empty -m x")
                            .c_str()),
            0);
  std::optional<std::string> head = git_head(dir.string());
  ASSERT_TRUE(head.has_value());
  // Four is the shortest abbreviation git allows. The actual length depends on the git
  // configuration and the repository, so only the lower bound is checked.
  EXPECT_GE(head->size(), 4u);
  // Git ends its output with a newline, which has to be removed before the id goes into the
  // report.
  EXPECT_EQ(head->find('\n'), std::string::npos);
}

}  // namespace
}  // namespace velkin::merge
