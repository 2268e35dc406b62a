// The fixture the generated-suite tests share: a scratch folder `root_` with
// an empty project at root_/api_tests (`proj_`), and files written into it.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "testkit/scratch.hpp"

namespace velkin::testkit {

class ProjectTest : public ::testing::Test {
 protected:
  ProjectTest() { std::filesystem::create_directories(proj_); }

  // Writes a file below the project, creating its folders.
  void write(const std::string& rel, const std::string& text) const {
    write_file(std::filesystem::path(proj_) / rel, text);
  }

  ScratchDir scratch_{"velkin_suite"};
  std::string root_ = scratch_.str();
  std::string proj_ = root_ + "/api_tests";
};

}  // namespace velkin::testkit
