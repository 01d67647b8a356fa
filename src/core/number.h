// Reading numbers from text, shared by the conversions and the time built-ins.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/token.h"

namespace loam {

// A signed decimal 64-bit integer: an optional sign, then digits only; "invalid integer"
// or "integer out of range" otherwise.
Outcome<int64_t> readInteger(std::string_view s);

}  // namespace loam
