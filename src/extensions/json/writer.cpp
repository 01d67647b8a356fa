// The JSON text writer.
#include "extensions/json/writer.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

#include "core/text/format.h"
#include "extensions/json/utf8.h"

namespace loam::json {

namespace {

// For each byte: 0 copy as is, 1 escape, 2 start of a multi-byte sequence (or invalid).
struct ByteClasses {
  uint8_t cls[256];
  constexpr ByteClasses() : cls() {
    for (int c = 0; c < 0x20; ++c) cls[c] = 1;
    cls[static_cast<int>('"')] = cls[static_cast<int>('\\')] = 1;
    cls[static_cast<int>('<')] = cls[static_cast<int>('>')] = cls[static_cast<int>('&')] = 1;
    for (int c = 0x80; c < 0x100; ++c) cls[c] = 2;
  }
};
constexpr ByteClasses kBytes;
constexpr char kHex[] = "0123456789abcdef";

void appendEscape(Text& out, unsigned char c) {
  switch (c) {
    case '"':
      out << "\\\"";
      return;
    case '\\':
      out << "\\\\";
      return;
    case '\n':
      out << "\\n";
      return;
    case '\r':
      out << "\\r";
      return;
    case '\t':
      out << "\\t";
      return;
    default: {
      char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
      out.append(u, 6);
    }
  }
}

// The high bit of each byte of `w` that may need escaping or a UTF-8 check; the lowest is
// exact.
uint64_t specialBytes(uint64_t w) {
  return (w & kHighs) | bytesBelow(w, 0x20) | bytesEqual(w, '"') | bytesEqual(w, '\\') |
         bytesEqual(w, '<') | bytesEqual(w, '>') | bytesEqual(w, '&');
}

}  // namespace

void AppendString(Text& out, std::string_view s) {
  out << '"';
  size_t copied = 0, i = 0;
  while (i < s.size()) {
    // Plain text is passed over eight bytes at a time, and copied in one run later. The
    // last few bytes are looked at in one word too, padded with plain spaces.
    while (i < s.size()) {
      size_t left = s.size() - i;
      uint64_t word = kOnes * ' ';
      if (left >= 8) {
        word = loadWord(s.data() + i);
      } else {
        std::memcpy(&word, s.data() + i, left);
      }
      uint64_t special = specialBytes(word);
      if (special == 0) {
        i += std::min<size_t>(left, 8);
        continue;
      }
      i += static_cast<size_t>(std::countr_zero(special)) / 8;
      break;
    }
    if (i == s.size()) break;
    unsigned char c = static_cast<unsigned char>(s[i]);
    uint8_t cls = kBytes.cls[c];
    if (cls == 0) {
      ++i;
      continue;
    }
    if (cls == 2) {
      size_t len = Utf8SequenceLength(s.data() + i, s.size() - i);
      bool separator = len == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
                       (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8;
      if (len != 0 && !separator) {
        i += len;
        continue;
      }
      out.append(s.data() + copied, i - copied);
      if (separator) {
        out << (static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029");
        i += 3;
      } else {
        out << "\\ufffd";
        i += 1;
      }
      copied = i;
      continue;
    }
    out.append(s.data() + copied, i - copied);
    appendEscape(out, c);
    copied = ++i;
  }
  out.append(s.data() + copied, s.size() - copied);
  out << '"';
}

void AppendInt(Text& out, int64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  out.append(buf, static_cast<size_t>(end - buf));
}

bool AppendFloat(Text& out, double v) {
  if (!std::isfinite(v)) return false;
  char buf[text::kShortestFloatRoom];
  out.append(buf, text::WriteShortestFloat(buf, v, text::kJsonFloatLayout));
  return true;
}

bool WritesAsItself(std::string_view literal) {
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  const char* p = literal.data();
  const char* end = p + literal.size();
  if (p != end && *p == '-') ++p;
  const char* whole = p;
  while (p != end && isDigit(*p)) ++p;
  auto wholeDigits = static_cast<size_t>(p - whole);
  if (wholeDigits == 0 || (wholeDigits > 1 && *whole == '0')) return false;
  if (p == end) {
    // An int of at most 18 digits always fits; "-0" is written "0".
    return wholeDigits <= 18 && (*whole != '0' || literal.size() == 1);
  }
  // A float in plain decimal notation: a literal of at most 15 significant digits reads
  // back from its double unchanged, so it is the shortest text for that double, unless it
  // ends in a zero. It must also stay within the plain notation's range (at least 1e-6).
  if (*p != '.') return false;
  const char* fraction = ++p;
  while (p != end && isDigit(*p)) ++p;
  if (p != end || p == fraction || p[-1] == '0') return false;
  auto fractionDigits = static_cast<size_t>(p - fraction);
  if (*whole != '0') return wholeDigits + fractionDigits <= 15;
  size_t zeros = 0;
  while (fraction[zeros] == '0') ++zeros;
  return zeros <= 5 && fractionDigits - zeros <= 15;
}

void Indent(std::string_view compact, size_t indent, Text& out) {
  out.reserve(compact.size() + compact.size() / 2);
  size_t depth = 0;
  auto newline = [&] {
    out << '\n';
    out.fill(depth * indent, ' ');
  };
  for (size_t i = 0; i < compact.size(); ++i) {
    char c = compact[i];
    switch (c) {
      case '"': {
        size_t j = i + 1;
        while (compact[j] != '"') j += compact[j] == '\\' ? 2 : 1;
        out.append(compact.data() + i, j + 1 - i);
        i = j;
        break;
      }
      case '{':
      case '[':
        out << c;
        if (i + 1 < compact.size() && (compact[i + 1] == '}' || compact[i + 1] == ']')) {
          out << compact[++i];
          break;
        }
        ++depth;
        newline();
        break;
      case '}':
      case ']':
        --depth;
        newline();
        out << c;
        break;
      case ',':
        out << c;
        newline();
        break;
      case ':':
        out << ": ";
        break;
      default:
        out << c;
    }
  }
}

}  // namespace loam::json
