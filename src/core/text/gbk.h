// Decoding of GBK, the simplified-Chinese code page 936.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace loam::text {

inline constexpr size_t kGbkLeads = 0xFE - 0x81 + 1;  // lead bytes 0x81..0xFE
inline constexpr size_t kGbkTrails = 190;             // trail bytes 0x40..0x7E, 0x80..0xFE

// The double-byte code points by (lead, trail); 0 where the code page defines nothing.
extern const uint16_t kGbkTable[kGbkLeads * kGbkTrails];

// GBK bytes as UTF-8. Bytes below 0x80 pass unchanged and 0x80 is the euro sign; a lead
// byte with a valid trail byte is looked up (an undefined pair gives U+FFFD for both
// bytes); 0xFF, a lead byte with an invalid trail byte and a lead byte at the end give
// U+FFFD for that one byte. Never fails.
std::string GbkToUtf8(std::string_view gbk);

}  // namespace loam::text
