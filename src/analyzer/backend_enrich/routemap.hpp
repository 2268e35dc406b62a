#pragma once
// The controller route index: the HTTP endpoints that Spring-style controller
// classes declare, read from Java sources as plain text, kept in the cache
// file "path_index.json", and matched to recorded requests by position key.
#include <cstddef>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "support/value.hpp"

namespace velkin::typeledger {
struct SourceStamp;
}  // namespace velkin::typeledger

namespace velkin::routemap {

struct PathParam {
  std::string name;        // the variable's name as the URL template uses it
  std::string java_type;   // the parameter's declared type, as written
  long long position = 0;  // 0-based among the method's path variables
  bool operator==(const PathParam&) const = default;
};

struct RequestBodyInfo {
  std::string type_name;  // simple name, generic arguments dropped
  std::string raw_type;   // as written
  std::vector<std::string> validation_groups;
  bool operator==(const RequestBodyInfo&) const = default;
};

struct ControllerEndpoint {
  std::string http_method;    // upper case; "?" in a failed file's placeholder
  std::string path_template;  // class base path joined with the method path
  std::string position_key;   // to_position_key(path_template)
  std::string file;           // relative to the resolved root, host separators
  std::string class_name;     // first type declared in the file
  std::string java_method;
  std::optional<std::string> permission;
  std::optional<std::string> operation_summary;
  std::optional<std::string> class_tag;
  std::vector<PathParam> path_params;
  std::optional<RequestBodyInfo> request_body;
  std::string return_type_raw;
  std::string package;
  std::vector<std::string> warnings;  // only a placeholder carries one
  bool operator==(const ControllerEndpoint&) const = default;
};

// scan_repo's work on one file: `text` is its comment-free source, or
// `read_error` what reading it raised (then the file gives its placeholder);
// `root` is the resolved repository root.
void scan_repo_file(const std::string& path, const std::string& root, std::u32string_view text,
                    const std::exception_ptr& read_error, std::vector<ControllerEndpoint>& out);

// "path_index.json": {"schema": "routemap/2", "endpoints": [...]}, indent 2,
// final newline, `stamp` after the schema when given. Creates missing parent
// directories; throws FileError.
void save_index(const std::vector<ControllerEndpoint>& endpoints, std::string_view cache_path,
                const typeledger::SourceStamp* stamp = nullptr);

// The cached endpoints, or nullopt when the file is missing, unreadable, not
// JSON, of another schema or (with `expected`) of another stamp. Content that
// is not UTF-8, a top level that is not an object and malformed records throw
// velkin::Error.
std::optional<std::vector<ControllerEndpoint>> load_index(std::string_view cache_path,
                                                          const typeledger::SourceStamp* expected = nullptr);

// The endpoint serving a recorded request: the first with the upper-cased
// method and an equal key; else the single endpoint of that method whose key
// (not "/") ends the recorded key; else nullptr. Points into `endpoints`.
const ControllerEndpoint* lookup(const std::vector<ControllerEndpoint>& endpoints, std::string_view http_method,
                                 std::string_view path);

// The same answers as lookup() over the list it was built from, by hashed
// keys instead of a walk over every endpoint: one pass looks up thousands of
// apis in tens of thousands of endpoints. Keeps pointers into `endpoints`,
// which must outlive it unchanged.
class RouteTable {
 public:
  explicit RouteTable(const std::vector<ControllerEndpoint>& endpoints);
  const ControllerEndpoint* lookup(std::string_view http_method, std::string_view path) const;

 private:
  struct Slot {
    const ControllerEndpoint* first = nullptr;
    size_t count = 0;
  };
  std::unordered_map<std::string, Slot> by_key_;     // method, NUL, position key
  std::vector<const ControllerEndpoint*> unrooted_;  // keys without a leading "/" (hand-made caches)
};

}  // namespace velkin::routemap
