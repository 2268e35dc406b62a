#pragma once
// Building blocks of login detection and the env.yaml writer, shared by
// authscout.cpp and env.cpp and checked by the tests. Callers use authscout.hpp.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "analyzer/authscout/authscout.hpp"
#include "support/value.hpp"

namespace velkin::authscout {

// The base URL written when a recording yields none; a merge also recognises
// it as a line still to be filled in.
inline constexpr std::string_view PLACEHOLDER_BASE_URL = "http://127.0.0.1:8080";

// Block renderers: each returns the block's lines joined by "\n", with no
// final line feed.
std::string render_auth_block(const Json& chain);
std::string render_common_headers_block(const Json& common_headers);
std::string render_test_strategy_block();
std::string render_request_block();

// Header values longer than this (in code points) never count as common.
inline constexpr size_t COMMON_HEADER_MAX_VALUE_LEN = 256;

// Form keys whose values are made per page (masked when shown or written),
// and body keys left out of a login chain.
extern const std::vector<std::string> DYNAMIC_FORM_KEYWORDS;
extern const std::vector<std::string> IGNORED_LOGIN_BODY_KEYS;

// ---- reading recorded fields ---------------------------------------------------
std::string field_text(const Json& record, std::string_view key);  // "" when falsy
int64_t field_int(const Json& record, std::string_view key);       // 0 when falsy/unreadable

// ---- body keys and form values ------------------------------------------------------
std::vector<std::string> key_candidates(const Json& key);
Json sanitize_form_value(const Json& key, const Json& value, bool yaml_mode);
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
// True when the backend let a login call through: HTTP status below 400 and,
// when `contract` (a response_contract, wrapguess) judges by a business code
// that the answer carries, that code equal to its success value.
bool login_succeeded(const Json& call, const Json& contract);

// ---- common headers, accounts, diagnostics ----------------------------------------------
Json compute_common_headers(const Calls& calls, int64_t login_seq = 0, double threshold = COMMON_HEADER_THRESHOLD,
                            const std::optional<std::string>& primary_host = std::nullopt);
// Each actor's account from its first login call that succeeded (judged by
// the calls' own response contract), else from its first login call.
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
// A mapping key or a one-word value (a method): plain when YAML reads it back
// as the same text, else quoted.
std::string yaml_key(std::string_view key);

}  // namespace velkin::authscout
