// GBK (code page 936) to UTF-8.
#include "core/text/gbk.h"

#include "core/text/unicode.h"

namespace loam::text {

// The table column of a trail byte, or -1 when the byte cannot follow a lead byte.
static int trailIndex(unsigned char b) {
  if (b >= 0x40 && b <= 0x7E) return b - 0x40;
  if (b >= 0x80 && b <= 0xFE) return b - 0x41;
  return -1;
}

std::string GbkToUtf8(std::string_view gbk) {
  std::string out;
  out.reserve(gbk.size() + gbk.size() / 2);
  for (size_t i = 0; i < gbk.size();) {
    auto b = static_cast<unsigned char>(gbk[i]);
    if (b < 0x80) {
      out += static_cast<char>(b);
      i += 1;
    } else if (b == 0x80) {
      AppendRune(out, 0x20AC);
      i += 1;
    } else if (b == 0xFF || i + 1 >= gbk.size()) {
      AppendRune(out, kReplacement);
      i += 1;
    } else if (int t = trailIndex(static_cast<unsigned char>(gbk[i + 1])); t < 0) {
      AppendRune(out, kReplacement);
      i += 1;
    } else {
      uint16_t cp = kGbkTable[(b - 0x81) * kGbkTrails + static_cast<size_t>(t)];
      AppendRune(out, cp ? cp : kReplacement);
      i += 2;
    }
  }
  return out;
}

}  // namespace loam::text
