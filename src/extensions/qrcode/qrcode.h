// QR-code symbols drawn as PNG images.
#pragma once

#include <string>
#include <string_view>

#include "core/token.h"

namespace loam::qr {

// Error-correction levels, from about 7 % to about 30 % recovery.
enum class Level { Low, Medium, High, Highest };

// The level for a name compared without case: "low", "high", "highest"; anything else is
// medium.
Level levelNamed(std::string_view name);

// Encodes the text as the smallest QR symbol that holds it at the level and draws it as a
// two-colour palette PNG, 10 x 10 pixels per module with a one-module light border.
// Fails with "no data to encode" for the empty text and "content too long to encode" when
// no symbol can hold it.
Outcome<std::string> qrcodePNG(std::string_view text, Level level);

}  // namespace loam::qr
