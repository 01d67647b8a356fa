/*
 * Computes BLAKE2s-256 digests through the crypto library wrapped by crypt. Hash256 checks the key
 * length, makes sure the library is ready, then takes the plain digest path for an empty key and
 * the MAC path for any other key. Both paths hold the library's objects in unique_ptr with its
 * free functions, so every early return releases them. Any failure becomes an error built from the
 * library's last error code.
 */
#include "extensions/crypto/blake2s/blake2s.h"

#include <memory>

#include "extensions/crypto/crypt/libcrypto.h"

namespace loam::blake2s {

using crypt::Crypto;

static constexpr std::string_view kKeyTooLong = "blake2s: key longer than 32 bytes";

// Takes the reason of the last queued error, then clears the queue; with no error code the message
// ends in "hash failed".
static Error hashError() {
  unsigned long code = Crypto().errPeekLastError();
  const char* reason = code ? Crypto().errReasonErrorString(code) : nullptr;
  Crypto().errClearError();
  return Fail(std::string("blake2s: ") + (reason ? reason : "hash failed"));
}

static Outcome<Digest> plainHash(std::string_view data) {
  Digest out{};
  unsigned int len = 0;
  std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)> md(
      Crypto().mdFetch(nullptr, "BLAKE2S-256", nullptr), Crypto().mdFree);
  // A digest of any length but 32 is refused, since out would otherwise keep zero bytes at its
  // end.
  if (!md || !Crypto().digest(data.data(), data.size(), out.data(), &len, md.get(), nullptr) ||
      len != out.size())
    return hashError();
  return out;
}

// Keyed BLAKE2s goes through OpenSSL's MAC interface, which refuses an empty key; the
// empty key is the plain hash anyway.
static Outcome<Digest> keyedHash(std::string_view data, std::string_view key) {
  std::unique_ptr<EVP_MAC, decltype(&EVP_MAC_free)> mac(
      Crypto().macFetch(nullptr, "BLAKE2SMAC", nullptr), Crypto().macFree);
  if (!mac) return hashError();
  std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> ctx(Crypto().macCtxNew(mac.get()),
                                                                Crypto().macCtxFree);
  // Asks the MAC for the full 32-byte output of Digest.
  size_t size = Digest().size();
  OSSL_PARAM params[] = {Crypto().paramConstructSizeT(OSSL_MAC_PARAM_SIZE, &size),
                         Crypto().paramConstructEnd()};
  auto* keyBytes = reinterpret_cast<const unsigned char*>(key.data());
  auto* dataBytes = reinterpret_cast<const unsigned char*>(data.data());
  Digest out{};
  size_t len = 0;
  if (!ctx || !Crypto().macInit(ctx.get(), keyBytes, key.size(), params) ||
      !Crypto().macUpdate(ctx.get(), dataBytes, data.size()) ||
      !Crypto().macFinal(ctx.get(), out.data(), &len, out.size()) || len != out.size())
    return hashError();
  return out;
}

Outcome<Digest> Hash256(std::string_view data, std::string_view key) {
  // Checked before CryptoReady, so a key of 33 bytes fails even where the library cannot be
  // loaded.
  if (key.size() > kMaxKeySize) return Fail(kKeyTooLong);
  TRY(crypt::CryptoReady());
  if (key.empty()) return plainHash(data);
  return keyedHash(data, key);
}

}  // namespace loam::blake2s
