#pragma once
// The one rule for what counts as a credential when something is shown to a
// person or written to a file meant to be passed around (console text,
// --json output, reports, dry runs, error messages). What is stored or handed
// to the generated project keeps the real value; only the shown copy is masked.
#include <string>
#include <string_view>
#include <vector>

#include "support/value.hpp"

namespace velkin {

// A header name (any letter case, surrounding blanks ignored) that carries a
// credential: Authorization, Proxy-Authorization, Cookie, Set-Cookie, or one
// containing token, secret, passw, pwd, session, api-key, apikey, csrf or xsrf.
bool is_credential_header(std::string_view name);

// A body member or query parameter name that carries a credential: one
// containing passw, pwd, secret or token, or a bare "pass" as the whole name or
// a camel/snake suffix ("userPass", "db_pass"); "passed", "passRate" and
// "compass" are not credentials.
bool is_credential_member(std::string_view name);

// A copy of a header mapping, or of a list of [name, value] pairs, with every
// non-empty value of a credential header replaced by "***". Any other value
// comes back unchanged.
Json masked_headers(const Json& headers);

// A copy of a JSON value in which every non-empty scalar below a member named
// like a credential (is_credential_member) is "***"; lists are walked, keys and
// their order kept. `under_credential`: the value itself sits under such a
// name, so every non-empty scalar in it is hidden.
Json masked_members(const Json& value, bool under_credential = false);

// A form-encoded text ("a=1&password=x") with the non-empty value of every
// field whose decoded name (url_unquote_plus) is a credential replaced by
// "***". Fields are split at "&" only; everything else (other fields, blanks,
// line breaks, text that is not a field) is kept byte for byte.
std::string masked_form_text(std::string_view text);

// What a shown text must not hold of a header: for a credential header
// (is_credential_header) with a non-empty value, the value and, when a blank
// follows its scheme ("Bearer abc"), the stripped rest after the first blank;
// nothing for any other header.
std::vector<std::string> header_secrets(std::string_view name, std::string_view value);

// The URL without user information: "https://u:p@host:8080/x" gives
// "https://host:8080/x". A text without "scheme://" or without "@" in its
// authority comes back unchanged.
std::string without_userinfo(std::string_view url);

}  // namespace velkin
