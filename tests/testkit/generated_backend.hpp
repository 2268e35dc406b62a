// Generated backends the enrichment benchmarks index: `files` Java sources
// spread over forty module packages, each written by the bench's generator.
// Benchmarks only: it pulls in no gtest.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <string>

#include "testkit/scratch.hpp"

namespace velkin::testkit {

using SourceOf = std::string (*)(size_t k);

class GeneratedRepo {
 public:
  GeneratedRepo(size_t files, SourceOf source) {
    for (size_t k = 0; k < files; ++k) {
      const std::string m = std::to_string(k % 40);
      write_file(dir_ / ("module" + m) / "src/main/java/com/acme" / ("m" + m) / ("Type" + std::to_string(k) + ".java"),
                 source(k));
    }
  }
  std::string path() const { return dir_.str(); }

 private:
  ScratchDir dir_{"velkin_enrich_bench"};
};

// One repository per generator and size, built on first use and kept for
// every run.
template <SourceOf Source>
const GeneratedRepo& generated_repo(size_t files) {
  static std::map<size_t, GeneratedRepo> repos;
  auto it = repos.find(files);
  if (it == repos.end()) it = repos.try_emplace(files, files, Source).first;
  return it->second;
}

}  // namespace velkin::testkit
