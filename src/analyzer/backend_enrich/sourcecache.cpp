/*
 * Serves comment-free source texts through a least-recently-used cache held per thread. The
 * outermost Scope on a thread publishes its cache through a thread-local pointer. read_stripped
 * looks there first, loads from disk on a miss, and then drops texts from the tail of the order
 * list until the budget holds again. A failed read is cached like a text, with its message and an
 * empty text.
 */
#include "analyzer/backend_enrich/sourcecache.hpp"

#include <list>
#include <unordered_map>

#include "analyzer/backend_enrich/tokenmill.hpp"
#include "support/files.hpp"

namespace velkin::sourcecache {

struct Scope::Cache {
  struct Entry {
    std::shared_ptr<const StrippedText> text;
    std::list<std::string>::iterator used;  // place in `order`
  };
  std::unordered_map<std::string, Entry> files;
  std::list<std::string> order;  // most recently used first
  size_t held = 0;               // code points of the texts in `files`
  size_t budget = 0;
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

Scope::Scope(size_t budget) {
  if (!active) {
    own_ = std::make_unique<Cache>();
    own_->budget = budget;
    active = own_.get();
  }
}

Scope::~Scope() {
  if (own_) active = nullptr;
}

std::shared_ptr<const StrippedText> read_stripped(const std::string& path) {
  if (!active) return load(path);
  Scope::Cache& cache = *active;
  if (auto it = cache.files.find(path); it != cache.files.end()) {
    // splice moves the node without copying it and keeps iterators valid, so the stored `used`
    // still points at this path's place.
    cache.order.splice(cache.order.begin(), cache.order, it->second.used);
    return it->second.text;
  }
  std::shared_ptr<const StrippedText> entry = load(path);
  cache.order.push_front(path);
  cache.files.emplace(path, Scope::Cache::Entry{entry, cache.order.begin()});
  cache.held += entry->text.size();
  // The newest text stays even when it alone is over the budget.
  while (cache.held > cache.budget && cache.order.size() > 1) {
    auto oldest = cache.files.find(cache.order.back());
    // The size must be taken off before the erase, since the entry may hold the last reference to
    // the text.
    cache.held -= oldest->second.text->text.size();
    cache.files.erase(oldest);
    cache.order.pop_back();
  }
  return entry;
}

}  // namespace velkin::sourcecache
