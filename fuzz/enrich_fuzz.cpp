// Enrichment end to end over a generated Java repository: the input is split
// into a controller file and a DTO file, the repository is scanned and the
// request bodies' classes resolved. Nothing raises but velkin::Error, every
// endpoint's position key is a fixed point, and the path index reads back as
// the endpoints it was saved from.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "analyzer/backend_enrich/routemap.hpp"
#include "analyzer/backend_enrich/routemap_parts.hpp"
#include "analyzer/backend_enrich/shapeseeker.hpp"
#include "analyzer/backend_enrich/typeledger.hpp"
#include "analyzer/backend_enrich/typeledger_parts.hpp"
#include "fuzz_check.hpp"
#include "support/pyjson.hpp"
#include "support/text.hpp"

using namespace velkin;
namespace fs = std::filesystem;

namespace {

const fs::path& scratch_repo() {
  static const fs::path dir = fs::temp_directory_path() / ("velkin-enrich-fuzz-" + std::to_string(::getpid()));
  return dir;
}

void write(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(text.data(), static_cast<std::streamsize>(text.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  const size_t cut = text.find("\n=====\n");
  const std::string_view controller = text.substr(0, cut);
  const std::string_view dto = cut == std::string_view::npos ? std::string_view() : text.substr(cut + 7);
  const fs::path repo = scratch_repo();
  fs::remove_all(repo);
  const fs::path src = repo / "src/main/java/com/example";
  write(src / "web/DemoController.java", controller);
  write(src / "dto/DemoRequest.java", dto);

  std::vector<routemap::ControllerEndpoint> endpoints;
  try {
    endpoints = routemap::scan_repo(repo.string());
  } catch (const Error&) {
    return 0;
  }
  for (const auto& endpoint : endpoints) {
    FUZZ_CHECK(routemap::to_position_key(endpoint.position_key) == endpoint.position_key);
    FUZZ_CHECK(routemap::to_position_key(endpoint.path_template) == endpoint.position_key);
  }
  const std::string cache = (repo / "cache/path_index.json").string();
  routemap::save_index(endpoints, cache);
  const auto loaded = routemap::load_index(cache);
  FUZZ_CHECK(loaded.has_value() && loaded->size() == endpoints.size());
  for (size_t i = 0; i < endpoints.size(); ++i) {
    FUZZ_CHECK(dumps(routemap::endpoint_to_json((*loaded)[i])) == dumps(routemap::endpoint_to_json(endpoints[i])));
  }

  try {
    const typeledger::Typeledger ledger = typeledger::build_typeledger(repo.string());
    for (const auto& endpoint : endpoints) {
      if (endpoint.request_body) shapeseeker::resolve_dto(endpoint.request_body->type_name, repo.string(), ledger);
    }
    shapeseeker::resolve_dto("DemoRequest", repo.string(), ledger);
  } catch (const Error&) {
  }
  return 0;
}
