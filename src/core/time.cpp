// Time: timestamp and timeformat, with the layout engine behind timeformat.
#include <cstdio>
#include <string>

#include "core/args.h"
#include "core/number.h"
#include "core/registry.h"
#include "platform/clock.h"

namespace loam {

static constexpr std::string_view kTooManyParts = "timestamp: more than six parts";
static constexpr std::string_view kMomentRange = "timestamp: moment out of range: ";

constexpr int64_t kNanosPerSecond = 1000000000;

static bool isDigit(char c) { return c >= '0' && c <= '9'; }

static std::string quotedText(std::string_view s) { return "\"" + std::string(s) + "\""; }

// ---- timestamp -----------------------------------------------------------------------

static bool isLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Expects month 1..12, which readDateTime checks before calling, so the index stays in range.
// February gets 29 only in leap years: 2024 and 2000 do, 1900 does not because it is divisible by
// 100 but not 400.
static int daysIn(int64_t year, int month) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && isLeap(year) ? 29 : days[month - 1];
}

// Days from 1970-01-01 to a civil date (proleptic Gregorian calendar).
static int64_t daysFromCivil(int64_t y, int m, int d) {
  // Shifts the year to start in March so that a leap day falls at its end. Trace 1970-01-01: y
  // becomes 1969, era 4, yoe 369, doy (1530+2)/5 = 306, doe 134685+92-3+306 = 135080, and
  // 4*146097+135080-719468 = 0.
  y -= m <= 2;
  // Subtracting 399 first makes the division round down for negative years. For example, y = -1
  // gives era -1 and yoe 399, not era 0.
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  int64_t yoe = y - era * 400;
  // Day of the year counted from March 1. March gives (0+2)/5 = 0, April (153+2)/5 = 31, and
  // January (153*10+2)/5 = 306.
  int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// The value of a field of exactly `width` digits, or -1.
static int64_t fixedDigits(std::string_view s, size_t width) {
  // Rejects any sign, space or wrong length. "2024" at width 4 gives 2024, but "1" at width 2
  // gives -1; ints are padded beforehand so they pass.
  if (s.size() != width) return -1;
  int64_t v = 0;
  for (char c : s) {
    if (!isDigit(c)) return -1;
    v = v * 10 + (c - '0');
  }
  return v;
}

// Reads "YYYY-MM-DD hh:mm:ss" in UTC as seconds since the epoch.
static Outcome<int64_t> readDateTime(const std::string parts[6]) {
  // Rebuilt only so that every error message shows the whole moment as it was read.
  std::string text =
      parts[0] + "-" + parts[1] + "-" + parts[2] + " " + parts[3] + ":" + parts[4] + ":" + parts[5];
  auto fail = [&](std::string_view why) {
    return Fail("cannot read time " + quotedText(text) + ": " + std::string(why));
  };
  static constexpr const char* names[] = {"year", "month", "day", "hour", "minute", "second"};
  int64_t f[6];
  for (int i = 0; i < 6; ++i) {
    // The year must be exactly four digits and the other parts two. So years outside 0000..9999,
    // and any padded negative int such as "-005", fail here.
    f[i] = fixedDigits(parts[i], i == 0 ? 4 : 2);
    if (f[i] < 0) return fail(std::string("bad ") + names[i] + " " + quotedText(parts[i]));
  }
  if (f[1] < 1 || f[1] > 12) return fail("month out of range");
  // Runs only after the month has passed, so daysIn indexes safely. (timestamp 2023 2 29) fails
  // here, while (timestamp 2024 2 29) is accepted.
  if (f[2] < 1 || f[2] > daysIn(f[0], static_cast<int>(f[1]))) return fail("day out of range");
  // Parts are never negative here, since fixedDigits returned -1 for anything but digits and that
  // failed above. So only the upper bounds need checking, and second 60 is refused.
  if (f[3] > 23) return fail("hour out of range");
  if (f[4] > 59) return fail("minute out of range");
  if (f[5] > 59) return fail("second out of range");
  int64_t days = daysFromCivil(f[0], static_cast<int>(f[1]), static_cast<int>(f[2]));
  return days * 86400 + f[3] * 3600 + f[4] * 60 + f[5];
}

// One part of a timestamp: a string as is, an int zero-padded, anything else printed.
static std::string timestampPart(const Token& v, size_t index) {
  // A string is taken as it is, so its width is checked strictly: the string "1" fails as a month,
  // while the int 1 becomes "01".
  if (v.type == Type::String) return std::string(v.text());
  // Any other type is printed and must then read as digits of the right width. A float prints with
  // a decimal point and so always fails.
  if (v.type != Type::Int) return v.String();
  char buf[32];
  // The year is padded to four digits and every other part to two: 5 becomes "05". A negative int
  // keeps its '-' and is rejected by fixedDigits.
  std::snprintf(buf, sizeof buf, index == 0 ? "%04lld" : "%02lld", static_cast<long long>(v.i));
  return buf;
}

static Result timestamp(const Native&, Args& a) {
  // With no arguments the clock's nanoseconds are returned directly, bypassing readDateTime.
  if (a.empty()) return Token::MakeInt(platform::NowNanos());
  // Defaults are month 1, day 1 and time 00:00:00, so (timestamp 1970) yields 0.
  std::string parts[6] = {"", "01", "01", "00", "00", "00"};
  for (size_t i = 0; i < a.size(); ++i) {
    Token v = TRY(a.eval(i));
    // Each argument is evaluated before the count is checked, so a seventh argument is still
    // evaluated, and its own error wins, before this failure.
    if (i >= 6) return Fail(kTooManyParts);
    parts[i] = timestampPart(v, i);
  }
  int64_t seconds = TRY(readDateTime(parts));
  // Nanoseconds since the epoch fit in 64 bits only from 1677 to 2262.
  if (seconds > INT64_MAX / kNanosPerSecond || seconds < INT64_MIN / kNanosPerSecond)
    return Fail(std::string(kMomentRange) + parts[0]);
  return Token::MakeInt(seconds * kNanosPerSecond);
}

// ---- timeformat ----------------------------------------------------------------------

namespace {

// A moment: seconds since the epoch and the nanoseconds within that second.
struct Moment {
  int64_t seconds;
  // Kept in 0..999999999 by readMoment's normalization, and formatted by appendFraction as nine
  // digits.
  int64_t nanos;  // 0..999999999
};

// The field runs of a layout.
enum class Field {
  // Marks a literal byte: formatMoment copies it unchanged.
  None,
  LongMonth,
  Month,
  NumMonth,
  ZeroMonth,
  LongWeekday,
  Weekday,
  Day,
  UnderDay,
  ZeroDay,
  Hour,
  Hour12,
  ZeroHour12,
  Minute,
  ZeroMinute,
  Second,
  ZeroSecond,
  LongYear,
  Year,
  PM,
  pm,
  Zone,
  Iso0700,
  Iso07Colon,
  Iso07,  // Z for UTC
  Num0700,
  Num07Colon,
  Num07,  // always numeric
  Fraction0,
  Fraction9,  // digits given by the run's length
};

struct Run {
  Field field = Field::None;
  // Includes the leading separator for fraction runs, so a ".000" run has length 4 and writes 3
  // digits.
  size_t length = 0;  // bytes of the layout the run covers
};

// substr clamps at the end of the layout, so a name that would run past the end compares a shorter
// piece and fails.
bool at(std::string_view s, size_t i, std::string_view what) {
  return s.substr(i, what.size()) == what;
}

// The run starting at layout[i], or Field::None when the byte there is literal.
Run runAt(std::string_view l, size_t i) {
  auto run = [](Field f, size_t n) { return Run{f, n}; };
  // Longer names are tried before their prefixes, so "January" is not read as "Jan" followed by
  // literal "uary". In the same way "Monday" is tried before "Mon", and "-07:00" before "-07".
  switch (l[i]) {
    case 'J':
      if (at(l, i, "January")) return run(Field::LongMonth, 7);
      if (at(l, i, "Jan")) return run(Field::Month, 3);
      break;
    case 'M':
      if (at(l, i, "Monday")) return run(Field::LongWeekday, 6);
      if (at(l, i, "Mon")) return run(Field::Weekday, 3);
      if (at(l, i, "MST")) return run(Field::Zone, 3);
      break;
    case '0':
      if (i + 1 < l.size() && l[i + 1] >= '1' && l[i + 1] <= '6') {
        static constexpr Field two[] = {Field::ZeroMonth,  Field::ZeroDay,    Field::ZeroHour12,
                                        Field::ZeroMinute, Field::ZeroSecond, Field::Year};
        // "01" to "06" map, in order, to zero-padded month, day, 12-hour, minute, second and
        // two-digit year.
        return run(two[l[i + 1] - '1'], 2);
      }
      break;
    case '1':
      if (at(l, i, "15")) return run(Field::Hour, 2);
      // Every '1' not starting "15" is a month field. Likewise every lone '2', '3', '4' and '5' is
      // a field, so those digits cannot appear literally in a layout.
      return run(Field::NumMonth, 1);
    case '2':
      if (at(l, i, "2006")) return run(Field::LongYear, 4);
      return run(Field::Day, 1);
    case '_':
      // "_2006" is excluded so that the underscore stays literal and "2006" then reads as the
      // four-digit year.
      if (at(l, i, "_2") && !at(l, i, "_2006")) return run(Field::UnderDay, 2);
      break;
    case '3':
      return run(Field::Hour12, 1);
    case '4':
      return run(Field::Minute, 1);
    case '5':
      return run(Field::Second, 1);
    case 'P':
      if (at(l, i, "PM")) return run(Field::PM, 2);
      break;
    case 'p':
      if (at(l, i, "pm")) return run(Field::pm, 2);
      break;
    case '-':
      if (at(l, i, "-07:00")) return run(Field::Num07Colon, 6);
      if (at(l, i, "-0700")) return run(Field::Num0700, 5);
      if (at(l, i, "-07")) return run(Field::Num07, 3);
      break;
    case 'Z':
      if (at(l, i, "Z07:00")) return run(Field::Iso07Colon, 6);
      if (at(l, i, "Z0700")) return run(Field::Iso0700, 5);
      if (at(l, i, "Z07")) return run(Field::Iso07, 3);
      break;
    case '.':
    case ',':
      // A run of one repeated digit, 0 or 9, not followed by another digit.
      if (i + 1 < l.size() && (l[i + 1] == '0' || l[i + 1] == '9')) {
        size_t j = i + 1;
        while (j < l.size() && l[j] == l[i + 1]) ++j;
        // ".001" is not a run: the '.' and the first '0' are copied, then "01" reads as the month.
        if (j == l.size() || !isDigit(l[j]))
          return run(l[i + 1] == '0' ? Field::Fraction0 : Field::Fraction9, j - i);
      }
      break;
  }
  // A default Run has length 0; formatMoment then copies exactly one byte.
  return {};
}

constexpr const char* kMonths[] = {"January",   "February", "March",    "April",
                                   "May",       "June",     "July",     "August",
                                   "September", "October",  "November", "December"};
// Indexed by LocalTime's weekday with Sunday at 0; kMonths is indexed by month minus one.
constexpr const char* kWeekdays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                     "Thursday", "Friday", "Saturday"};

// Width counts digits only and padding goes between sign and digits: -5 at width 4 gives "-0005".
// Width 0 writes no padding.
void appendNumber(std::string& out, int64_t v, int width, char pad = '0') {
  char buf[32];
  int n = std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(v < 0 ? -v : v));
  if (v < 0) out += '-';
  for (int k = n; k < width; ++k) out += pad;
  out.append(buf, static_cast<size_t>(n));
}

// The offset is in seconds, and any part smaller than a minute is dropped. 19800 gives m = 330,
// written as "+05", "+0530" or "+05:30".
void appendOffset(std::string& out, int offset, bool colon, bool minutes) {
  out += offset < 0 ? '-' : '+';
  int m = (offset < 0 ? -offset : offset) / 60;
  appendNumber(out, m / 60, 2);
  if (!minutes) return;
  if (colon) out += ':';
  appendNumber(out, m % 60, 2);
}

// Nanoseconds are written as nine digits and cut to the run's count; runs longer than nine get
// zeros appended. With trim, trailing zeros go, and the separator too if nothing is left:
// 100000000 under ".999" gives ".1", and 0 gives nothing.
void appendFraction(std::string& out, char sep, int64_t nanos, size_t digits, bool trim) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%09lld", static_cast<long long>(nanos));
  std::string_view d(buf, digits > 9 ? 9 : digits);
  if (trim) {
    while (!d.empty() && d.back() == '0') d.remove_suffix(1);
    if (d.empty()) return;
  }
  out += sep;
  out += d;
  for (size_t k = 9; k < digits && !trim; ++k) out += '0';
}

void appendField(std::string& out, const Run& r, char lead, const platform::LocalTime& t,
                 int64_t nanos) {
  // Hour 0 becomes 12 and hour 13 becomes 1, for both 12-hour fields.
  int hour12 = t.hour % 12 == 0 ? 12 : t.hour % 12;
  switch (r.field) {
    case Field::LongMonth:
      out += kMonths[t.month - 1];
      break;
    case Field::Month:
      out.append(kMonths[t.month - 1], 3);
      break;
    case Field::NumMonth:
      appendNumber(out, t.month, 0);
      break;
    case Field::ZeroMonth:
      appendNumber(out, t.month, 2);
      break;
    case Field::LongWeekday:
      out += kWeekdays[t.weekday];
      break;
    case Field::Weekday:
      out.append(kWeekdays[t.weekday], 3);
      break;
    case Field::Day:
      appendNumber(out, t.day, 0);
      break;
    case Field::UnderDay:
      appendNumber(out, t.day, 2, ' ');
      break;
    case Field::ZeroDay:
      appendNumber(out, t.day, 2);
      break;
    case Field::Hour:
      appendNumber(out, t.hour, 2);
      break;
    case Field::Hour12:
      appendNumber(out, hour12, 0);
      break;
    case Field::ZeroHour12:
      appendNumber(out, hour12, 2);
      break;
    case Field::Minute:
      appendNumber(out, t.minute, 0);
      break;
    case Field::ZeroMinute:
      appendNumber(out, t.minute, 2);
      break;
    case Field::Second:
      appendNumber(out, t.second, 0);
      break;
    case Field::ZeroSecond:
      appendNumber(out, t.second, 2);
      break;
    case Field::LongYear:
      appendNumber(out, t.year, 4);
      break;
    case Field::Year:
      // Adding 100 before the second modulo keeps negative years in 0..99: year -1 gives 99.
      appendNumber(out, ((t.year % 100) + 100) % 100, 2);
      break;
    case Field::PM:
      out += t.hour >= 12 ? "PM" : "AM";
      break;
    case Field::pm:
      out += t.hour >= 12 ? "pm" : "am";
      break;
    case Field::Zone:
      // When the local time has no zone name, the numeric offset is written instead, e.g. "-0700".
      if (!t.zone.empty()) {
        out += t.zone;
      } else {
        appendOffset(out, t.offset, false, true);
      }
      break;
    case Field::Iso0700:
    case Field::Iso07Colon:
    case Field::Iso07:
      // Only a zero offset prints 'Z'; any other offset falls through to the numeric form of the
      // run's shape.
      if (t.offset == 0) {
        out += 'Z';
        break;
      }
      appendOffset(out, t.offset, r.field == Field::Iso07Colon, r.field != Field::Iso07);
      break;
    case Field::Num0700:
      appendOffset(out, t.offset, false, true);
      break;
    case Field::Num07Colon:
      appendOffset(out, t.offset, true, true);
      break;
    case Field::Num07:
      appendOffset(out, t.offset, false, false);
      break;
    case Field::Fraction0:
    case Field::Fraction9:
      // lead is the layout's own '.' or ',', so the separator written matches the layout.
      appendFraction(out, lead, nanos, r.length - 1, r.field == Field::Fraction9);
      break;
    case Field::None:
      break;
  }
}

// Converts the seconds to local time once, then walks the layout, writing a field for each run and
// copying each other byte. "2006-01-02" becomes year(4), '-', month(2), '-', day(2).
std::string formatMoment(std::string_view layout, Moment m) {
  platform::LocalTime t = platform::ToLocalTime(m.seconds);
  std::string out;
  for (size_t i = 0; i < layout.size();) {
    Run r = runAt(layout, i);
    if (r.field == Field::None) {
      out += layout[i++];
      continue;
    }
    appendField(out, r, layout[i], t, m.nanos);
    i += r.length;
  }
  return out;
}

// A moment written as seconds (up to 10 characters) or as a longer count whose first 10
// characters are seconds and the next 9 nanoseconds: so milli-, micro- and nanosecond
// counts of the present era all read correctly.
Outcome<Moment> readMoment(std::string_view text) {
  // Ten characters or fewer, sign included, are all seconds. Longer text is padded with zeros so
  // that the nanosecond slice always has nine characters. "1700000000123" reads 1700000000 seconds
  // and 123000000 nanoseconds.
  if (text.size() < 11) return Moment{TRY(readInteger(text)), 0};
  std::string padded = std::string(text) + "000000000";
  int64_t seconds = TRY(readInteger(std::string_view(padded).substr(0, 10)));
  // A fraction that is not a number becomes 0 instead of an error. Characters past the nineteenth
  // are never read.
  Outcome<int64_t> fraction = readInteger(std::string_view(padded).substr(10, 9));
  int64_t nanos = fraction.err ? 0 : fraction.value;
  seconds += nanos / kNanosPerSecond;  // a signed fraction is carried into the seconds
  nanos %= kNanosPerSecond;
  // Keeps nanos non-negative by borrowing a second: -5 becomes 999999995 with one second fewer.
  if (nanos < 0) {
    nanos += kNanosPerSecond;
    seconds -= 1;
  }
  return Moment{seconds, nanos};
}

}  // namespace

static Result timeformat(const Native&, Args& a) {
  // The layout is evaluated before the moment; Between(1, 2) limits the call to one or two
  // arguments.
  std::string_view layout = TRY(a.evalString(0));
  Moment m;
  if (a.size() == 1) {
    int64_t now = platform::NowNanos();
    // The clock's nanoseconds are split into whole seconds and the rest, matching what readMoment
    // yields.
    m = {now / kNanosPerSecond, now % kNanosPerSecond};
  } else {
    Token v = TRY(a.eval(1));
    std::string text;
    if (v.type == Type::Int) {
      // An int is turned into decimal text, so ints and strings follow the same length rule:
      // 1700000000123 has 13 digits and reads as milliseconds.
      text = std::to_string(v.i);
    } else if (v.type == Type::String) {
      text = v.text();
    } else {
      return ErrFitType();
    }
    m = TRY(readMoment(text));
  }
  return Token::MakeString(formatMoment(layout, m));
}

// The examples in these docs follow from the code: 2024-01-02 03:04:05 UTC is 1704164645 seconds,
// and the ".000" run prints the 123 milliseconds of "1700000000123".
static const BuiltinDef kTime[] = {
    {"timestamp", timestamp, AnyCount,
     "(timestamp [year [month [day [hour [minute [second]]]]]]) -> nanoseconds since 1970 UTC",
     Doc{.args = "year: optional, int or four-digit string\n"
                 "month, day: optional, int or two-digit string (default 1)\n"
                 "hour, minute, second: optional, int or two-digit string (default 0)",
         .returns =
             "Without arguments, the current time; otherwise that moment in UTC; both as an\n"
             "int of nanoseconds since 1970-01-01 00:00:00 UTC.",
         .errors =
             "\"cannot read time \\\"TEXT\\\": ...\" for a part out of range (a day the month\n"
             "does not have, hour 24) or of the wrong width; a seventh argument fails too.",
         .example = "(list (timestamp 1970) (timestamp 2024 1 2 3 4 5))",
         .shows = "=> (0 1704164645000000000)"}},
    {"timeformat", timeformat, Between(1, 2),
     "(timeformat layout [moment]) -> the moment (now) as text, e.g. \"2006-01-02 15:04:05\"",
     Doc{.args = "layout: string: the reference moment Mon Jan 2 15:04:05 MST 2006 written the "
                 "way the result should look (2006 year, 01 month, 02 day, 15 hour, 04 minute, "
                 "05 second, Mon weekday, Jan month name, MST zone, -0700 offset, .000 fraction)\n"
                 "moment: optional, int or string: seconds, milliseconds (13 digits), "
                 "microseconds (16) or nanoseconds (19) since 1970; the current time without it",
         .returns =
             "The moment in the local time zone, written by the layout; characters that are\n"
             "not part of a field are copied.",
         .errors = "A parse error for a moment that is not a number.",
         .example = "(list (timeformat \"2006-01-02 15:04:05 Mon\" (timestamp 2024 1 2 3 4 5))\n"
                    "      (timeformat \"Jan _2, 3:04PM .000\" \"1700000000123\"))",
         .shows = "=> (\"2024-01-02 03:04:05 Tue\" \"Nov 14, 10:13PM .123\")"}},
};

// Adds both builtins of kTime through RegisterBuiltins.
void registerTime() { RegisterBuiltins(kTime); }

}  // namespace loam
