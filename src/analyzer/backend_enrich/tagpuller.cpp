/*
 * Collects the audit fields declared by a fixed list of base entity class names and stores them in
 * a JSON cache file. The search looks each candidate up in the type index, reads its source,
 * strips comments, locates the class body and keeps the field names found in a fixed set. Names
 * are unique across the whole result, so the order of the candidates decides which class a shared
 * field is credited to. Loading checks the shape of the stored record and gives nothing rather
 * than a partly read one.
 */
#include "analyzer/backend_enrich/tagpuller.hpp"

#include <unordered_set>

#include "analyzer/backend_enrich/shapeseeker.hpp"
#include "analyzer/backend_enrich/tokenmill.hpp"
#include "support/files.hpp"
#include "support/paths.hpp"
#include "support/text.hpp"

namespace velkin::tagpuller {

namespace {

// The base entity class names searched, in order.
const std::vector<std::string>& base_class_candidates() {
  static const std::vector<std::string> names = {"BaseDO",          "BaseEntity",           "BaseDomain",
                                                 "TenantBaseDO",    "BaseEntityWithTenant", "AbstractBaseEntity",
                                                 "AuditableEntity", "BaseDocument"};
  return names;
}

// The match is exact and case-sensitive: "createTime" counts, "CreateTime" does not.
bool is_audit_field_name(std::string_view name) {
  static const std::unordered_set<std::string_view> names = {
      "createTime", "create_time", "createdAt",   "created_at",       "updateTime", "update_time", "updatedAt",
      "updated_at", "modifyTime",  "modify_time", "lastModifiedTime", "creator",    "createBy",    "create_by",
      "createdBy",  "updater",     "updateBy",    "update_by",        "updatedBy",  "deleted",     "delFlag",
      "del_flag",   "tenantId",    "tenant_id",   "version",          "remark"};
  return names.count(name) > 0;
}

}  // namespace

AuditFields find_audit_fields(const typeledger::Typeledger& typeledger, std::string_view repo_root) {
  AuditFields audit;
  std::unordered_set<std::string> seen;
  for (const std::string& candidate : base_class_candidates()) {
    const typeledger::FindResult found = typeledger.find(candidate);
    if (!found.record) continue;
    std::u32string text;
    try {
      text = tokenmill::read_text(path_join(repo_root, found.record->file));
    } catch (const FileError&) {
      continue;
    }
    text = tokenmill::strip_comments(text);
    const auto [open, close] =
        shapeseeker::locate_class_body(text, found.record->simple_name, found.record->parent_simple);
    if (open == tokenmill::NPOS) continue;
    // Keeps what lies strictly between the two positions: open 10 and close 20 give the 9
    // characters 11 to 19. The view points into `text`, so `text` must not change while the fields
    // are walked.
    const std::u32string_view body = std::u32string_view(text).substr(open + 1, close - open - 1);
    for (const shapeseeker::FieldDecl& d : shapeseeker::iter_field_decls(body)) {
      std::string name = from_u32(body.substr(d.name_start, d.name_end - d.name_start));
      // The name test runs before the insert, so `seen` holds audit names only. With createTime in
      // both BaseDO and BaseEntity, the second insert fails and the field stays credited to
      // BaseDO.
      if (!is_audit_field_name(name) || !seen.insert(name).second) continue;
      audit.field_names.push_back(name);
      // The name is copied into field_names first, because the move here gives it away.
      audit.sources.emplace_back(std::move(name), found.record->simple_name);
    }
  }
  return audit;
}

void save_audit_fields(const AuditFields& audit, std::string_view cache_path, const typeledger::SourceStamp* stamp) {
  Json sources = Json::object();
  for (const auto& [name, cls] : audit.sources) sources[name] = cls;
  Json body = Json::object();
  body["field_names"] = audit.field_names;
  body["sources"] = std::move(sources);
  Json doc = Json::object();
  doc["schema"] = "audit_fields/1";
  doc["audit"] = std::move(body);
  typeledger::write_index_cache(cache_path, std::move(doc), stamp);
}

std::optional<AuditFields> load_audit_fields(std::string_view cache_path, const typeledger::SourceStamp* expected) {
  const std::optional<Json> doc = typeledger::read_index_cache_or_absent(cache_path, "audit_fields/1", expected);
  if (!doc) return std::nullopt;
  // A missing "audit" reads as an empty record, but one that is present and not an object makes
  // the file unusable.
  const Json audit = jget_or(*doc, "audit", Json::object());
  if (!audit.is_object()) return std::nullopt;
  for (auto it = audit.begin(); it != audit.end(); ++it) {
    // One unknown key rejects the whole record, so data of another shape is not half understood.
    if (it.key() != "field_names" && it.key() != "sources") return std::nullopt;
  }
  AuditFields out;
  if (audit.contains("field_names")) {
    const Json& names = audit["field_names"];
    if (!names.is_array()) return std::nullopt;
    for (const Json& n : names) {
      if (!n.is_string()) return std::nullopt;
      out.field_names.push_back(n.get<std::string>());
    }
  }
  if (audit.contains("sources")) {
    const Json& sources = audit["sources"];
    if (!sources.is_object()) return std::nullopt;
    for (auto it = sources.begin(); it != sources.end(); ++it) {
      if (!it.value().is_string()) return std::nullopt;
      out.sources.emplace_back(it.key(), it.value().get<std::string>());
    }
  }
  return out;
}

}  // namespace velkin::tagpuller
