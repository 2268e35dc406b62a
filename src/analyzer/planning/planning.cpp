// Analysis document access and the writing of the planning sidecars.
#include "analyzer/planning/planning.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <tuple>
#include <unordered_set>

#include "analyzer/planning/parts.hpp"
#include "support/error.hpp"
#include "support/files.hpp"
#include "support/paths.hpp"
#include "support/pyfmt.hpp"
#include "support/pyjson.hpp"
#include "support/text.hpp"

namespace velkin::planning {

namespace {
// Both fallbacks are function-local statics because list_member and mapping_member return
// references: a temporary would be gone before the caller could read it.
const Json& empty_list() {
  static const Json v = Json::array();
  return v;
}
const Json& empty_mapping() {
  static const Json v = Json::object();
  return v;
}
}  // namespace

const Json& require_mapping(const Json& v, std::string_view what) {
  if (!v.is_object()) {
    throw Error(std::string(what) + " must be a mapping, got " + py_type_name(v));
  }
  return v;
}

const Json& list_member(const Json& owner, std::string_view key) {
  const Json& v = jget(owner, key);
  // Truthiness is tested before the type, so an `apis` of null reads as an empty list while a
  // non-empty text or mapping in its place raises. The result refers either to the owner's own
  // member or to the shared empty list, so it must not outlive `owner`.
  if (!py_truthy(v)) return empty_list();
  if (!v.is_array()) throw Error("`" + std::string(key) + "` must be a list, got " + py_type_name(v));
  return v;
}

const Json& mapping_member(const Json& owner, std::string_view key) {
  const Json& v = jget(owner, key);
  if (!py_truthy(v)) return empty_mapping();
  if (!v.is_object()) throw Error("`" + std::string(key) + "` must be a mapping, got " + py_type_name(v));
  return v;
}

std::string identity_key(const Json& v) {
  std::string key = py_type_name(v);
  // The zero byte marks where the kind ends and the JSON begins. Kind alone cannot tell [1] from
  // [1.0], both lists; their JSON text does.
  key.push_back('\0');
  key += dumps_sorted(v);
  return key;
}

Json module_key(const Json& module) { return py_truthy(module) ? module : Json("default"); }

std::string module_sort_text(const Json& module) { return py_str(module); }

void for_each_api(const std::vector<Json>& documents,
                  const std::function<void(const Json&, const Json&, const Json&)>& fn) {
  for (const Json& document : documents) {
    require_mapping(document, "analysis document");
    // Read before the entries, so a malformed `test_cases` raises even when `apis` is empty.
    const Json& cases = list_member(document, "test_cases");
    for (const Json& api : list_member(document, "apis")) fn(document, api, cases);
  }
}

bool for_each_api_field(const Json& api,
                        const std::function<bool(const Json&, const Json&, const char*, const Json&)>& fn) {
  // References to these are handed to `fn`, hence static storage. The two defaults differ in case,
  // and the difference reaches the callback: a query record without `type` gives "String", a body
  // field without it gives "string". A `type` that is present but null is passed on as null.
  static const Json kNull;
  static const Json kParamDefault = "String";
  static const Json kBodyDefault = "string";
  require_mapping(api, "API entry");
  const Json& params = mapping_member(api, "params");
  for (const char* source : {"path", "query"}) {
    for (const Json& record : list_member(params, source)) {
      // Checked as the walk arrives, so a record behind the one that stopped the walk is not
      // validated.
      require_mapping(record, "parameter record");
      auto name = record.find("name");
      if (name == record.end()) throw Error(std::string(source) + " parameter record has no `name`");
      auto type = record.find("type");
      if (fn(*name, type == record.end() ? kParamDefault : *type, source, kNull)) return true;
    }
  }
  for (const auto& [name, field] : mapping_member(api, "body_schema").items()) {
    require_mapping(field, "body_schema field");
    auto type = field.find("type");
    if (fn(Json(name), type == field.end() ? kBodyDefault : *type, "body", field)) return true;
  }
  return false;
}

std::string endpoint_id(const Json& api) {
  require_mapping(api, "API entry");
  const Json& method = jget(api, "method");
  // A missing, null or empty method leaves the part before the space blank: {"path": "/x"} gives "
  // /x".
  std::string id = py_truthy(method) ? py_upper(py_str(method)) : std::string();
  id.push_back(' ');
  id += py_str(jget(api, "path"));
  return id;
}

Json unique_preserve_order(const Json& items) {
  Json kept = Json::array();
  std::unordered_set<std::string> seen;
  for (const Json& item : items) {
    if (seen.insert(identity_key(item)).second) kept.push_back(item);
  }
  return kept;
}

namespace {

struct AnalysisFile {
  std::string path;
  Json document;
};

std::vector<AnalysisFile> load_analysis_files(const std::string& output_root) {
  namespace fs = std::filesystem;
  struct Entry {
    std::string sort_name;
    std::string path;
  };
  std::vector<Entry> entries;
  std::error_code ec;
  // With the error_code form a directory that cannot be opened sets `ec` instead of throwing; the
  // loop is then skipped and the result is empty.
  fs::directory_iterator it(to_fs_path(output_root.empty() ? std::string(".") : output_root), ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = path_text(it->path().filename());
    // The key serves the suffix test and the sort; the path is built from the name as listed.
    std::string sort_name = host_case_key(name);
    if (!ends_with(sort_name, ".json")) continue;
    entries.push_back({sort_name, path_join(output_root, name)});
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.sort_name < b.sort_name; });

  std::vector<AnalysisFile> documents;
  for (const Entry& entry : entries) {
    std::string bytes;
    try {
      bytes = read_file_bytes(entry.path);
    } catch (const FileError&) {
      continue;  // unreadable entries (directories included) are not documents
    }
    // Tested outside the try block and before parsing: bad encoding stops the whole load, whereas
    // the next step passes over text that is not JSON.
    if (!is_valid_utf8(bytes)) throw Error(entry.path + " is not valid UTF-8");
    Json value;
    if (!try_loads(bytes, value)) continue;
    if (value.is_object()) {
      auto apis = value.find("apis");
      if (apis != value.end() && apis->is_array()) documents.push_back({entry.path, std::move(value)});
    }
  }
  return documents;
}

struct Sidecars {
  Json matrix, strategy, review;
};

Sidecars build_sidecars(const std::vector<Json>& documents, const std::string& strategy_name) {
  Sidecars out;
  out.matrix = build_requirement_matrix(documents);
  // Reuses the finished matrix, so the strategy groups the same items that go to the first
  // sidecar.
  out.strategy = build_test_strategy_from_matrix(out.matrix, strategy_name);
  out.review = build_quality_review(documents);
  return out;
}

// A malformed document fails the build of all of them; the error names the
// first file that fails on its own, so the user knows which one to fix.
Sidecars build_sidecars_naming_the_culprit(const std::vector<AnalysisFile>& files, const std::string& strategy_name) {
  std::vector<Json> documents;
  documents.reserve(files.size());
  // Copied, not moved: the retry below needs the documents in `files` intact.
  for (const AnalysisFile& f : files) documents.push_back(f.document);
  try {
    return build_sidecars(documents, strategy_name);
  } catch (const std::bad_alloc&) {
    throw;  // no document is to blame
  } catch (const std::exception& e) {
    for (const AnalysisFile& f : files) {
      try {
        // The result is thrown away; what counts is whether this document fails when built alone.
        build_sidecars({f.document}, strategy_name);
      } catch (const std::exception& alone) {
        throw Error(f.path + ": " + alone.what());
      }
    }
    // Reached when no document fails alone; the first exception goes on unchanged.
    throw;
  }
}

}  // namespace

std::vector<Json> load_analysis_documents(const std::string& output_root) {
  std::vector<Json> documents;
  for (AnalysisFile& f : load_analysis_files(output_root)) documents.push_back(std::move(f.document));
  return documents;
}

Json write_plan_sidecars(const std::string& output_root, const std::string& strategy_name) {
  // The sidecars end in ".json" too, but the listing does not descend into subfolders, so keeping
  // them under `plans` leaves them out of the next load.
  std::string plans = path_join(output_root, "plans");
  // Must come before the lock, whose file lives in this directory.
  make_dirs(plans);
  // Conversions run side by side (agents convert in parallel). Each saves its
  // document first and rebuilds the sidecars from what it finds under the
  // lock, so the last to take it sees every document and no rebuild from an
  // older listing lands after it.
  const FileLock lock(path_join(plans, ".sidecars.lock"));
  const std::vector<AnalysisFile> analysis_files = load_analysis_files(output_root);

  // Every content is built before the first file is touched, so a failing
  // build leaves all three sidecars as they were.
  Sidecars built = build_sidecars_naming_the_culprit(analysis_files, strategy_name);
  Json& matrix = built.matrix;
  Json& strategy = built.strategy;
  Json& review = built.review;

  const std::tuple<const char*, const char*, const Json*> files[] = {
      {"requirement_matrix", "requirement_matrix.json", &matrix},
      {"test_strategy", "test_strategy.json", &strategy},
      {"quality_review", "quality_review.json", &review}};
  Json result = Json::object();
  for (const auto& [key, name, content] : files) {
    const std::string path = path_join(plans, name);
    // Replacement is atomic per file, not for the three together: a write that throws leaves the
    // files before it already replaced.
    write_file_atomic(path, to_platform_newlines(dumps_pretty(*content) + "\n"));
    result[key] = native_path_text(path);
  }
  return result;
}

}  // namespace velkin::planning
