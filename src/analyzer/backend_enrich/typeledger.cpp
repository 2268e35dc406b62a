/*
 * Builds the index from Java sources or from a cache file, and both ways end in Typeledger::add.
 * On the source path, each comment-free text gives its package and imports, then its first
 * top-level type and the types nested directly in it, and add_source turns these into records.
 * Saving writes the records name by name, and loading checks each one strictly before adding it
 * again. A cache that is stale or does not parse gives nullopt, while a malformed one throws.
 */
#include "analyzer/backend_enrich/typeledger.hpp"
#include "analyzer/backend_enrich/typeledger_parts.hpp"

#include <filesystem>
#include <system_error>

#include "analyzer/backend_enrich/tokenmill.hpp"
#include "support/error.hpp"
#include "support/files.hpp"
#include "support/paths.hpp"
#include "support/pyjson.hpp"
#include "support/regex32.hpp"
#include "support/text.hpp"
#include "support/value.hpp"

namespace velkin::typeledger {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view CACHE_SCHEMA = "typeledger/1";

const Regex32& package_re() {
  // The pattern is anchored to a line start, and the static keeps the compiled expression for all
  // later calls.
  static const Regex32 re("(?m)^\\s*package\\s+([\\w.]+)\\s*;");
  return re;
}

const Regex32& import_re() {
  // The optional "static" stays outside the group, so "import static a.B.c;" gives "a.B.c". A
  // wildcard keeps its ".*", which find() looks for.
  static const Regex32 re("(?m)^\\s*import\\s+(?:static\\s+)?([\\w.*]+)\\s*;");
  return re;
}

bool is_ascii_word(char32_t c) {
  return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9') || c == U'_';
}

// Characters a declaration head can begin with: a modifier word, a kind
// keyword or the "@" of "@interface".
bool may_begin_declaration(char32_t c) {
  // This is a cheap filter in front of class_decl_re in scan_nested. A head that begins with a
  // character not listed here is not tried at all, so the list must cover each first character
  // that pattern should match.
  switch (c) {
    case U'p':
    case U'a':
    case U'f':
    case U's':
    case U'n':
    case U'c':
    case U'i':
    case U'e':
    case U'@':
      return true;
    default:
      return false;
  }
}

[[noreturn]] void bad_cache(std::string_view path, std::string_view what) {
  throw Error("class index cache '" + std::string(path) + "': " + std::string(what));
}

// The key must be present: record_from_json checks the five required members first and guards the
// optional one itself.
std::string text_member(const Json& rec, const char* key, std::string_view path) {
  const Json& v = rec.at(key);
  if (!v.is_string()) bad_cache(path, std::string("member '") + key + "' of a record is not a string");
  return v.get<std::string>();
}

ClassRecord record_from_json(const Json& rec, std::string_view path) {
  // Order matters: the first five names are required, and the loop below counts on that. The last
  // two may be absent.
  static const char* const FIELDS[] = {"simple_name", "fqn", "file", "kind", "package", "imports", "parent_simple"};
  if (!rec.is_object()) bad_cache(path, "a record is not an object");
  for (const auto& [key, value] : rec.items()) {
    (void)value;
    // An unknown member rejects the whole cache instead of being dropped, so a new field must be
    // added to FIELDS as well as to save_index.
    bool known = false;
    for (const char* f : FIELDS) known = known || key == f;
    if (!known) bad_cache(path, "unexpected member '" + key + "' in a record");
  }
  for (size_t k = 0; k < 5; ++k)
    if (!rec.contains(FIELDS[k])) bad_cache(path, std::string("a record lacks '") + FIELDS[k] + "'");

  ClassRecord r;
  r.simple_name = text_member(rec, "simple_name", path);
  r.fqn = text_member(rec, "fqn", path);
  r.file = text_member(rec, "file", path);
  r.kind = text_member(rec, "kind", path);
  r.package = text_member(rec, "package", path);
  if (rec.contains("imports")) {
    const Json& imports = rec.at("imports");
    if (!imports.is_array()) bad_cache(path, "member 'imports' of a record is not a list");
    for (const Json& imp : imports) {
      if (!imp.is_string()) bad_cache(path, "an import of a record is not a string");
      r.imports.push_back(imp.get<std::string>());
    }
  }
  // Null counts the same as absent here, because save_index writes null for a top-level type. A
  // null "imports" is an error instead.
  if (rec.contains("parent_simple") && !rec.at("parent_simple").is_null()) {
    r.parent_simple = text_member(rec, "parent_simple", path);
  }
  return r;
}

}  // namespace

// ---- the index -----------------------------------------------------------------------

void Typeledger::add(ClassRecord record) {
  // The name gets its list on first sight, and only then enters the order vector, so simple_order_
  // holds no duplicates.
  auto [it, fresh] = simple_.try_emplace(record.simple_name);
  if (fresh) simple_order_.push_back(record.simple_name);
  std::vector<ClassRecord>& list = it->second;
  // A repeated fqn keeps its first slot, yet the record still joins the list and the count. Two
  // files declaring a.B leave two records under B, one fqn entry at position 0 and a size of 2.
  if (fqn_.find(record.fqn) == fqn_.end()) {
    // The size before the push is the index the record is about to get. A position is stored
    // rather than a pointer because a growing vector moves its records.
    fqn_.emplace(record.fqn, FqnSlot{record.simple_name, list.size()});
    fqn_order_.push_back(record.fqn);
  }
  // The move comes last, since the lines above still read the record's names.
  list.push_back(std::move(record));
  ++record_count_;
}

const std::vector<ClassRecord>& Typeledger::by_simple(std::string_view simple_name) const {
  // A static empty list gives unknown names something to refer to after the call returns.
  static const std::vector<ClassRecord> NONE;
  const auto it = simple_.find(std::string(simple_name));
  return it == simple_.end() ? NONE : it->second;
}

const ClassRecord* Typeledger::by_fqn(std::string_view fqn) const {
  const auto it = fqn_.find(std::string(fqn));
  if (it == fqn_.end()) return nullptr;
  // The pointer leads into the name's list, so a later add under the same simple name can
  // invalidate it.
  return &simple_.at(it->second.simple)[it->second.position];
}

FindResult Typeledger::find(std::string_view simple_name, const std::vector<std::string>& hint_imports,
                            std::string_view hint_package) const {
  const std::vector<ClassRecord>& candidates = by_simple(simple_name);
  if (candidates.empty()) return {};
  // A sole candidate wins without a look at the hints, even when they point to another package.
  if (candidates.size() == 1) return {&candidates[0], std::nullopt};

  // Hints form the outer loop, so an earlier import beats an earlier candidate.
  for (const std::string& hint : hint_imports)
    for (const ClassRecord& c : candidates)
      if (c.fqn == hint) return {&c, std::nullopt};

  std::vector<std::string_view> wildcard_packages;
  // Cutting two characters turns "com.acme.*" into "com.acme". The views point into hint_imports,
  // which outlives them.
  for (const std::string& hint : hint_imports)
    if (ends_with(hint, ".*")) wildcard_packages.push_back(std::string_view(hint).substr(0, hint.size() - 2));
  if (!wildcard_packages.empty()) {
    const ClassRecord* only = nullptr;
    size_t matches = 0;
    for (const ClassRecord& c : candidates) {
      for (std::string_view pkg : wildcard_packages) {
        if (c.package == pkg) {
          only = &c;
          ++matches;
          // Leaving the inner loop counts a candidate once even if the same wildcard is listed
          // twice. Otherwise a unique match would look ambiguous.
          break;
        }
      }
    }
    // No match, or two and more, settles nothing, and the package hint gets its turn.
    if (matches == 1) return {only, std::nullopt};
  }

  if (!hint_package.empty()) {
    const ClassRecord* only = nullptr;
    size_t matches = 0;
    for (const ClassRecord& c : candidates) {
      if (c.package == hint_package) {
        only = &c;
        ++matches;
      }
    }
    if (matches == 1) return {only, std::nullopt};
  }

  std::string warning =
      "ambiguous class '" + std::string(simple_name) + "': " + std::to_string(candidates.size()) + " candidates (";
  // At most three names are listed, so four candidates read "4 candidates (a.X, b.X, c.X…)".
  for (size_t k = 0; k < candidates.size() && k < 3; ++k) {
    if (k) warning += ", ";
    warning += candidates[k].fqn;
  }
  if (candidates.size() > 3) warning += "\u2026";
  warning += ")";
  return {&candidates[0], std::move(warning)};
}

// ---- scanning --------------------------------------------------------------------------

PackageAndImports parse_package_and_imports(std::u32string_view text) {
  PackageAndImports out;
  if (const std::optional<Match32> m = package_re().search(text)) out.package = m->group_utf8(1);
  for (const Match32& m : import_re().finditer(text)) out.imports.push_back(m.group_utf8(1));
  return out;
}

std::vector<TypeDecl> scan_nested(std::u32string_view body) {
  std::vector<TypeDecl> out;
  const size_t n = body.size();
  long depth = 0;
  size_t i = 0;
  while (i < n) {
    // Literals are jumped over before braces are counted, so a "}{" in a string cannot shift the
    // depth.
    const char32_t c = body[i];
    if (c == U'"') {
      i = tokenmill::string_end(body, i) + 1;
      continue;
    }
    if (c == U'\'') {
      i = tokenmill::char_end(body, i) + 1;
      continue;
    }
    // Method bodies and initializer blocks raise the depth, which keeps local and anonymous
    // classes out of the result.
    if (c == U'{') {
      ++depth;
      ++i;
      continue;
    }
    if (c == U'}') {
      --depth;
      ++i;
      continue;
    }
    // The head pattern is tried only where it can begin: at depth 0, at a
    // possible first character, and not in the middle of a word.
    if (depth == 0 && may_begin_declaration(c) && !(i > 0 && c != U'@' && is_ascii_word(body[i - 1]))) {
      // The match is tried at i itself. When no body opening or no balancing brace is found, the
      // scan moves on by one character.
      if (const std::optional<Match32> m = tokenmill::class_decl_re().match(body, i)) {
        const size_t open = tokenmill::find_class_body_open(body, m->end());
        if (open != tokenmill::NPOS) {
          const size_t close = tokenmill::find_balanced(body, open);
          if (close != tokenmill::NPOS) {
            out.push_back({std::u32string(m->group(1)), std::u32string(m->group(2)), open, close});
            // Resuming behind the closing brace leaves depth at 0 and skips types nested deeper.
            i = close + 1;
            continue;
          }
        }
      }
    }
    ++i;
  }
  return out;
}

std::vector<TypeDecl> iter_type_decls(std::u32string_view text) {
  std::vector<TypeDecl> out;
  const std::optional<tokenmill::ClassDecl> decl = tokenmill::find_class_decl(text);
  if (!decl) return out;
  out.push_back({decl->kind, decl->name, decl->body_open, decl->body_close});
  // Nested indices count from just after the opening brace. With body_open at 10, base is 11, and
  // a nested brace at 5 in the body lies at 16 in the text.
  const size_t base = decl->body_open + 1;
  for (TypeDecl& nested : scan_nested(text.substr(base, decl->body_close - base))) {
    nested.body_open += base;
    nested.body_close += base;
    out.push_back(std::move(nested));
  }
  return out;
}

// ---- build -------------------------------------------------------------------------------

Typeledger build_typeledger(std::string_view backend_repo, const std::vector<std::string>& module_roots) {
  // Resolved once, so that the file walk and the relative paths in the records share one root.
  const std::string root = path_resolve(backend_repo);
  Typeledger index;
  tokenmill::iter_java_files(root, module_roots, [&](const std::string& path) {
    std::u32string text;
    // Only the read is guarded: an error raised while adding the source ends the build.
    try {
      text = tokenmill::read_text(path);
    } catch (const FileError&) {
      return true;  // unreadable files are left out without a word
    }
    // Comments go first, so an import or a brace inside one is not taken for code. String literals
    // are left for scan_nested to skip.
    add_source(index, tokenmill::strip_comments(text), path, root);
    return true;
  });
  return index;
}

void add_source(Typeledger& index, std::u32string_view text, const std::string& path, const std::string& root) {
  PackageAndImports head = parse_package_and_imports(text);
  const std::vector<TypeDecl> decls = iter_type_decls(text);
  if (decls.empty()) return;
  const std::string file = native_path_text(path_relative_to(path, root));

  const std::string top_name = from_u32(decls[0].name);
  // Nested types extend this name: package com.acme with Outer and Item gives com.acme.Outer and
  // com.acme.Outer.Item, both with package com.acme.
  const std::string top_fqn = head.package.empty() ? top_name : head.package + "." + top_name;
  for (size_t k = 0; k < decls.size(); ++k) {
    ClassRecord r;
    r.simple_name = k == 0 ? top_name : from_u32(decls[k].name);
    r.fqn = k == 0 ? top_fqn : top_fqn + "." + r.simple_name;
    r.file = file;
    r.kind = from_u32(decls[k].kind);
    r.package = head.package;
    // Copied, not moved, because each record of the file needs the same list.
    r.imports = head.imports;
    if (k > 0) r.parent_simple = top_name;
    index.add(std::move(r));
  }
}

// ---- cache file --------------------------------------------------------------------------

void save_index(const Typeledger& index, std::string_view cache_path, const SourceStamp* stamp) {
  Json records = Json::array();
  // Going name by name lets a reload rebuild the same by_simple lists, but fqns() may change
  // order: a.A, b.B, c.A come back as a.A, c.A, b.B.
  for (const std::string& name : index.simple_names()) {
    for (const ClassRecord& r : index.by_simple(name)) {
      Json rec = Json::object();
      rec["simple_name"] = r.simple_name;
      rec["fqn"] = r.fqn;
      rec["file"] = r.file;
      rec["kind"] = r.kind;
      rec["package"] = r.package;
      rec["imports"] = r.imports;
      rec["parent_simple"] = r.parent_simple ? Json(*r.parent_simple) : Json(nullptr);
      records.push_back(std::move(rec));
    }
  }
  Json doc = Json::object();
  // The schema member must be there before writing, since write_index_cache inserts the stamp when
  // it meets that key.
  doc["schema"] = CACHE_SCHEMA;
  doc["records"] = std::move(records);
  write_index_cache(cache_path, std::move(doc), stamp);
}

std::optional<Json> read_index_cache(std::string_view cache_path, std::string_view schema, std::string_view what,
                                     const SourceStamp* expected) {
  const std::string path(cache_path);
  // Only builds the error, and the call sites throw it.
  auto bad = [&](std::string_view problem) -> Error {
    return Error(std::string(what) + " '" + path + "': " + std::string(problem));
  };
  std::error_code ec;
  // With the error code overload, a failed lookup does not throw and counts as a missing file.
  if (!fs::exists(to_fs_path(path), ec)) return std::nullopt;
  std::string bytes;
  try {
    bytes = read_file_bytes(path);
  } catch (const FileError&) {
    return std::nullopt;
  }
  // Tested before parsing, because bad encoding is reported while bad JSON merely counts as no
  // cache.
  if (!is_valid_utf8(bytes)) throw bad("the file is not valid UTF-8");
  Json doc;
  if (!try_loads(bytes, doc)) return std::nullopt;
  if (!doc.is_object()) throw bad("the file does not hold a JSON object");
  const auto found = doc.find("schema");
  if (found == doc.end() || !found->is_string() || found->get<std::string>() != schema) return std::nullopt;
  // Without an expected stamp, a stamped document is accepted whatever its stamp says.
  if (expected) {
    const Json& repo = jget(doc, "backend_repo");
    const Json& sources = jget(doc, "source_fingerprint");
    if (!repo.is_string() || repo.get_ref<const std::string&>() != expected->backend_repo || !sources.is_string() ||
        sources.get_ref<const std::string&>() != expected->sources) {
      return std::nullopt;
    }
  }
  return doc;
}

std::optional<Json> read_index_cache_or_absent(std::string_view cache_path, std::string_view schema,
                                               const SourceStamp* expected) {
  try {
    // The label goes unseen, as the handler below drops the message.
    return read_index_cache(cache_path, schema, "index cache", expected);
  } catch (const Error&) {
    return std::nullopt;  // not UTF-8 or not an object: rebuilt like any other unusable cache
  }
}

void write_index_cache(std::string_view cache_path, Json doc, const SourceStamp* stamp) {
  if (stamp) {
    // The object is rebuilt member by member to place the stamp right behind "schema". The values
    // are moved, so a large record list is not copied.
    Json stamped = Json::object();
    for (auto it = doc.begin(); it != doc.end(); ++it) {
      stamped[it.key()] = std::move(it.value());
      if (it.key() == "schema") {
        stamped["backend_repo"] = stamp->backend_repo;
        stamped["source_fingerprint"] = stamp->sources;
      }
    }
    doc = std::move(stamped);
  }
  // A class index runs to megabytes: the text is not copied on its way out,
  // and the tree goes before it is written.
  std::string text = dumps_pretty(doc);
  doc = Json();
  // Added before the conversion below, so the last line end takes the platform's form too.
  text.push_back('\n');
#ifdef _WIN32
  text = to_platform_newlines(text);
#endif
  write_regenerable_file(cache_path, text);
}

std::optional<Typeledger> load_index(std::string_view cache_path, const SourceStamp* expected) {
  const std::string path(cache_path);
  const std::optional<Json> cached = read_index_cache(cache_path, CACHE_SCHEMA, "class index cache", expected);
  if (!cached) return std::nullopt;
  const Json& doc = *cached;

  Typeledger index;
  const auto records = doc.find("records");
  // A document without "records" is an empty index, not an absent one, so the caller sees no
  // reason to rebuild.
  if (records == doc.end()) return index;
  if (records->is_array()) {
    // Going through add restores both lookups and their orders. One bad record throws, and the
    // partly filled index is discarded.
    for (const Json& rec : *records) index.add(record_from_json(rec, path));
  } else if (records->is_string() || records->is_object()) {
    // Read element by element, a text gives characters and a mapping its
    // keys: never a record, so only an empty one passes.
    const bool empty = records->is_string() ? records->get_ref<const std::string&>().empty() : records->empty();
    if (!empty) bad_cache(path, "a record is not an object");
  } else {
    // Null, numbers and booleans end here.
    bad_cache(path, "'records' is not a list");
  }
  return index;
}

}  // namespace velkin::typeledger
