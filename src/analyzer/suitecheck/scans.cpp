// The validator's read-only checks: code-file line scans, the pytest.ini
// lookup, the catalog YAML check and the env.yaml auth checks.
#include <filesystem>
#include <set>
#include <system_error>

#include "analyzer/caseharvest/caseharvest.hpp"
#include "analyzer/suitecheck/parts.hpp"
#include "analyzer/suitecheck/suitecheck.hpp"
#include "support/files.hpp"
#include "support/paths.hpp"
#include "support/pyfmt.hpp"
#include "support/regex.hpp"
#include "support/text.hpp"
#include "support/yaml.hpp"

namespace velkin::suitecheck {

namespace {

// A quoted URL path with a segment of five or more digits.
const Regex HARDCODED_PATH_ID_RE(R"(["\'][^"\']*/\d{5,}(?:/|["\']))");
// An id-like name given a literal id later on the same line, no comment between.
const Regex HARDCODED_ID_ASSIGN_RE(R"(\b(?:note_id|post_id|user_id|resource_id|id)\b[^#\n]*\b\d{5,}\b)");
// Needs a name containing "resp" directly before the call: `resp.json()` and
// `login_response.json()` match, `r.json()` and `safe_json(resp)` do not. The match is
// case-sensitive.
const Regex RESPONSE_JSON_CALL_RE(R"(\b\w*(?:resp|response)\w*\.json\()");

// looks_like_credential lower-cases a key before it looks here and in USERNAME_KEYS, so an entry
// with a capital letter would never match.
const std::set<std::string> PASSWORD_KEYS = {"password", "passwd", "pwd", "secret"};
const std::set<std::string> USERNAME_KEYS = {"username", "user",      "account", "email",
                                             "login",    "loginname", "mobile",  "phone"};
const std::set<std::string> SAFE_SECRET_PLACEHOLDERS = {
    "",
    "__TODO_DYNAMIC__",
    "__TODO_PASSWORD__",
    "__TODO_USERNAME__",
    "TODO",
    "todo",
    "placeholder",
    "PLACEHOLDER",
    "admin",
    "tovel597",
    "root",
    "password",
    "907315",
    "yourpassword",
    "your-password",
    "your_password",
    "test",
    "demo",
    "guest",
};
// The empty string is listed because load_env_auth yields it for a missing or empty type. Entries
// must be lower case, as auth_type is.
const std::set<std::string> SUPPORTED_AUTH_TYPES = {"multi_step", "none", ""};

// The error_code overload makes a failed lookup, such as an unreadable parent directory, count as
// "not there" instead of throwing out of a scan.
bool path_exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(to_fs_path(path), ec);
}

// The part of `path` below the normalised `base` that the glob joined it onto.
std::string_view below(std::string_view base, std::string_view path) {
  if (base == ".") return path;
  // With base "proj", "proj/apis/user.py" becomes "apis/user.py". The slash is removed separately
  // because a base of "/" already ends in one.
  if (starts_with(path, base)) {
    path.remove_prefix(base.size());
    if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  }
  return path;
}

// The content is trimmed, so a finding does not show the indentation of the source line.
Json line_finding(const std::string& file, size_t line, const std::string& text) {
  Json f = Json::object();
  f["file"] = native_path_text(file);
  f["line"] = static_cast<long long>(line);
  f["content"] = py_strip(text);
  return f;
}

// Appends at most one finding per line, in file order, after those already in `findings`. That
// lets a caller gather many files into one array. Line numbers start at 1, hence i + 1.
template <class Pred>
void scan_lines(const std::string& path, Pred&& flagged, Json& findings) {
  const std::vector<std::string> lines = py_splitlines(read_text_file(path));
  for (size_t i = 0; i < lines.size(); ++i)
    if (flagged(lines[i])) findings.push_back(line_finding(path, i + 1, lines[i]));
}

// env.yaml as both auth checks read it.
struct EnvAuth {
  bool present = false;  // a file exists at the path
  bool parse_failed = false;
  std::string parse_message;
  std::string path;
  // Stays null when the file is absent, fails to parse, is no mapping or has an `auth` that is
  // neither empty nor a mapping. Both auth checks use is_object() on it as their gate.
  Json auth;  // mapping, or null when unusable
  // Trimmed and lower-cased, so " Multi_Step " reads as "multi_step"; empty when the type is
  // missing or falsy.
  std::string auth_type;
};

EnvAuth load_env_auth(std::string_view project_dir) {
  EnvAuth env;
  env.path = path_join(project_dir, "env.yaml");
  if (!path_exists(env.path)) return env;
  env.present = true;
  Json data;
  try {
    data = yaml_safe_load(read_text_file(env.path));
  } catch (const YamlError& e) {
    env.parse_failed = true;
    // The reader's full message quotes the offending source line, which may
    // be the password itself: the report names only the kind and position.
    env.parse_message = e.kind + " at line " + std::to_string(e.line) + ", column " + std::to_string(e.column);
    return env;
  }
  // A document that is no mapping has no auth block to check.
  if (!data.is_object()) return env;
  Json auth = jget(data, "auth");
  // A missing or empty auth block becomes an empty mapping: it is usable, has the type "" and
  // gives no findings. A non-empty list or text under `auth` is instead left out by the next test.
  if (!py_truthy(auth)) auth = Json::object();
  if (!auth.is_object()) return env;
  const Json& type = jget(auth, "type");
  env.auth_type = py_truthy(type) ? py_lower(py_strip(py_str(type))) : std::string();
  // Moved only after auth_type has been built, because `type` refers into `auth`.
  env.auth = std::move(auth);
  return env;
}

// Null, false, 0 and empty containers become "", which looks_like_credential rejects at once.
std::string value_text(const Json& v) { return py_truthy(v) ? py_str(v) : std::string(); }

// Only a missing or falsy member becomes an empty list. Any other value comes back as it is, even
// a text or mapping, so callers must still test is_array().
Json member_list(const Json& auth, const char* key) {
  const Json& v = jget(auth, key);
  return py_truthy(v) ? v : Json::array();
}

}  // namespace

std::vector<std::string> iter_python_files(std::string_view project_dir) {
  return glob_files_recursive(project_dir, "*.py");
}

Json scan_for_hardcoded_ids(std::string_view project_dir) {
  Json findings = Json::array();
  for (const std::string& path : iter_python_files(project_dir)) {
    // A line that meets both rules still gives one finding. "/notes/12345" is flagged;
    // "/notes/1234" has too few digits, and "/notes/12345?page=2" has neither a slash nor a quote
    // after them.
    scan_lines(
        path,
        [](const std::string& line) { return HARDCODED_PATH_ID_RE.test(line) || HARDCODED_ID_ASSIGN_RE.test(line); },
        findings);
  }
  return findings;
}

Json scan_for_response_json_calls(std::string_view project_dir) {
  Json findings = Json::array();
  const std::string base = path_normalize(project_dir);
  for (const std::string& path : iter_python_files(project_dir)) {
    const std::string name = path_name(path);
    // Skipped at any depth, before the folder test, so a conftest.py inside apis is not scanned
    // either.
    if (name == "conftest.py") continue;
    const std::string_view rel = below(base, path);
    const size_t slash = rel.find('/');
    // Only the first folder below the project counts: "apis/user.py" qualifies,
    // "common/apis/user.py" does not. Scripts named test_* qualify at any depth.
    const bool api_module = slash != std::string_view::npos && rel.substr(0, slash) == "apis";
    const bool test_script = starts_with(name, "test_");
    if (!api_module && !test_script) continue;
    scan_lines(
        path, [](const std::string& line) { return RESPONSE_JSON_CALL_RE.test(line); }, findings);
  }
  return findings;
}

std::pair<bool, std::string> detect_pytest_ini(std::string_view project_dir, std::string_view root_dir) {
  const std::string own = path_join(project_dir, "pytest.ini");
  if (path_exists(own)) return {true, own};
  const std::string root = path_join(root_dir, "pytest.ini");
  if (path_exists(root)) return {true, root};
  // The project's own candidate is returned with false so that the report can still name a path
  // next to MISSING.
  return {false, own};
}

Json scan_malformed_testdata(std::string_view project_dir) {
  Json findings = Json::array();
  for (const std::string& path : caseharvest::iter_testdata_files(project_dir)) {
    const std::string text = read_text_file(path);
    try {
      // The parsed value is dropped; only whether the reader throws matters. One bad file adds a
      // finding and the loop goes on to the next.
      yaml_safe_load(text);
    } catch (const YamlError& e) {
      const std::string message = e.what();
      std::string error;
      // A blank message falls back to the error's kind. Otherwise only the first line is kept, so
      // a finding stays on one line in the printed report.
      if (py_strip(message).empty()) {
        error = e.kind;
      } else {
        const std::vector<std::string> lines = py_splitlines(message);
        error = lines.empty() ? std::string() : lines.front();
      }
      findings.push_back(Json{{"file", native_path_text(path)}, {"error", error}});
    }
  }
  return findings;
}

// Both sides must agree: the key has to be a known name and the value must not be blank, a
// placeholder or a braced reference. "Password" with "Xy12" gives true, with "{pwd}" false;
// "token" gives false for any value.
bool looks_like_credential(std::string_view key, std::string_view value) {
  if (py_strip(value).empty()) return false;
  if (SAFE_SECRET_PLACEHOLDERS.count(std::string(value))) return false;
  // A braced template reference is filled in at run time.
  if (starts_with(value, "{") && ends_with(value, "}")) return false;
  const std::string k = py_lower(key);
  return PASSWORD_KEYS.count(k) > 0 || USERNAME_KEYS.count(k) > 0;
}

Json scan_env_for_secrets(std::string_view project_dir) {
  Json findings = Json::array();
  const EnvAuth env = load_env_auth(project_dir);
  // After a parse failure there is no auth block to search, so this finding stands alone. It also
  // makes the check fail instead of passing a file that could not be read as YAML.
  if (env.parse_failed) {
    findings.push_back(
        Json{{"file", native_path_text(env.path)}, {"field", "parse_error"}, {"value", env.parse_message}});
    return findings;
  }
  if (!env.auth.is_object()) return findings;
  // Takes only the field's path, never its value, so a credential cannot reach the report through
  // it.
  auto add = [&](const std::string& field) {
    findings.push_back(Json{{"file", native_path_text(env.path)}, {"field", field}, {"value", "***"}});
  };

  if (env.auth_type == "multi_step") {
    const Json steps = member_list(env.auth, "steps");
    if (steps.is_array()) {
      for (size_t i = 0; i < steps.size(); ++i) {
        if (!steps[i].is_object()) continue;
        Json body = jget(steps[i], "body");
        if (!py_truthy(body)) body = Json::object();
        if (!body.is_object()) continue;
        // Only the body's direct members are tested; nested mappings are not searched.
        for (const auto& item : body.items())
          if (looks_like_credential(item.key(), value_text(item.value())))
            add("auth.steps[" + std::to_string(i) + "].body." + item.key());
      }
    }
  }

  // Accounts are checked for any auth type, unlike the steps above. The index counts skipped
  // entries too: in a list of a plain text followed by a mapping with a password, the field is
  // "auth.accounts[1].password".
  const Json accounts = member_list(env.auth, "accounts");
  if (accounts.is_array()) {
    for (size_t i = 0; i < accounts.size(); ++i) {
      if (!accounts[i].is_object()) continue;
      for (const auto& item : accounts[i].items()) {
        if (item.key() == "role") continue;
        if (looks_like_credential(item.key(), value_text(item.value())))
          add("auth.accounts[" + std::to_string(i) + "]." + item.key());
      }
    }
  }
  return findings;
}

Json scan_env_for_unsupported_auth_type(std::string_view project_dir) {
  Json findings = Json::array();
  const EnvAuth env = load_env_auth(project_dir);
  // A file that failed to parse has a null auth and gives nothing here; scan_env_for_secrets
  // reports it, so the error appears once.
  if (!env.auth.is_object() || SUPPORTED_AUTH_TYPES.count(env.auth_type)) return findings;
  Json f = Json::object();
  f["file"] = native_path_text(env.path);
  f["field"] = "auth.type";
  f["value"] = env.auth_type;
  f["hint"] = "auth.type=" + py_repr_str(env.auth_type) +
              " 不再被 conftest 支持。本版本仅保留 multi_step。重跑 /velkin-detect-login 让它产出 multi_step "
              "配置，或手工把 type 改为 multi_step。";
  findings.push_back(std::move(f));
  return findings;
}

}  // namespace velkin::suitecheck
