#include "analyzer/backend_enrich/sourcecache.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "testkit/scratch.hpp"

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
      const Scope inner;  // nested: the outer cache stays in use and is kept
    }
    EXPECT_EQ(read_stripped(path_)->text, U"class A {  }");
  }
  EXPECT_EQ(read_stripped(path_)->text, U"class B {}");  // no scope: from disk
  write("class C {}");
  EXPECT_EQ(read_stripped(path_)->text, U"class C {}");
}

TEST_F(SourceCacheTest, TextsUsedLeastRecentlyGoOverTheBudget) {
  // Three 10-character texts under a budget of 25: the third read pushes out
  // the one used least recently, which the next read takes from disk again.
  const std::string a = (dir_ / "A.java").string(), b = (dir_ / "B.java").string(), c = (dir_ / "C.java").string();
  testkit::write_file(a, "class A{}\n");
  testkit::write_file(b, "class B{}\n");
  testkit::write_file(c, "class C{}\n");
  const Scope scope(25);
  read_stripped(a);
  read_stripped(b);
  read_stripped(a);  // now B is the oldest
  testkit::write_file(a, "class A2{}");
  testkit::write_file(b, "class B2{}");
  read_stripped(c);
  EXPECT_EQ(read_stripped(a)->text, U"class A{}\n");  // kept
  EXPECT_EQ(read_stripped(b)->text, U"class B2{}");   // evicted, read again
  // A text over the whole budget is still served, and kept until the next read.
  testkit::write_file(c, std::string(40, 'x'));
  const Scope nested;  // the outer scope's budget holds
  const std::string big = (dir_ / "Big.java").string();
  testkit::write_file(big, std::string(40, 'y'));
  EXPECT_EQ(read_stripped(big)->text.size(), 40u);
  testkit::write_file(big, "z");
  EXPECT_EQ(read_stripped(big)->text.size(), 40u);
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
