// The text helpers behind the string built-ins: GBK decoding, UTF-8, the Unicode tables
// and the shortest float form.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "core/text/format.h"
#include "core/text/gbk.h"
#include "core/text/unicode.h"

namespace loam::text {
namespace {

// Encodes one code point with AppendRune, the same encoder the code under test uses, so each
// expected value is built exactly as the output would be; out-of-range input comes back as the
// replacement character's encoding (see the U+D800 and U+110000 checks below).
std::string utf8(char32_t cp) {
  std::string s;
  AppendRune(s, cp);
  return s;
}

// Turns integer byte values into a string, so the cases can list bytes of 0x80 and above as plain
// numbers instead of escaped literals.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s += static_cast<char>(c);
  return s;
}

TEST(Gbk, KnownPairs) {
  struct Pair {
    int lead, trail;
    char32_t cp;
  };
  // Each row is a two-byte sequence (lead, trail) and the one code point it must decode to.
  const Pair pairs[] = {
      {0xB0, 0xA1, 0x554A}, {0xD6, 0xD0, 0x4E2D}, {0xCE, 0xC4, 0x6587}, {0xC4, 0xE3, 0x4F60},
      {0xBA, 0xC3, 0x597D}, {0xA1, 0xA1, 0x3000}, {0xA1, 0xA2, 0x3001}, {0xA3, 0xA1, 0xFF01},
      {0x81, 0x40, 0x4E02}, {0xA8, 0xA4, 0x00E0}, {0xA1, 0xA4, 0x00B7}, {0xA1, 0xEA, 0xFFE1},
      {0xFE, 0x4F, 0xFA29}, {0xF7, 0xFE, 0x9F44}, {0xA6, 0xA1, 0x0391}, {0xA4, 0xA2, 0x3042},
  };
  // The failure message prints lead and trail in hex, back to back, to name the failing pair.
  for (const Pair& p : pairs)
    EXPECT_EQ(GbkToUtf8(bytes({p.lead, p.trail})), utf8(p.cp)) << std::hex << p.lead << p.trail;
}

TEST(Gbk, SingleBytesAndBadSequences) {
  // Each bad spot should yield exactly one U+FFFD, with decoding resuming right after it.
  const std::string fffd = utf8(0xFFFD);
  EXPECT_EQ(GbkToUtf8("abc"), "abc");
  // A lone 0x80 is a character of its own, not a lead byte waiting for a trail.
  EXPECT_EQ(GbkToUtf8(bytes({0x80})), utf8(0x20AC));
  // Only the bad byte is replaced; the following 'a' is decoded normally.
  EXPECT_EQ(GbkToUtf8(bytes({0xFF, 'a'})), fffd + "a");
  EXPECT_EQ(GbkToUtf8(bytes({'a', 0x81})), "a" + fffd);  // lead at the end
  // The lead alone is consumed, so the rejected trail '0' is read again as an ASCII byte.
  EXPECT_EQ(GbkToUtf8(bytes({0x81, '0'})), fffd + "0");  // invalid trail
  EXPECT_EQ(GbkToUtf8(bytes({0x81, 0x7F, 0x40})), fffd +
                                                      "\x7f"
                                                      "@");    // 0x7F is no trail
  EXPECT_EQ(GbkToUtf8(bytes({0xA2, 0xE3, 'x'})), fffd + "x");  // undefined pair
  // A complete pair decodes, then the lead byte left dangling at the end gives one replacement.
  EXPECT_EQ(GbkToUtf8(bytes({0xD6, 0xD0, 0xD6})), utf8(0x4E2D) + fffd);
}

TEST(Utf8, DecodingIsStrict) {
  struct Case {
    std::string in;
    char32_t cp;
    size_t size;
  };
  const Case cases[] = {
      {"A", 'A', 1},
      {"\xC3\xA9", 0xE9, 2},
      {"\xE4\xB8\xAD", 0x4E2D, 3},
      {"\xF0\x9F\x98\x80", 0x1F600, 4},
      {"\xC0\xAF", 0xFFFD, 1},          // overlong
      {"\xE0\x80\xAF", 0xFFFD, 1},      // overlong
      {"\xED\xA0\x80", 0xFFFD, 1},      // surrogate
      {"\xF4\x90\x80\x80", 0xFFFD, 1},  // above U+10FFFF
      {"\x80", 0xFFFD, 1},              // lone continuation
      {"\xE4\xB8", 0xFFFD, 1},          // truncated
  };
  for (const Case& c : cases) {
    // DecodeRune reports the code point and how many bytes it took; every invalid form gives
    // U+FFFD with size 1, so a caller advances one byte and resynchronises.
    Rune r = DecodeRune(c.in, 0);
    EXPECT_EQ(r.cp, c.cp) << c.in;
    EXPECT_EQ(r.size, c.size) << c.in;
  }
  EXPECT_EQ(utf8(0xD800), utf8(0xFFFD));
  EXPECT_EQ(utf8(0x110000), utf8(0xFFFD));
  // "h", then "é" as two bytes but one rune, then "llo", then the stray 0xFF as one rune: 1 + 1 +
  // 3 + 1 = 6.
  EXPECT_EQ(RuneCount("h\xC3\xA9llo\xFF"), 6u);
}

TEST(Unicode, SpaceAndCase) {
  for (char32_t cp : {0x09, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x200A, 0x2028, 0x2029, 0x202F,
                      0x205F, 0x3000})
    EXPECT_TRUE(IsSpace(cp)) << std::hex << static_cast<uint32_t>(cp);
  for (char32_t cp : {0x1C, 0x200B, 0xFEFF, 0x41, 0x180E})
    EXPECT_FALSE(IsSpace(cp)) << static_cast<uint32_t>(cp);

  struct Case {
    char32_t cp, upper, lower;
  };
  // Each row expects one code point from ToUpper and from ToLower; where there is no one-rune
  // counterpart, as with 0xDF, the input comes back unchanged.
  const Case cases[] = {
      {'a', 'A', 'a'},          {0xDF, 0xDF, 0xDF},
      {0xFF, 0x178, 0xFF},      {0x130, 0x130, 'i'},
      {0x131, 'I', 0x131},      {0x1C5, 0x1C4, 0x1C6},
      {0x3C2, 0x3A3, 0x3C2},    {0x1F80, 0x1F88, 0x1F80},
      {0x1F88, 0x1F88, 0x1F80}, {0x10428, 0x10400, 0x10428},
      {0xFB00, 0xFB00, 0xFB00}, {0x2C65, 0x23A, 0x2C65},
      {0x4E2D, 0x4E2D, 0x4E2D}, {0x101, 0x100, 0x101},
      {0x100, 0x100, 0x101},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ToUpper(c.cp), c.upper) << std::hex << static_cast<uint32_t>(c.cp);
    EXPECT_EQ(ToLower(c.cp), c.lower) << std::hex << static_cast<uint32_t>(c.cp);
  }
  // UpperCase works rune by rune: the ASCII letters change, while the two-byte ß has no single
  // uppercase rune and stays.
  EXPECT_EQ(UpperCase("stra\xC3\x9F"
                      "e"),
            "STRA\xC3\x9F"
            "E");
  // An invalid byte is written out as the UTF-8 replacement character EF BF BD.
  EXPECT_EQ(UpperCase("a\xFF"), "A\xEF\xBF\xBD");
}

TEST(Format, ShortestFloat) {
  struct Case {
    double v;
    const char* text;
  };
  // Plain notation holds for decimal exponents from -4 to 5: 1e-4 and 123456 stay plain, while
  // 1.5e-5, 1e6 and 1234567 switch to exponent form with at least two exponent digits.
  const Case cases[] = {
      {0.0, "0"},         {1.0, "1"},
      {0.1, "0.1"},       {123456.0, "123456"},
      {1e6, "1e+06"},     {1234567.0, "1.234567e+06"},
      {1e-4, "0.0001"},   {1.5e-5, "1.5e-05"},
      {1e100, "1e+100"},  {-2.5, "-2.5"},
      {5e-324, "5e-324"}, {1.7976931348623157e308, "1.7976931348623157e+308"},
      {INFINITY, "+Inf"}, {-INFINITY, "-Inf"},
      {NAN, "NaN"},
  };
  for (const Case& c : cases) EXPECT_EQ(ShortestFloat(c.v), c.text);
}

// JSON's layout keeps plain notation up to 1e21, past the 17 digits a double holds: the
// shortest digits are padded with zeros, never replaced by the double's exact digits.
TEST(Format, ShortestFloatJsonLayout) {
  struct Case {
    double v;
    const char* text;
  };
  // Here small values switch at 1e-6: 0.000001 stays plain but 9.99e-7 becomes exponent form with
  // an unpadded exponent, and -0.0 keeps its sign. For 300000000000000064.0 the shortest digits
  // are 30000000000000006, so padding with one zero gives 300000000000000060.
  const Case cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1e-6, "0.000001"},
      {-1.25e-6, "-0.00000125"},
      {9.99e-7, "9.99e-7"},
      {123456.789, "123456.789"},
      {1e16, "10000000000000000"},
      {3e17, "300000000000000000"},
      {300000000000000064.0, "300000000000000060"},
      {-123456789012345678.0, "-123456789012345680"},
      {12345678901234567168.0, "12345678901234567000"},
      {1.5e19, "15000000000000000000"},
      {8.825393342764528e+20, "882539334276452800000"},
      {-9.999999999999999e20, "-999999999999999900000"},
      {1e21, "1e+21"},
      {1.0000000000000001e21, "1.0000000000000001e+21"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
  };
  for (const Case& c : cases) {
    char buf[kShortestFloatRoom];
    // WriteShortestFloat returns how many characters it wrote, which becomes the string's length.
    EXPECT_EQ(std::string(buf, WriteShortestFloat(buf, c.v, kJsonFloatLayout)), c.text) << c.text;
  }
}

}  // namespace
}  // namespace loam::text
