// Number and character literals.
#include <cmath>
#include <limits>

#include "parser/parse.h"

namespace loam {

static bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }

// Gives the digit's value 0..15 for 0-9, a-f and A-F in either case, and -1 for any other byte,
// which hexRun in ParseChar treats as a failed escape.
static int hexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// At most 16 digits are taken, so the value always fits in 64 bits.
static constexpr size_t kMaxDigits = 16;

// Reads an optional sign and then up to kMaxDigits decimal digits; the count includes the sign. A
// sign with no digit after it, or no digit at all, gives count 0. Example: "-42x" gives value -42
// with count 3.
IntPrefix ParseInt(std::string_view s) {
  size_t pos = 0;
  bool negative = false;
  if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    negative = s[pos] == '-';
    ++pos;
  }
  int64_t value = 0;
  size_t digits = 0;
  while (pos < s.size() && digits < kMaxDigits && isDigit(s[pos])) {
    value = value * 10 + (s[pos] - '0');
    ++pos;
    ++digits;
  }
  if (digits == 0) return {0, 0};
  return {negative ? -value : value, pos};
}

namespace {
// The double nearest to 10^(32q) for q = 0..9, to 10^(-32q) for q = 0..10, and to 10^r.
constexpr double kPow32[] = {1e0, 1e32, 1e64, 1e96, 1e128, 1e160, 1e192, 1e224, 1e256, 1e288};
constexpr double kPowNeg32[] = {1e-0,   1e-32,  1e-64,  1e-96,  1e-128, 1e-160,
                                1e-192, 1e-224, 1e-256, 1e-288, 1e-320};
constexpr double kPowSmall[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10,
                                1e11, 1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21,
                                1e22, 1e23, 1e24, 1e25, 1e26, 1e27, 1e28, 1e29, 1e30, 1e31};

// Splits e into a multiple of 32 and a remainder, so one table product or quotient covers the
// range: e = 300 gives kPow32[9] * kPowSmall[12], and e = -5 gives kPowNeg32[0] / kPowSmall[5].
// Above 308 the result is infinity and below -323 it is zero, which also keeps both indexes inside
// the tables.
double powerOfTen(int64_t e) {
  if (e > 308) return std::numeric_limits<double>::infinity();
  if (e < -323) return 0.0;
  if (e >= 0) return kPow32[e / 32] * kPowSmall[e % 32];
  int64_t m = -e;
  return kPowNeg32[m / 32] / kPowSmall[m % 32];
}

// The fraction after ".": digits accumulated as F with divisor D = 10^digits.
// Digits beyond the 18th no longer change the value (the accumulator would overflow).
struct Fraction {
  size_t count = 0;
  double value = 0;
};
// Needs "." followed by at least one digit. The count includes the dot, so ".25" gives count 3 and
// value 25 / 100. A dot with no digit after it gives count 0 and is left for the caller.
Fraction parseFraction(std::string_view s) {
  Fraction f;
  if (s.size() < 2 || s[0] != '.' || !isDigit(s[1])) return f;
  size_t pos = 1;
  int64_t num = 0;
  double divisor = 1;
  int kept = 0;
  while (pos < s.size() && isDigit(s[pos])) {
    // Only the first 18 digits are kept; later ones are still consumed, so the count covers the
    // whole run.
    if (kept < 18) {
      num = num * 10 + (s[pos] - '0');
      divisor *= 10;
      ++kept;
    }
    ++pos;
  }
  f.count = pos;
  f.value = static_cast<double>(num) / divisor;
  return f;
}

// The exponent after "e" or "E".
struct Exponent {
  size_t count = 0;
  int64_t value = 0;
};
// Without a digit after the "e" the "e" is not taken, so ParseFloat("2e") gives 2 with count 1.
Exponent parseExponent(std::string_view s) {
  Exponent e;
  if (s.empty() || (s[0] != 'e' && s[0] != 'E')) return e;
  IntPrefix p = ParseInt(s.substr(1));
  if (p.count == 0) return e;
  e.count = 1 + p.count;
  e.value = p.value;
  return e;
}
}  // namespace

// Reads sign, whole digits (capped at kMaxDigits), fraction and exponent in that order and
// combines them. "-1.5e3" gives whole 1, fraction 0.5 and exponent 3, so v = 1.5 * 1000, and the
// result is -1500 with count 6. The whole part or the fraction must have a digit: ".5" is
// accepted, "-" and "." are not.
FloatPrefix ParseFloat(std::string_view s) {
  if (s.empty()) return {0, 0};
  size_t pos = 0;
  bool negative = false;
  if (s[pos] == '+' || s[pos] == '-') {
    negative = s[pos] == '-';
    ++pos;
  }
  int64_t whole = 0;
  size_t digits = 0;
  while (pos < s.size() && digits < kMaxDigits && isDigit(s[pos])) {
    whole = whole * 10 + (s[pos] - '0');
    ++pos;
    ++digits;
  }
  Fraction frac = parseFraction(s.substr(pos));
  pos += frac.count;
  if (digits == 0 && frac.count == 0) return {0, 0};
  Exponent exp = parseExponent(s.substr(pos));
  pos += exp.count;
  double v = static_cast<double>(whole) + frac.value;
  if (exp.count) v *= powerOfTen(exp.value);
  return {pos, negative ? -v : v};
}

// Decodes the first UTF-8 character; an invalid sequence counts as its first byte.
static CharPrefix firstCharacter(std::string_view s) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  // The lead byte's high bits give the length: below 0x80 is one byte, 110xxxxx two, 1110xxxx
  // three, 11110xxx four. Any other lead byte gives 0 and is returned as itself.
  size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  // A sequence cut off by the end of s also falls back to its first byte.
  if (len <= 1 || len > s.size()) return {c, 1};
  // 0x7f >> len keeps the payload bits of the lead byte, 0x1f for len 2. Example: bytes 0xC3 0xA9
  // give (0x03 << 6) | 0x29 = 0xE9 with count 2.
  int64_t code = c & (0x7f >> len);
  for (size_t i = 1; i < len; ++i) {
    if ((b(i) & 0xc0) != 0x80) return {c, 1};
    code = (code << 6) | (b(i) & 0x3f);
  }
  return {code, len};
}

// Without a backslash the code is the first UTF-8 character; after one, the escape decides. Counts
// include the backslash but no surrounding quote, which characterReader checks.
CharPrefix ParseChar(std::string_view s) {
  if (s.empty()) return {0, 0};
  if (s[0] != '\\') return firstCharacter(s);
  if (s.size() < 2) return {0, 0};
  unsigned char c = static_cast<unsigned char>(s[1]);
  // Takes up to three octal digits: "\101" gives 65 with count 4. A value of 256 or more, such as
  // "\400", fails with count 0.
  if (c >= '0' && c <= '7') {
    int64_t v = 0;
    size_t n = 0;
    while (n < 3 && 1 + n < s.size() && s[1 + n] >= '0' && s[1 + n] <= '7') {
      v = v * 8 + (s[1 + n] - '0');
      ++n;
    }
    if (v >= 256) return {0, 0};
    return {v, 1 + n};
  }
  // Requires exactly `digits` hex digits after the escape letter: "\x41" gives 65 with count 4. A
  // short or non-hex run fails.
  auto hexRun = [&](size_t digits) -> CharPrefix {
    if (s.size() < 2 + digits) return {0, 0};
    int64_t v = 0;
    for (size_t i = 0; i < digits; ++i) {
      int h = hexValue(static_cast<unsigned char>(s[2 + i]));
      if (h < 0) return {0, 0};
      v = v * 16 + h;
    }
    return {v, 2 + digits};
  };
  switch (c) {
    case 'x':
    case 'X':
      return hexRun(2);
    case 'u':
    case 'U':
      return hexRun(4);
    case 'f':
      return {12, 2};
    case 'n':
      return {10, 2};
    case 'r':
      return {13, 2};
    case 't':
      return {9, 2};
    case 'v':
      return {11, 2};
    // Any other escaped byte stands for itself, so "\\" gives the backslash and "\'" the quote.
    default:
      return {c, 2};
  }
}

}  // namespace loam
