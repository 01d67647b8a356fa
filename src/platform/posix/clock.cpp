// POSIX side of the clock and the local time zone.
#include "platform/clock.h"

#include <time.h>

namespace loam::platform {

// Wall-clock time as nanoseconds since the Unix epoch: seconds are scaled and the fraction added,
// so 2 s and 5 ns give 2000000005.
int64_t NowNanos() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// When localtime_r fails, the broken-down time comes from gmtime_r instead, with offset 0 and zone
// "UTC"; tm's year is shifted by 1900 and its month from 0-based to 1-based.
LocalTime ToLocalTime(int64_t unixSeconds) {
  time_t t = static_cast<time_t>(unixSeconds);
  struct tm tm {};
  bool local = localtime_r(&t, &tm) != nullptr;
  if (!local) gmtime_r(&t, &tm);
  LocalTime out;
  out.year = static_cast<int64_t>(tm.tm_year) + 1900;
  out.month = tm.tm_mon + 1;
  out.day = tm.tm_mday;
  out.hour = tm.tm_hour;
  out.minute = tm.tm_min;
  out.second = tm.tm_sec;
  out.weekday = tm.tm_wday;
  out.offset = local ? static_cast<int>(tm.tm_gmtoff) : 0;
  out.zone = local && tm.tm_zone ? tm.tm_zone : "UTC";
  return out;
}

}  // namespace loam::platform
