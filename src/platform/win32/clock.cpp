// Win32 side of the clock and the local time zone.
#include "platform/clock.h"

#include <windows.h>

namespace loam::platform {

namespace {

// 100-nanosecond intervals between 1601-01-01 and 1970-01-01.
constexpr int64_t kEpochDifference = 116444736000000000;

int64_t ticksOf(const FILETIME& ft) {
  return static_cast<int64_t>((static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
}

FILETIME fileTimeOf(int64_t ticks) {
  FILETIME ft;
  ft.dwLowDateTime = static_cast<DWORD>(static_cast<uint64_t>(ticks) & 0xffffffffu);
  ft.dwHighDateTime = static_cast<DWORD>(static_cast<uint64_t>(ticks) >> 32);
  return ft;
}

int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Breaks seconds since the epoch down in UTC for any year (the system's calendar calls stop
// at 1601 and 30827).
LocalTime utcOf(int64_t unixSeconds) {
  int64_t days = floorDiv(unixSeconds, 86400);
  int64_t rest = unixSeconds - days * 86400;
  LocalTime out;
  // Days to a civil date (proleptic Gregorian), after Howard Hinnant's algorithm.
  int64_t z = days + 719468;
  int64_t era = floorDiv(z, 146097);
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int64_t d = doy - (153 * mp + 2) / 5 + 1;
  int64_t m = mp < 10 ? mp + 3 : mp - 9;
  out.year = yoe + era * 400 + (m <= 2 ? 1 : 0);
  out.month = static_cast<int>(m);
  out.day = static_cast<int>(d);
  out.hour = static_cast<int>(rest / 3600);
  out.minute = static_cast<int>(rest % 3600 / 60);
  out.second = static_cast<int>(rest % 60);
  out.weekday = static_cast<int>(floorDiv(days + 4, 7) * -7 + days + 4);  // 1970-01-01: Thursday
  out.offset = 0;
  out.zone = "UTC";
  return out;
}

}  // namespace

int64_t NowNanos() {
  FILETIME ft;
  ::GetSystemTimePreciseAsFileTime(&ft);
  return (ticksOf(ft) - kEpochDifference) * 100;
}

LocalTime ToLocalTime(int64_t unixSeconds) {
  // The system's calendar covers 1601 to 30827; outside that, UTC.
  constexpr int64_t kFirst = -11644473600;  // 1601-01-01
  constexpr int64_t kLast = 910692730000;   // well inside 30827
  if (unixSeconds < kFirst + 86400 || unixSeconds > kLast) return utcOf(unixSeconds);
  FILETIME utcFt = fileTimeOf(unixSeconds * 10000000 + kEpochDifference);
  SYSTEMTIME utc, local;
  if (!::FileTimeToSystemTime(&utcFt, &utc)) return utcOf(unixSeconds);
  // The zone's rules for that year, where the system keeps a history; else today's.
  TIME_ZONE_INFORMATION zone{};
  const TIME_ZONE_INFORMATION* rules = nullptr;
  if (::GetTimeZoneInformationForYear(utc.wYear, nullptr, &zone)) rules = &zone;
  if (!::SystemTimeToTzSpecificLocalTime(rules, &utc, &local)) return utcOf(unixSeconds);
  if (!rules && ::GetTimeZoneInformation(&zone) == TIME_ZONE_ID_INVALID) zone.Bias = 1;
  FILETIME localFt;
  if (!::SystemTimeToFileTime(&local, &localFt)) return utcOf(unixSeconds);
  LocalTime out;
  out.year = local.wYear;
  out.month = local.wMonth;
  out.day = local.wDay;
  out.hour = local.wHour;
  out.minute = local.wMinute;
  out.second = local.wSecond;
  out.weekday = local.wDayOfWeek;
  out.offset = static_cast<int>((ticksOf(localFt) - ticksOf(utcFt)) / 10000000);
  // Windows names zones in words ("W. Europe Standard Time"), not abbreviations.
  out.zone = out.offset == 0 && zone.Bias == 0 ? "UTC" : "";
  return out;
}

}  // namespace loam::platform
