// Special files given as inputs, through the built binary under a time limit:
// a FIFO must not hang a command and /dev/zero must not eat the machine's
// memory; each ends with an error naming the path.
#include <gtest/gtest.h>
// FIFOs and device files in the file tree are POSIX's; Windows has none.
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "testkit/cli_run.hpp"
#include "testkit/scratch.hpp"

namespace velkin {
namespace {

namespace fs = std::filesystem;

class SpecialInputs : public ::testing::Test {
 protected:
  ProcessResult velkin(std::vector<std::string> args) {
    return testkit::run_velkin(std::move(args), {.cwd = root_, .home = root_, .timeout_seconds = 20});
  }
  // A FIFO with no writer, and a link to /dev/zero, at `rel`.
  void fifo(const std::string& rel) {
    fs::create_directories((scratch_ / rel).parent_path());
    ASSERT_EQ(::mkfifo((scratch_ / rel).c_str(), 0600), 0);
  }
  void zero(const std::string& rel) {
    fs::create_directories((scratch_ / rel).parent_path());
    fs::create_symlink("/dev/zero", scratch_ / rel);
  }

  testkit::ScratchDir scratch_{"velkin-inputs"};
  const std::string root_ = scratch_.str();
};

TEST_F(SpecialInputs, EndWithAnErrorNamingThePath) {
  scratch_.write("api_tests/pytest.ini", "[pytest]\n");
  const struct {
    std::vector<std::string> args;
    std::string file;
    bool use_fifo;
  } cases[] = {
      {{"validate"}, "api_tests/env.yaml", true},
      {{"validate"}, "api_tests/env.yaml", false},
      {{"auth", "import", "--curl-file", "req.txt", "--output", "out/env.local.yaml"}, "req.txt", true},
      {{"auth", "import", "--request-file", "req.txt", "--output", "out/env.local.yaml"}, "req.txt", false},
      {{"baseline", "check", "--manifest", "m.json"}, "m.json", true},
      {{"baseline", "check", "--manifest", "m.json"}, "m.json", false},
      {{"cases", "push"}, "velkin.yaml", true},
  };
  for (const auto& c : cases) {
    const fs::path p = scratch_ / c.file;
    fs::remove(p);
    if (c.use_fifo)
      fifo(c.file);
    else
      zero(c.file);
    const ProcessResult r = velkin(c.args);
    fs::remove(p);
    const std::string what = c.args[0] + " " + c.file + (c.use_fifo ? " fifo" : " zero");
    EXPECT_FALSE(r.timed_out) << what;
    EXPECT_NE(r.exit_code, 0) << what;
    // The path as given, or where its link leads when the command resolves it.
    const bool named = r.err.find(c.file + "': not a regular file") != std::string::npos ||
                       r.err.find("'/dev/zero': not a regular file") != std::string::npos;
    EXPECT_TRUE(named) << what << "\n" << r.err << r.out;
  }
  EXPECT_FALSE(scratch_.exists("out/env.local.yaml"));
}

}  // namespace
}  // namespace velkin

#endif  // !_WIN32
