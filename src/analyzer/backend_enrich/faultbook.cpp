/*
 * Builds a dictionary of error-code constants by running regular expressions over comment-free
 * Java text, and finds the codes and literal messages that one controller endpoint can throw.
 * Every declaration found goes into an ErrorCodeIndex, which can be written to a JSON cache and
 * read back. The endpoint search takes the controller method's body and then the bodies of the
 * service methods it calls directly, one level deep. The throw patterns run over those bodies, and
 * thrown constant names are looked up in the index. Text stays UTF-32 while it is searched and
 * becomes UTF-8 in the results.
 */
#include "analyzer/backend_enrich/faultbook.hpp"
#include "analyzer/backend_enrich/faultbook_parts.hpp"

#include <algorithm>
#include <set>

#include "analyzer/backend_enrich/sourcecache.hpp"
#include "analyzer/backend_enrich/tokenmill.hpp"
#include "support/files.hpp"
#include "support/numparse.hpp"
#include "support/paths.hpp"
#include "support/text.hpp"

namespace velkin::faultbook {

using typeledger::ClassRecord;
using typeledger::Typeledger;

// Each map stores the position its entry is about to take, so map and vector must only grow
// together, here. Offering A with code 1 and then B with code 1 leaves both in by_name, but only A
// in by_code.
void ErrorCodeIndex::add(const ErrorCodeEntry& entry) {
  if (name_pos_.emplace(entry.name, by_name.size()).second) by_name.push_back(entry);
  if (code_pos_.emplace(entry.code, by_code.size()).second) by_code.push_back(entry);
}

// The pointer leads into by_name, so it must not be kept across a later add(), which may move the
// vector's storage. The same holds for find_code and by_code.
const ErrorCodeEntry* ErrorCodeIndex::find_name(std::string_view name) const {
  auto it = name_pos_.find(std::string(name));
  return it == name_pos_.end() ? nullptr : &by_name[it->second];
}

const ErrorCodeEntry* ErrorCodeIndex::find_code(int64_t code) const {
  auto it = code_pos_.find(code);
  return it == code_pos_.end() ? nullptr : &by_code[it->second];
}

// Groups are name, code and raw message, in the order offer_matches reads them; enum_errorcode_re
// keeps the same order. "public static final ErrorCode USER_LOCKED = new ErrorCode(1001,
// "Locked");" gives USER_LOCKED, 1001 and Locked. The call must have exactly these two arguments.
const Regex32& new_errorcode_re() {
  static const Regex32 re(
      R"(\b(?:public\s+)?(?:static\s+)?(?:final\s+)?\s*(?:[A-Za-z_][\w.]*\s+)?([A-Z_][A-Z0-9_]+)\s*=\s*new\s+\w*ErrorCode\w*\s*\(\s*(-?\d+)\s*,\s*\"((?:[^\"\\]|\\.)*)\"\s*\)\s*;)");
  return re;
}
// Matches an enum constant such as NOT_FOUND(404, "Missing"), and needs the comma or semicolon
// after it. Nothing in the pattern itself ties it to error codes, so add_error_codes decides which
// files it runs on.
const Regex32& enum_errorcode_re() {
  static const Regex32 re(R"(\b([A-Z_][A-Z0-9_]+)\s*\(\s*(-?\d+)\s*,\s*\"((?:[^\"\\]|\\.)*)\"\s*\)\s*[,;])");
  return re;
}
// Takes a bare upper-case constant as the first argument of a thrown ...Exception, or of a helper
// called exception with at most one digit after it. The constant must be followed by a comma or
// closing bracket, so "throw exception(USER_LOCKED, id)" matches and "throw
// exception(USER_LOCKED.getCode())" does not.
const Regex32& throw_exception_re() {
  static const Regex32 re(R"(\bthrow\s+(?:new\s+\w*Exception\s*\(|exception\d?\s*\()\s*([A-Z_][A-Z0-9_]+)(?:\s*[,)]))");
  return re;
}
// Group 1 is the receiver and group 2 the method. The receiver is only a name with a known suffix;
// whether it really is a field is settled against collect_service_fields.
const Regex32& service_call_re() {
  static const Regex32 re(
      R"(\b([a-z_][\w]*?(?:Service|Manager|Repo|Repository|Mapper|Dao))\s*\.\s*([a-zA-Z_]\w*)\s*\()");
  return re;
}
// Only a string literal that opens the argument list counts. Group 1 keeps its escapes, so callers
// must decode it.
const Regex32& throw_message_re() {
  static const Regex32 re(R"re(\bthrow\s+new\s+\w*Exception\w*\s*\(\s*"((?:[^"\\]|\\.)*)")re");
  return re;
}
// Group 1 is the type and group 2 the field name, as in final_service_field_re. White space must
// follow the annotation directly, so one with arguments in brackets does not match.
const Regex32& service_field_re() {
  static const Regex32 re(
      R"((?:@Resource|@Autowired|@Inject)\s+(?:private\s+|protected\s+|public\s+)?([A-Z]\w*(?:Service|Manager|Repository|Mapper|Dao))\s+([a-z_][\w]*)\s*;)");
  return re;
}
// Covers fields without an annotation, which a constructor has to fill because they are final.
const Regex32& final_service_field_re() {
  static const Regex32 re(
      R"((?:private|protected|public)\s+final\s+([A-Z]\w*(?:Service|Manager|Repository|Mapper|Dao))\s+([a-z_][\w]*)\s*;)");
  return re;
}

namespace {

const Regex32& package_re() {
  static const Regex32 re(R"((?m)^\s*package\s+([\w.]+)\s*;)");
  return re;
}

std::u32string strip32(std::u32string_view s) {
  size_t a = 0, b = s.size();
  while (a < b && py_isspace_cp(s[a])) ++a;
  while (b > a && py_isspace_cp(s[b - 1])) --b;
  return std::u32string(s.substr(a, b - a));
}

void offer_matches(const Regex32& re, std::u32string_view text, const std::string& file, const std::string& fqn,
                   ErrorCodeIndex& index) {
  for (const Match32& m : re.finditer(text)) {
    const std::optional<int64_t> code = py_int(m.group_utf8(2));
    if (!code) continue;  // beyond 64 bits: no compilable Java int looks like this
    index.add({m.group_utf8(1), *code, from_u32(decode_string_escapes(m.group(3))), file, fqn});
  }
}

// Python's \w over code points, for word-boundary checks by hand.
bool is_word_at(std::u32string_view text, size_t i) {
  return i < text.size() && (text[i] == U'_' || py_isalnum_cp(text[i]));
}
// Both ends of the text count as non-word, which is how \b treats them.
bool is_word_before(std::u32string_view text, size_t i) { return i > 0 && is_word_at(text, i - 1); }

// Through the source cache: enrichment asks for the same controller once per
// endpoint. A failed read is raised again.
std::shared_ptr<const sourcecache::StrippedText> read_stripped(std::string_view repo_root, std::string_view file) {
  std::shared_ptr<const sourcecache::StrippedText> source = sourcecache::read_stripped(path_join(repo_root, file));
  if (source->error) throw FileError(*source->error);
  return source;
}

}  // namespace

std::string file_fqn_prefix(std::u32string_view text, std::string_view java_file) {
  const std::string stem = path_stem(java_file);
  const std::optional<Match32> m = package_re().search(text);
  const std::string package = m ? m->group_utf8(1) : "";
  return package.empty() ? stem : package + "." + stem;
}

// An escape is consumed as a pair, so an escaped backslash followed by n yields a backslash and an
// n, not a line feed.
std::u32string decode_string_escapes(std::u32string_view raw) {
  std::u32string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    const char32_t c = raw[i];
    // A lone backslash at the very end has no partner and is kept as it is.
    if (c != U'\\' || i + 1 == raw.size()) {
      out.push_back(c);
      continue;
    }
    const char32_t next = raw[++i];
    switch (next) {
      case U'n':
        out.push_back(U'\n');
        break;
      case U't':
        out.push_back(U'\t');
        break;
      case U'r':
        out.push_back(U'\r');
        break;
      case U'"':
        out.push_back(U'"');
        break;
      case U'\\':
        out.push_back(U'\\');
        break;
      default:
        out.push_back(U'\\');
        out.push_back(next);
    }
  }
  return out;
}

ErrorCodeIndex build_error_code_index(std::string_view backend_repo, const std::vector<std::string>& module_roots) {
  const std::string root = path_resolve(backend_repo);
  ErrorCodeIndex index;
  tokenmill::iter_java_files(root, module_roots, [&](const std::string& path) {
    std::u32string text;
    try {
      text = tokenmill::read_text(path);
    } catch (const FileError&) {
      // An unreadable file adds nothing and does not fail the build.
      return true;
    }
    // Files are offered in the order they are visited, so on a duplicate name or code the earlier
    // file wins.
    add_error_codes(index, tokenmill::strip_comments(text), path, root);
    return true;
  });
  return index;
}

void add_error_codes(ErrorCodeIndex& index, std::u32string_view text, const std::string& path,
                     const std::string& root) {
  // A cheap test that spares most of the work on unrelated files. It also guards the enum pass
  // below, so an enum is read only if its file mentions ErrorCode somewhere.
  if (text.find(U"ErrorCode") == std::u32string::npos) return;
  // Judged from the texts, as the class index does: a module root that climbs
  // out with ".." gives a path beginning with "..", not a failure.
  const std::string file = native_path_text(path_relative_to(path, root));
  const std::string fqn = file_fqn_prefix(text, path);
  offer_matches(new_errorcode_re(), text, file, fqn, index);
  // The loose enum pattern runs only where something implements an interface. It comes second, so
  // a constant built with "new" wins over an enum constant of the same name or code in this file.
  if (text.find(U"implements") != std::u32string::npos) offer_matches(enum_errorcode_re(), text, file, fqn, index);
}

// ---- endpoint bodies ------------------------------------------------------------------------

std::optional<std::u32string> find_method_body(std::u32string_view text, std::u32string_view method_name) {
  // Each \b<name>\s*( in turn, found by hand: a pattern compiled from the
  // name on every call cost more than the search itself.
  size_t pos = 0;
  while (pos <= text.size()) {
    const size_t at = text.find(method_name, pos);
    if (at == std::u32string_view::npos) break;
    size_t open_paren = at + method_name.size();
    while (open_paren < text.size() && py_isspace_cp(text[open_paren])) ++open_paren;
    // A word boundary exists where exactly one side is a word character. Searching getUser in
    // "forgetUser(" finds word characters on both sides, so the hit is dropped and the search
    // resumes one character on.
    if (is_word_before(text, at) == is_word_at(text, at) || open_paren == text.size() || text[open_paren] != U'(') {
      pos = at + 1;
      continue;
    }
    // Resumes just inside the bracket, so a rejected hit does not hide a later one within its own
    // arguments.
    pos = open_paren + 1;
    const size_t close_paren = tokenmill::find_balanced(text, open_paren);
    if (close_paren == tokenmill::NPOS) continue;
    size_t i = close_paren + 1;
    auto skip_blanks = [&] {
      while (i < text.size() && (text[i] == U' ' || text[i] == U'\t' || text[i] == U'\r' || text[i] == U'\n')) ++i;
    };
    skip_blanks();
    // Skips the exception list of a declaration; stopping at a semicolon too keeps a bodiless
    // declaration from running on into the next method's brace.
    if (text.substr(i, 6) == U"throws") {
      i += 6;
      while (i < text.size() && text[i] != U'{' && text[i] != U';') ++i;
    }
    // A call or an abstract declaration has no brace here and is passed over. Among overloads, the
    // first one with a body is returned.
    if (i >= text.size() || text[i] != U'{') continue;
    const size_t close_brace = tokenmill::find_balanced(text, i);
    if (close_brace == tokenmill::NPOS) continue;
    return std::u32string(text.substr(i + 1, close_brace - i - 1));
  }
  return std::nullopt;
}

std::unordered_map<std::u32string, std::u32string> collect_service_fields(std::u32string_view controller_text) {
  std::unordered_map<std::u32string, std::u32string> fields;
  for (const Match32& m : service_field_re().finditer(controller_text)) {
    fields[std::u32string(m.group(2))] = std::u32string(m.group(1));
  }
  for (const Match32& m : final_service_field_re().finditer(controller_text)) {
    fields.emplace(std::u32string(m.group(2)), std::u32string(m.group(1)));  // injected fields win
  }
  return fields;
}

// Prefers the class named with the Impl suffix, so UserService leads to UserServiceImpl. Otherwise
// the name itself serves if it belongs to a class; an interface alone gives nullopt.
std::optional<ClassRecord> find_service_impl(std::string_view service_simple, const Typeledger& typeledger) {
  typeledger::FindResult impl = typeledger.find(std::string(service_simple) + "Impl");
  if (impl.record) return *impl.record;
  for (const ClassRecord& r : typeledger.by_simple(service_simple)) {
    if (r.kind == "class") return r;
  }
  return std::nullopt;
}

EndpointBodies iter_endpoint_method_bodies(const ClassRecord& controller_record, std::string_view method_name,
                                           std::string_view repo_root, const Typeledger& typeledger) {
  const sourcecache::Scope scope;
  const std::shared_ptr<const sourcecache::StrippedText> controller_source =
      read_stripped(repo_root, controller_record.file);
  const std::u32string& controller_text = controller_source->text;
  std::optional<std::u32string> body = find_method_body(controller_text, to_u32(method_name));
  if (!body) {
    // Empty bodies together with a warning mark a failed search; faults_in_bodies passes the
    // warning on and stops there.
    return {{}, {"could not locate method body for " + controller_record.simple_name + "." + std::string(method_name)}};
  }
  // The matches view the controller body, so it stays put while bodies grow.
  const std::u32string controller_body = std::move(*body);
  std::vector<std::u32string> bodies{controller_body};
  const auto fields = collect_service_fields(controller_text);
  // Keyed by type and method rather than by field, so repeated calls, even through two fields of
  // one type, add a body once.
  std::set<std::pair<std::u32string, std::u32string>> followed;
  for (const Match32& m : service_call_re().finditer(controller_body)) {
    auto field = fields.find(std::u32string(m.group(1)));
    if (field == fields.end()) continue;
    if (!followed.emplace(field->second, std::u32string(m.group(2))).second) continue;
    const std::optional<ClassRecord> impl = find_service_impl(from_u32(field->second), typeledger);
    if (!impl) continue;
    // An implementation file that cannot be read raises FileError and ends the whole search,
    // whereas a missing implementation or method body is skipped without a warning.
    const std::shared_ptr<const sourcecache::StrippedText> impl_source = read_stripped(repo_root, impl->file);
    if (auto impl_body = find_method_body(impl_source->text, m.group(2))) bodies.push_back(std::move(*impl_body));
  }
  return {std::move(bodies), {}};
}

EndpointFaults collect_endpoint_faultbook(const ClassRecord& controller_record, std::string_view method_name,
                                          std::string_view repo_root, const Typeledger& typeledger,
                                          const ErrorCodeIndex& error_index) {
  return faults_in_bodies(controller_record, method_name,
                          iter_endpoint_method_bodies(controller_record, method_name, repo_root, typeledger),
                          error_index);
}

EndpointFaults faults_in_bodies(const ClassRecord& controller_record, std::string_view method_name,
                                const EndpointBodies& endpoint_bodies, const ErrorCodeIndex& error_index) {
  EndpointFaults out;
  const std::vector<std::u32string>& bodies = endpoint_bodies.first;
  out.warnings = endpoint_bodies.second;
  if (bodies.empty()) return out;
  std::set<std::u32string> names;  // code-point order
  for (const std::u32string& body : bodies) {
    for (const Match32& m : throw_exception_re().finditer(body)) names.emplace(m.group(1));
  }
  for (const std::u32string& name : names) {
    const std::string utf8 = from_u32(name);
    if (const ErrorCodeEntry* entry = error_index.find_name(utf8)) {
      out.resolved.push_back(*entry);
    } else {
      out.unresolved.push_back(utf8);
    }
  }
  // Counts distinct resolved names only: four give no warning, five do, and unresolved names do
  // not add to the total.
  if (out.resolved.size() >= 5) {
    out.warnings.push_back("endpoint " + controller_record.simple_name + "." + std::string(method_name) +
                           " resolved to " + std::to_string(out.resolved.size()) +
                           " possible error codes \u2014 review manually before locking in");
  }
  return out;
}

std::vector<std::string> collect_endpoint_error_messages(const ClassRecord& controller_record,
                                                         std::string_view method_name, std::string_view repo_root,
                                                         const Typeledger& typeledger) {
  return error_messages_in_bodies(iter_endpoint_method_bodies(controller_record, method_name, repo_root, typeledger));
}

std::vector<std::string> error_messages_in_bodies(const EndpointBodies& endpoint_bodies) {
  const std::vector<std::u32string>& bodies = endpoint_bodies.first;
  std::vector<std::string> messages;
  std::set<std::string> known;
  for (const std::u32string& body : bodies) {
    for (const Match32& m : throw_message_re().finditer(body)) {
      // Decoding and trimming come before the duplicate check, so "Not found" and "Not found\n"
      // count as one message. Order of first appearance is kept, with the controller's own
      // messages first.
      const std::u32string message = strip32(decode_string_escapes(m.group(1)));
      if (message.empty()) continue;
      std::string utf8 = from_u32(message);
      if (known.insert(utf8).second) messages.push_back(std::move(utf8));
    }
  }
  return messages;
}

// ---- cache file ------------------------------------------------------------------------------

void save_error_dict(const ErrorCodeIndex& index, std::string_view cache_path, const typeledger::SourceStamp* stamp) {
  Json doc = Json::object();
  doc["schema"] = "error_code_dict/1";
  Json entries = Json::array();
  // Only by_name is written; load_error_dict fills both views again by offering these entries in
  // the same order.
  for (const ErrorCodeEntry& e : index.by_name) {
    Json item = Json::object();
    item["name"] = e.name;
    item["code"] = e.code;
    item["message"] = e.message;
    item["file"] = e.file;
    item["fqn"] = e.fqn;
    entries.push_back(std::move(item));
  }
  doc["entries"] = std::move(entries);
  typeledger::write_index_cache(cache_path, std::move(doc), stamp);
}

std::optional<ErrorCodeIndex> load_error_dict(std::string_view cache_path, const typeledger::SourceStamp* expected) {
  const std::optional<Json> doc = typeledger::read_index_cache_or_absent(cache_path, "error_code_dict/1", expected);
  if (!doc) return std::nullopt;
  const Json entries = jget_or(*doc, "entries", Json::array());
  if (!entries.is_array()) return std::nullopt;
  ErrorCodeIndex index;
  for (const Json& item : entries) {
    // One malformed entry rejects the whole cache, so a partly filled index is never returned. An
    // entry needs exactly the five members that save_error_dict writes; a change there must be
    // matched here.
    if (!item.is_object() || item.size() != 5) return std::nullopt;
    const Json &name = jget(item, "name"), &code = jget(item, "code"), &message = jget(item, "message"),
               &file = jget(item, "file"), &fqn = jget(item, "fqn");
    if (!name.is_string() || !code.is_number_integer() || !message.is_string() || !file.is_string() ||
        !fqn.is_string()) {
      return std::nullopt;
    }
    index.add({name.get<std::string>(), code.get<int64_t>(), message.get<std::string>(), file.get<std::string>(),
               fqn.get<std::string>()});
  }
  return index;
}

}  // namespace velkin::faultbook
