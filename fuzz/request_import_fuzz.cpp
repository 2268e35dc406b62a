// Auth import of a pasted curl command or raw HTTP request (UTF-8 text: the
// command refuses anything else before parsing): reading it raises nothing but
// velkin::Error, the tokenizer never yields an empty token, and the
// env.local.yaml written from whatever was read always reads back as the
// overlay it was written from.
#include <string>
#include <vector>

#include "analyzer/keyclip/keyclip.hpp"
#include "analyzer/keyclip/parts.hpp"
#include "fuzz_check.hpp"
#include "support/pyjson.hpp"
#include "support/text.hpp"
#include "support/yaml.hpp"

using namespace velkin;
using namespace velkin::keyclip;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  if (!is_valid_utf8(text)) return 0;
  for (const std::string& token : tokenize_curl_command(text)) FUZZ_CHECK(!token.empty());
  ParsedRequest request;
  try {
    request = parse_request_text(text);
  } catch (const Error&) {
    return 0;
  }
  FUZZ_CHECK(request.input_format.has_value());
  for (bool auth_only : {false, true}) {
    const FilterResult kept = filter_auth_material(request.headers, request.cookies, !auth_only);
    OverlayPayload payload;
    try {
      payload = build_overlay_payload(kept.headers, kept.cookies, DEFAULT_TTL_SECONDS, "", request.url).first;
    } catch (const Error&) {
      continue;  // a URL the splitter refuses
    }
    const std::string yaml = render_overlay_yaml(payload);
    Json back;
    try {
      back = yaml_safe_load(yaml);
    } catch (const YamlError& e) {
      std::fprintf(stderr, "written overlay does not read back: %s\n%s\n", e.what(), yaml.c_str());
      FUZZ_CHECK(false);
    }
    FUZZ_CHECK(dumps(back) == dumps(overlay_to_json(payload)));
  }
  return 0;
}
