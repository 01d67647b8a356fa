// UTF-8 decoding and encoding, and lookups in the generated Unicode tables.
#include "core/text/unicode.h"

#include <algorithm>

#include "core/text/unicode_tables.h"

namespace loam::text {

// Picks the length from the lead byte, checks that each following byte exists and has the form
// 10xxxxxx, then rejects values too small for their length, surrogates and values above U+10FFFF.
// Every failure takes exactly one byte, so a caller resumes at the next byte. For example, E2 82
// AC gives 0x2000 | 0x80 | 0x2C = 0x20AC, size 3.
Rune DecodeRune(std::string_view s, size_t pos) {
  static constexpr Rune bad{kReplacement, 1, false};
  auto byte = [&](size_t i) { return static_cast<unsigned char>(s[pos + i]); };
  auto cont = [&](size_t i) { return pos + i < s.size() && (byte(i) & 0xC0) == 0x80; };
  unsigned char b0 = byte(0);
  if (b0 < 0x80) return {b0, 1, true};
  if (b0 < 0xC2) return bad;  // a continuation byte, or an overlong two-byte form
  if (b0 < 0xE0) {
    if (!cont(1)) return bad;
    return {static_cast<char32_t>((b0 & 0x1F) << 6 | (byte(1) & 0x3F)), 2, true};
  }
  if (b0 < 0xF0) {
    if (!cont(1) || !cont(2)) return bad;
    char32_t cp = (b0 & 0x0F) << 12 | (byte(1) & 0x3F) << 6 | (byte(2) & 0x3F);
    // E0 80 80 would decode to 0, an overlong form, so three-byte values below 0x800 are rejected
    // as well as the surrogates D800–DFFF.
    if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) return bad;
    return {cp, 3, true};
  }
  // Lead bytes F5 and above are rejected outright; F4 can still produce a value above U+10FFFF,
  // which the range check below catches.
  if (b0 < 0xF5) {
    if (!cont(1) || !cont(2) || !cont(3)) return bad;
    char32_t cp =
        (b0 & 0x07) << 18 | (byte(1) & 0x3F) << 12 | (byte(2) & 0x3F) << 6 | (byte(3) & 0x3F);
    if (cp < 0x10000 || cp > 0x10FFFF) return bad;
    return {cp, 4, true};
  }
  return bad;
}

void AppendRune(std::string& out, char32_t cp) {
  // The substitution happens before the length is chosen, so a bad value is always written as the
  // three bytes of U+FFFD.
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = kReplacement;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | cp >> 6);
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | cp >> 12);
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | cp >> 18);
    out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool ValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    Rune r = DecodeRune(s, i);
    if (!r.valid) return false;
    i += r.size;
  }
  return true;
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  // Invalid bytes decode with size 1, so each step advances and each bad byte counts as one
  // character.
  for (size_t i = 0; i < s.size(); ++n) i += DecodeRune(s, i).size;
  return n;
}

static bool inRanges(const CodeRange* table, size_t size, char32_t cp) {
  const CodeRange* end = table + size;
  // upper_bound finds the first range starting above cp; the range before it is the last one
  // starting at or below cp, and cp belongs to the set only when it is not above that range's hi.
  auto it =
      std::upper_bound(table, end, cp, [](char32_t c, const CodeRange& r) { return c < r.lo; });
  return it != table && cp <= (it - 1)->hi;
}

static char32_t mapCase(const CaseRange* table, size_t size, char32_t cp) {
  const CaseRange* end = table + size;
  auto it =
      std::upper_bound(table, end, cp, [](char32_t c, const CaseRange& r) { return c < r.lo; });
  if (it == table) return cp;
  const CaseRange& r = *(it - 1);
  // Only every stride-th point from lo is mapped: with lo 0x100 and stride 2, 0x100 takes the
  // delta and 0x101 stays. The delta can be negative, hence the signed 64-bit sum.
  if (cp > r.hi || (cp - r.lo) % static_cast<uint32_t>(r.stride) != 0) return cp;
  return static_cast<char32_t>(static_cast<int64_t>(cp) + r.delta);
}

bool IsSpace(char32_t cp) {
  if (cp < 0x80) return cp == ' ' || (cp >= '\t' && cp <= '\r');
  return inRanges(kSpaceRanges, kSpaceRangesSize, cp);
}

bool IsPrint(char32_t cp) {
  if (cp < 0x80) return cp >= 0x20 && cp < 0x7F;
  return inRanges(kPrintRanges, kPrintRangesSize, cp);
}

char32_t ToUpper(char32_t cp) {
  if (cp < 0x80) return cp >= 'a' && cp <= 'z' ? cp - 32 : cp;
  return mapCase(kUpperRanges, kUpperRangesSize, cp);
}

char32_t ToLower(char32_t cp) {
  if (cp < 0x80) return cp >= 'A' && cp <= 'Z' ? cp + 32 : cp;
  return mapCase(kLowerRanges, kLowerRangesSize, cp);
}

template <class Map>
static std::string mapText(std::string_view s, Map map) {
  std::string out;
  out.reserve(s.size());
  // The ASCII maps keep ASCII bytes below 0x80, so the text keeps its length; only text with high
  // bytes is decoded, which turns invalid bytes into U+FFFD.
  bool ascii = std::all_of(s.begin(), s.end(), [](char c) { return (c & 0x80) == 0; });
  if (ascii) {
    for (char c : s) out += static_cast<char>(map(static_cast<unsigned char>(c)));
    return out;
  }
  for (size_t i = 0; i < s.size();) {
    Rune r = DecodeRune(s, i);
    AppendRune(out, map(r.cp));
    i += r.size;
  }
  return out;
}

std::string UpperCase(std::string_view s) { return mapText(s, ToUpper); }
std::string LowerCase(std::string_view s) { return mapText(s, ToLower); }

}  // namespace loam::text
