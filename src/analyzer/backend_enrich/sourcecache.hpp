#pragma once
// Java sources read and stripped of comments once while a scope is open.
// Enrichment reaches the same files again and again (a controller once per
// endpoint, a DTO once per class that nests it); the files are taken not to
// change while a scope is open. Without an open scope every read goes to disk.
//
// Scopes belong to the thread that opens them and nest: only the outermost
// one holds the cache.
#include <memory>
#include <optional>
#include <string>

namespace velkin::sourcecache {

struct StrippedText {
  std::optional<std::string> error;   // the FileError message when the file could not be read
  std::u32string text;                // tokenmill::read_text, then strip_comments
};

class Scope {
 public:
  Scope();
  ~Scope();
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

  struct Cache;   // internal

 private:
  std::unique_ptr<Cache> own_;
};

// The file's text without comments, from the open scope's cache when there is one.
std::shared_ptr<const StrippedText> read_stripped(const std::string& path);

}  // namespace velkin::sourcecache
