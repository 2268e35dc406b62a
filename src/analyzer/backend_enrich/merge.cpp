/*
 * Enriches recorded API documents with facts read from a Java backend: controllers, request types,
 * response wrappers and possible errors. enrich_directory drives a pass: it loads or builds the
 * indexes, writes the error dictionary, then reads, version-checks, enriches and writes each
 * analysis JSON, and ends with the report. enrich_doc matches every selected api to a controller
 * endpoint and hands matches to enrich_matched_api, which changes the JSON in place. All steps
 * share one DocContext, through which they append to the report and use the IndexSet, whose
 * wrapper cache can grow during the pass. The indexes must therefore be ready before the first
 * document, and the wrapper cache is saved after the last.
 */
#include "analyzer/backend_enrich/merge.hpp"
#include "analyzer/backend_enrich/merge_parts.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <system_error>

#include "analyzer/backend_enrich/sourcecache.hpp"
#include "analyzer/backend_enrich/tokenmill.hpp"
#include "analyzer/backend_enrich/zoneguess.hpp"
#include "support/error.hpp"
#include "support/files.hpp"
#include "support/paths.hpp"
#include "support/process.hpp"
#include "support/pyfmt.hpp"
#include "support/pyjson.hpp"
#include "support/regex.hpp"
#include "support/text.hpp"
#include "support/timeutil.hpp"

namespace velkin::merge {

namespace {

const char* const NO_MATCH_WARNING =
    "no controller match by (method, position_key) \xE2\x80\x94 try /velkin-backend-enrich for LLM fallback";
const char* const UNREADABLE_SOURCE_WARNING = "backend source unreadable, enrichment of this api is incomplete: ";

// Pretty JSON with a final line feed, in the host's text form. Enriched
// copies and the report are rebuilt by the next pass when a crash loses them,
// so only a write over the user's own analysis document is flushed to disk.
void write_json_file(const std::string& path, const Json& value, bool durable) {
  const std::string text = to_platform_newlines(dumps_pretty(value) + "\n");
  if (durable) {
    write_file_atomic(path, text);
  } else {
    write_regenerable_file(path, text);
  }
}

// Null for a set whose stamp has no repository, as when it was not made by build_or_load_indexes.
// The pointer leads into the set and is valid only as long as the set lives.
const typeledger::SourceStamp* stamp_of(const IndexSet& set) {
  return set.stamp.backend_repo.empty() ? nullptr : &set.stamp;
}

void save_wrapper_cache(IndexSet& set) {
  payloadtrace::save_wrapper_cache(set.wrapper_cache, set.wrapper_cache_path, stamp_of(set));
  // Remembers which version is on disk, so that enrich_directory can skip the next save when
  // nothing was added since.
  set.wrapper_cache_stored = set.wrapper_cache.version();
}

Json text_or_null(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

// The api's member as an object, replacing a missing or non-object value.
Json& object_member(Json& api, const char* key) {
  // Indexing inserts a null member when the key is missing, which the next line then turns into an
  // object. An existing array, text or number under the key is discarded.
  Json& member = api[key];
  if (!member.is_object()) member = Json::object();
  return member;
}

// Relies on enrich_doc having made "warnings" an array before the first warning of an api is
// added.
void add_enrich_warning(Json& api, const std::string& warning) {
  object_member(api, "_enrich")["warnings"].push_back(warning);
}

// Records warnings in the document and, when a result is given, also in the report. Passing null
// keeps them in the document alone.
void add_warnings(Json& api, EndpointResult* result, const std::vector<std::string>& warnings) {
  for (const std::string& w : warnings) add_enrich_warning(api, w);
  if (result) result->warnings.insert(result->warnings.end(), warnings.begin(), warnings.end());
}

// Text of a member, with any falsy value such as null or an empty string giving "". Values that
// are not strings are converted, so a malformed document still yields something to look up.
std::string api_text(const Json& api, const char* key) {
  const Json& v = jget(api, key);
  if (!py_truthy(v)) return "";
  return py_str(v);
}

// Stamps the document as enriched. Audit members are written only when audit fields were found;
// otherwise those already in the document stay as they are.
void update_meta(Json& doc, const DocContext& ctx) {
  Json& meta = object_member(doc, "_meta");
  meta["schema_version"] = "2.1";
  meta["backend_repo"] = native_path_text(ctx.repo);
  if (ctx.audit_fields && !ctx.audit_fields->field_names.empty()) {
    meta["audit_fields"] = ctx.audit_fields->field_names;
    Json sources = Json::object();
    for (const auto& [name, cls] : ctx.audit_fields->sources) sources[name] = cls;
    meta["audit_field_sources"] = std::move(sources);
  }
  // A null or non-text source counts as the recording's own.
  std::string source = "proxy_recording";
  if (meta.contains("source") && !meta["source"].is_null()) source = py_str(meta["source"]);
  // Keeps repeated passes from growing the text: "proxy_recording" becomes
  // "proxy_recording+backend_enrich", and the next pass finds the marker and leaves it.
  if (source.find("backend_enrich") == std::string::npos) {
    meta["source"] = source + "+backend_enrich";
  }
}

// Copies what the controller declares. Optional facts that are absent or empty leave the
// document's existing members alone.
void apply_controller_facts(Json& api, const routemap::ControllerEndpoint& ep) {
  api["controller_file"] = ep.file;
  api["controller_method"] = ep.java_method;
  if (ep.permission && !ep.permission->empty()) api["permission"] = *ep.permission;
  if (ep.operation_summary && !ep.operation_summary->empty()) {
    // A name already in the document has priority: the controller's summary fills an empty name,
    // otherwise it goes to name_alt, and an existing name_alt is kept too.
    if (!py_truthy(jget(api, "name"))) {
      api["name"] = *ep.operation_summary;
    } else if (!api.contains("name_alt")) {
      api["name_alt"] = *ep.operation_summary;
    }
  }
  if (ep.class_tag && !ep.class_tag->empty()) api["module_label"] = *ep.class_tag;
  if (!ep.path_params.empty()) {
    Json params = Json::array();
    for (const routemap::PathParam& p : ep.path_params) {
      Json obj = Json::object();
      obj["name"] = p.name;
      obj["java_type"] = p.java_type;
      obj["position"] = p.position;
      params.push_back(std::move(obj));
    }
    api["path_params"] = std::move(params);
  }
}

void apply_response(Json& api, EndpointResult& result, const payloadtrace::ResponseInfo& info) {
  Json& resp = object_member(api, "response");
  std::vector<std::string> wrapper_warnings;
  if (info.wrapper) {
    const payloadtrace::WrapperSchema& w = *info.wrapper;
    resp["wrapper_class"] = w.class_name;
    Json fields = Json::object();
    fields["code"] = text_or_null(w.code_field);
    fields["data"] = text_or_null(w.data_field);
    fields["msg"] = text_or_null(w.msg_field);
    resp["wrapper_fields"] = std::move(fields);
    // Copied before the member is overwritten below, because the old value is still needed for the
    // comparison and for the record of the override.
    const Json old = jget(resp, "wrapper");
    // Counts as an override only when there was a real value and it differs from the class name. A
    // second pass over the same document finds them equal and leaves the earlier
    // wrapper_overridden_from in place.
    bool overridden = py_truthy(old) && !(old.is_string() && old.get<std::string>() == w.class_name);
    resp["wrapper"] = w.class_name;
    if (overridden) object_member(api, "_enrich")["wrapper_overridden_from"] = old;
    wrapper_warnings = w.warnings;
  } else if (info.is_passthrough) {
    resp["passthrough_wrapper"] = true;
  }
  // Fetched again because the branch above may have inserted "_enrich" into api, and a reference
  // taken before an insertion need not stay valid.
  Json& resp2 = object_member(api, "response");
  resp2["data_type"] = info.data_type;
  if (info.is_collection) {
    resp2["data_is_collection"] = true;
    resp2["data_item_type"] = text_or_null(info.data_item_type);
  }
  // The envelope's own warnings stay on the api; the result gets the resolution's.
  add_warnings(api, nullptr, wrapper_warnings);
  add_warnings(api, &result, info.warnings);
}

// Fills one matched api step by step, writing each result as soon as it is known. A FileError
// thrown midway goes to enrich_doc, and the steps finished by then remain in the api.
void enrich_matched_api(Json& api, EndpointResult& result, const routemap::ControllerEndpoint& ep,
                        const DocContext& ctx) {
  IndexSet& indexes = *ctx.indexes;
  result.matched_via = "routemap";
  object_member(api, "_enrich")["matched_via"] = "routemap";

  std::optional<std::string> module =
      zoneguess::infer_module_from_package(ep.package, indexes.controller_common_prefix);
  if (module && !module->empty()) {
    const Json& current = jget(api, "module");
    // A missing or non-text module also counts as different, so it is replaced and included in
    // module_overrides.
    if (!(current.is_string() && current.get<std::string>() == *module)) {
      // Null here records that the api had no module before.
      Json previous = api.contains("module") ? api["module"] : Json(nullptr);
      object_member(api, "_enrich")["module_overridden_from"] = std::move(previous);
      api["module"] = *module;
      ctx.report->module_overrides += 1;
    }
  }

  if (api.contains("body_schema") && api["body_schema"].is_object()) {
    for (auto& [name, entry] : api["body_schema"].items()) {
      (void)name;
      // Labels the recorded fields before the DTO's are merged in. Fields that already name a
      // source keep it, so a later pass over an enriched document does not relabel backend fields
      // as recorded.
      if (entry.is_object() && !entry.contains("source")) entry["source"] = "recording";
    }
  }

  apply_controller_facts(api, ep);

  // The class record supplies the imports and package used to resolve simple type names. Without
  // one, the request and response steps still run with less context, and the error search further
  // down is skipped.
  typeledger::FindResult found = indexes.typeledger.find(ep.class_name);
  const typeledger::ClassRecord* record = found.record;
  std::vector<std::string> imports = record ? record->imports : std::vector<std::string>{};
  std::optional<std::string> package = record ? std::optional<std::string>(record->package) : std::nullopt;

  if (ep.request_body) {
    const routemap::RequestBodyInfo& body = *ep.request_body;
    shapeseeker::DtoOptions options;
    options.importing_file_imports = imports;
    options.importing_file_package = package;
    // The filter stays unset when the endpoint names no validation groups, which is different from
    // a filter holding an empty set.
    if (!body.validation_groups.empty()) {
      options.groups_filter = shapeseeker::GroupSet(body.validation_groups.begin(), body.validation_groups.end());
    }
    std::optional<shapeseeker::DtoSchema> dto =
        shapeseeker::resolve_dto(body.type_name, ctx.repo, indexes.typeledger, options);
    // An unknown request type costs a warning but does not end the enrichment; response and errors
    // are still resolved.
    if (!dto) {
      add_warnings(api, &result, {"DTO " + py_repr_str(body.type_name) + " not found in class index"});
    } else {
      api["request_body_type"] = body.type_name;
      api["request_body_validation_groups"] = body.validation_groups;
      merge_body_schema(api, *dto);
      add_warnings(api, &result, dto->warnings);
    }
  }

  if (!ep.return_type_raw.empty()) {
    // Gets the wrapper cache by pointer, so wrappers resolved for one api can serve the following
    // ones and end up in the cache file.
    payloadtrace::ResponseInfo info =
        payloadtrace::resolve_response(ep.return_type_raw, ctx.repo, indexes.typeledger, &indexes.wrapper_cache,
                                       payloadtrace::ResolveHints{imports, package});
    apply_response(api, result, info);
  }

  if (record) {
    // The bodies are collected once and serve both the error codes and the literal messages below.
    const faultbook::EndpointBodies bodies =
        faultbook::iter_endpoint_method_bodies(*record, ep.java_method, ctx.repo, indexes.typeledger);
    faultbook::EndpointFaults faults =
        faultbook::faults_in_bodies(*record, ep.java_method, bodies, indexes.error_index);
    if (!faults.resolved.empty()) {
      Json codes = Json::array();
      for (const faultbook::ErrorCodeEntry& e : faults.resolved) {
        Json obj = Json::object();
        obj["code"] = e.code;
        obj["name"] = e.name;
        obj["message"] = e.message;
        codes.push_back(std::move(obj));
      }
      api["possible_faultbook"] = std::move(codes);
    }
    // Names thrown in the code but unknown to the dictionary are kept apart under "_enrich", so
    // possible_faultbook holds complete entries only.
    if (!faults.unresolved.empty()) {
      object_member(api, "_enrich")["unresolved_error_code_names"] = faults.unresolved;
    }
    add_warnings(api, &result, faults.warnings);
    std::vector<std::string> messages = faultbook::error_messages_in_bodies(bodies);
    if (!messages.empty()) api["possible_error_messages"] = messages;
  }
}

// One decimal group of the version pattern as digits without leading zeros;
// \d is Unicode-aware, so any script's decimal digits count.
std::string group_digits(std::string_view group) {
  std::string digits;
  for (char32_t cp : to_u32(group)) {
    int d = py_decimal_value_cp(cp);
    if (d < 0) continue;
    if (digits.empty() && d == 0) continue;
    digits.push_back(static_cast<char>('0' + d));
  }
  return digits;
}

// Parts are digit strings rather than integers, so a version number of any length is compared
// without overflow.
struct VersionTriple {
  std::string parts[3];  // normalized digits; "" is zero
};

// "2.1" gives "2", "1" and "". Text without a version gives three empty parts and thus compares as
// zero; a JSON number is turned into text first.
VersionTriple version_parts(const Json& value) {
  static const Regex VERSION_RE("(\\d+)(?:\\.(\\d+))?(?:\\.(\\d+))?");
  VersionTriple triple;
  std::string text = py_str(value);
  std::optional<Match> m = VERSION_RE.match(text);
  if (!m) return triple;
  for (size_t i = 0; i < 3; ++i) {
    // The second and third groups are optional in the pattern, and one that took no part leaves
    // its part at zero.
    if (m->matched(i + 1)) triple.parts[i] = group_digits(m->group(i + 1));
  }
  return triple;
}

// Needs both sides free of leading zeros: then the longer one is the larger number, as with "10"
// against "9", and equal lengths can be compared as text.
int compare_digits(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

// The OS error of opening the file for reading, in the form the standard
// library's exception shows it; "" when the file opens after all.
std::string describe_read_error(const std::string& path) {
  std::error_code ec;
  int err = 0;
  // Asked before opening, because on some systems a directory can be opened for reading and fails
  // only at the read, which would hide the cause.
  if (fs::is_directory(to_fs_path(path), ec)) {
    err = EISDIR;
  } else {
    err = read_open_error(path);
    if (err == 0) return "";
  }
  // Stays the kind for error numbers without a case below. A missing file, for example, is shown
  // as FileNotFoundError(2, 'No such file or directory') where the system uses that number and
  // text.
  const char* kind = "OSError";
  switch (err) {
    case EISDIR:
      kind = "IsADirectoryError";
      break;
    case ENOENT:
      kind = "FileNotFoundError";
      break;
    case EACCES:
    case EPERM:
      kind = "PermissionError";
      break;
    case ENOTDIR:
      kind = "NotADirectoryError";
      break;
    default:
      break;
  }
  return std::string(kind) + "(" + std::to_string(err) + ", " + py_repr_str(std::strerror(err)) + ")";
}

// Python's repr of a bytes value.
std::string bytes_repr(std::string_view bytes) {
  // Double quotes are chosen only when the value has a single quote and no double one: it's
  // becomes b"it's". With both kinds present, single quotes enclose the value and the inner ones
  // are escaped.
  const bool dq = bytes.find('\'') != std::string_view::npos && bytes.find('"') == std::string_view::npos;
  const char quote = dq ? '"' : '\'';
  std::string out = "b";
  out.push_back(quote);
  static const char* const HEX = "0123456789abcdef";
  // Read as unsigned, so that bytes from 0x80 up pass the range test below and index HEX by their
  // two halves: 0xff becomes \xff.
  for (unsigned char c : bytes) {
    if (c == static_cast<unsigned char>(quote) || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c >= 0x7f) {
      out += "\\x";
      out.push_back(HEX[c >> 4]);
      out.push_back(HEX[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back(quote);
  return out;
}

// The strict UTF-8 decoder's exception for the first invalid sequence,
// shown as its repr: codec, the whole input, start, end and reason.
std::string utf8_decode_error_repr(std::string_view bytes) {
  size_t i = 0;
  Utf8Char ch{};
  while (i < bytes.size()) {
    ch = decode_utf8_at(bytes, i);
    if (!ch.valid) break;
    i += ch.len;
  }
  const unsigned char lead = static_cast<unsigned char>(bytes[i]);
  const char* reason = "invalid continuation byte";
  // Bytes below 0xC2 are ASCII, continuation bytes or leads of overlong forms, and those above
  // 0xF4 would exceed U+10FFFF, so neither can start a multi-byte sequence.
  if (lead < 0xC2 || lead > 0xF4) {
    reason = "invalid start byte";
  } else if (i + ch.len == bytes.size()) {
    // A good lead whose invalid part reaches the last byte was cut off by the end of the input;
    // anything earlier was broken by a wrong following byte.
    reason = "unexpected end of data";
  }
  return "UnicodeDecodeError('utf-8', " + bytes_repr(bytes) + ", " + std::to_string(i) + ", " +
         std::to_string(i + ch.len) + ", '" + reason + "')";
}

}  // namespace

// ---- index set -------------------------------------------------------------------------------

namespace {

// Builds each index left empty, in one walk that reads and strips every file
// once for all of them: the same records, in the same order, as
// build_typeledger, scan_repo and build_error_code_index give one by one.
// With `fingerprint`, the walk also takes the sources' fingerprint.
void build_missing_indexes(std::string_view repo, const std::vector<std::string>& module_roots,
                           std::optional<typeledger::Typeledger>& ledger,
                           std::optional<std::vector<routemap::ControllerEndpoint>>& endpoints,
                           std::optional<faultbook::ErrorCodeIndex>& errors, tokenmill::TreeFingerprint* fingerprint) {
  if (ledger && endpoints && errors && !fingerprint) return;
  // Noted before the emplace calls, after which every index holds a value and could no longer be
  // told from one that was loaded.
  const bool build_ledger = !ledger, build_endpoints = !endpoints, build_errors = !errors;
  if (build_ledger) ledger.emplace();
  if (build_endpoints) endpoints.emplace();
  if (build_errors) errors.emplace();
  const std::string root = path_resolve(repo);
  tokenmill::iter_java_files(root, module_roots, [&](const std::string& path) {
    if (fingerprint) fingerprint->add(path);  // before the read: a later change shows next time
    std::u32string text;
    std::exception_ptr read_error;
    try {
      text = tokenmill::strip_comments(tokenmill::read_text(path));
    } catch (const FileError&) {
      // Kept instead of thrown so that one unreadable file does not end the walk. The route scan
      // receives the error together with an empty text and deals with it itself.
      read_error = std::current_exception();  // left out of the class and error indexes
    }
    if (build_ledger && !read_error) typeledger::add_source(*ledger, text, path, root);
    if (build_endpoints) routemap::scan_repo_file(path, root, text, read_error, *endpoints);
    if (build_errors && !read_error) faultbook::add_error_codes(*errors, text, path, root);
    return true;
  });
}

}  // namespace

// Loads whichever indexes are still valid for the current sources, builds the rest in one walk,
// and derives the audit fields and the common package prefix from them.
IndexSet build_or_load_indexes(std::string_view repo, const std::vector<std::string>& module_roots,
                               std::string_view cache_dir, bool use_cache) {
  make_dirs(cache_dir);
  const std::string typeledger_path = path_join(cache_dir, "typeledger.json");
  const std::string path_index_path = path_join(cache_dir, "path_index.json");
  const std::string error_dict_path = path_join(cache_dir, "error_code_dict.json");
  const std::string audit_path = path_join(cache_dir, "audit_fields.json");
  const std::string wrapper_path = path_join(cache_dir, "wrapper_classes.json");

  IndexSet set;
  // Taken before anything is built: a source that changes while the indexes
  // are built leaves caches whose stamp the next pass does not accept. When
  // there is no cache to check, the build's own walk takes it.
  set.stamp.backend_repo = path_resolve(repo);
  auto present = [](const std::string& path) {
    std::error_code ec;
    return fs::exists(to_fs_path(path), ec);
  };
  // A single existing cache file is enough to need the fingerprint in advance, because loading has
  // to compare it with the stored stamp. With none there, the extra walk is saved.
  const bool any_cache = use_cache && (present(typeledger_path) || present(path_index_path) ||
                                       present(error_dict_path) || present(audit_path) || present(wrapper_path));
  tokenmill::TreeFingerprint fingerprint;
  if (any_cache) set.stamp.sources = tokenmill::java_tree_fingerprint(repo, module_roots);
  // Points at the stamp inside the set, so the sources text filled in further down is seen by the
  // saves that follow.
  const typeledger::SourceStamp* stamp = &set.stamp;

  std::optional<typeledger::Typeledger> ledger;
  std::optional<std::vector<routemap::ControllerEndpoint>> endpoints;
  std::optional<faultbook::ErrorCodeIndex> errors;
  if (any_cache) {
    // Each load fails on its own when its file is missing or does not fit the stamp, so one stale
    // index does not force the others to be rebuilt.
    ledger = typeledger::load_index(typeledger_path, stamp);
    endpoints = routemap::load_index(path_index_path, stamp);
    errors = faultbook::load_error_dict(error_dict_path, stamp);
  }
  const bool build_ledger = !ledger, build_endpoints = !endpoints;
  build_missing_indexes(repo, module_roots, ledger, endpoints, errors, any_cache ? nullptr : &fingerprint);
  // Must come before the saves: they write the stamp, and without the fingerprint the next pass
  // could not recognize these files as current.
  if (!any_cache) set.stamp.sources = fingerprint.text();
  // Indexes that came from the cache are not rewritten. The error dictionary is not saved here;
  // enrich_directory writes it on every run.
  if (build_ledger) typeledger::save_index(*ledger, typeledger_path, stamp);
  if (build_endpoints) routemap::save_index(*endpoints, path_index_path, stamp);
  set.typeledger = std::move(*ledger);
  set.path_index = std::move(*endpoints);
  set.error_index = std::move(*errors);

  std::optional<tagpuller::AuditFields> audit;
  if (use_cache) audit = tagpuller::load_audit_fields(audit_path, stamp);
  if (!audit) {
    // Works on the ledger already moved into the set, so it has to follow that move.
    audit = tagpuller::find_audit_fields(set.typeledger, repo);
    tagpuller::save_audit_fields(*audit, audit_path, stamp);
  }
  set.audit_fields = std::move(*audit);

  if (use_cache) set.wrapper_cache = payloadtrace::load_wrapper_cache(wrapper_path, stamp);
  // An empty mapping may stand for a missing or unusable file: written anyway.
  if (!set.wrapper_cache.empty()) set.wrapper_cache_stored = set.wrapper_cache.version();
  set.wrapper_cache_path = wrapper_path;

  std::vector<std::string> packages;
  packages.reserve(set.path_index.size());
  for (const routemap::ControllerEndpoint& ep : set.path_index) {
    // Endpoints without a package are left out, since an empty name shares no prefix with the
    // others and would reduce the common one to nothing.
    if (!ep.package.empty()) packages.push_back(ep.package);
  }
  set.controller_common_prefix = zoneguess::longest_common_package_prefix(packages);
  return set;
}

// ---- document enrichment ------------------------------------------------------------------------

Json field_schema_to_dict(const shapeseeker::FieldSchema& fs) {
  Json out = Json::object();
  out["type"] = fs.type;
  out["required"] = fs.required;
  out["source"] = "backend";
  out["raw_java_type"] = fs.raw_java_type;
  if (!fs.required_groups.empty()) out["required_groups"] = fs.required_groups;
  // Tests for null and not for zero, so a declared minimum of 0 is written.
  if (!fs.min.is_null()) out["min"] = fs.min;
  if (!fs.max.is_null()) out["max"] = fs.max;
  if (fs.pattern && !fs.pattern->empty()) out["pattern"] = *fs.pattern;
  if (fs.format && !fs.format->empty()) out["format"] = *fs.format;
  if (fs.enum_values && !fs.enum_values->empty()) out["enum_values"] = *fs.enum_values;
  if (fs.description && !fs.description->empty()) out["description"] = *fs.description;
  if (fs.item_type && !fs.item_type->empty()) out["item_type"] = *fs.item_type;
  if (fs.nested && !fs.nested->empty()) {
    Json nested = Json::object();
    for (const auto& [name, child] : *fs.nested) nested[name] = field_schema_to_dict(child);
    out["nested"] = std::move(nested);
  }
  return out;
}

// A DTO field replaces the recorded entry of the same name as a whole, not member by member.
// Recorded fields the DTO does not have stay in the schema.
void merge_body_schema(Json& api, const shapeseeker::DtoSchema& dto) {
  Json& body = object_member(api, "body_schema");
  for (const auto& [name, fs] : dto.fields) body[name] = field_schema_to_dict(fs);
}

// Takes the document over and returns it enriched. The context is const, but the report and
// indexes behind its pointers are changed. Each api that passes the filter adds one result to the
// report, matched or not.
Json enrich_doc(Json doc, const DocContext& ctx) {
  Json out = std::move(doc);
  update_meta(out, ctx);
  const std::string now = local_iso_seconds();
  const std::string json_file = path_relative_to(ctx.json_path, ctx.velkin_dir);
  const std::string written = ctx.in_place ? ctx.json_path : enriched_path(ctx.json_path);
  const std::string enriched_file = path_relative_to(written, ctx.velkin_dir);

  if (out.contains("apis") && out["apis"].is_array()) {
    for (Json& api : out["apis"]) {
      if (!api.is_object()) continue;  // conversion never writes one; nothing to enrich
      const std::string method = py_upper(api_text(api, "method"));
      const std::string path = api_text(api, "path");
      // The method is compared in upper case, the path exactly as written. An api outside the
      // filter is left untouched and does not appear in the report.
      if (ctx.filter_set && !ctx.filter_set->count({method, path})) continue;

      const routemap::ControllerEndpoint* ep =
          ctx.routes ? ctx.routes->lookup(method, path) : routemap::lookup(ctx.indexes->path_index, method, path);
      Json& enrich = object_member(api, "_enrich");
      // Copied before the member is assigned. Warnings of earlier passes are kept in the document,
      // whereas a value that is no array is replaced by an empty one.
      Json old_warnings = jget(enrich, "warnings");
      enrich["matched"] = ep != nullptr;
      enrich["matched_at"] = now;
      enrich["warnings"] = old_warnings.is_array() ? old_warnings : Json::array();

      // Starts with no warnings, so the report shows those of this pass and not the older ones
      // kept in the document.
      EndpointResult result{method, path, json_file, ep != nullptr, std::nullopt, enriched_file, {}};
      if (!ep) {
        add_warnings(api, &result, {NO_MATCH_WARNING});
      } else {
        try {
          enrich_matched_api(api, result, *ep, ctx);
        } catch (const FileError& e) {
          // The indexes name a source that is gone or locked now: what was
          // resolved before stays, the rest of this api is left out.
          add_warnings(api, &result, {std::string(UNREADABLE_SOURCE_WARNING) + e.what()});
        }
      }
      ctx.report->endpoints.push_back(std::move(result));
    }
  }
  if (ctx.save_wrapper_cache) save_wrapper_cache(*ctx.indexes);
  return out;
}

// ---- driver ----------------------------------------------------------------------------------

std::optional<std::string> git_head(std::string_view repo) {
  ProcessOptions opt;
  opt.cwd = std::string(repo);
  try {
    ProcessResult r = run_process({"git", "rev-parse", "--short", "HEAD"}, opt);
    std::string head = py_strip(decode_utf8_replace(r.out));
    if (head.empty()) return std::nullopt;
    return head;
  } catch (const Error&) {
    return std::nullopt;
  }
}

// The first differing part decides: 2.1 passes 2.0 on the second part, 1.9 fails on the first.
// With no difference the minimum is met, and "2" equals "2.0" because missing parts are zero.
bool version_at_least(const Json& version, const Json& minimum) {
  VersionTriple a = version_parts(version);
  VersionTriple b = version_parts(minimum);
  for (size_t i = 0; i < 3; ++i) {
    int c = compare_digits(a.parts[i], b.parts[i]);
    if (c != 0) return c > 0;
  }
  return true;
}

std::vector<std::string> iter_analysis_jsons(std::string_view dir) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(to_fs_path(dir), ec);
  // A directory that cannot be opened yields an empty list, so the pass goes on without documents.
  if (ec) return {};
  for (const fs::directory_entry& entry : it) {
    std::string name = path_text(entry.path().filename());
    if (fnmatch(host_case_key(name), "*.json")) names.push_back(std::move(name));
  }
  // Directory iteration has no defined order; sorting keeps the processing order and the report
  // the same from run to run.
  std::sort(names.begin(), names.end(),
            [](const std::string& a, const std::string& b) { return host_name_less(a, b); });
  std::vector<std::string> out;
  const std::string suffix = ".enriched.json";
  for (const std::string& name : names) {
    if (name == "enrich_report.json") continue;
    // Leaves out this code's own output: a.json is taken and a.enriched.json is not, or each pass
    // would enrich its previous results. The size test comes first because the subtraction would
    // wrap around for a shorter name.
    if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) continue;
    out.push_back(path_join(dir, name));
  }
  return out;
}

namespace {

// Stands in for a whole document in the report: "?" takes the place of the method and the file
// name that of the path, with no enriched file given.
EndpointResult unusable_result(const std::string& path, const std::string& velkin_dir, std::string warning) {
  return EndpointResult{"?",          path_name(path),     path_relative_to(path, velkin_dir), false, std::nullopt,
                        std::nullopt, {std::move(warning)}};
}

// The file's JSON value, or the text of the failure after "unreadable JSON: ".
std::optional<Json> read_document(const std::string& path, std::string& failure) {
  std::string bytes;
  try {
    bytes = read_file_bytes(path);
  } catch (const FileError& e) {
    // Looks at the file a second time to find the cause. If it opens by now, the result is empty
    // and the original exception's text is used.
    std::string described = describe_read_error(path);
    failure = described.empty() ? "OSError(" + py_repr_str(e.what()) + ")" : described;
    return std::nullopt;
  }
  // Checked before parsing, so bad encoding is reported as a decoding failure with its byte
  // position and not as a JSON syntax error.
  if (!is_valid_utf8(bytes)) {
    failure = utf8_decode_error_repr(bytes);
    return std::nullopt;
  }
  try {
    // Without a carriage return there is nothing to convert, and the bytes are parsed without a
    // second copy.
    if (bytes.find('\r') == std::string::npos) return loads(bytes);
    // Read as text: CR LF and lone CR become LF, which the parser's
    // line, column and position in a failure message count.
    std::string text;
    text.reserve(bytes.size());
    for (size_t i = 0; i < bytes.size(); ++i) {
      if (bytes[i] != '\r') {
        text.push_back(bytes[i]);
      } else {
        text.push_back('\n');
        // Skips the line feed of a CR LF pair so that it counts as one line: "a\r\n\rb" becomes
        // "a\n\nb".
        if (i + 1 < bytes.size() && bytes[i + 1] == '\n') ++i;
      }
    }
    return loads(text);
  } catch (const JsonDecodeError& e) {
    failure = "JSONDecodeError(" + py_repr_str(e.what()) + ")";
    return std::nullopt;
  }
}

}  // namespace

EnrichReport enrich_directory(std::string_view velkin_dir_in, std::string_view backend_repo_in,
                              const EnrichOptions& options) {
  // Both roots are made absolute first, because the relative paths in the report and the documents
  // are computed from them.
  const std::string velkin_dir = path_resolve(velkin_dir_in);
  const std::string repo = path_resolve(backend_repo_in);
  const std::string cache_dir = path_join(velkin_dir, "backend_index");
  // Controllers are read once per endpoint and DTOs once per use: each Java
  // file is read and stripped once for the whole run.
  const sourcecache::Scope source_cache;

  IndexSet indexes = build_or_load_indexes(repo, options.module_roots, cache_dir, options.use_cache);

  const std::string dict_path = options.write_error_dict.empty() ? path_join(cache_dir, "error_code_dict.json")
                                                                 : path_resolve(options.write_error_dict);
  // The default path is where build_or_load_indexes looks for its cache, so this also stores the
  // index for the next run. A dictionary written elsewhere does not refresh that cache.
  faultbook::save_error_dict(indexes.error_index, dict_path, stamp_of(indexes));

  const tagpuller::AuditFields audit_fields = indexes.audit_fields;

  EnrichReport report;
  report.backend_repo = repo;
  report.backend_commit = git_head(repo);
  report.velkin_dir = velkin_dir;
  report.generated_at = local_iso_seconds();
  report.error_code_dict_path = dict_path;
  report.path_index_path = path_join(cache_dir, "path_index.json");
  report.wrapper_cache_path = path_join(cache_dir, "wrapper_classes.json");
  report.audit_fields_path = path_join(cache_dir, "audit_fields.json");

  FilterSet filter;
  // The method is put in upper case to match the key enrich_doc builds; the path must be given as
  // the document spells it.
  for (const auto& [method, path] : options.api_filter) filter.insert({py_upper(method), path});

  // Built once for all documents. The path index it was made from is not changed during the pass.
  const routemap::RouteTable routes(indexes.path_index);
  DocContext ctx;
  ctx.repo = repo;
  ctx.indexes = &indexes;
  ctx.routes = &routes;
  ctx.audit_fields = &audit_fields;
  // An empty filter becomes null, which enrich_doc takes as every api; an empty set passed on
  // would select none.
  ctx.filter_set = filter.empty() ? nullptr : &filter;
  ctx.report = &report;
  ctx.velkin_dir = velkin_dir;
  ctx.in_place = options.in_place;
  // Saved once below: the file at the end of the pass is the same, without a
  // rewrite of an unchanged cache for every document.
  ctx.save_wrapper_cache = false;
  bool enriched_any = false;

  for (const std::string& path : iter_analysis_jsons(velkin_dir)) {
    std::string failure;
    std::optional<Json> doc = read_document(path, failure);
    if (!doc) {
      // A document that cannot be read becomes an entry in the report, and the pass continues with
      // the next file.
      report.endpoints.push_back(unusable_result(path, velkin_dir, "unreadable JSON: " + failure));
      continue;
    }
    // JSON without an apis array is not an analysis document and is passed over without an entry
    // in the report.
    if (!doc->is_object() || !doc->contains("apis") || !(*doc)["apis"].is_array()) continue;
    // A _meta that is no object reads like a missing one: it holds no version.
    const Json& meta = jget(*doc, "_meta");
    // A document without a version counts as "0", fails the check and is reported as too old.
    Json version = meta.is_object() ? jget_or(meta, "schema_version", Json("0")) : Json("0");
    if (!version_at_least(version, Json("2.0"))) {
      report.endpoints.push_back(
          unusable_result(path, velkin_dir, "schema_version " + py_repr(version) + " < 2.0; re-run analyze convert"));
      continue;
    }
    ctx.json_path = path;
    // Relies on json_path set just above, from which the file names in each result are derived.
    Json enriched = enrich_doc(std::move(*doc), ctx);
    write_json_file(options.in_place ? path : enriched_path(path), enriched, options.in_place);
    enriched_any = true;
  }
  // Skips the write when no document was enriched or the cache still has the version that was last
  // stored.
  if (enriched_any && indexes.wrapper_cache_stored != indexes.wrapper_cache.version()) save_wrapper_cache(indexes);

  // Comes last because the endpoint results of all documents must be in the report first.
  // iter_analysis_jsons leaves this file name out, so the next pass does not read it as a
  // document.
  write_json_file(path_join(velkin_dir, "enrich_report.json"), report_to_dict(report), false);
  return report;
}

}  // namespace velkin::merge
