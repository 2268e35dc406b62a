#include "common/domainsort.hpp"

namespace velkin::domainsort {

bool is_probable_third_party_host(std::string_view) { return false; }
bool is_auth_only_path(std::string_view) { return false; }
bool looks_like_auth_host(std::string_view) { return false; }
int64_t read_status_code(const Json&) { return 0; }
int64_t score_business_call(const Json&) { return 0; }
std::string infer_primary_base_url(const std::vector<Json>&) { return ""; }
std::string infer_primary_base_url(const Json&) { return ""; }

}  // namespace velkin::domainsort
