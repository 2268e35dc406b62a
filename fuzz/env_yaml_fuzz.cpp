// The readers of an env.yaml someone edited by hand, and the merge writer
// that updates it: readers raise nothing but velkin::Error (most fall back
// to defaults), and a merge into a file that reads as a mapping gives a file
// that still reads as a mapping. (The merge replaces the first "auth:" block;
// a hand-edited file with a second one keeps it, and it wins on reading.)
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "analyzer/authscout/authscout.hpp"
#include "analyzer/blueprinter/blueprinter.hpp"
#include "analyzer/blueprinter/parts.hpp"
#include "analyzer/keyclip/keyclip.hpp"
#include "analyzer/keyclip/parts.hpp"
#include "fuzz_check.hpp"
#include "support/files.hpp"
#include "support/yaml.hpp"

using namespace velkin;

namespace {

const std::string& scratch_file() {
  static const std::string path = [] {
    const auto dir = std::filesystem::temp_directory_path() / ("velkin-env-fuzz-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    return (dir / "env.yaml").string();
  }();
  return path;
}

const Json& login_chain() {
  static const Json chain = Json::parse(R"({
    "mode": "multi_step", "global_base_url": "http://app.local", "username": "a", "password": "p", "notes": [],
    "common_headers": {"X-Tenant": "7"},
    "steps": [{"name": "login", "method": "POST", "base_url": null, "path": "/api/login",
               "body": {"username": "a", "password": "p"}, "body_type": "json", "extract": null,
               "inject_as": null, "call_id": 1}]})");
  return chain;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path = scratch_file();
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  blueprinter::load_test_strategy(path);
  blueprinter::load_auth_accounts(path);
  // load_yaml_file reads a false-like file ("OFF", "0") as an empty mapping;
  // only a file that is a mapping itself must stay one after the merge.
  bool mapping = false;
  try {
    keyclip::load_yaml_file(path);
    keyclip::extract_base_url(path);
    mapping = yaml_safe_load(read_text_file(path)).is_object();
  } catch (const Error&) {
  }
  try {
    authscout::write_env_yaml(login_chain(), path, /*merge=*/true, nullptr, /*skip_if_configured=*/false);
  } catch (const Error&) {
    return 0;
  }
  if (mapping) {
    Json merged;
    try {
      merged = yaml_safe_load(read_text_file(path));
    } catch (const YamlError& e) {
      std::fprintf(stderr, "merged env.yaml does not read back: %s\n", e.what());
      FUZZ_CHECK(false);
    }
    FUZZ_CHECK(merged.is_object() && merged.contains("auth"));
  }
  return 0;
}
