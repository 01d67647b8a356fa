// The clock and the local time zone, for the time built-ins.
#pragma once

#include <cstdint>
#include <string>

namespace loam::platform {

// The current time as nanoseconds since 1970-01-01 00:00:00 UTC.
int64_t NowNanos();

// A moment broken down in the machine's local time zone.
struct LocalTime {
  int64_t year;
  int month;         // 1..12
  int day;           // 1..31
  int hour;          // 0..23
  int minute;        // 0..59
  int second;        // 0..60
  int weekday;       // 0 = Sunday
  int offset;        // seconds east of UTC
  std::string zone;  // the zone's abbreviation, such as "CET"; may be empty
};

// Breaks a count of seconds since the epoch down in the local time zone. Never fails: a
// moment the system cannot convert is given in UTC.
LocalTime ToLocalTime(int64_t unixSeconds);

}  // namespace loam::platform
