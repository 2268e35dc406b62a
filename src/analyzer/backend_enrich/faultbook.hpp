#pragma once
// The backend's error-code dictionary (constants declared with a code and a
// message), its cache file "error_code_dict.json", and the error codes and
// messages that one controller endpoint can raise.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "analyzer/backend_enrich/typeledger.hpp"

namespace velkin::faultbook {

struct ErrorCodeEntry {
  std::string name;
  int64_t code = 0;
  std::string message;  // escapes decoded
  std::string file;     // relative to the repository root, host separators
  std::string fqn;      // package.FileStem, or FileStem without package
  bool operator==(const ErrorCodeEntry&) const = default;
};

// Both views keep insertion order and the first entry offered under a key.
struct ErrorCodeIndex {
  std::vector<ErrorCodeEntry> by_name;
  std::vector<ErrorCodeEntry> by_code;

  // Offers the entry to both views independently (first wins in each).
  void add(const ErrorCodeEntry& entry);
  const ErrorCodeEntry* find_name(std::string_view name) const;
  const ErrorCodeEntry* find_code(int64_t code) const;

 private:
  std::unordered_map<std::string, size_t> name_pos_;
  std::unordered_map<int64_t, size_t> code_pos_;
};

// build_error_code_index's work on one file: `text` is its comment-free
// source, `root` the resolved repository root.
void add_error_codes(ErrorCodeIndex& index, std::u32string_view text, const std::string& path, const std::string& root);

struct EndpointFaults {
  std::vector<ErrorCodeEntry> resolved;  // sorted by name
  std::vector<std::string> unresolved;   // sorted
  std::vector<std::string> warnings;
};

// The controller method's body first, then the called implementation bodies;
// and the warnings of the search.
using EndpointBodies = std::pair<std::vector<std::u32string>, std::vector<std::string>>;
EndpointBodies iter_endpoint_method_bodies(const typeledger::ClassRecord& controller_record,
                                           std::string_view method_name, std::string_view repo_root,
                                           const typeledger::Typeledger& typeledger);

// What collect_endpoint_faultbook and collect_endpoint_error_messages
// (faultbook_parts.hpp) find, over bodies found once: a caller that wants both
// searches the controller and its services once.
EndpointFaults faults_in_bodies(const typeledger::ClassRecord& controller_record, std::string_view method_name,
                                const EndpointBodies& bodies, const ErrorCodeIndex& error_index);
std::vector<std::string> error_messages_in_bodies(const EndpointBodies& bodies);

// ---- cache file "error_code_dict.json" ----------------------------------------------------

// {"schema": "error_code_dict/1", "entries": [by_name entries]}, indent 2,
// final newline, parents created, `stamp` after the schema when given.
// Throws FileError when it cannot write.
void save_error_dict(const ErrorCodeIndex& index, std::string_view cache_path,
                     const typeledger::SourceStamp* stamp = nullptr);
// The stored index, or nullopt when the file cannot serve as a cache (with
// `expected`: also when it was stamped for other sources).
std::optional<ErrorCodeIndex> load_error_dict(std::string_view cache_path,
                                              const typeledger::SourceStamp* expected = nullptr);

}  // namespace velkin::faultbook
