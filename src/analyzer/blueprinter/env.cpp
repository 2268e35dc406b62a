// env.yaml bootstrap of `velkin analyze convert --gen-env`.

#include <algorithm>
#include <array>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "analyzer/authscout/authscout.hpp"
#include "analyzer/blueprinter/blueprinter.hpp"
#include "analyzer/blueprinter/parts.hpp"
#include "analyzer/wrapguess/wrapguess.hpp"
#include "recorder/db.hpp"
#include "support/error.hpp"
#include "support/files.hpp"
#include "support/paths.hpp"
#include "support/pyfmt.hpp"
#include "support/regex.hpp"
#include "support/text.hpp"
#include "support/timeutil.hpp"

namespace velkin::blueprinter {

namespace {

// Matched as substrings of the lower-cased path, so the entries must be lower case. Their order
// does not affect the result, because find_login_path returns the path of the call and not the
// keyword.
constexpr std::array<std::string_view, 4> LOGIN_PATH_KEYWORDS = {"auth/login", "oauth/token", "login",
                                                                 "auth/authenticate"};
// Written as the login path when no recorded call supplies one, to be replaced by hand.
constexpr std::string_view TODO_LOGIN_PATH = "__TODO_LOGIN_PATH__";

// A value YAML reads back as the same integer: no sign but "-", no leading
// zero (YAML 1.1 would read "010" as octal), no underscores.
const Regex PLAIN_INTEGER_RE{R"(-?(?:0|[1-9][0-9]*))"};

std::string local_host_name() {
  std::string name = host_name();
  return name.empty() ? "localhost" : name;
}

// The static empty string lets a reference be returned for values that are not text. Otherwise the
// reference points into v and lasts only as long as v does.
const std::string& text_ref(const Json& v) {
  static const std::string empty;
  return v.is_string() ? v.get_ref<const std::string&>() : empty;
}

// The first matching call wins, in the order of the list. Only the comparison is lower-cased:
// "/Api/Login" matches "login" and is returned with its capitals. The method must be exactly
// "POST".
std::optional<std::string> find_login_path(const std::vector<Json>& calls) {
  for (const Json& call : calls) {
    if (text_ref(jget(call, "method")) != "POST") continue;
    const std::string path = py_lower(text_ref(jget(call, "path")));
    for (std::string_view keyword : LOGIN_PATH_KEYWORDS) {
      if (contains(path, keyword)) return text_ref(jget(call, "path"));
    }
  }
  return std::nullopt;
}

Json find_tenant_id(const std::vector<Json>& calls) {
  for (const Json& call : calls) {
    const Json& headers = jget(call, "request_headers");
    if (!headers.is_object()) continue;
    // The lower-case spelling takes precedence whenever its key is present. If the value chosen is
    // falsy, the search moves on to the next call rather than to the other spelling.
    const Json& value = headers.contains("tenant-id") ? headers["tenant-id"] : jget(headers, "Tenant-Id");
    if (py_truthy(value)) return value;
  }
  return nullptr;
}

// The old file is kept beside the new one: the skeleton replaces the whole
// file, and a hand-completed env.yaml is worth more than the skeleton.
void back_up_existing(const std::string& output_path, std::ostream* notices) {
  if (!file_exists(output_path)) return;
  // The copy would bring what a link leads to into the project.
  check_write_stays_in_project(output_path);
  const std::string base = output_path + ".bak." + local_stamp();
  std::string backup = base;
  // Two backups with the same stamp must not collide, as copy_file without options fails on an
  // existing target. The names tried are base, base-1, base-2 and so on.
  for (int n = 1; std::filesystem::exists(to_fs_path(backup)); ++n) backup = base + "-" + std::to_string(n);
  std::filesystem::copy_file(to_fs_path(output_path), to_fs_path(backup));
  if (notices) *notices << "已备份原 env.yaml 到: " << native_path_text(path_normalize(backup)) << '\n';
}

}  // namespace

std::string render_env_skeleton(const EnvSkeleton& facts) {
  using authscout::yaml_quoted;
  std::vector<std::string> lines = {
      "base_url: " + yaml_quoted(facts.base_url),
      "",
      "common_headers: {}",
      "",
      "request:",
      "  verify_ssl: false",
      "  proxy:",
      "    enabled: false",
      "    scheme: \"http\"",
      "    host: \"127.0.0.1\"",
      "    port: 8080",
      "",
      "auth:",
      "  type: multi_step",
      "  token_ttl_seconds: 1800",
      "  # TODO: detect-login 未识别到登录链，请按下面骨架填写真实路径 / 字段",
      "  steps:",
      "    - name: login",
      "      method: POST",
      "      path: " + yaml_quoted(facts.login_path ? *facts.login_path : std::string(TODO_LOGIN_PATH)),
      "      body:",
      "        username: \"\"",
      "        password: \"\"",
  };
  // The contract block is a single entry of lines that already holds its own line breaks, and the
  // empty entry before it separates it from the auth section.
  if (!facts.response_contract.is_null()) {
    lines.emplace_back("");
    lines.push_back(authscout::render_response_contract_block(facts.response_contract));
  }
  lines.emplace_back("");
  lines.emplace_back("test_data:");
  if (facts.tenant_id.is_null()) {
    lines.emplace_back("  tenant_id: 1");
  } else {
    const std::string tenant = py_str(facts.tenant_id);
    // An integer text such as "17" is written bare and reads back as a number. "007" fails the
    // pattern and is quoted, so its zeros survive.
    lines.push_back("  tenant_id: " + (PLAIN_INTEGER_RE.fullmatch(tenant) ? tenant : yaml_quoted(tenant)));
  }
  return join(lines, "\n") + "\n";
}

std::string generate_env_yaml(const std::string& db_path, std::optional<int64_t> session_id,
                              const std::string& output_path, const std::optional<std::vector<int64_t>>& session_ids,
                              const std::string& auth_mode, std::ostream* notices) {
  std::vector<int64_t> session_list = session_ids.value_or(std::vector<int64_t>{});
  // A session_id not yet in the list goes to the front and becomes primary: 5 with [7, 9] gives
  // [5, 7, 9]. One already listed keeps its place, so 9 with [7, 9] leaves 7 as primary.
  if (session_id && std::find(session_list.begin(), session_list.end(), *session_id) == session_list.end()) {
    session_list.insert(session_list.begin(), *session_id);
  }
  if (session_list.empty()) throw Error("generate_env_yaml: session_id or session_ids is required.");
  const int64_t primary = session_list.front();

  Json chain;
  try {
    chain = authscout::detect_login_chain(db_path, primary, auth_mode);
  } catch (const db::DatabaseError&) {
    throw;
  } catch (const FileError&) {
    throw;
  } catch (const Error&) {
    // No login recognised (bad auth mode, session without calls): the
    // skeleton is written instead.
    chain = nullptr;
  }

  Json session;
  std::vector<Json> calls;
  {
    // The block ends the connection's lifetime before the account detection below, which is given
    // the database path again.
    db::Connection conn = db::open_existing_store(db_path);
    session = db::get_session(conn, primary);
    // Calls are gathered in the order of session_list, which decides the first match in the
    // searches below. Only the primary session's own record is loaded.
    for (int64_t id : session_list) {
      Json rows = db::get_api_calls(conn, id);
      for (Json& row : rows) calls.push_back(std::move(row));
    }
  }
  Json contract = calls.empty() ? Json(nullptr) : wrapguess::infer_response_contract(calls);
  Json accounts = session_list.size() < 2 ? authscout::detect_accounts(db_path, primary)
                                          : authscout::detect_accounts_multi(db_path, session_list);
  if (!chain.is_null() && py_truthy(accounts)) chain["accounts"] = accounts;
  if (!chain.is_null()) {
    const Json& mode = jget(chain, "mode");
    // A chain with any mode but the text "unknown" is written by authscout, and the function ends
    // here. An "unknown" chain is treated like a missing one and falls through to the skeleton.
    if (!(mode.is_string() && mode.get_ref<const std::string&>() == "unknown")) {
      return authscout::write_env_yaml(chain, output_path, true, contract).path;
    }
  }

  // Past this check calls is not empty, which calls.front() below relies on.
  if (session.is_null() || calls.empty()) {
    throw Error("Session #" + std::to_string(primary) + " not found or empty.");
  }
  EnvSkeleton facts;
  const Json& base_url = jget(session, "base_url");
  if (py_truthy(base_url)) {
    facts.base_url = py_str(base_url);
  } else {
    const Json& first = calls.front();
    // Without a recorded base URL, one is put together from the first call, with "http" and the
    // local host name standing in for absent keys.
    facts.base_url = (first.contains("scheme") ? py_str(first["scheme"]) : std::string("http")) + "://" +
                     (first.contains("host") ? py_str(first["host"]) : local_host_name());
  }
  facts.login_path = find_login_path(calls);
  facts.response_contract = contract;
  facts.tenant_id = find_tenant_id(calls);
  const std::string text = render_env_skeleton(facts);

  // The order matters: the text is rendered in full first, so a failure there leaves the disk
  // untouched. The backup comes before the write, and an exception from it keeps the old file from
  // being replaced.
  back_up_existing(output_path, notices);
  write_file_atomic(output_path, to_platform_newlines(text));
  return native_path_text(path_normalize(output_path));
}

}  // namespace velkin::blueprinter
