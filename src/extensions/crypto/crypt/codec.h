// Text encodings of binary data: base64, hexadecimal and PEM blocks.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/token.h"

namespace loam::crypt {

// Standard base64 (RFC 4648, "+" and "/", with "=" padding).
std::string Base64Encode(std::string_view bytes);
// Decodes standard base64. Line breaks ("\r", "\n") are skipped anywhere; padding is
// required where the length calls for it. Fails with
// "illegal base64 data at input byte N", N being the offset of the first bad character.
Outcome<std::string> Base64Decode(std::string_view text);

// Lower-case hexadecimal, two digits per byte.
std::string HexEncode(std::string_view bytes);
// Decodes hexadecimal in either case; nothing for an odd length or a non-digit.
std::optional<std::string> HexDecode(std::string_view text);

// One PEM block (RFC 7468): its type ("PUBLIC KEY", ...) and its DER bytes.
struct PemBlock {
  std::string type;
  std::string der;
};

// The first well-formed PEM block of a text; text before it is skipped. Nothing when the
// text holds none.
std::optional<PemBlock> PemDecode(std::string_view text);
// A PEM block: begin line, the bytes in base64 lines of 64 characters, end line.
std::string PemEncode(std::string_view type, std::string_view der);

}  // namespace loam::crypt
