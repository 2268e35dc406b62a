#pragma once
// Login-flow detection and the env.yaml auth writer.
//
// Reads one recorded session (or several role-tagged ones), finds the login
// call, an optional CSRF-token step, the accounts per role and the business
// headers sent after login, and owns the env.yaml format: block rendering,
// writing a fresh file and merging blocks into an existing one.
//
// Records handed out are plain ordered mappings (velkin::Json) with fixed key
// orders:
//   login chain: mode, steps, global_base_url, username, password, notes,
//                common_headers, [diagnostics], [accounts]
//   auth step:   name, method, base_url, path, body, body_type, extract,
//                inject_as, call_id, _explain
//   account:     role, username, password
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "support/value.hpp"

namespace velkin::authscout {

using Calls = std::vector<Json>;

// The login chain of one session. Throws velkin::Error when `auth_mode` is not
// "auto" or "multi_step" (before the store is opened) and when the session has
// no recorded calls. Not finding a login is no error: mode "unknown" with
// diagnostics ("auto"), or a placeholder chain ("multi_step").
Json detect_login_chain(const std::string& db_path, int64_t session_id, std::string_view auth_mode = "auto");

// One {role, username, password} per recorded actor with a qualifying login;
// an empty list when fewer than two actors qualify. Never raises for missing
// sessions or calls.
Json detect_accounts(const std::string& db_path, int64_t session_id);
// The same over the pooled calls of several sessions, in the given order. An
// empty id list gives an empty list without opening the store.
Json detect_accounts_multi(const std::string& db_path, const std::vector<int64_t>& session_ids);

struct EnvWriteResult {
  std::string path;    // the output path in normal textual form
  std::string status;  // "written" or "auth_skipped"
};

// Writes env.yaml from a login chain: a fresh file, or (merge) the chain's
// blocks merged into the existing file's text. A complete auth block of an
// existing file is kept when `merge` and `skip_if_configured` are both set
// (status "auth_skipped"). A null `response_contract` writes no contract
// block. The file is replaced atomically; parents are created.
EnvWriteResult write_env_yaml(const Json& chain, const std::string& output_path, bool merge = true,
                              const Json& response_contract = nullptr, bool skip_if_configured = true);

// The response-contract block of env.yaml: its lines joined by "\n", with
// no final line feed; the empty text for a null or empty contract.
std::string render_response_contract_block(const Json& contract);

// ---- shared with the checks and commands ---------------------------------------------

// Share of the business calls after login that must send a header with the
// same value for it to count as common.
inline constexpr double COMMON_HEADER_THRESHOLD = 0.5;

// Body keys read as the login's user name and password.
extern const std::vector<std::string> USERNAME_KEYS;
extern const std::vector<std::string> PASSWORD_KEYS;
// Path words that mark a login call.
extern const std::vector<std::string> LOGIN_PATH_KEYWORDS;

// True when one of `keys`, lower-cased, is among the key's spellings (lower
// case, dashes as underscores, word parts).
bool key_matches(const Json& key, const std::vector<std::string>& keys);
// A copy of a form mapping whose values under dynamic form keys (captcha, CSRF
// token) read "__TODO_DYNAMIC__" in YAML mode, else "***".
Json sanitize_form_mapping(const Json& mapping, bool yaml_mode);
// A recorded text as a double-quoted YAML scalar (JSON escaping).
std::string yaml_quoted(std::string_view text);
// One entry of a block mapping: indent + "key: " + value_text. A key longer
// than YAML allows for an implicit key (1,024 characters as written) takes
// the explicit form, "? key" and ": value" on two lines, which has no such
// limit, so the file always reads back.
std::string yaml_entry(std::string_view indent, std::string_view key, std::string_view value_text);

// ---- command output -----------------------------------------------------------------------------
// The --explain lines: recorded values escaped for the console, base URLs
// without user information, credential header values as "***".
void print_explain(const Json& chain, std::ostream& err);
// A copy of the chain as --json shows it: credentials masked, base URLs
// without user information; the chain itself is left as it is.
Json safe_chain_for_json(const Json& chain);

}  // namespace velkin::authscout