/*
 * Converts bytes to and from base64, lower-case hexadecimal and PEM text. Base64Encode works three
 * bytes at a time through a shared alphabet, and Base64Decode works four sextets at a time through
 * that alphabet's inverse table, built at compile time. PemEncode wraps Base64Encode output in
 * begin and end lines with 64-character rows. PemDecode finds a begin line that starts a line and
 * the matching end line, strips header lines and whitespace from the body, and decodes it with
 * Base64Decode. Decoding failures become an error for base64 and an empty optional for hex and
 * PEM.
 */
#include "extensions/crypto/crypt/codec.h"

#include <array>

namespace loam::crypt {

// A character's index in this string is its sextet value; decodeTable inverts the mapping.
static constexpr char kAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// It cannot collide with a real sextet, because those run from 0 to 63.
static constexpr uint8_t kNotBase64 = 0xff;

// All 256 entries start as kNotBase64 and each alphabet character then gets its index. That leaves
// '=' and line breaks marked, and Base64Decode handles them itself.
static constexpr std::array<uint8_t, 256> decodeTable() {
  std::array<uint8_t, 256> t{};
  for (auto& v : t) v = kNotBase64;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = i;
  return t;
}
static constexpr auto kDecode = decodeTable();

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  // Four characters are reserved per started group of three bytes, so 5 bytes reserve (5 + 2) / 3
  // * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  // The byte goes through unsigned char so that values above 0x7f do not sign-extend into the high
  // bits.
  auto at = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    // The shifts 18, 12, 6 and 0 take the four sextets from high to low.
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  size_t left = bytes.size() - i;
  if (left == 0) return out;
  // A tail of one byte, such as 'a' (0x61), gives sextets 24 and 16, which is "YQ", then "==". A
  // tail of two bytes gives three characters and one '='.
  uint32_t v = at(i) << 16 | (left == 2 ? at(i + 1) << 8 : 0);
  out += kAlphabet[(v >> 18) & 63];
  out += kAlphabet[(v >> 12) & 63];
  out += left == 2 ? kAlphabet[(v >> 6) & 63] : '=';
  out += '=';
  return out;
}

static Error badBase64(size_t offset) {
  return Fail("illegal base64 data at input byte " + std::to_string(offset));
}

static bool isLineBreak(char c) { return c == '\n' || c == '\r'; }

// Appends the bytes of a quantum of `count` sextets (2 to 4).
static void emitQuantum(const uint8_t* q, int count, std::string& out) {
  uint32_t v = 0;
  // Missing sextets shift in as zeros, so the first byte always sits in bits 16 to 23. Two sextets
  // yield one byte, three yield two and four yield three.
  for (int k = 0; k < 4; ++k) v = v << 6 | (k < count ? q[k] : 0);
  out += static_cast<char>(v >> 16);
  if (count > 2) out += static_cast<char>(v >> 8);
  if (count > 3) out += static_cast<char>(v);
}

Outcome<std::string> Base64Decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  size_t i = 0, n = text.size();
  for (;;) {
    uint8_t q[4];
    int count = 0;
    while (count < 4) {
      if (i == n) {
        // Input that ends on a quantum boundary, including empty input, is complete.
        if (count == 0) return out;
        return badBase64(i);  // the text stops inside a quantum: padding is missing
      }
      char c = text[i++];
      uint8_t v = kDecode[static_cast<unsigned char>(c)];
      if (v != kNotBase64) {
        q[count++] = v;
        continue;
      }
      // Line breaks are skipped even inside a quantum, so a line may end in the middle of a group.
      if (isLineBreak(c)) continue;
      // A stray character, or an '=' before two sextets are in, fails at its own offset, because i
      // has already moved past it.
      if (c != '=' || count < 2) return badBase64(i - 1);
      // Padding ends the text: "==" after two sextets, "=" after three.
      if (count == 2) {
        while (i < n && isLineBreak(text[i])) ++i;
        // Two sextets need a second '='. For example, "YQ=" fails at offset 3, the end of the
        // text.
        if (i == n) return badBase64(n);
        if (text[i] != '=') return badBase64(i);
        ++i;
      }
      while (i < n && isLineBreak(text[i])) ++i;
      // Anything but line breaks after the padding fails at its offset, so no data may follow
      // padding.
      if (i < n) return badBase64(i);
      // Trace of "YQ==": sextets 24 and 16 give v >> 16 = 0x61, which is the single byte 'a'.
      emitQuantum(q, count, out);
      return out;
    }
    emitQuantum(q, 4, out);
  }
}

std::string HexEncode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// Returns -1 for a non-digit, and HexDecode rejects the whole text on that value.
static int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> HexDecode(std::string_view text) {
  if (text.size() % 2) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = hexValue(text[i]), lo = hexValue(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // For example, "4A" gives 4 << 4 | 10 = 0x4a.
    out += static_cast<char>(hi << 4 | lo);
  }
  return out;
}

static constexpr std::string_view kBegin = "-----BEGIN ";
static constexpr std::string_view kDashes = "-----";

static std::string_view trimRight(std::string_view s) {
  // Trailing CR, spaces and tabs are dropped, so a begin line ending in CRLF still ends with the
  // dashes.
  while (!s.empty() && (s.back() == '\r' || s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

// The base64 body of a block with its optional "Name: value" header lines removed.
static std::string bodyText(std::string_view body) {
  size_t firstLine = body.find('\n');
  // Headers are assumed only when the first body line holds a colon. They end at the first blank
  // line, written as LF LF or LF CR LF, whichever comes first. If there are headers but no blank
  // line, the body becomes empty.
  if (body.substr(0, firstLine).find(':') != std::string_view::npos) {
    size_t blank = body.find("\n\n");
    size_t blankCrlf = body.find("\n\r\n");
    size_t cut = std::min(blank, blankCrlf);
    body = cut == std::string_view::npos ? std::string_view() : body.substr(cut + 1);
  }
  std::string compact;
  for (char c : body)
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') compact += c;
  return compact;
}

// Tries the block whose begin line starts at `begin`.
static std::optional<PemBlock> blockAt(std::string_view text, size_t begin) {
  size_t typeStart = begin + kBegin.size();
  // A begin line that has no newline after it yields no block.
  size_t lineEnd = text.find('\n', typeStart);
  if (lineEnd == std::string_view::npos) return std::nullopt;
  std::string_view typeLine = trimRight(text.substr(typeStart, lineEnd - typeStart));
  if (!typeLine.ends_with(kDashes)) return std::nullopt;
  std::string type(typeLine.substr(0, typeLine.size() - kDashes.size()));
  // The end line must start a line and repeat the exact type. A newline after it is not required.
  std::string endLine = "\n-----END " + type + "-----";
  // The search starts at the begin line's own newline, so an empty body matches with end ==
  // lineEnd.
  size_t end = text.find(endLine, lineEnd);
  if (end == std::string_view::npos) return std::nullopt;
  std::string_view body = end > lineEnd ? text.substr(lineEnd + 1, end - lineEnd - 1) : "";
  auto der = Base64Decode(bodyText(body));
  // If the body is not valid base64, this block is rejected and PemDecode goes on to later begin
  // markers.
  if (!der) return std::nullopt;
  return PemBlock{std::move(type), std::move(der.value)};
}

std::optional<PemBlock> PemDecode(std::string_view text) {
  for (size_t at = text.find(kBegin); at != std::string_view::npos;
       at = text.find(kBegin, at + 1)) {
    if (at > 0 && text[at - 1] != '\n') continue;  // a begin line starts a line
    if (auto block = blockAt(text, at)) return block;
  }
  return std::nullopt;
}

std::string PemEncode(std::string_view type, std::string_view der) {
  std::string body = Base64Encode(der);
  std::string out = "-----BEGIN " + std::string(type) + "-----\n";
  // The body is written in rows of 64 characters, the last one possibly shorter. Empty DER gives
  // no body rows.
  for (size_t i = 0; i < body.size(); i += 64) {
    out += body.substr(i, 64);
    out += '\n';
  }
  out += "-----END " + std::string(type) + "-----\n";
  return out;
}

}  // namespace loam::crypt
