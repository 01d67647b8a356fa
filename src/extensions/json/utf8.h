// UTF-8 checks shared by the JSON reader and writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace loam::json {

inline bool isContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The length of the valid UTF-8 sequence starting at `s` (with `left` bytes available), or
// 0 when the bytes there start none: overlong forms, surrogates and code points beyond
// U+10FFFF are not valid.
inline size_t Utf8SequenceLength(const char* s, size_t left) {
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = at(0);
  if (c >= 0xC2 && c <= 0xDF) return left >= 2 && isContinuation(at(1)) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (left < 3) return 0;
    unsigned char lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    return at(1) >= lo && at(1) <= hi && isContinuation(at(2)) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (left < 4) return 0;
    unsigned char lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
    return at(1) >= lo && at(1) <= hi && isContinuation(at(2)) && isContinuation(at(3)) ? 4 : 0;
  }
  return 0;
}

// Eight bytes at once, for scanning runs of plain text.
inline uint64_t loadWord(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighs = 0x8080808080808080ULL;

// The high bit of each byte of `w` that equals `c`. Bytes after the first such byte may be
// marked wrongly (a borrow runs on), so only the lowest mark is exact.
inline uint64_t bytesEqual(uint64_t w, unsigned char c) {
  uint64_t x = w ^ (kOnes * c);
  return (x - kOnes) & ~x & kHighs;
}

// The high bit of each byte of `w` below `n` (n at most 128); again only the lowest mark is
// exact.
inline uint64_t bytesBelow(uint64_t w, unsigned char n) { return (w - kOnes * n) & ~w & kHighs; }

}  // namespace loam::json
