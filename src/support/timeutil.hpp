#pragma once
// Wall-clock times in the forms the system stores and prints.
#include <chrono>
#include <string>

namespace velkin {

// The current time: the system clock, or the one a test set
// (timeutil_parts.hpp).
std::chrono::system_clock::time_point now();

// datetime.now(timezone(timedelta(hours=8))).replace(tzinfo=None).isoformat():
// "2026-12-17T09:34:04.123456", microseconds only when non-zero.
std::string now_utc8_iso();
// Local time as "%Y%m%d-%H%M%S" (archive folders, backup suffixes).
std::string local_stamp();
// Local time in ISO form to the second: "2026-12-17T09:34:04".
std::string local_iso_seconds();

}  // namespace velkin
