#pragma once
// Response envelopes of controller return types ("CommonResult<List<UserVO>>"):
// which field of the envelope class is the code, the data and the message, and
// what the payload type is; with the repository-wide wrapper cache and its
// file "wrapper_classes.json".
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "analyzer/backend_enrich/typeledger.hpp"

namespace velkin::payloadtrace {

struct WrapperSchema {
  std::string class_name;
  std::string fqn;
  std::string file;
  std::vector<std::pair<std::string, std::string>> fields;  // name -> Java type text, declaration order
  std::optional<std::string> code_field;
  std::optional<std::string> data_field;
  std::optional<std::string> msg_field;
  std::vector<std::string> warnings;
  bool operator==(const WrapperSchema&) const = default;
};

struct ResponseInfo {
  std::shared_ptr<const WrapperSchema> wrapper;  // null: none or not found
  std::string data_type;
  std::string data_type_raw;
  bool is_collection = false;
  std::optional<std::string> data_item_type;
  bool is_passthrough = false;
  std::vector<std::string> warnings;
};

// Outer simple name -> envelope record, in insertion order. Records are
// shared: a cached record is handed out as the same object.
class WrapperCache {
 public:
  std::shared_ptr<const WrapperSchema> get(std::string_view outer) const;
  // Adds or replaces the record under `outer` (a new key goes to the end).
  void put(const std::string& outer, std::shared_ptr<const WrapperSchema> record);
  const std::vector<std::pair<std::string, std::shared_ptr<const WrapperSchema>>>& entries() const { return entries_; }
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  // Grows with every put: equal versions mean equal contents.
  uint64_t version() const { return version_; }

 private:
  std::vector<std::pair<std::string, std::shared_ptr<const WrapperSchema>>> entries_;
  uint64_t version_ = 0;
  std::unordered_map<std::string, size_t> pos_;
};

struct ResolveHints {
  std::vector<std::string> imports;
  std::optional<std::string> package;
};

// The envelope and payload of one return type. `wrapper_cache` may be null
// (no caching); a found envelope is added to it, a missing one is not.
ResponseInfo resolve_response(std::string_view return_type_raw, std::string_view repo_root,
                              const typeledger::Typeledger& typeledger, WrapperCache* wrapper_cache = nullptr,
                              const ResolveHints& hints = {});

// ---- cache file "wrapper_classes.json" ---------------------------------------------------

// {"schema": "wrapper_classes/1", "wrappers": {...}}, indent 2, final newline,
// parents created, `stamp` after the schema when given. Throws FileError when
// it cannot write.
void save_wrapper_cache(const WrapperCache& cache, std::string_view cache_path,
                        const typeledger::SourceStamp* stamp = nullptr);
// The stored mapping; empty when the file cannot serve as a cache (with
// `expected`: also when it was stamped for other sources).
WrapperCache load_wrapper_cache(std::string_view cache_path, const typeledger::SourceStamp* expected = nullptr);

}  // namespace velkin::payloadtrace
