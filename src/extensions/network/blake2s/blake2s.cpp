/*
 * Computes a 32-byte BLAKE2s-256 digest of a byte string, keyed or not, with OpenSSL. Hash256
 * checks the key length and then picks the route: an empty key takes the one-shot digest, and any
 * other key goes through the BLAKE2SMAC interface. Both routes turn a failure into an error built
 * from OpenSSL's thread error queue, which is then emptied so no stale code reaches a later call.
 */
#include "extensions/network/blake2s/blake2s.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <memory>

namespace loam::blake2s {

static constexpr std::string_view kKeyTooLong = "blake2s: key longer than 32 bytes";

// Uses the newest queued OpenSSL error for the message text, and falls back to a generic message
// when the queue is empty.
static Error hashError() {
  unsigned long code = ERR_peek_last_error();
  const char* reason = code ? ERR_reason_error_string(code) : nullptr;
  ERR_clear_error();
  return Fail(std::string("blake2s: ") + (reason ? reason : "hash failed"));
}

static Outcome<Digest> plainHash(std::string_view data) {
  Digest out{};
  unsigned int len = 0;
  std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)> md(EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr),
                                                     EVP_MD_free);
  if (!md || !EVP_Digest(data.data(), data.size(), out.data(), &len, md.get(), nullptr) ||
      len != out.size())
    return hashError();
  return out;
}

// Keyed BLAKE2s goes through OpenSSL's MAC interface, which refuses an empty key; the
// empty key is the plain hash anyway.
static Outcome<Digest> keyedHash(std::string_view data, std::string_view key) {
  std::unique_ptr<EVP_MAC, decltype(&EVP_MAC_free)> mac(
      EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr), EVP_MAC_free);
  if (!mac) return hashError();
  std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> ctx(EVP_MAC_CTX_new(mac.get()),
                                                                EVP_MAC_CTX_free);
  // Asks the MAC for a full-size digest, so the final length check below rejects any other output
  // length.
  size_t size = Digest().size();
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
                         OSSL_PARAM_construct_end()};
  auto* keyBytes = reinterpret_cast<const unsigned char*>(key.data());
  auto* dataBytes = reinterpret_cast<const unsigned char*>(data.data());
  Digest out{};
  size_t len = 0;
  if (!ctx || !EVP_MAC_init(ctx.get(), keyBytes, key.size(), params) ||
      !EVP_MAC_update(ctx.get(), dataBytes, data.size()) ||
      !EVP_MAC_final(ctx.get(), out.data(), &len, out.size()) || len != out.size())
    return hashError();
  return out;
}

Outcome<Digest> Hash256(std::string_view data, std::string_view key) {
  // Checked here so that an overlong key fails before any OpenSSL object is made.
  if (key.size() > kMaxKeySize) return Fail(kKeyTooLong);
  if (key.empty()) return plainHash(data);
  return keyedHash(data, key);
}

}  // namespace loam::blake2s
