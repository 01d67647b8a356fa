// UTF-8 and the few Unicode properties the string built-ins need.
//
// Strings are bytes; nothing validates them. Decoding is strict (no overlong forms, no
// surrogates, nothing above U+10FFFF) and an invalid byte decodes as U+FFFD of length 1,
// so every byte of a text is either part of one valid character or an error of its own.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace loam::text {

inline constexpr char32_t kReplacement = 0xFFFD;

// One decoded character: its code point and how many bytes it took.
struct Rune {
  char32_t cp;
  size_t size;
  bool valid;
};

// Decodes the character that starts at `pos` (pos < s.size()).
Rune DecodeRune(std::string_view s, size_t pos);

// Appends the UTF-8 encoding of a code point; a surrogate or a value above U+10FFFF is
// written as U+FFFD.
void AppendRune(std::string& out, char32_t cp);

// Whether a text is valid UTF-8.
bool ValidUtf8(std::string_view s);
// The number of characters in a text (an invalid byte counts as one).
size_t RuneCount(std::string_view s);

bool IsSpace(char32_t cp);  // Unicode White_Space
bool IsPrint(char32_t cp);  // letters, marks, numbers, punctuation, symbols and ' '
// The simple one-to-one case mappings; characters without one map to themselves.
char32_t ToUpper(char32_t cp);
char32_t ToLower(char32_t cp);

// The whole text mapped by ToUpper / ToLower. ASCII-only text is mapped byte by byte;
// otherwise invalid bytes become U+FFFD.
std::string UpperCase(std::string_view s);
std::string LowerCase(std::string_view s);

}  // namespace loam::text
