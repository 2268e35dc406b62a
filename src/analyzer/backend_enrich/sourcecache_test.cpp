#include "analyzer/backend_enrich/sourcecache.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "scratch.hpp"

namespace velkin::sourcecache {
namespace {

namespace fs = std::filesystem;

class SourceCacheTest : public ::testing::Test {
 protected:
  void write(std::string_view content) { testkit::write_file(path_, content); }
  testkit::ScratchDir scratch_{"sourcecache"};
  fs::path dir_ = scratch_.path();
  std::string path_ = (dir_ / "A.java").string();
};

TEST_F(SourceCacheTest, AScopeKeepsTheFirstReadAndOnlyTheOutermostScopeHoldsIt) {
  write("class A { /* one */ }");
  {
    const Scope outer;
    EXPECT_EQ(read_stripped(path_)->text, U"class A {  }");
    write("class B {}");
    {
      const Scope inner;   // nested: the outer cache stays in use and is kept
    }
    EXPECT_EQ(read_stripped(path_)->text, U"class A {  }");
  }
  EXPECT_EQ(read_stripped(path_)->text, U"class B {}");   // no scope: from disk
  write("class C {}");
  EXPECT_EQ(read_stripped(path_)->text, U"class C {}");
}

TEST_F(SourceCacheTest, AnUnreadableFileGivesItsMessageEveryTime) {
  const std::string missing = (dir_ / "Missing.java").string();
  const Scope scope;
  for (int i = 0; i < 2; ++i) {
    const auto source = read_stripped(missing);
    ASSERT_TRUE(source->error.has_value());
    EXPECT_NE(source->error->find("Missing.java"), std::string::npos) << *source->error;
    EXPECT_TRUE(source->text.empty());
  }
}

}  // namespace
}  // namespace velkin::sourcecache
