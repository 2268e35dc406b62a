#pragma once
// The class index of a backend repository: every top-level Java type and the
// types nested one level inside it, by simple and by fully qualified name,
// with import-aware lookup, and its cache file "typeledger.json".
//
// Names, packages, imports and paths are UTF-8 text here; tokenmill's
// code-point texts convert with from_u32 / to_u32.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "support/value.hpp"

namespace velkin::typeledger {

struct ClassRecord {
  std::string simple_name;
  std::string fqn;                           // package.Name, Outer-fqn.Nested, or Name without package
  std::string file;                          // relative to the resolved repository root, host separators
  std::string kind;                          // "class", "interface", "enum" or "@interface"
  std::string package;                       // "" when the file declares none
  std::vector<std::string> imports;          // as written, static and wildcard imports included
  std::optional<std::string> parent_simple;  // enclosing top-level type of a nested type
  bool operator==(const ClassRecord&) const = default;
};

struct FindResult {
  const ClassRecord* record = nullptr;  // in the ledger; null: no type of that name
  std::optional<std::string> warning;   // set only when an ambiguous name fell back to the first
};

// Read-only once built. by_simple keeps names in first-addition order and each
// list in addition order; by_fqn keeps the first record added under an fqn.
class Typeledger {
 public:
  // Files a record (the build's and the cache reader's one way in).
  void add(ClassRecord record);

  // The records of a simple name; empty when there is none.
  const std::vector<ClassRecord>& by_simple(std::string_view simple_name) const;
  // The first record of an fqn, or nullptr.
  const ClassRecord* by_fqn(std::string_view fqn) const;
  const std::vector<std::string>& simple_names() const { return simple_order_; }  // insertion order
  const std::vector<std::string>& fqns() const { return fqn_order_; }             // insertion order
  size_t size() const { return record_count_; }

  // Resolves a simple name as the referring file sees it: the only candidate;
  // else an exact import (hints in order); else the one candidate whose
  // package a wildcard import names; else the one candidate in hint_package;
  // else the first candidate with an "ambiguous class" warning. Never throws.
  FindResult find(std::string_view simple_name, const std::vector<std::string>& hint_imports = {},
                  std::string_view hint_package = "") const;

 private:
  struct FqnSlot {
    std::string simple;
    size_t position;
  };
  std::unordered_map<std::string, std::vector<ClassRecord>> simple_;
  std::vector<std::string> simple_order_;
  std::unordered_map<std::string, FqnSlot> fqn_;
  std::vector<std::string> fqn_order_;
  size_t record_count_ = 0;
};

// A type declaration found in a text: kind, simple name and the indices (code
// points) of its body braces.
struct TypeDecl {
  std::u32string kind;
  std::u32string name;
  size_t body_open = 0;
  size_t body_close = 0;
  bool operator==(const TypeDecl&) const = default;
};

// The types declared directly in a class body (the text strictly between its
// braces), outside literals and outside member bodies; indices into `body`.
// A nested type's own body is passed over whole.
std::vector<TypeDecl> scan_nested(std::u32string_view body);

// build_typeledger's work on one file (typeledger_parts.hpp): `text` is its comment-free source,
// `root` the resolved repository root the file's path is made relative to.
void add_source(Typeledger& index, std::u32string_view text, const std::string& path, const std::string& root);

// What a backend index cache was built from: the resolved repository root
// and tokenmill::java_tree_fingerprint of its sources. A cache stamped for
// another root or another state of the sources is no cache.
struct SourceStamp {
  std::string backend_repo;
  std::string sources;
  bool operator==(const SourceStamp&) const = default;
};

// The envelope every backend index cache shares: {"schema": ..., [stamp,]
// <payload>}, the stamp as "backend_repo" and "source_fingerprint".
// read_index_cache gives nullopt for a missing or unreadable file, text that is
// not JSON, a missing or other schema, and, when `expected` is given, a stamp
// that is missing or differs; it raises velkin::Error, prefixed with `what`
// and the path, for content that is not UTF-8 or not an object.
std::optional<Json> read_index_cache(std::string_view cache_path, std::string_view schema, std::string_view what,
                                     const SourceStamp* expected = nullptr);
// The same envelope for the caches whose every unusable form counts as absent:
// content that is not UTF-8 or not a JSON object gives nullopt too.
std::optional<Json> read_index_cache_or_absent(std::string_view cache_path, std::string_view schema,
                                               const SourceStamp* expected = nullptr);
// Writes the document whole (indent 2, final newline, platform line ends),
// the stamp after "schema" when given, through a temporary file, so an
// interrupted save never leaves half a cache. Not flushed to disk: a cache
// lost in a crash is rebuilt from the sources.
void write_index_cache(std::string_view cache_path, Json doc, const SourceStamp* stamp = nullptr);

// "typeledger.json": {"schema": "typeledger/1", "records": [...]} in by_simple
// order, indent 2, final newline. Creates missing parent directories; throws
// FileError when it cannot write.
void save_index(const Typeledger& index, std::string_view cache_path, const SourceStamp* stamp = nullptr);

// The cached index, or nullopt when the file is missing, unreadable, not JSON,
// of another schema or (with `expected`) of another stamp. Content that is not
// UTF-8, a top level that is not an object and malformed records throw
// velkin::Error.
std::optional<Typeledger> load_index(std::string_view cache_path, const SourceStamp* expected = nullptr);

}  // namespace velkin::typeledger
