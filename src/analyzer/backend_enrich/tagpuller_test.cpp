/*
 * Tests the audit field search on small Java trees written to disk, and the cache file through
 * saving, loading and hand-written contents. The search test fixes both the order of the names and
 * the class each is credited to. The cache test separates an empty but usable record from a file
 * that cannot serve.
 */
#include "analyzer/backend_enrich/tagpuller.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "analyzer/backend_enrich/typeledger_parts.hpp"
#include "support/files.hpp"
#include "testkit/java_repo.hpp"

namespace velkin::tagpuller {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;
using Sources = std::vector<std::pair<std::string, std::string>>;

using AuditTest = testkit::JavaRepoTest<std::string>;

TEST_F(AuditTest, CandidateOrderThenDeclarationOrderFirstWins) {
  // Only createTime, updateTime and deleted count here: id is no audit name, CreateTime differs in
  // case, updated_at is local to a method, and tenantId belongs to a nested class.
  java("e/BaseEntity.java",
       "package e;\npublic abstract class BaseEntity {\n  private Long id;\n  private Date createTime;\n"
       "  private Date updateTime;\n  private Boolean deleted;\n  private String CreateTime;\n"
       "  public void touch() { Date updated_at = null; }\n"
       "  static class Inner { private String tenantId; }\n}\n");
  // BaseDO comes before BaseEntity in the candidate list, so creator leads the result and
  // createTime is credited to BaseDO although BaseEntity declares it too.
  java("e/BaseDO.java", "package e;\npublic class BaseDO { private String creator; private Date createTime; }");
  // A candidate nested in another class is found as well, which is where version comes from.
  java("e/Holder.java",
       "package e;\npublic class Holder { public static class BaseDomain { private Integer version; } }");
  java("e/AuditableEntity.java", "package e;\npublic class AuditableEntity { private String remark; }");
  const typeledger::Typeledger ledger = typeledger::build_typeledger(repo_);
  // The index still names the file, so the read fails and remark must be absent from the result
  // without an error.
  fs::remove(fs::path(repo_) / "e/AuditableEntity.java");  // indexed, then deleted
  const AuditFields audit = find_audit_fields(ledger, repo_);
  EXPECT_EQ(audit.field_names, (Strings{"creator", "createTime", "updateTime", "deleted", "version"}));
  EXPECT_EQ(audit.sources, (Sources{{"creator", "BaseDO"},
                                    {"createTime", "BaseDO"},
                                    {"updateTime", "BaseEntity"},
                                    {"deleted", "BaseEntity"},
                                    {"version", "BaseDomain"}}));
  // An empty index finds no candidate, which gives an empty record.
  EXPECT_EQ(find_audit_fields(typeledger::Typeledger{}, repo_), AuditFields{});
}

TEST_F(AuditTest, CacheFileRoundTripAndUnusableFiles) {
  const std::string path = (dir_ / "x/backend_index/audit_fields.json").string();
  const AuditFields audit{{"createTime", "deleted"}, {{"createTime", "BaseDO"}, {"deleted", "BaseDO"}}};
  save_audit_fields(audit, path);
  EXPECT_EQ(load_audit_fields(path), audit);
  EXPECT_EQ(read_file_bytes(path).back(), '\n');
  // An empty record is still a valid file: it loads as an empty AuditFields, not as nullopt.
  save_audit_fields(AuditFields{}, path);
  EXPECT_EQ(load_audit_fields(path), AuditFields{});

  struct Case {
    const char* content;
    std::optional<AuditFields> expected;
  } cases[] = {
      {R"({"schema": "audit_fields/1"})", AuditFields{}},
      {R"({"schema": "audit_fields/1", "audit": {"field_names": ["a"]}})", AuditFields{{"a"}, {}}},
      {R"({"schema": "audit_fields/2", "audit": {}})", std::nullopt},
      {R"({"audit": {}})", std::nullopt},
      {R"({"schema": "audit_fields/1", "audit": null})", std::nullopt},
      {R"({"schema": "audit_fields/1", "audit": {"other": 1}})", std::nullopt},
      {"[]", std::nullopt},
      {"{", std::nullopt},
      {"\xff{}", std::nullopt},
  };
  // Each case overwrites the same file. Absent keys load as empty fields, while a wrong or missing
  // schema, an unknown key, a value of the wrong kind or bytes that do not parse give nullopt.
  for (const Case& c : cases) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.content;
    EXPECT_EQ(load_audit_fields(path), c.expected) << c.content;
  }
  EXPECT_EQ(load_audit_fields((dir_ / "none.json").string()), std::nullopt);
}

}  // namespace
}  // namespace velkin::tagpuller
