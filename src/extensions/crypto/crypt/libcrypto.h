// libcrypto, opened the first time a cryptographic built-in runs.
//
// Most scripts hash and encrypt nothing, so the library is not linked: the crypt and blake2s
// helpers call it through the table every user of libcrypto shares (platform/libraries).
#pragma once

#include "core/token.h"
#include "platform/libraries/libcrypto.h"

namespace loam::crypt {

using platform::LibCrypto;

// The table; only after CryptoReady has succeeded.
inline const LibCrypto& Crypto() { return platform::LoadedLibCrypto(); }

// Opens the library if no earlier call has. Fails with "crypto library not available:
// <reason>" when the library or one of its functions cannot be had; a later call tries
// again. Every entry point checks this first.
inline Error CryptoReady() {
  TRY(platform::OpenLibCrypto());
  return {};
}

}  // namespace loam::crypt
