// The layout language of timeformat, in fixed time zones. The reference moment formatted
// in its own zone (MST, seven hours behind UTC) reproduces every layout made of field runs.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <optional>
#include <string>

#include "core/lisp.h"

namespace loam {
namespace {

// Sets the process time zone for one test and restores it afterwards.
class TimeZone {
 public:
  explicit TimeZone(const char* tz) {
    if (const char* old = getenv("TZ")) saved_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~TimeZone() {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

std::string format(const std::string& layout, const std::string& moment) {
  Lisp* env = NewLisp("t");
  Result r = env->Eval("(timeformat \"" + layout + "\" \"" + moment + "\")");
  if (r.err) return "error: " + std::string(r.err.text());
  return std::string(r.value.text());
}

// 2006-01-02 15:04:05.123456789 in MST, as nanoseconds since the epoch.
constexpr const char* kReference = "1136239445123456789";

TEST(TimeFormat, ReferenceMomentReproducesLayouts) {
  TimeZone zone("MST7");
  for (const char* layout :
       {"Mon Jan 2 15:04:05 MST 2006", "Monday, 02-January-06 03:04:05 PM -0700",
        "2006-01-02T15:04:05-07:00", "1/2 3:4:5 pm -07", "_2 Jan", "Z0700 Z07:00"}) {
    std::string want = layout;
    if (want == "_2 Jan") want = " 2 Jan";
    if (want == "Z0700 Z07:00") want = "-0700 -07:00";
    EXPECT_EQ(format(layout, kReference), want) << layout;
  }
}

TEST(TimeFormat, Fractions) {
  TimeZone zone("MST7");
  struct {
    const char* layout;
    const char* moment;
    const char* want;
  } cases[] = {
      {"05.000", kReference, "05.123"},
      {"05,000000", kReference, "05,123456"},
      {"05.999999999", kReference, "05.123456789"},
      {"05.999", "1136239445100", "05.1"},
      {"05.999 x", "1136239445000", "05 x"},
      {"05.000", "1136239445", "05.000"},
      {"05.0001", "1136239445", "05.0001"},  // a digit after the run: not a fraction
      {"2006.01.02", kReference, "2006.01.02"},
  };
  for (const auto& c : cases) EXPECT_EQ(format(c.layout, c.moment), c.want) << c.layout;
}

TEST(TimeFormat, OtherZonesAndHours) {
  {
    TimeZone zone("UTC0");
    // 1999-12-31 00:07:09 UTC, a Friday.
    EXPECT_EQ(format("Mon _2 3 03 15 pm PM MST Z07:00 Z0700 -07:00", "946598829"),
              "Fri 31 12 12 00 am AM UTC Z Z +00:00");
  }
  {
    TimeZone zone("IST-5:30");
    EXPECT_EQ(format("15:04 MST -0700 -07:00 -07 Z07:00", "0"),
              "05:30 IST +0530 +05:30 +05 +05:30");
  }
}

}  // namespace
}  // namespace loam
