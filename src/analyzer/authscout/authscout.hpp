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
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/value.hpp"

namespace velkin::authscout {

using Calls = std::vector<Json>;

// The base URL written when a recording yields none; a merge also recognises
// it as a line still to be filled in.
inline constexpr std::string_view PLACEHOLDER_BASE_URL = "http://127.0.0.1:8080";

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

// Block renderers: each returns the block's lines joined by "\n", with no
// final line feed.
std::string render_auth_block(const Json& chain);
std::string render_common_headers_block(const Json& common_headers);
// The empty text for a null or empty contract.
std::string render_response_contract_block(const Json& contract);
std::string render_test_strategy_block();
std::string render_request_block();

// ---- building blocks, exposed for tests --------------------------------------------

inline constexpr double COMMON_HEADER_THRESHOLD = 0.5;
inline constexpr size_t COMMON_HEADER_MAX_VALUE_LEN = 256;

extern const std::vector<std::string> USERNAME_KEYS;
extern const std::vector<std::string> PASSWORD_KEYS;
extern const std::vector<std::string> DYNAMIC_FORM_KEYWORDS;
extern const std::vector<std::string> IGNORED_LOGIN_BODY_KEYS;
extern const std::vector<std::string> LOGIN_PATH_KEYWORDS;

// ---- reading recorded fields ---------------------------------------------------
std::string field_text(const Json& record, std::string_view key);  // "" when falsy
int64_t field_int(const Json& record, std::string_view key);       // 0 when falsy/unreadable

// ---- body keys and form values ------------------------------------------------------
std::vector<std::string> key_candidates(const Json& key);
bool key_matches(const Json& key, const std::vector<std::string>& keys);
Json sanitize_form_value(const Json& key, const Json& value, bool yaml_mode);
Json sanitize_form_mapping(const Json& mapping, bool yaml_mode);
Json drop_ignored_login_keys(const Json& body);
// (member name, value) of the first top-level member matching `keys`.
std::optional<std::pair<std::string, Json>> find_body_field(const Json& body, const std::vector<std::string>& keys);
// Dotted path of the first matching member; direct matches win over nested
// ones at every level; lists contribute their first element only.
std::optional<std::string> find_body_path(const Json& body, const std::vector<std::string>& keys,
                                          const std::string& prefix = "");
std::string call_base_url(const Json& call);
std::string request_content_type(const Json& call);

// ---- recognisers ----------------------------------------------------------------------
struct LoginTest {
  bool matched = false;
  std::vector<std::string> reasons;
};
struct TokenHint {
  std::optional<std::string> name;
  std::optional<std::string> value;
};

bool is_login_page(const Json& call);
const Json* find_previous_login_page(const Calls& calls, const Json& login_call);
std::optional<std::string> find_csrf_header_in_business_requests(const Calls& calls, int64_t after_seq);
TokenHint find_csrf_token_hints(const Json& call);
LoginTest is_json_login_call(const Json& call);
LoginTest is_form_login_call(const Json& call, const Calls& calls);
std::vector<std::string> is_csrf_call(const Json& call);
std::string guess_global_base_url(const Json& session, const Calls& calls);
bool looks_like_random_token(std::string_view value);
bool is_csrf_header_name(std::string_view name);

// ---- common headers, accounts, diagnostics ----------------------------------------------
Json compute_common_headers(const Calls& calls, int64_t login_seq = 0, double threshold = COMMON_HEADER_THRESHOLD,
                            const std::optional<std::string>& primary_host = std::nullopt);
Json collect_actor_accounts(const Calls& calls);
Json build_login_diagnostics(const Calls& calls);

// ---- chains ---------------------------------------------------------------------------------
// `username`/`password`: the recorded values (null when none was found).
Json build_multi_step_chain(const Json& login_call, const std::vector<std::string>& login_reasons,
                            const Json* csrf_call, const std::vector<std::string>& csrf_reasons,
                            const std::string& global_base_url, const std::optional<std::string>& inject_header_name,
                            const Json& username, const Json& password);
Json build_placeholder_chain(const std::string& global_base_url, const std::string& note);
// Detection over already-read records (session may be null). Throws
// velkin::Error for a bad auth mode; the caller handles an empty call list.
Json detect_login_chain_in(const Json& session, const Calls& calls, std::string_view auth_mode);

// ---- env.yaml ---------------------------------------------------------------------------------
std::vector<std::string> format_step_yaml(const Json& step, const std::string& indent = "    ");
std::vector<std::string> render_accounts_block(const Json& accounts, const std::string& indent = "  ");
bool is_auth_complete(const Json& auth);
std::string replace_top_level_block(std::string_view content, std::string_view block_name, std::string_view new_block);
// A recorded text as a double-quoted YAML scalar (JSON escaping).
std::string yaml_quoted(std::string_view text);
// A mapping key: plain when YAML reads it back as the same text, else quoted.
std::string yaml_key(std::string_view key);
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
