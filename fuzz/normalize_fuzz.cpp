// Request normalisation and naming helpers over recorded text: host
// normalisation is idempotent and a host is allowed by its own normalised
// form; query flattening, path templates and names never fail.
#include <string>
#include <vector>

#include "common/slugsmith.hpp"
#include "common/slugsmith_parts.hpp"
#include "fuzz_check.hpp"
#include "recorder/normalize.hpp"

using namespace velkin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  const std::string host = normalize::normalize_host_name(text);
  FUZZ_CHECK(normalize::normalize_host_name(host) == host);
  if (!host.empty()) FUZZ_CHECK(normalize::host_allowed(text, {host}));
  for (const std::string& allowed : normalize::normalize_allowed_hosts(Json(std::string(text)))) {
    FUZZ_CHECK(!allowed.empty() && normalize::normalize_host_name(allowed) == allowed);
  }
  normalize::flatten_query_params(text);
  normalize::should_record(text, text, {"/api"}, false, {host}, std::string("GET"), {"/static"});

  slugsmith::normalize_path_template(text);
  slugsmith::extract_path_params_json(text);
  slugsmith::extract_module(text);
  slugsmith::guess_action_from_path(text);
  slugsmith::detect_api_prefix(text);
  slugsmith::strip_api_prefix(text);
  slugsmith::safe_filename_segment(text);
  const std::string resource = slugsmith::extract_resource_name(text);
  slugsmith::synthesize_controller_method("GET", resource, text);
  return 0;
}
