// env.yaml: block rendering, fresh files and block-wise merging.
#include <unordered_set>

#include "analyzer/authscout/authscout.hpp"
#include "analyzer/authscout/parts.hpp"
#include "support/error.hpp"
#include "support/files.hpp"
#include "support/paths.hpp"
#include "support/pyfmt.hpp"
#include "support/pyjson.hpp"
#include "support/regex.hpp"
#include "support/text.hpp"
#include "support/yaml.hpp"

namespace velkin::authscout {

namespace {

// drop_header_comments() finds these two lines by exact comparison. If their wording changes, the
// lines already standing in existing files are no longer recognised and stay there above the new
// ones.
const std::string HEADERS_COMMENT_1 =
    "# 所有业务请求都会带的公共请求头（由 /velkin-detect-login 从 baseline 自动统计填充）";
const std::string HEADERS_COMMENT_2 =
    "# 单接口特定头存在 .velkin/<api>.json 的 headers 字段里，由 gen-script 按调用注入";

// Entries must be lower case, because is_auth_complete() lowercases the path before looking it up.
const std::unordered_set<std::string> PLACEHOLDER_TOKENS = {"", "todo", "__todo__", "__todo_dynamic__", "unknown"};
constexpr std::string_view DEMO_LOGIN_PATH = "/admin-api/system/auth/login";
constexpr std::string_view DEMO_LOGIN_USERNAME = "admin";
constexpr std::string_view DEMO_LOGIN_PASSWORD = "tovel597";

// Every falsy value gives empty text, so null, false and 0 are all treated as "not set" by the
// callers.
std::string falsy_empty_text(const Json& v) { return py_truthy(v) ? py_str(v) : ""; }

// JSON text made safe for the YAML reader: JSON leaves DEL, C1 controls and
// U+2028/U+2029 unescaped, but YAML refuses the former and folds the latter
// as line breaks. Such characters only occur inside JSON strings, where a
// \uXXXX escape means the same to both.
std::string yaml_safe_json(std::string_view json_text) {
  // Bytes that are not valid UTF-8 cannot be split into code points, so such text is passed on
  // unchanged.
  if (!is_valid_utf8(json_text)) return std::string(json_text);
  std::string out;
  out.reserve(json_text.size());
  for (char32_t cp : to_u32(json_text)) {
    bool escape =
        cp == 0x7F || (cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 || cp == 0xFFFE || cp == 0xFFFF;
    if (!escape) {
      append_utf8(out, cp);
      continue;
    }
    static const char* hex = "0123456789abcdef";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += hex[(cp >> shift) & 0xF];
  }
  return out;
}

// The JSON form of a value (default separators, non-ASCII kept).
std::string json_form(const Json& v) { return yaml_safe_json(dumps(v)); }

// A missing key fails as Python's KeyError reads: the key's repr.
const Json& chain_member(const Json& m, std::string_view key) {
  return required_member(m, key, [&] { return py_repr_str(key); });
}

// Words that the YAML 1.1 reader of the generated project takes as a
// boolean or null ("y" and "n" stay text there).
bool is_yaml_special_word(std::string_view s) {
  // The lookup is exact, with just the spellings the reader knows: "Yes" is special, "yEs" is
  // ordinary text.
  static const std::unordered_set<std::string> words = {"yes",  "Yes",   "YES",   "no",    "No",   "NO", "true", "True",
                                                        "TRUE", "false", "False", "FALSE", "on",   "On", "ON",   "off",
                                                        "Off",  "OFF",   "null",  "Null",  "NULL", "~"};
  return words.count(std::string(s)) > 0;
}

// A plain key that the YAML reader turns into a number ("0x10", "1_000",
// "1:30"), a float, a merge key or an error does not read back as itself.
// The key position is checked for merge keys; the scalar alone for its type,
// since the loaded mapping's keys are always text again ("1" from 1).
bool reads_back_as_itself(std::string_view key) {
  // Both loads must succeed. As a key, "1" comes back as the text "1" and passes the first test;
  // alone it loads as a number and fails the second. A reader error also means the key has to be
  // quoted.
  try {
    Json doc = yaml_safe_load(std::string(key) + ": 0");
    if (!doc.is_object() || doc.size() != 1 || doc.begin().key() != key) return false;
    const Json scalar = yaml_safe_load(key);
    return scalar.is_string() && scalar.get<std::string>() == key;
  } catch (const Error&) {
    return false;
  }
}

// The generated project's reader makes a date of such a key, which it then
// cannot send as JSON.
bool is_yaml_timestamp(std::string_view s) {
  // Either a bare date or a date with a time matches, and one-digit months, days and hours are
  // accepted: "2024-1-5" and "2024-01-05 9:30:00.5 +08:00" both do. The fraction and the zone
  // belong to the second form only. Since the whole text must match, "2024-01-05-x" does not.
  static const Regex re(
      R"((?:[0-9][0-9][0-9][0-9]-[0-9][0-9]?-[0-9][0-9]?)"
      R"(|[0-9][0-9][0-9][0-9]-[0-9][0-9]?-[0-9][0-9]?(?:[Tt]|[ \t]+)[0-9][0-9]?:[0-9][0-9]:[0-9][0-9])"
      R"((?:\.[0-9]*)?(?:[ \t]*(?:Z|[-+][0-9][0-9]?(?::[0-9][0-9])?))?))");
  return re.fullmatch(s).has_value();
}

}  // namespace

// A JSON string is also a double-quoted YAML scalar once yaml_safe_json() has escaped the
// characters the two treat differently.
std::string yaml_quoted(std::string_view text) { return json_form(Json(std::string(text))); }

// Returns the key plain where YAML reads it back unchanged, and in quotes otherwise. The tests
// only ever turn plain off, so a new rule can be added at any point among them.
std::string yaml_key(std::string_view key) {
  // The length shows whether anything was escaped: quoting alone adds 2 bytes. The 3-byte key a"b
  // becomes the 6-byte "a\"b" instead of 5 bytes, so it stays quoted. An empty key is quoted as
  // well, which is what makes front() and back() valid below.
  std::string quoted = yaml_quoted(key);
  // Anything that needs an escape (quotes, backslashes, controls, line breaks) is quoted.
  bool plain = !key.empty() && quoted.size() == key.size() + 2 && !is_yaml_special_word(key);
  if (plain) {
    // These characters have a meaning to YAML at the start of a scalar, so only the first
    // character is compared; "a-b" can stay plain while "-b" cannot.
    static const std::string_view indicators = "-?:,[]{}#&*!|>'\"%@`";
    if (indicators.find(key.front()) != std::string_view::npos) plain = false;
    // Outer spaces would be trimmed by the reader, and a final colon would run into the separator.
    if (key.front() == ' ' || key.back() == ' ' || key.back() == ':') plain = false;
    // Inside a plain key, ": " would end the key early and " #" would start a comment.
    if (contains(key, ": ") || contains(key, " #") || contains(key, "\ufeff")) plain = false;
    // The two checks that need a regex or the YAML reader come last and run only for keys that
    // passed the cheap ones.
    if (plain && (is_yaml_timestamp(key) || !reads_back_as_itself(key))) plain = false;
  }
  return plain ? std::string(key) : quoted;
}

std::string yaml_entry(std::string_view indent, std::string_view key, std::string_view value_text) {
  // Readers count the limit in characters; bytes are never fewer, so this
  // errs on the safe side for non-ASCII keys.
  constexpr size_t MAX_IMPLICIT_KEY = 1024;
  // The limit applies to the written form, so quotes and escapes count towards it.
  const std::string written = yaml_key(key);
  std::string out(indent);
  if (written.size() <= MAX_IMPLICIT_KEY) return out.append(written).append(": ").append(value_text);
  // A longer key uses the explicit form: "? key" on one line and ": value" on the next. Both
  // markers must stand at the same indent to belong to one entry.
  return out.append("? ").append(written).append("\n").append(indent).append(": ").append(value_text);
}

// ---- renderers ---------------------------------------------------------------------------------

std::vector<std::string> format_step_yaml(const Json& step, const std::string& indent) {
  // The members name, method and path are required, and chain_member() throws when one is absent.
  // The other members are optional and leave no line when they are missing or empty.
  std::vector<std::string> lines;
  const std::string& I = indent;
  lines.push_back(I + "- name: " + py_str(chain_member(step, "name")));
  // The recorded method as the client sent it: plain as usual, quoted where
  // YAML would read it otherwise.
  lines.push_back(I + "  method: " + yaml_key(py_str(chain_member(step, "method"))));
  const Json& base_url = jget(step, "base_url");
  if (py_truthy(base_url)) lines.push_back(I + "  base_url: " + yaml_quoted(py_str(base_url)));
  lines.push_back(I + "  path: " + yaml_quoted(py_str(chain_member(step, "path"))));
  const Json& body_type = jget(step, "body_type");
  // "json" is not written out; only a different body type gets a line of its own.
  if (py_truthy(body_type) && !(body_type.is_string() && body_type.get<std::string>() == "json"))
    lines.push_back(I + "  body_type: " + yaml_quoted(py_str(body_type)));
  const Json& body = jget(step, "body");
  if (body.is_object() && !body.empty()) {
    // Keys ignored for logins are removed first, so the form clean-up only sees the fields that
    // are going to be written.
    Json cleaned = sanitize_form_mapping(drop_ignored_login_keys(body), true);
    lines.push_back(I + "  body:");
    for (auto it = cleaned.begin(); it != cleaned.end(); ++it) {
      const Json& v = it.value();
      // The JSON form keeps the type of each value: the text "123" is written with quotes and the
      // number 123 without, so the request body is rebuilt with the same types.
      lines.push_back(
          yaml_entry(I + "    ", it.key(), v.is_string() ? yaml_quoted(v.get<std::string>()) : json_form(v)));
    }
  }
  const Json& extract = jget(step, "extract");
  if (py_truthy(extract)) {
    lines.push_back(I + "  extract:");
    lines.push_back(I + "    from: " + py_str(chain_member(extract, "from")));
    lines.push_back(I + "    name: " + yaml_quoted(py_str(chain_member(extract, "name"))));
  }
  const Json& inject = jget(step, "inject_as");
  if (py_truthy(inject)) {
    lines.push_back(I + "  inject_as:");
    lines.push_back(I + "    header: " + yaml_quoted(py_str(chain_member(inject, "header"))));
    // The template is optional, whereas an injection without a header name is an error.
    const Json& tmpl = jget(inject, "template");
    if (py_truthy(tmpl)) lines.push_back(I + "    template: " + yaml_quoted(py_str(tmpl)));
  }
  return lines;
}

std::vector<std::string> render_accounts_block(const Json& accounts, const std::string& indent) {
  std::vector<std::string> lines;
  // No lines at all are returned without accounts, so render_auth_block() can append the result
  // unconditionally.
  if (!py_truthy(accounts) || !accounts.is_array()) return lines;
  auto value_or_empty = [](const Json& entry, std::string_view key) {
    const Json& v = jget(entry, key);
    // A missing or falsy field is written as "", so each account has all three keys.
    return json_form(py_truthy(v) ? v : Json(""));
  };
  lines.push_back(indent + "accounts:");
  for (const Json& a : accounts) {
    lines.push_back(indent + "  - role: " + value_or_empty(a, "role"));
    lines.push_back(indent + "    username: " + value_or_empty(a, "username"));
    lines.push_back(indent + "    password: " + value_or_empty(a, "password"));
  }
  // The first account supplies the default role, which makes the order of the list significant.
  // The check at the top guarantees that there is a first entry.
  lines.push_back(indent + "default_role: " + value_or_empty(accounts.front(), "role"));
  return lines;
}

std::string render_auth_block(const Json& chain) {
  const Json& mode_v = jget(chain, "mode");
  // A chain without a mode is treated like one whose detection failed.
  std::string mode = chain.is_object() && chain.contains("mode") ? py_str(mode_v) : "unknown";
  std::vector<std::string> accounts = render_accounts_block(jget(chain, "accounts"));
  std::vector<std::string> lines;
  if (mode == "unknown") {
    // The placeholder path starts with "__TODO", which is_auth_complete() rejects. A later merge
    // therefore still replaces this block, even with skip_if_configured set.
    lines = {"auth:",
             "  type: multi_step",
             "  token_ttl_seconds: 1800",
             "  # TODO: 录制里未识别到合格登录调用，请参考 detect-login 输出的 diagnostics 修正",
             "  steps:",
             "    - name: login",
             "      method: POST",
             "      path: " + yaml_quoted("__TODO_LOGIN_PATH__"),
             "      body: {}"};
  } else {
    lines = {"auth:", "  type: multi_step", "  token_ttl_seconds: 1800", "  steps:"};
    if (chain.is_object() && chain.contains("steps")) {
      const Json& steps = chain["steps"];
      // An absent steps member is accepted and adds no steps. A null or any other value that is
      // not a list stops the rendering before anything is written.
      if (steps.is_null()) throw Error("'NoneType' object is not iterable");
      if (!steps.is_array()) throw Error("login chain steps must be a list");
      for (const Json& step : steps) {
        std::vector<std::string> step_lines = format_step_yaml(step);
        lines.insert(lines.end(), step_lines.begin(), step_lines.end());
      }
    }
  }
  // Accounts are added in both cases, so they are kept even when no login call was recognised.
  lines.insert(lines.end(), accounts.begin(), accounts.end());
  return join(lines, "\n");
}

std::string render_common_headers_block(const Json& common_headers) {
  // The comments are part of the block and stand above its key line. A merge must call
  // drop_header_comments() first, since replace_top_level_block() only replaces from the key line
  // down.
  std::vector<std::string> lines = {HEADERS_COMMENT_1, HEADERS_COMMENT_2};
  if (!common_headers.is_object() || common_headers.empty()) {
    lines.push_back("common_headers: {}");
  } else {
    lines.push_back("common_headers:");
    for (auto it = common_headers.begin(); it != common_headers.end(); ++it)
      lines.push_back(yaml_entry("  ", it.key(), json_form(it.value())));
  }
  return join(lines, "\n");
}

std::string render_response_contract_block(const Json& contract) {
  // Empty text tells write_env_yaml() that there is no contract, and the file then gets no such
  // block or keeps the one it has.
  if (!py_truthy(contract)) return "";
  const Json& success_v = jget(contract, "success");
  const Json success = py_truthy(success_v) ? success_v : Json::object();
  std::string type = falsy_empty_text(jget(success, "type"));
  if (type.empty()) type = "http_status";
  std::vector<std::string> lines = {"response_contract:", "  success:", "    type: " + type};
  // Only a business code is read from the response body, so the path to it is written for this
  // type alone; without a recorded path it is "code".
  if (type == "business_code") {
    std::string code_path = falsy_empty_text(jget(success, "code_path"));
    lines.push_back("    code_path: " + yaml_quoted(code_path.empty() ? "code" : code_path));
  }
  // The type of the value survives: 0 is written as a number and "0" in quotes. Booleans need
  // their own case because py_str() would spell them True and False. A missing or null value
  // becomes 200.
  const Json& sv = jget(success, "success_value");
  if (sv.is_boolean())
    lines.push_back(std::string("    success_value: ") + (sv.get<bool>() ? "true" : "false"));
  else if (sv.is_number())
    lines.push_back("    success_value: " + py_str(sv));
  else if (sv.is_null())
    lines.push_back("    success_value: 200");
  else
    lines.push_back("    success_value: " + yaml_quoted(py_str(sv)));
  lines.push_back("  data_path: " + yaml_quoted(falsy_empty_text(jget(contract, "data_path"))));
  lines.push_back("  token_path: " + yaml_quoted(falsy_empty_text(jget(contract, "token_path"))));
  return join(lines, "\n");
}

std::string render_test_strategy_block() {
  // This text is fixed. A merge adds it only when the file has no test_strategy key, so switches
  // changed by hand are kept.
  return join({"test_strategy:", "  # 控制 analyze convert 生成的用例蓝图。关闭某项后该类用例不再写入 .velkin/*.json。",
               "  auth:", "    invalid_token: true        # E2: 持有无效/过期 token",
               "    cross_role: true           # E3: 跨角色访问（仅在 auth.accounts ≥ 2 时实际触发）",
               "  lifecycle:", "    pagination_boundary: true  # F5: page/size 字段边界",
               "    repeat_create: true        # F2: POST 重复创建（需 gen-script 多步支持）",
               "    post_delete_access: true   # F3: 删除后再访问（需 gen-script 多步支持）", "  validation:",
               "    missing_required_per_field: false  # B1: 每个必填字段都铺一条（默认关，避免用例爆炸）",
               "    boundary_numeric: true             # 数值字段边界",
               "    injection_string: true             # 字符串字段注入"},
              "\n");
}

std::string render_request_block() {
  // The values are constants, and a merge puts this block in place of the existing request block.
  return join({"request:", "  verify_ssl: false", "  proxy:", "    enabled: false",
               "    scheme: " + yaml_quoted("http"), "    host: " + yaml_quoted("127.0.0.1"), "    port: 8080"},
              "\n");
}

// ---- merging -------------------------------------------------------------------------------------

bool is_auth_complete(const Json& auth) {
  // Decides whether an existing auth block is worth keeping. Only the first step is examined, and
  // any doubt about its shape gives false, which lets the merge replace the block.
  if (!auth.is_object()) return false;
  std::string type = py_lower(py_strip(falsy_empty_text(jget(auth, "type"))));
  if (type.empty() || type == "unknown" || type != "multi_step") return false;
  const Json& steps = jget(auth, "steps");
  if (!steps.is_array() || steps.empty()) return false;
  const Json& first = steps.front();
  if (!first.is_object()) return false;
  std::string path = py_strip(falsy_empty_text(jget(first, "path")));
  if (path.empty() || PLACEHOLDER_TOKENS.count(py_lower(path)) || starts_with(path, "__TODO")) return false;
  const Json& body = jget(first, "body");
  // The demo login is recognised only when path, user name and password all match. Changing any
  // one of them makes the block count as configured.
  if (body.is_object() && path == DEMO_LOGIN_PATH &&
      py_strip(falsy_empty_text(jget(body, "username"))) == DEMO_LOGIN_USERNAME &&
      py_strip(falsy_empty_text(jget(body, "password"))) == DEMO_LOGIN_PASSWORD)
    return false;
  return true;
}

namespace {

// The name must start in the first column and be followed by a colon, with optional blanks
// between. For "auth", both "auth:" and "auth :" match, while "auth_type:" and an indented "auth:"
// do not.
bool is_key_line(std::string_view line, std::string_view block_name) {
  if (!starts_with(line, block_name)) return false;
  std::string rest = py_lstrip(line.substr(block_name.size()));
  return !rest.empty() && rest.front() == ':';
}

std::optional<size_t> find_key_line(const std::vector<std::string>& lines, std::string_view block_name) {
  for (size_t i = 0; i < lines.size(); ++i)
    if (is_key_line(lines[i], block_name)) return i;
  return std::nullopt;
}

// The fixed comment lines of common_headers stand directly above its key line;
// they are dropped before the block (which brings them along) is replaced, so
// they stay single.
std::string drop_header_comments(const std::string& content) {
  std::vector<std::string> lines = py_splitlines(content);
  auto start = find_key_line(lines, "common_headers");
  if (!start) return content;
  // The walk goes upwards from the key line and stops at the first line that is neither comment,
  // so a blank line in between ends it and text further up is not touched.
  size_t first = *start;
  while (first > 0 && (lines[first - 1] == HEADERS_COMMENT_1 || lines[first - 1] == HEADERS_COMMENT_2)) --first;
  // With nothing to drop, the original text is returned rather than a rejoined copy.
  if (first == *start) return content;
  lines.erase(lines.begin() + static_cast<long>(first), lines.begin() + static_cast<long>(*start));
  std::string out = join(lines, "\n");
  if (!out.empty()) out += "\n";
  return out;
}

// Universal line breaks, and a byte-order mark is not part of the text.
std::string read_env_text(const std::string& path) {
  std::string text = read_text_file(path);
  if (starts_with(text, "\xEF\xBB\xBF")) text.erase(0, 3);
  // The pairs must be replaced first; otherwise each "\r\n" would turn into two line breaks.
  text = replace_all(text, "\r\n", "\n");
  return replace_all(text, "\r", "\n");
}

bool parses_as_mapping(std::string_view text) {
  try {
    const Json doc = yaml_safe_load(text);
    // An empty file or one with nothing but comments loads as null and counts as a mapping, since
    // blocks can be added to it.
    return doc.is_object() || doc.is_null();
  } catch (const YamlError&) {
    return false;
  }
}

}  // namespace

std::string replace_top_level_block(std::string_view content, std::string_view block_name, std::string_view new_block) {
  std::vector<std::string> lines = py_splitlines(content);
  auto start = find_key_line(lines, block_name);
  // A block that is not there yet is appended after one blank line, so the same call serves for
  // adding and for replacing.
  if (!start) return py_rstrip(content) + "\n\n" + std::string(new_block) + "\n";
  size_t end = lines.size();
  // The old block ends at the next line that has text in its first column and is not a comment.
  // Blank lines and unindented comments before that line are removed together with the block.
  for (size_t i = *start + 1; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (!py_strip(line).empty() && !starts_with(line, "#") && line.front() != ' ' && line.front() != '\t') {
      end = i;
      break;
    }
  }
  std::vector<std::string> out(lines.begin(), lines.begin() + static_cast<long>(*start));
  for (std::string& l : py_splitlines(new_block)) out.push_back(std::move(l));
  // The empty element leaves one blank line before the next block, or supplies the final line
  // break when this block was the last.
  out.emplace_back();
  out.insert(out.end(), lines.begin() + static_cast<long>(end), lines.end());
  std::string text = join(out, "\n");
  if (!ends_with(text, "\n")) text += "\n";
  return text;
}

EnvWriteResult write_env_yaml(const Json& chain, const std::string& output_path, bool merge,
                              const Json& response_contract, bool skip_if_configured) {
  // Without leading blanks in the pattern, only a top-level base_url matches; the indented one of
  // a login step is not mistaken for it.
  static const Regex base_url_re(R"((?m)^base_url\s*:.*$)");
  static const Regex test_strategy_re(R"((?m)^test_strategy\s*:)");

  const std::string path = output_path;
  const bool exists = file_exists(path);
  bool auth_skipped = false;
  // Keeping the auth block needs all three: a merge, the caller's wish and an existing file. A
  // file that cannot be parsed counts as not configured.
  if (merge && skip_if_configured && exists) {
    Json doc = Json::object();
    try {
      doc = yaml_safe_load(read_env_text(path));
    } catch (const YamlError&) {
      doc = Json::object();
    }
    auth_skipped = is_auth_complete(jget(doc, "auth"));
  }

  // All blocks are rendered before the disk is changed, so a malformed chain throws without
  // creating a directory or altering the file. The auth block is rendered even when it will be
  // skipped, so its errors appear in that case too.
  const std::string auth_text = render_auth_block(chain);
  const std::string request_text = render_request_block();
  const std::string contract_text = render_response_contract_block(response_contract);
  const std::string strategy_text = render_test_strategy_block();
  const Json& headers = jget(chain, "common_headers");
  const std::string headers_text = render_common_headers_block(py_truthy(headers) ? headers : Json::object());

  const std::string global_base_url = falsy_empty_text(jget(chain, "global_base_url"));
  const std::string base_line = !global_base_url.empty()
                                    ? "base_url: " + yaml_quoted(global_base_url)
                                    : "base_url: " + yaml_quoted(PLACEHOLDER_BASE_URL) + "  # TODO";

  std::string parent = path_parent(path);
  if (!parent.empty()) make_dirs(parent);

  std::string content;
  if (merge && exists) {
    content = read_env_text(path);
    // Noted before any edit, so that the check after the merge blames only damage done here. A
    // file that was already unreadable is not refused on that ground.
    const bool was_mapping = parses_as_mapping(content);
    if (!auth_skipped) content = replace_top_level_block(content, "auth", auth_text);
    content = replace_top_level_block(content, "request", request_text);
    // The old comment lines go first because the new block brings its own pair.
    content = replace_top_level_block(drop_header_comments(content), "common_headers", headers_text);
    if (!contract_text.empty()) content = replace_top_level_block(content, "response_contract", contract_text);
    if (!test_strategy_re.search(content)) content = py_rstrip(content) + "\n\n" + strategy_text + "\n";
    if (auto m = base_url_re.search(content)) {
      std::string line(m->group());
      if (!global_base_url.empty() && (contains(line, PLACEHOLDER_BASE_URL) || contains(line, "# TODO")))
        content =
            content.substr(0, m->start()) + "base_url: " + yaml_quoted(global_base_url) + content.substr(m->end());
    } else {
      // A file without the key gets it at the very top, with either the detected URL or the marked
      // placeholder.
      content = base_line + "\n\n" + content;
    }
    // The merge follows block-style lines only; a readable file in another
    // form (flow style, document markers) is refused rather than broken.
    if (was_mapping && !parses_as_mapping(content))
      throw Error("cannot merge into " + path +
                  ": the merged text would no longer be valid YAML; "
                  "rewrite it in block style first");
  } else {
    // For a fresh file the empty strings become the blank lines between blocks, and the last one
    // gives the final line break.
    std::vector<std::string> items = {base_line, "", headers_text, "", request_text, "", auth_text, ""};
    if (!contract_text.empty()) {
      items.push_back(contract_text);
      items.emplace_back();
    }
    for (const std::string& s :
         {strategy_text, std::string(), std::string("test_data:"), std::string("  tenant_id: 1"), std::string()})
      items.push_back(s);
    content = join(items, "\n");
  }
  // Reached only after the merged text passed its check, so a refused merge leaves the old file as
  // it was. Line breaks were unified on reading and are turned into the platform's form here.
  write_file_atomic(path, to_platform_newlines(content));
  return {native_path_text(path_normalize(path)), auth_skipped ? "auth_skipped" : "written"};
}

}  // namespace velkin::authscout
