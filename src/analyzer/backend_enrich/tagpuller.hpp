#pragma once
// Audit fields (creation and update times, creator, deletion flag, tenant,
// version, remark) that the backend's well-known base entity classes declare,
// and their cache file "audit_fields.json".
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "analyzer/backend_enrich/typeledger.hpp"

namespace velkin::tagpuller {

struct AuditFields {
  std::vector<std::string> field_names;                      // discovery order, each once
  std::vector<std::pair<std::string, std::string>> sources;  // field name -> base class simple name
  bool operator==(const AuditFields&) const = default;
};

// Reads the candidate base classes' own top-level fields; a missing class,
// an unreadable file or an unlocated body is passed over silently.
AuditFields find_audit_fields(const typeledger::Typeledger& typeledger, std::string_view repo_root);

// {"schema": "audit_fields/1", "audit": {...}}, indent 2, final newline,
// parents created, `stamp` after the schema when given. Throws FileError
// when it cannot write.
void save_audit_fields(const AuditFields& audit, std::string_view cache_path,
                       const typeledger::SourceStamp* stamp = nullptr);
// The stored record (possibly empty), or nullopt when the file cannot serve
// (with `expected`: also when it was stamped for other sources).
std::optional<AuditFields> load_audit_fields(std::string_view cache_path,
                                             const typeledger::SourceStamp* expected = nullptr);

}  // namespace velkin::tagpuller
