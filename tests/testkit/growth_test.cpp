// The growth kit's allocation meter counts what it should, on its own thread.
#include "testkit/growth.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

namespace velkin::testkit {
namespace {

TEST(AllocationMeter, CountsThisThreadsBlocksBytesAndPeak) {
  constexpr size_t MIB = size_t{1} << 20;
  const AllocationCount c = allocations_of([] {
    for (int i = 0; i < 3; ++i) std::vector<char> block(MIB);
    std::vector<std::unique_ptr<char[]>> both;
    both.emplace_back(new char[MIB]);
    both.emplace_back(new char[MIB]);
    // Another thread's blocks are its own business.
    std::thread([] { std::vector<char> elsewhere(64 * MIB); }).join();
  });
  EXPECT_GE(c.blocks, 6u);
  EXPECT_GE(c.bytes, 5 * MIB);
  EXPECT_LT(c.bytes, 6 * MIB);
  EXPECT_GE(c.peak_bytes, 2 * MIB);
  EXPECT_LT(c.peak_bytes, 3 * MIB);
  EXPECT_EQ(allocations_of([] {}).blocks, 0u);
}

}  // namespace
}  // namespace velkin::testkit
