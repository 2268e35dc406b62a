/*
 * Gives each test a fresh directory tree, makes it the process's HOME and working directory, and
 * puts both back afterwards. Commands run through `run`, which supplies string streams. Both
 * settings belong to the whole process, so tests using this cannot share a process in parallel.
 */
#pragma once
// Test scaffolding for the setup commands: a scratch directory that is the
// working directory and HOME for the duration of a test. Tests only.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cli/argparse.hpp"
#include "cli/io.hpp"
#include "support/files.hpp"
#include "support/paths.hpp"

namespace velkin::setup_testing {

class ScratchDir : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "velkin-setup-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so tmpl holds the real name afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    // The temporary directory may lie behind a symbolic link, as on macOS; resolving it lets paths
    // built from root_ match those derived from the working directory.
    root_ = path_resolve(tmpl);
    old_cwd_ = current_dir();
    // Stays nullopt when HOME was not set, so that TearDown can unset it again.
    if (const char* h = std::getenv("HOME")) old_home_ = h;
    home_ = path_join(root_, "home");
    work_ = path_join(root_, "work");
    make_dirs(home_);
    make_dirs(work_);
    ::setenv("HOME", home_.c_str(), 1);
    ASSERT_EQ(::chdir(work_.c_str()), 0);
  }
  void TearDown() override {
    (void)::chdir(old_cwd_.c_str());
    if (old_home_) ::setenv("HOME", old_home_->c_str(), 1);
    else ::unsetenv("HOME");
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  struct Run {
    int status;
    std::string out;
    std::string err;
  };
  template <typename F>
  Run run(F&& entry) {
    // Empty input: a command that asks a question meets end of file at once.
    std::istringstream in;
    std::ostringstream out, err;
    cli::Io io{in, out, err};
    int status;
    try {
      status = entry(io);
    } catch (const cli::ParserExit& e) {
      // Stands in for run_command on parser exits only; other exceptions reach the test.
      status = e.status;
    }
    return {status, out.str(), err.str()};
  }

  std::string root_, work_, home_, old_cwd_;
  std::optional<std::string> old_home_;
};

inline std::string join_lines(const std::vector<std::string>& lines) {
  std::string s;
  for (const std::string& l : lines) s += l + "\n";
  return s;
}

}  // namespace velkin::setup_testing
