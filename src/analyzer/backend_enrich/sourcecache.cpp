#include "analyzer/backend_enrich/sourcecache.hpp"

#include <unordered_map>

#include "analyzer/backend_enrich/tokenmill.hpp"
#include "support/files.hpp"

namespace velkin::sourcecache {

struct Scope::Cache {
  std::unordered_map<std::string, std::shared_ptr<const StrippedText>> files;
};

namespace {

thread_local Scope::Cache* active = nullptr;

std::shared_ptr<const StrippedText> load(const std::string& path) {
  auto entry = std::make_shared<StrippedText>();
  try {
    entry->text = tokenmill::strip_comments(tokenmill::read_text(path));
  } catch (const FileError& e) {
    entry->error = e.what();
  }
  return entry;
}

}  // namespace

Scope::Scope() {
  if (!active) {
    own_ = std::make_unique<Cache>();
    active = own_.get();
  }
}

Scope::~Scope() {
  if (own_) active = nullptr;
}

std::shared_ptr<const StrippedText> read_stripped(const std::string& path) {
  if (!active) return load(path);
  if (auto it = active->files.find(path); it != active->files.end()) return it->second;
  std::shared_ptr<const StrippedText> entry = load(path);
  active->files.emplace(path, entry);
  return entry;
}

}  // namespace velkin::sourcecache
