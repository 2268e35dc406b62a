/*
 * Points the process at a fresh directory tree before a test and puts its old state back
 * afterwards, while a helper runs a command entry point against in-memory streams. The working
 * directory and the home variable are process-wide, so two such tests must not overlap in one
 * process.
 */
#pragma once
// The fixture of the setup commands' tests: a scratch directory that is the
// working directory and HOME for the duration of a test.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cli/argparse.hpp"
#include "cli/io.hpp"
#include "support/files.hpp"
#include "support/os.hpp"
#include "support/os_parts.hpp"
#include "support/paths.hpp"
#include "testkit/scratch.hpp"

namespace velkin::testkit {

class HomeScratchTest : public ::testing::Test {
 protected:
  // The variable the home directory is read from (Path.home()'s rules).
  static constexpr const char* HOME_VARIABLE = os::WINDOWS ? "USERPROFILE" : "HOME";

  void SetUp() override {
    scratch_ = std::make_unique<ScratchDir>("velkin-setup");
    root_ = path_resolve(scratch_->str());
    // Both old values must be read before the lines below replace them.
    old_cwd_ = current_dir();
    old_home_ = os::environment_value(HOME_VARIABLE);
    home_ = path_join(root_, "home");
    work_ = path_join(root_, "work");
    make_dirs(home_);
    make_dirs(work_);
    os::set_environment_value(HOME_VARIABLE, home_);
    std::filesystem::current_path(to_fs_path(work_));
  }
  void TearDown() override {
    std::error_code ec;
    // Leaves the scratch tree before its owner is destroyed, since Windows won't delete a current
    // directory. With `ec` a failure doesn't throw, so the remaining restores still run.
    std::filesystem::current_path(to_fs_path(old_cwd_), ec);
    os::set_environment_value(HOME_VARIABLE, old_home_);
    scratch_.reset();
  }

  struct Run {
    int status;
    std::string out;
    std::string err;
  };
  template <typename F>
  Run run(F&& entry) {
    std::istringstream in;
    std::ostringstream out, err;
    cli::Io io{in, out, err};
    int status;
    // A parser exit becomes a plain status; other exceptions reach the test and the captured text
    // is lost.
    try {
      status = entry(io);
    } catch (const cli::ParserExit& e) {
      status = e.status;
    }
    return {status, out.str(), err.str()};
  }

  std::unique_ptr<ScratchDir> scratch_;
  std::string root_, work_, home_, old_cwd_;
  std::optional<std::string> old_home_;
};

// Ends the last line too: {"a", "b"} gives "a\nb\n", an empty list "".
inline std::string join_lines(const std::vector<std::string>& lines) {
  std::string s;
  for (const std::string& l : lines) s += l + "\n";
  return s;
}

}  // namespace velkin::testkit
