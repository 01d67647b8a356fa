// Number conversion: integer and float, from numbers and from the text scripts write.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/args.h"
#include "core/number.h"
#include "core/registry.h"

namespace loam {

// Each message is followed by the text that failed, quoted by quotedText, or for a float by its %g
// form.
static constexpr std::string_view kNotInteger = "invalid integer: ";
static constexpr std::string_view kIntegerRange = "integer out of range: ";
static constexpr std::string_view kFloatToInteger = "float out of integer range: ";
static constexpr std::string_view kNotFloat = "invalid float: ";
static constexpr std::string_view kFloatRange = "float out of range: ";

static bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Wraps the text in double quotes as is; quotes inside it are not escaped.
static std::string quotedText(std::string_view s) { return "\"" + std::string(s) + "\""; }

// A signed decimal 64-bit integer: an optional sign, then digits only.
Outcome<int64_t> readInteger(std::string_view s) {
  size_t i = !s.empty() && (s[0] == '+' || s[0] == '-') ? 1 : 0;
  // Empty text, or a sign alone such as "-", has no digits and is rejected.
  if (i == s.size()) return Fail(std::string(kNotInteger) + quotedText(s));
  bool negative = s[0] == '-';
  // The magnitude limit is 2^63 for a negative number, so INT64_MIN can be read, and 2^63 - 1
  // otherwise.
  uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t v = 0;
  for (; i < s.size(); ++i) {
    if (!isDigit(s[i])) return Fail(std::string(kNotInteger) + quotedText(s));
    unsigned d = static_cast<unsigned>(s[i] - '0');
    // Tests v * 10 + d <= limit without overflowing: for "9223372036854775808" the last step has v
    // = 922337203685477580 against (limit - 8) / 10 = 922337203685477579 and fails, while with a
    // leading minus the bound is 922337203685477580 and it passes.
    if (v > (limit - d) / 10) return Fail(std::string(kIntegerRange) + quotedText(s));
    v = v * 10 + d;
  }
  // For a negative, unsigned 0 - v wraps to the two's-complement pattern, so a magnitude of 2^63
  // becomes INT64_MIN.
  return negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

// Returns the index of the first byte at or after i that is not a digit of the chosen base.
static size_t skipDigits(std::string_view s, size_t i, bool hex) {
  while (i < s.size() && (hex ? std::isxdigit(static_cast<unsigned char>(s[i])) : isDigit(s[i])))
    ++i;
  return i;
}

// Only a is lowercased, so b must already be lowercase, as every literal passed here is.
static bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
  return true;
}

// "inf" or "infinity" in any case, with an optional sign.
static bool isInfinityWord(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  return equalsIgnoringCase(s, "inf") || equalsIgnoringCase(s, "infinity");
}

// Whether s is a float as scripts may write one: a decimal number with optional fraction
// and exponent, a hexadecimal mantissa with a "p" exponent, or a word for infinity
// (signed or not) or not-a-number.
static bool isFloatSyntax(std::string_view s) {
  // Only an unsigned "nan" is accepted; "-nan" falls through and fails for lack of digits.
  if (equalsIgnoringCase(s, "nan")) return true;
  if (isInfinityWord(s)) return true;
  size_t i = !s.empty() && (s[0] == '+' || s[0] == '-') ? 1 : 0;
  std::string_view rest = s.substr(i);
  // Needs a byte after "0x", so "0x" alone is read as a decimal 0 followed by an x and rejected.
  bool hex = rest.size() > 2 && rest[0] == '0' && (rest[1] == 'x' || rest[1] == 'X');
  if (hex) i += 2;
  size_t start = i;
  i = skipDigits(s, i, hex);
  size_t digits = i - start;
  if (i < s.size() && s[i] == '.') {
    size_t after = skipDigits(s, i + 1, hex);
    // Digits are counted on both sides of the point, so "5." and ".5" pass but "." alone does not.
    digits += after - (i + 1);
    i = after;
  }
  if (digits == 0) return false;
  char expMark = hex ? 'p' : 'e';
  if (i < s.size() && std::tolower(static_cast<unsigned char>(s[i])) == expMark) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t expStart = i;
    // Exponent digits are decimal even after a hexadecimal mantissa, as in "0x1.8p1".
    i = skipDigits(s, i, false);
    if (i == expStart) return false;
  } else if (hex) {
    return false;  // a hexadecimal mantissa needs its exponent
  }
  // Trailing bytes, as in "1e5x", leave i short of the end and reject the text.
  return i == s.size();
}

static Outcome<double> readFloat(std::string_view s) {
  if (!isFloatSyntax(s)) return Fail(std::string(kNotFloat) + quotedText(s));
  std::string text(s);
  // strtod needs a NUL-terminated string, which a string_view does not guarantee, hence the copy;
  // the syntax check above ensures the whole text is a number.
  double v = std::strtod(text.c_str(), nullptr);
  // Overflow makes strtod return infinity, so "1e400" fails here while a spelled-out infinity such
  // as "-Inf" is kept.
  if (std::isinf(v) && !isInfinityWord(s)) return Fail(std::string(kFloatRange) + quotedText(s));
  return v;
}

static Result integer(const Native&, Args& a) {
  Token v = TRY(a.eval(0));
  switch (v.type) {
    case Type::Int:
      return v;
    case Type::Float:
      // Beyond the 64-bit range (and for NaN) there is no sound integer: fail instead.
      if (!(v.f >= -0x1.0p63 && v.f < 0x1.0p63)) {
        char shown[32];
        std::snprintf(shown, sizeof shown, "%g", v.f);
        return Fail(std::string(kFloatToInteger) + shown);
      }
      // The cast truncates toward zero: 3.9 gives 3 and -3.9 gives -3.
      return Token::MakeInt(static_cast<int64_t>(v.f));
    case Type::String:
      // Strings go through readInteger, which allows no spaces, fraction or exponent.
      return Token::MakeInt(TRY(readInteger(v.text())));
    default:
      return ErrFitType();
  }
}

static Result float_(const Native&, Args& a) {
  Token v = TRY(a.eval(0));
  switch (v.type) {
    case Type::Int:
      // Ints beyond 2^53 in magnitude may round to the nearest representable double.
      return Token::MakeFloat(static_cast<double>(v.i));
    case Type::Float:
      return v;
    case Type::String:
      return Token::MakeFloat(TRY(readFloat(v.text())));
    default:
      return ErrFitType();
  }
}

static const BuiltinDef kNumbers[] = {
    {"integer", integer, Exactly(1),
     "(integer x) -> x as an int: floats truncate, strings are read",
     Doc{.args = "x: int, float or string (decimal digits with an optional sign, nothing else)",
         .returns =
             "x as an int: a float truncated toward zero, a string read as a decimal number.",
         .errors =
             "\"invalid integer: \\\"TEXT\\\"\" for a string that is not a decimal int or is out\n"
             "of range.",
         .example =
             "(list (integer 3.9) (integer -3.9) (integer \"+42\") (catch (integer \" 7\")))",
         .shows = "=> (3 -3 42 \"invalid integer: \" 7\"\n    (integer \" 7\")\")"}},
    {"float", float_, Exactly(1), "(float x) -> x as a float; strings are read",
     Doc{.args = "x: int, float or string (decimal, with an optional exponent; Inf, NaN and hex "
                 "forms are read too)",
         .returns = "x as a float.",
         .errors =
             "\"invalid float: \\\"TEXT\\\"\" for a string that is not a number or is beyond\n"
             "the float range.",
         .example = "(list (float 2) (float \"1e3\") (float \"-0.25\"))",
         .shows = "=> (2.000000 1000.000000 -0.250000)"}},
};

void registerNumbers() { RegisterBuiltins(kNumbers); }

}  // namespace loam
