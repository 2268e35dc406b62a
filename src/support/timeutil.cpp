/*
 * Reads the time from one replaceable clock and formats it, either at a fixed UTC+8 offset or in
 * the machine's zone. Each formatter calls now() once, splits the result into calendar fields and
 * prints those with snprintf. The UTC+8 form is pure arithmetic, while the two local forms go
 * through os::local_time. The clock is shared by all threads under clock_mutex; the cached text of
 * the last second is kept per thread and needs no lock.
 */
#include "support/timeutil.hpp"
#include "support/timeutil_parts.hpp"

#include <time.h>

#include <cstdio>
#include <limits>
#include <mutex>

#include "support/os.hpp"

namespace velkin {

namespace {

std::mutex clock_mutex;
// Built on first use, so it also works during static initialisation elsewhere. Callers hold
// clock_mutex for as long as they use the reference.
Clock& clock_slot() {
  static Clock slot;
  return slot;
}

struct Civil {
  long long year;
  unsigned month, day, hour, minute, second;
};

// Calendar fields of a count of seconds since the epoch, without any zone.
Civil civil_from_seconds(long long secs) {
  using namespace std::chrono;
  sys_seconds tp{seconds{secs}};
  // floor rounds towards the past: -1 s gives 1969-12-31 with 23:59:59 left over, where truncation
  // would give day 0 and a negative remainder.
  auto day_point = floor<days>(tp);
  year_month_day ymd{day_point};
  hh_mm_ss hms{tp - day_point};
  return {static_cast<int>(ymd.year()),
          static_cast<unsigned>(ymd.month()),
          static_cast<unsigned>(ymd.day()),
          static_cast<unsigned>(hms.hours().count()),
          static_cast<unsigned>(hms.minutes().count()),
          static_cast<unsigned>(hms.seconds().count())};
}

std::string iso(const Civil& c) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02u:%02u:%02u", c.year, c.month, c.day, c.hour, c.minute, c.second);
  return buf;
}

Civil local_civil(std::chrono::system_clock::time_point tp) {
  using namespace std::chrono;
  time_t secs = static_cast<time_t>(floor<seconds>(tp).time_since_epoch().count());
  const std::tm tm = os::local_time(secs);
  // tm counts years from 1900 and months from 0.
  return {tm.tm_year + 1900LL,
          static_cast<unsigned>(tm.tm_mon + 1),
          static_cast<unsigned>(tm.tm_mday),
          static_cast<unsigned>(tm.tm_hour),
          static_cast<unsigned>(tm.tm_min),
          static_cast<unsigned>(tm.tm_sec)};
}

}  // namespace

void set_clock(Clock clock) {
  std::lock_guard<std::mutex> lock(clock_mutex);
  clock_slot() = std::move(clock);
}

std::chrono::system_clock::time_point now() {
  Clock clock;
  {
    // Copied under the lock but called outside it, so a slow clock holds up no other thread and
    // one that calls set_clock cannot deadlock.
    std::lock_guard<std::mutex> lock(clock_mutex);
    clock = clock_slot();
  }
  return clock ? clock() : std::chrono::system_clock::now();
}

std::string now_utc8_iso() {
  using namespace std::chrono;
  // A fixed offset, never the machine's zone: stored timestamps are UTC+8.
  auto micros = floor<microseconds>(now()).time_since_epoch() + hours{8};
  // floor keeps frac within 0..999999 for negative totals too: -1 µs splits into second -1 and
  // 999999.
  auto secs = floor<seconds>(micros);
  long long frac = (micros - secs).count();
  // The recorder stamps every exchange: the date and time part is made once
  // per second and per thread.
  thread_local long long cached_secs = std::numeric_limits<long long>::min();
  thread_local std::string cached_text;
  // Tested for a different second, not a later one, so a clock set back also rebuilds the text.
  if (secs.count() != cached_secs) {
    cached_text = iso(civil_from_seconds(secs.count()));
    cached_secs = secs.count();
  }
  std::string out;
  out.reserve(cached_text.size() + 7);
  out = cached_text;
  if (frac != 0) {
    char digits[7] = {'.', '0', '0', '0', '0', '0', '0'};
    // Filled from the right so that leading zeros stay: frac 1 becomes ".000001".
    for (int i = 6; i >= 1; --i, frac /= 10) digits[i] = static_cast<char>('0' + frac % 10);
    out.append(digits, 7);
  }
  return out;
}

std::string local_stamp() {
  Civil c = local_civil(now());
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld%02u%02u-%02u%02u%02u", c.year, c.month, c.day, c.hour, c.minute, c.second);
  return buf;
}

std::string local_iso_seconds() { return iso(local_civil(now())); }

}  // namespace velkin
