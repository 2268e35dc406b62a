/*
 * Turns the text of a method's return type into a description of the response: which class wraps
 * it, which fields carry code, data and message, and what payload type sits inside.
 * resolve_response drives this: it splits the text at its generic brackets, lets known containers
 * pass through, and otherwise takes the wrapper's schema from the WrapperCache or reads it from
 * the class source. The schemas found are put in that cache, which the save and load functions
 * carry between runs as JSON, so loading belongs before the first resolve and saving after the
 * last.
 */
#include "analyzer/backend_enrich/payloadtrace.hpp"
#include "analyzer/backend_enrich/payloadtrace_parts.hpp"

#include <unordered_set>

#include "analyzer/backend_enrich/shapeseeker.hpp"
#include "analyzer/backend_enrich/tokenmill.hpp"
#include "support/files.hpp"
#include "support/paths.hpp"
#include "support/text.hpp"

namespace velkin::payloadtrace {

namespace {

// Order is priority here and in the two lists below, because pick_first_match stops at the first
// candidate it finds: a class with both "status" and "code" reports "code".
const std::vector<std::string>& code_field_candidates() {
  static const std::vector<std::string> names = {"code",       "status",      "errno",      "errcode",    "ret",
                                                 "resultCode", "result_code", "statusCode", "status_code"};
  return names;
}
const std::vector<std::string>& data_field_candidates() {
  static const std::vector<std::string> names = {"data", "result", "payload", "content"};
  return names;
}
const std::vector<std::string>& msg_field_candidates() {
  static const std::vector<std::string> names = {"msg", "message", "error", "errMsg", "errorMessage", "error_message"};
  return names;
}

// Page and PageResult are also collection names. As the outer type they pass through, so
// Page<User> gives data type User and no collection flag; as the inner type they set that flag.
bool is_passthrough_wrapper(std::string_view name) {
  static const std::unordered_set<std::string_view> names = {
      "ResponseEntity", "Mono", "Flux", "Optional", "Page", "PageResult", "DeferredResult", "CompletableFuture"};
  return names.count(name) > 0;
}

bool is_collection_name(std::string_view name) {
  static const std::unordered_set<std::string_view> names = {"List",     "Set",  "Collection",
                                                             "Iterable", "Page", "PageResult"};
  return names.count(name) > 0;
}

std::string simple_name_of(std::string_view s) {
  const size_t dot = s.rfind('.');
  return std::string(dot == std::string_view::npos ? s : s.substr(dot + 1));
}

// Everything is derived from the generic argument, not the outer type. For "List<com.acme.User>"
// the raw text is kept whole, data_type becomes "List", is_collection is true and data_item_type
// becomes "User".
void fill_data_fields(ResponseInfo& info, const std::string& inner) {
  info.data_type_raw = inner;
  info.data_type = split_outer_inner(inner).first;
  info.is_collection = is_collection_type(inner);
  if (info.is_collection) info.data_item_type = peel_collection_inner(inner);
}

Json opt_text(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

// A string-or-null member; false when it holds anything else.
bool read_opt_text(const Json& v, std::optional<std::string>& out) {
  // Null leaves out untouched, so the optional must be empty on entry for null to read back as "no
  // such field".
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

// Strict by design of its result: an unknown key or a member of the wrong type rejects the record,
// and load_wrapper_cache then drops the whole cache. A new member must therefore be added to keys
// as well as to the writer.
std::optional<WrapperSchema> wrapper_from_json(const Json& obj) {
  static const std::unordered_set<std::string> keys = {"class_name", "fqn",        "file",      "fields",
                                                       "code_field", "data_field", "msg_field", "warnings"};
  if (!obj.is_object()) return std::nullopt;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (!keys.count(it.key())) return std::nullopt;
  }
  const Json &cls = jget(obj, "class_name"), &fqn = jget(obj, "fqn"), &file = jget(obj, "file");
  if (!cls.is_string() || !fqn.is_string() || !file.is_string()) return std::nullopt;
  // Positional initialisation, so these values must follow the declaration order of WrapperSchema;
  // the remaining members start empty and are filled below.
  WrapperSchema w{cls.get<std::string>(), fqn.get<std::string>(), file.get<std::string>(), {}, {}, {}, {}, {}};
  if (obj.contains("fields")) {
    const Json& fields = obj["fields"];
    if (!fields.is_object()) return std::nullopt;
    for (auto it = fields.begin(); it != fields.end(); ++it) {
      if (!it.value().is_string()) return std::nullopt;
      w.fields.emplace_back(it.key(), it.value().get<std::string>());
    }
  }
  if (!read_opt_text(jget(obj, "code_field"), w.code_field) || !read_opt_text(jget(obj, "data_field"), w.data_field) ||
      !read_opt_text(jget(obj, "msg_field"), w.msg_field)) {
    return std::nullopt;
  }
  if (obj.contains("warnings")) {
    const Json& warnings = obj["warnings"];
    if (!warnings.is_array()) return std::nullopt;
    for (const Json& x : warnings) {
      if (!x.is_string()) return std::nullopt;
      w.warnings.push_back(x.get<std::string>());
    }
  }
  return w;
}

}  // namespace

std::shared_ptr<const WrapperSchema> WrapperCache::get(std::string_view outer) const {
  auto it = pos_.find(std::string(outer));
  return it == pos_.end() ? nullptr : entries_[it->second].second;
}

// Replacing an entry keeps its place in entries_, so the indices held in pos_ stay valid. The
// version rises on replacement as well as on insertion.
void WrapperCache::put(const std::string& outer, std::shared_ptr<const WrapperSchema> record) {
  ++version_;
  // The size is read before the append, which makes it the index the new entry is about to get.
  auto [it, added] = pos_.emplace(outer, entries_.size());
  if (added) {
    entries_.emplace_back(outer, std::move(record));
  } else {
    entries_[it->second].second = std::move(record);
  }
}

// Cuts at the first "<" and the last ">", which keeps nested generics whole:
// "com.acme.Result<List<User>>" gives "Result" and "List<User>". A type without brackets gives an
// empty inner part.
std::pair<std::string, std::string> split_outer_inner(std::string_view raw_type) {
  const std::string t = py_strip(raw_type);
  const size_t open = t.find('<');
  if (open == std::string::npos) return {simple_name_of(t), ""};
  const size_t close = t.rfind('>');
  // A "<" never closed is a cut or damaged text: no payload can be read from it.
  if (close == std::string::npos) return {simple_name_of(t), ""};
  std::string outer = simple_name_of(py_strip(std::string_view(t).substr(0, open)));
  // If the last ">" stands before the first "<", the length would wrap around as an unsigned
  // number, so the inner part is left empty instead.
  std::string inner = close > open ? py_strip(std::string_view(t).substr(open + 1, close - open - 1)) : "";
  return {std::move(outer), std::move(inner)};
}

bool is_collection_type(std::string_view raw_type) { return is_collection_name(split_outer_inner(raw_type).first); }

// Peels one layer only: "Set<List<User>>" yields "List". A bare "List" yields nothing, although
// is_collection_type still accepts it.
std::optional<std::string> peel_collection_inner(std::string_view raw_type) {
  const auto [outer, inner] = split_outer_inner(raw_type);
  if (!is_collection_name(outer) || inner.empty()) return std::nullopt;
  return split_outer_inner(inner).first;
}

// Compares without regard to case but returns the spelling declared in the class. Candidate order
// decides, not field order: fields "status" and "Code" give "Code" for the code list.
std::optional<std::string> pick_first_match(const std::vector<std::pair<std::string, std::string>>& fields,
                                            const std::vector<std::string>& candidates) {
  std::unordered_map<std::string, std::string> lowered;
  for (const auto& field : fields) lowered[py_lower(field.first)] = field.first;  // later declaration wins
  for (const std::string& candidate : candidates) {
    auto it = lowered.find(py_lower(candidate));
    if (it != lowered.end()) return it->second;
  }
  return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> collect_fields(std::u32string_view body) {
  std::vector<std::pair<std::string, std::string>> fields;
  std::unordered_map<std::string, size_t> pos;
  for (const shapeseeker::FieldDecl& d : shapeseeker::iter_field_decls(body)) {
    std::string type =
        from_u32(shapeseeker::extract_field_type(body.substr(d.decl_start, d.name_start - d.decl_start)));
    if (type.empty()) continue;
    std::string name = from_u32(body.substr(d.name_start, d.name_end - d.name_start));
    // A repeated name keeps its first position and takes the latest type: int code, String msg,
    // long code ends as code with long, then msg with String.
    auto [it, added] = pos.emplace(name, fields.size());
    if (added) {
      fields.emplace_back(std::move(name), std::move(type));
    } else {
      fields[it->second].second = std::move(type);
    }
  }
  return fields;
}

// Returns null when the class is not in the ledger, its file cannot be read or its body cannot be
// located. A class lacking the expected fields still yields a schema, with a warning.
std::shared_ptr<const WrapperSchema> extract_wrapper_schema(std::string_view class_name, std::string_view repo_root,
                                                            const typeledger::Typeledger& typeledger,
                                                            const ResolveHints& hints) {
  const typeledger::FindResult found =
      typeledger.find(class_name, hints.imports, hints.package ? std::string_view(*hints.package) : "");
  if (!found.record) return nullptr;
  const typeledger::ClassRecord& record = *found.record;
  std::u32string text;
  try {
    text = tokenmill::read_text(path_join(repo_root, record.file));
  } catch (const FileError&) {
    return nullptr;
  }
  // Stripping comes first so that braces or declarations inside comments are not taken for code.
  // The offsets found next refer to this stripped text and must not be applied to the original.
  text = tokenmill::strip_comments(text);
  const auto [open, close] = shapeseeker::locate_class_body(text, record.simple_name, record.parent_simple);
  if (open == tokenmill::NPOS) return nullptr;
  auto wrapper = std::make_shared<WrapperSchema>();
  wrapper->class_name = record.simple_name;
  wrapper->fqn = record.fqn;
  wrapper->file = record.file;
  wrapper->fields = collect_fields(std::u32string_view(text).substr(open + 1, close - open - 1));
  if (found.warning) wrapper->warnings.push_back(*found.warning);
  wrapper->code_field = pick_first_match(wrapper->fields, code_field_candidates());
  wrapper->data_field = pick_first_match(wrapper->fields, data_field_candidates());
  wrapper->msg_field = pick_first_match(wrapper->fields, msg_field_candidates());
  // A message field alone does not prevent this warning; a code or data field does.
  if (!wrapper->code_field && !wrapper->data_field) {
    wrapper->warnings.push_back("wrapper '" + wrapper->class_name +
                                "' has no recognised code/data field \u2014 treating as passthrough");
  }
  return wrapper;
}

ResponseInfo resolve_response(std::string_view return_type_raw, std::string_view repo_root,
                              const typeledger::Typeledger& typeledger, WrapperCache* wrapper_cache,
                              const ResolveHints& hints) {
  ResponseInfo info;
  const std::string raw = py_strip(return_type_raw);
  if (raw.empty()) return info;
  const auto [outer, inner] = split_outer_inner(raw);
  // Tested before any lookup, so these containers never reach the cache or the ledger.
  if (is_passthrough_wrapper(outer)) {
    info.is_passthrough = true;
    if (!inner.empty()) fill_data_fields(info, inner);
    return info;
  }
  // The key is the simple outer name, and the cache may be null. The hints matter only when this
  // lookup misses.
  if (wrapper_cache) info.wrapper = wrapper_cache->get(outer);
  if (!info.wrapper) {
    info.wrapper = extract_wrapper_schema(outer, repo_root, typeledger, hints);
    // Only successes are stored, so a class that was not found is searched for again on the next
    // call.
    if (info.wrapper && wrapper_cache) wrapper_cache->put(outer, info.wrapper);
  }
  if (!info.wrapper) {
    info.warnings.push_back("wrapper class '" + outer +
                            "' not found in backend repo; response_contract will fall back to recorder inference");
  }
  // The payload comes from the generic argument and does not depend on the wrapper: an unknown
  // Result<User> still reports data type User beside its warning.
  if (!inner.empty()) fill_data_fields(info, inner);
  return info;
}

// ---- cache file ------------------------------------------------------------------------------

void save_wrapper_cache(const WrapperCache& cache, std::string_view cache_path, const typeledger::SourceStamp* stamp) {
  Json wrappers = Json::object();
  for (const auto& [key, w] : cache.entries()) {
    Json obj = Json::object();
    obj["class_name"] = w->class_name;
    obj["fqn"] = w->fqn;
    obj["file"] = w->file;
    Json fields = Json::object();
    for (const auto& [name, type] : w->fields) fields[name] = type;
    obj["fields"] = std::move(fields);
    obj["code_field"] = opt_text(w->code_field);
    obj["data_field"] = opt_text(w->data_field);
    obj["msg_field"] = opt_text(w->msg_field);
    obj["warnings"] = w->warnings;
    wrappers[key] = std::move(obj);
  }
  Json doc = Json::object();
  // This tag must equal the one load_wrapper_cache asks for; change both together when the layout
  // changes.
  doc["schema"] = "wrapper_classes/1";
  doc["wrappers"] = std::move(wrappers);
  typeledger::write_index_cache(cache_path, std::move(doc), stamp);
}

// All or nothing: an unavailable document or one malformed record gives an empty cache, after
// which resolve_response rebuilds entries from source as they are needed.
WrapperCache load_wrapper_cache(std::string_view cache_path, const typeledger::SourceStamp* expected) {
  const std::optional<Json> doc = typeledger::read_index_cache_or_absent(cache_path, "wrapper_classes/1", expected);
  if (!doc) return {};
  const Json wrappers = jget_or(*doc, "wrappers", Json::object());
  if (!wrappers.is_object()) return {};
  WrapperCache cache;
  for (auto it = wrappers.begin(); it != wrappers.end(); ++it) {
    std::optional<WrapperSchema> w = wrapper_from_json(it.value());
    if (!w) return {};
    // Going through put keeps index and entries in step, and also raises the version once for each
    // loaded record.
    cache.put(it.key(), std::make_shared<const WrapperSchema>(std::move(*w)));
  }
  return cache;
}

}  // namespace velkin::payloadtrace
