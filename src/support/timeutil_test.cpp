/*
 * Checks the timestamp texts against fixed instants, on POSIX systems only, because the zone is
 * switched through TZ. Each test installs a lambda as the clock, and the fixture removes it
 * afterwards. The two zone tests change TZ for the whole process, so they save the old value, call
 * tzset after each change and put the value back at the end.
 */
#include "support/timeutil.hpp"
#include "support/timeutil_parts.hpp"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <stdlib.h>
#include <time.h>
#endif

namespace velkin {
namespace {

using std::chrono::microseconds;
using std::chrono::system_clock;

#ifndef _WIN32
system_clock::time_point at_micros(long long us) { return system_clock::time_point(microseconds(us)); }

// The machine zone comes from the POSIX TZ variable here.
class ClockTest : public ::testing::Test {
 protected:
  // Runs after a failed expectation as well, so a fixed clock does not leak into the next test.
  void TearDown() override { set_clock({}); }
};

TEST_F(ClockTest, Utc8IsoIgnoresTheMachineZone) {
  const std::pair<long long, const char*> cases[] = {
      {0, "1970-01-01T08:00:00"},
      {1'797'500'044'123'456LL, "2026-12-17T17:34:04.123456"},
      {1'797'500'044'000'001LL, "2026-12-17T17:34:04.000001"},
      {1'797'500'044'000'000LL, "2026-12-17T17:34:04"},  // no fraction when it is zero
      {1'797'500'044'500'000LL, "2026-12-17T17:34:04.500000"},
      {1'709'222'399'999'999LL, "2024-02-29T23:59:59.999999"},  // a leap day
      {-1, "1970-01-01T07:59:59.999999"},
  };
  const char* saved = std::getenv("TZ");
  // Copied because a later setenv may invalidate the storage getenv points to.
  std::string keep = saved ? saved : "";
  for (const char* tz : {"UTC", "America/New_York", "Asia/Kolkata"}) {
    ::setenv("TZ", tz, 1);
    ::tzset();
    for (const auto& [us, want] : cases) {
      set_clock([us = us] { return at_micros(us); });
      EXPECT_EQ(now_utc8_iso(), want) << tz << " " << us;
    }
  }
  saved ? ::setenv("TZ", keep.c_str(), 1) : ::unsetenv("TZ");
  ::tzset();
}

TEST_F(ClockTest, LocalFormsUseTheMachineZone) {
  const char* saved = std::getenv("TZ");
  std::string keep = saved ? saved : "";
  ::setenv("TZ", "America/New_York", 1);
  ::tzset();
  // One microsecond short of the next second: both forms must drop the fraction, giving :04 and
  // not :05.
  set_clock([] { return at_micros(1'797'500'044'999'999LL); });
  EXPECT_EQ(local_stamp(), "20261217-043404");
  EXPECT_EQ(local_iso_seconds(), "2026-12-17T04:34:04");
  saved ? ::setenv("TZ", keep.c_str(), 1) : ::unsetenv("TZ");
  ::tzset();
}

TEST_F(ClockTest, EmptyClockRestoresRealTime) {
  set_clock([] { return at_micros(0); });
  EXPECT_EQ(now(), at_micros(0));
  set_clock({});
  // The bound lies in November 2023, so the real clock passes and the fixed epoch does not.
  EXPECT_GT(now(), at_micros(1'700'000'000'000'000LL));
}

#endif  // !_WIN32

}  // namespace
}  // namespace velkin
