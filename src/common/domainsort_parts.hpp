#pragma once
// Building blocks of the business host choice (auth paths and hosts, one
// call's score), for domainsort.cpp and its tests. Callers use domainsort.hpp.
#include <cstdint>
#include <string_view>

#include "common/domainsort.hpp"
#include "support/value.hpp"

namespace velkin::domainsort {

// True when the lower-cased path holds a login/logout/token/sso/... marker.
bool is_auth_only_path(std::string_view path);
// True when the host's first label is an auth marker ("sso", "auth", ...) or
// begins with one followed by "-".
bool looks_like_auth_host(std::string_view host);

// Business score of one call (possibly negative). Throws velkin::Error when
// the call is no mapping or its status_code cannot be read.
int64_t score_business_call(const Json& call);

}  // namespace velkin::domainsort
