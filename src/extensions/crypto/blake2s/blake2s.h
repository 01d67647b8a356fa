// BLAKE2s-256 (RFC 7693), plain and keyed.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "core/token.h"

namespace loam::blake2s {

using Digest = std::array<uint8_t, 32>;

// The largest key keyed BLAKE2s accepts, in bytes.
inline constexpr size_t kMaxKeySize = 32;

// The BLAKE2s-256 hash of the data, keyed with the key (a message authentication code);
// the empty key gives the plain, unkeyed hash. Fails for a key longer than 32 bytes.
Outcome<Digest> Hash256(std::string_view data, std::string_view key = {});

}  // namespace loam::blake2s
