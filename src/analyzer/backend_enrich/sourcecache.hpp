#pragma once
// Java sources read and stripped of comments once while a scope is open.
// Enrichment reaches the same files again and again (a controller once per
// endpoint, a DTO once per class that nests it); the files are taken not to
// change while a scope is open. Without an open scope every read goes to disk.
// A scope keeps the texts used last up to a budget of code points (4 bytes
// each): a pass over a large backend touches most of it, and keeping every
// file would grow memory with the backend, not with the work at hand.
//
// Scopes belong to the thread that opens them and nest: only the outermost
// one holds the cache.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

namespace velkin::sourcecache {

struct StrippedText {
  std::optional<std::string> error;  // the FileError message when the file could not be read
  std::u32string text;               // tokenmill::read_text, then strip_comments
};

class Scope {
 public:
  static constexpr size_t DEFAULT_BUDGET = size_t{1} << 20;  // code points: 4 MiB of text

  explicit Scope(size_t budget = DEFAULT_BUDGET);
  ~Scope();
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

  struct Cache;  // internal

 private:
  std::unique_ptr<Cache> own_;
};

// The file's text without comments, from the open scope's cache when there is one.
std::shared_ptr<const StrippedText> read_stripped(const std::string& path);

}  // namespace velkin::sourcecache
