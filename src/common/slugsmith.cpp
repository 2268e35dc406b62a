/*
 * Turns recorded URL paths into templates, parameter names and types, module and resource names,
 * controller method names and file name segments. A path is split into segments, path_param_flags
 * marks the parameters among them, and names are then taken from the unmarked segments in front of
 * each one. Segments and flags run in parallel, so an index must mean the same in both. Module,
 * resource and action lookups strip the API prefix first.
 */
#include "common/slugsmith.hpp"
#include "common/slugsmith_parts.hpp"

#include <array>
#include <unordered_map>

#include "support/text.hpp"

namespace velkin::slugsmith {
namespace {

// Segment patterns; each is tested against the whole segment.
const Regex PLACEHOLDER_SEGMENT_RE{R"(^\{[^{}]+\}$)"};
const Regex UUID_SEGMENT_RE{R"(^[0-9a-f]{8}-[0-9a-f]{4}-[1-5][0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$)",
                            RE_IGNORECASE};
const Regex LONG_DIGIT_SEGMENT_RE{R"(^\d{5,}$)"};
const Regex LONG_HEX_SEGMENT_RE{R"(^[0-9a-f]{8,}$)", RE_IGNORECASE};
const Regex NUMERIC_SEGMENT_RE{R"(^\d+$)"};
const Regex VERSION_SEGMENT_RE{R"(^v\d+$)", RE_IGNORECASE};
const Regex UNDERSCORE_RUNS{"_+"};

// Looked up in lower case. A word added here changes more than the guessed action: it also stops a
// short number behind it from being a parameter and drops out of parameter and resource names.
const std::unordered_set<std::string> ACTION_WORDS = {
    "create",   "delete",    "remove",  "update",  "edit",     "modify",  "get",    "detail",   "info",     "list",
    "page",     "export",    "import",  "enable",  "disable",  "start",   "stop",   "check",    "validate", "upload",
    "download", "batch",     "simple",  "submit",  "withdraw", "approve", "reject", "cancel",   "revoke",   "confirm",
    "publish",  "unpublish", "archive", "restore", "search",   "query",   "filter", "login",    "logout",   "refresh",
    "renew",    "send",      "resend",  "notify",  "lock",     "unlock",  "freeze", "unfreeze", "reset",    "clear",
};

// Prefixes are matched at the start with exact case, each including the "/"
// behind the prefix word.
constexpr std::array<std::string_view, 3> PREFIX_PATTERNS = {"/admin-api/", "/app-api/", "/api/"};

const std::unordered_map<std::string, std::string> METHOD_VERBS = {
    {"GET", "get"}, {"POST", "create"}, {"PUT", "update"}, {"DELETE", "delete"}, {"PATCH", "update"},
};

// Plain ASCII segments without a line break are decided without the regex
// engine (templating runs for every recorded call). Other text goes through
// the patterns: \d takes every Unicode digit and $ also matches before a
// final "\n".
bool is_plain_ascii(std::string_view s) {
  // The cast matters where char is signed: bytes from 0x80 up would be negative and pass as ASCII.
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80 || c == '\n') return false;
  return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// True for empty text, so callers check the length themselves.
bool all_of(std::string_view s, bool (*pred)(char)) {
  for (char c : s)
    if (!pred(c)) return false;
  return true;
}

// Needs at least one character between the braces and no further brace: "{id}" passes, "{}" and
// "{a}{b}" do not.
bool is_placeholder(std::string_view s) {
  if (s.size() < 3 || s.front() != '{' || s.back() != '}') return false;
  return s.substr(1, s.size() - 2).find_first_of("{}") == std::string_view::npos;
}

bool is_uuid(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < 36; ++i) {
    const char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!is_hex(c)) {
      return false;
    }
  }
  // Setting bit 0x20 folds "A" and "B" to lower case. Position 14 must be 1 to 5 and position 19
  // one of 8, 9, a or b, as in the pattern above.
  const char variant = static_cast<char>(s[19] | 0x20);
  return s[14] >= '1' && s[14] <= '5' && (s[19] == '8' || s[19] == '9' || variant == 'a' || variant == 'b');
}

bool is_numeric(std::string_view s) {
  // This shortcut and the pattern must give the same answer for plain ASCII; change them together.
  if (is_plain_ascii(s)) return !s.empty() && all_of(s, is_digit);
  return NUMERIC_SEGMENT_RE.test(s);
}

bool is_version(std::string_view s) {
  if (is_plain_ascii(s)) return s.size() >= 2 && (s[0] == 'v' || s[0] == 'V') && all_of(s.substr(1), is_digit);
  return VERSION_SEGMENT_RE.test(s);
}

// Recognises a parameter by its looks alone, with no neighbours needed: "12345" and "deadbeef"
// pass, "1234" does not.
bool is_strong_param(std::string_view s) {
  if (is_plain_ascii(s))
    return is_placeholder(s) || is_uuid(s) || (s.size() >= 5 && all_of(s, is_digit)) ||
           (s.size() >= 8 && all_of(s, is_hex));
  return PLACEHOLDER_SEGMENT_RE.test(s) || UUID_SEGMENT_RE.test(s) || LONG_DIGIT_SEGMENT_RE.test(s) ||
         LONG_HEX_SEGMENT_RE.test(s);
}

// Whether a short number behind this segment may be a parameter (before the
// alternation rule): the segment must name a parent resource.
bool can_parent_short_number(std::string_view prev) {
  // "orders" in front of 7 makes it a possible parameter; "list" or "v1" does not.
  std::string p = normalize_token(prev);
  return !p.empty() && !is_action_word(p) && !is_version(p);
}

bool is_param_at(const std::vector<std::string>& segments, size_t i, bool prev_flag) {
  const std::string& s = segments[i];
  if (is_strong_param(s)) return true;
  if (!is_numeric(s)) return false;
  if (i == 0) return false;
  if (!can_parent_short_number(segments[i - 1])) return false;
  // A short number right behind a parameter is not one itself, so runs alternate: in
  // "users/12/34/56" the flags are false, true, false, true.
  return !prev_flag;
}

// Unsafe runs to "_", then "_" trimmed at both ends and runs collapsed.
std::string clean_file_chars(std::string_view text, std::string_view strip_chars) {
  std::string s = UNSAFE_FILENAME_CHARS.sub_literal("_", text);
  s = py_strip_chars(s, strip_chars);
  // An unsafe run beside an underscore already in the text leaves two in a row, hence this second
  // pass.
  return UNDERSCORE_RUNS.sub_literal("_", s);
}

// Works on code points, so a first letter of several bytes is not cut apart.
std::string capitalize_part(std::string_view part) {
  std::u32string cps = to_u32(part);
  if (cps.empty()) return "";
  std::string first = py_upper(from_u32(cps.substr(0, 1)));
  return first + py_lower(from_u32(cps.substr(1)));
}

std::string module_with_underscores(std::string_view path) { return replace_all(extract_module(path), "-", "_"); }

}  // namespace

Json RecordedPathParam::to_json() const {
  Json j = Json::object();
  j["name"] = name;
  j["type"] = type;
  j["required"] = required;
  return j;
}

// The caller must lower the word first; "List" is not found.
bool is_action_word(std::string_view lower_word) { return ACTION_WORDS.count(std::string(lower_word)) > 0; }

std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> out;
  size_t start = 0;
  // The test uses <= but still ends: without a further slash, start moves to one past the size.
  // Empty pieces are dropped, so "/a//b/" gives "a" and "b".
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > start) out.emplace_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

std::string normalize_token(std::string_view token) { return py_lower(py_strip(replace_all(token, "-", "_"))); }

// The endings are tried from most to least specific: "categories" gives "category", "addresses"
// gives "address", "orders" gives "order". Words of three letters such as "bus" and words in "ss"
// such as "class" stay whole.
std::string singularize(std::string_view token) {
  std::string t = normalize_token(token);
  size_t n = cp_len(t);
  if (ends_with(t, "ies") && n > 3) return t.substr(0, t.size() - 3) + "y";
  if (ends_with(t, "ses") && n > 4) return t.substr(0, t.size() - 2);
  if (ends_with(t, "s") && !ends_with(t, "ss") && n > 3) return t.substr(0, t.size() - 1);
  return t;
}

std::string infer_path_param_type(std::string_view segment) { return is_numeric(segment) ? "Long" : "String"; }

std::vector<bool> path_param_flags(const std::vector<std::string>& segments) {
  // Forward pass equal to the backward recursion over runs of short numbers.
  std::vector<bool> flags(segments.size());
  // Each step reads the flag just written, so the order must be left to right.
  for (size_t i = 0; i < segments.size(); ++i) flags[i] = is_param_at(segments, i, i > 0 && flags[i - 1]);
  return flags;
}

bool is_path_param(std::string_view segment) { return is_strong_param(segment); }

// Judges the given segment at a position and reads only the segments before it, so index may equal
// segments.size(), as for a segment about to be appended.
bool is_path_param(std::string_view segment, const std::vector<std::string>& segments, size_t index) {
  if (is_strong_param(segment)) return true;
  if (!is_numeric(segment)) return false;
  if (index == 0 || index > segments.size()) return false;
  if (!can_parent_short_number(segments[index - 1])) return false;
  // Start where the previous segment can be decided without context of its
  // own predecessor, then walk forward.
  size_t start = index - 1;
  // Steps back through the run of short numbers until a segment is decided without its
  // predecessor's flag: a strong parameter, a word, or a number whose parent rules it out.
  while (start > 0 && !is_strong_param(segments[start]) && is_numeric(segments[start]) &&
         can_parent_short_number(segments[start - 1]))
    --start;
  bool flag = false;
  // For "users/12/34" and index 2 the walk starts at "users" (false), then "12" is true, so "34"
  // is refused.
  for (size_t j = start; j < index; ++j) flag = is_param_at(segments, j, j > start && flag);
  return !flag;
}

namespace {

std::string name_from_flags(const std::vector<std::string>& segments, const std::vector<bool>& flags, size_t index,
                            std::unordered_set<std::string>& used_names) {
  std::string base;
  // Looks backwards for the nearest segment that is no parameter, action or version: in
  // "orders/12345/detail/67890" both numbers are named after "orders".
  for (size_t j = index; j-- > 0;) {
    if (flags[j]) continue;
    std::string token = normalize_token(segments[j]);
    if (is_action_word(token) || is_version(token)) continue;
    base = singularize(segments[j]);
    break;
  }
  // Reached when nothing in front can name the parameter, as in "/12345", which gives
  // "path_param_id".
  if (base.empty()) base = "path_param";
  std::string name = base + "_id";
  // Repeats are numbered from 2: "order_id", then "order_id_2". The result depends on the names
  // already used, so parameters must be named in path order.
  for (int counter = 2; used_names.count(name); ++counter) name = base + "_id_" + std::to_string(counter);
  used_names.insert(name);
  return name;
}

// Returns one entry per set flag, in path order; normalize_path_template counts on that when it
// pairs them up again.
std::vector<RecordedPathParam> params_from_flags(const std::vector<std::string>& segments,
                                                 const std::vector<bool>& flags) {
  std::vector<RecordedPathParam> out;
  std::unordered_set<std::string> used;
  for (size_t i = 0; i < segments.size(); ++i) {
    if (!flags[i]) continue;
    out.push_back({name_from_flags(segments, flags, i, used), infer_path_param_type(segments[i]), true});
  }
  return out;
}

}  // namespace

// Share one used_names across the calls for a path, or two parameters may get the same name.
std::string infer_path_param_name(const std::vector<std::string>& segments, size_t index,
                                  std::unordered_set<std::string>& used_names) {
  return name_from_flags(segments, path_param_flags(segments), index, used_names);
}

std::vector<RecordedPathParam> extract_path_params(std::string_view path) {
  std::vector<std::string> segments = split_path(path);
  return params_from_flags(segments, path_param_flags(segments));
}

Json extract_path_params_json(std::string_view path) {
  Json out = Json::array();
  for (const RecordedPathParam& p : extract_path_params(path)) out.push_back(p.to_json());
  return out;
}

// "/api/orders/12345/items" becomes "/api/orders/{order_id}/items". Trailing and doubled slashes
// are lost in the split.
std::string normalize_path_template(std::string_view path) {
  std::vector<std::string> segments = split_path(path);
  std::vector<bool> flags = path_param_flags(segments);
  std::vector<RecordedPathParam> params = params_from_flags(segments, flags);
  std::string out;
  size_t k = 0;
  for (size_t i = 0; i < segments.size(); ++i) {
    if (i) out += '/';
    if (flags[i]) {
      out += '{';
      // k moves on only at flagged segments, which keeps it in step with params.
      out += params[k++].name;
      out += '}';
    } else {
      out += segments[i];
    }
  }
  // The split drops the leading slash, so it is put back; "/" alone stays "/".
  return starts_with(path, "/") ? "/" + out : out;
}

std::string strip_api_prefix(std::string_view path) {
  std::string_view rest = path;
  // Each pattern holds its closing slash, so "/apiary" is left alone. The loop goes on after a
  // match, but the rest begins with "/" again only where slashes were doubled.
  for (std::string_view prefix : PREFIX_PATTERNS)
    if (starts_with(rest, prefix)) rest.remove_prefix(prefix.size());
  return py_strip_chars(rest, "/");
}

std::string detect_api_prefix(std::string_view path) {
  for (std::string_view prefix : PREFIX_PATTERNS)
    if (starts_with(path, prefix)) return std::string(prefix.substr(0, prefix.size() - 1));
  return "";
}

std::string extract_module(std::string_view path) {
  std::string rest = strip_api_prefix(path);
  std::string first = rest.substr(0, rest.find('/'));
  std::string module = py_lower(clean_file_chars(first, "_"));
  // A path with nothing behind its prefix, or just "/", ends up here as "default".
  return module.empty() ? "default" : module;
}

std::string extract_resource_name(std::string_view path) {
  std::vector<std::string> pieces = split_path(strip_api_prefix(path));
  // Behind a prefix the first piece is the module: "/admin-api/system/user/list" keeps "user" and
  // "list", and "list" then falls out as an action. A lone piece stays, so "/api/users" still
  // gives "users".
  if (!detect_api_prefix(path).empty() && pieces.size() >= 2) pieces.erase(pieces.begin());
  // Computed after the erase, so that the flags line up with the remaining pieces.
  std::vector<bool> flags = path_param_flags(pieces);
  std::vector<std::string> kept;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (flags[i] || is_action_word(py_lower(pieces[i]))) continue;
    kept.push_back(pieces[i]);
  }
  // With just parameters and actions left, the module stands in: "/admin-api/system/list" gives
  // "system".
  if (kept.empty()) return module_with_underscores(path);
  std::string name = py_lower(clean_file_chars(replace_all(join(kept, "_"), "-", "_"), "_"));
  return name.empty() ? module_with_underscores(path) : name;
}

std::string guess_action_from_path(std::string_view path) {
  std::vector<std::string> pieces = py_split(strip_api_prefix(path), "/");
  // The last action in the path wins, and parameters behind it do not hide it:
  // "/api/user/update/12345" gives "update". Whole pieces are compared, so "update-status" is no
  // action.
  for (size_t i = pieces.size(); i-- > 0;) {
    std::string lower = py_lower(pieces[i]);
    if (is_action_word(lower)) return lower;
  }
  return "";
}

// An action takes precedence over the HTTP method: GET with "user_role" and "list" gives
// "listUserRole", and without an action "getUserRole".
std::string synthesize_controller_method(std::string_view method, std::string_view resource_name,
                                         std::string_view action) {
  std::string verb;
  if (!action.empty()) {
    verb = std::string(action);
  } else {
    auto it = METHOD_VERBS.find(py_upper(method));
    // A method without an entry, such as HEAD, serves as the verb itself in lower case.
    verb = it != METHOD_VERBS.end() ? it->second : py_lower(method);
  }
  std::vector<std::string> parts = py_split(resource_name, "_");
  std::string camel = parts.empty() ? std::string() : parts[0];
  for (size_t i = 1; i < parts.size(); ++i) camel += capitalize_part(parts[i]);
  std::u32string cps = to_u32(camel);
  // An empty resource name leaves just the verb.
  if (cps.empty()) return verb;
  return verb + py_upper(from_u32(cps.substr(0, 1))) + from_u32(cps.substr(1));
}

std::string safe_filename_segment(std::string_view segment, std::string_view fallback) {
  // Dots are trimmed at both ends as well, so ".." comes out empty and gives the fallback. The
  // fallback is returned as given, without cleaning.
  std::string cleaned = clean_file_chars(segment, "_.");
  return cleaned.empty() ? std::string(fallback) : cleaned;
}

}  // namespace velkin::slugsmith
