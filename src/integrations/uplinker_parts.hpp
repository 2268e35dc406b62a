#pragma once
// Building blocks of the push (one row's requests, the search, one request,
// the row's payload, headers and the contract), for uplinker.cpp and its
// tests. Callers use uplinker.hpp.
#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>

#include "integrations/uplinker.hpp"
#include "support/value.hpp"

namespace velkin::uplinker {

// The text form of a contract member when it is set, else `fallback`.
std::string contract_text(const Json& contract, std::string_view key, std::string_view fallback = "");

// Result line of one payload row ("skip: ...", "dry-run", "ok: ...", "error: ...").
// A request off the base URL's origin is not sent: the row's line is "error: ".
// So is a request whose answer passes 16 MiB (not read further) or that lasts
// over 3 x `timeout` in all. Only a 2xx answer is "ok: "; redirects are not
// followed. An "error: " line of a refused answer shows its body with
// credential members and configured header values as "***" and control
// characters but line breaks escaped, cut to 2,000 characters with a note of
// how many were left out.
std::string push_one(const Json& row, const Json& contract, const std::string& base_url, const Json& headers,
                     const std::string& external_id_key, double timeout, bool dry_run, std::ostream& out);

// The first record of the search answer whose external-id member (named by
// `external_id_key` or the contract's search_query_field) equals the row's id,
// or null (no search path, dry run, refused search, no such record, or an
// answer of another shape).
Json search_existing(const std::string& base_url, const Json& contract, const Json& headers,
                     const std::string& external_id_key, const Json& external_id_value, double timeout, bool dry_run,
                     std::ostream& out);

// One request; `body` null sends none. Any HTTP status is returned with the
// parsed body (JSON when it parses, else the text; "" when empty). Raises
// Error when no response arrives (refused, unknown host, nothing moved for
// `timeout` seconds), when the body passes 16 MiB, and when the whole request
// lasts over 3 x `timeout`; no more than 16 MiB of a body is ever held.
std::pair<long, Json> send(const std::string& method, const std::string& url, const Json& headers, const Json& body,
                           double timeout);

// The request body of a row: without a contract field_map the row itself;
// else per field_map member the row's member it names (a text present in the
// row), otherwise the field_map value as written.
Json map_row_to_payload(const Json& row, const Json& contract);
// "Content-Type: application/json" first, then the configured headers.
Json resolve_headers(const Json& contract);
// The headers as printed: a non-empty credential header's text value masked.
Json mask_headers(const Json& headers);
// The name of the first header whose value still holds a "{NAME}" placeholder
// (letters, digits, "_", "." or "-" between the braces, blanks around them
// allowed: "Bearer {ORVALE_TOKEN}", "${TOKEN}", "{{ token }}"), or "" when none
// does. Values are sent as written, so such a header would carry the
// placeholder itself; a JSON value such as '{"a": 1}' is no placeholder.
std::string header_holding_placeholder(const Json& headers);
// The `api` mapping of velkin.yaml's orvale section; {} when it is missing,
// empty or no mapping.
Json load_api_contract(std::string_view project_dir);
// RFC 3986 query-component encoding: unreserved ASCII stays, other bytes %XX.
std::string percent_encode(std::string_view text);

}  // namespace velkin::uplinker
