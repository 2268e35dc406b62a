// Fixtures the backend-enrichment tests share: a scratch folder holding an
// empty backend checkout, with Java sources written into it per test.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "testkit/scratch.hpp"

namespace velkin::testkit {

// `dir_` is the scratch folder, `repo_` the checkout at dir_/repo: a
// std::string for the indexers that take a text path, a path otherwise.
template <class Repo = std::filesystem::path>
class JavaRepoTest : public ::testing::Test {
 protected:
  JavaRepoTest() { std::filesystem::create_directories(dir_ / "repo"); }

  // Writes a source below the checkout, creating its folders.
  void java(std::string_view rel, std::string_view content) const { write_file(dir_ / "repo" / rel, content); }

  ScratchDir scratch_{"velkin_enrich"};
  std::filesystem::path dir_ = scratch_.path();
  Repo repo_ = Repo((dir_ / "repo").string());
};

}  // namespace velkin::testkit
