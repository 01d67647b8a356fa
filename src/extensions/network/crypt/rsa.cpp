/*
 * Handles RSA keys and PKCS#1 v1.5 encryption on top of OpenSSL, and also gives MD5 and SHA-1
 * digests in hex. Keys arrive as PEM text, which PemDecode turns into DER for the parsers here.
 * Public keys are SubjectPublicKeyInfo and private keys are PKCS#1, and generated keys are written
 * back in the same two forms. Every OpenSSL object is held by a unique_ptr whose Deleter calls the
 * matching free function, so early returns through TRY or Fail still release it. OpenSSL failures
 * become Fail errors, and their codes are cleared from the thread's error queue.
 */
#include "extensions/network/crypt/rsa.h"

#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>

#include "extensions/network/crypt/codec.h"

namespace loam::crypt {

namespace {

// Wraps an OpenSSL free function as a deleter type, so each alias below frees its object when the
// pointer goes out of scope.
template <auto Free>
struct Deleter {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using KeyContext = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX_free>>;
using Decoder = std::unique_ptr<OSSL_DECODER_CTX, Deleter<OSSL_DECODER_CTX_free>>;
using Encoder = std::unique_ptr<OSSL_ENCODER_CTX, Deleter<OSSL_ENCODER_CTX_free>>;

constexpr std::string_view kDecryptionError = "rsa: decryption error";
constexpr std::string_view kTooLong = "rsa: message too long for RSA key size";
constexpr int64_t kMaxBits = OPENSSL_RSA_MAX_MODULUS_BITS;

// The error at the front of OpenSSL's queue for this thread, which is then emptied.
Error opensslError(std::string_view context) {
  unsigned long code = ERR_peek_last_error();
  const char* reason = code ? ERR_reason_error_string(code) : nullptr;
  ERR_clear_error();
  return Fail(std::string(context) + ": " + (reason ? reason : "unknown error"));
}

const unsigned char* bytesOf(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// Parses a PKCS#1 RSAPrivateKey.
Outcome<Key> parsePrivateKey(std::string_view der) {
  EVP_PKEY* raw = nullptr;
  // The type-specific DER structure for RSA is PKCS#1. On success the decoder stores the new key
  // into raw.
  Decoder dec(OSSL_DECODER_CTX_new_for_pkey(&raw, "DER", "type-specific", "RSA", EVP_PKEY_KEYPAIR,
                                            nullptr, nullptr));
  const unsigned char* p = bytesOf(der);
  size_t len = der.size();
  if (!dec || !OSSL_DECODER_from_data(dec.get(), &p, &len) || !raw)
    return opensslError("rsa: cannot parse PKCS#1 private key");
  // Ownership of raw passes to the Key here. The decoder context is freed on return in either
  // case.
  return Key(raw);
}

// Parses a SubjectPublicKeyInfo that must hold an RSA key.
Outcome<Key> parsePublicKey(std::string_view der) {
  const unsigned char* p = bytesOf(der);
  Key key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
  if (!key) return opensslError("rsa: cannot parse public key");
  if (!EVP_PKEY_is_a(key.get(), "RSA")) return Fail("rsa: not an RSA public key");
  return key;
}

// The DER bytes of a key in an encoder's structure ("SubjectPublicKeyInfo",
// "type-specific"); nothing when it cannot be written.
std::optional<std::string> encodeKey(EVP_PKEY* key, int selection, const char* structure) {
  Encoder enc(OSSL_ENCODER_CTX_new_for_pkey(key, selection, "DER", structure, nullptr));
  unsigned char* data = nullptr;
  size_t len = 0;
  if (!enc || !OSSL_ENCODER_to_data(enc.get(), &data, &len)) {
    ERR_clear_error();
    return std::nullopt;
  }
  std::string der(reinterpret_cast<char*>(data), len);
  // The encoder's buffer may hold private key bytes, so it is zeroed before it is freed.
  OPENSSL_clear_free(data, len);
  return der;
}

std::optional<std::string> publicDer(EVP_PKEY* key) {
  return encodeKey(key, EVP_PKEY_PUBLIC_KEY, "SubjectPublicKeyInfo");
}

std::string digestHex(std::string_view bytes, const EVP_MD* md) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), out, &len, md, nullptr);
  return HexEncode(std::string_view(reinterpret_cast<char*>(out), len));
}

}  // namespace

Outcome<std::string> PublicKeyPem(std::string_view keyText) {
  auto block = PemDecode(keyText);
  if (!block) return Fail(kPemDecodeError);
  // A public key is returned as given, with no check beyond its PEM type. A private key has its
  // public half derived and re-encoded.
  if (block->type == "PUBLIC KEY") return std::string(keyText);
  Key key = TRY(parsePrivateKey(block->der));
  auto der = publicDer(key.get());
  if (!der) return Fail(kGetPublicKeyError);
  return PemEncode("PUBLIC KEY", *der);
}

Outcome<std::string> RsaEncrypt(std::string_view publicPem, std::string_view plaintext) {
  auto block = PemDecode(publicPem);
  if (!block) return Fail(kPublicKeyError);
  Key key = TRY(parsePublicKey(block->der));
  size_t size = EVP_PKEY_get_size(key.get());
  // PKCS#1 v1.5 padding takes at least 11 bytes, so a 2048-bit key (size 256) accepts at most 245
  // bytes of plaintext.
  if (plaintext.size() + 11 > size) return Fail(kTooLong);
  KeyContext ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  std::string out(size, '\0');
  size_t outLen = out.size();
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0 ||
      EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &outLen,
                       bytesOf(plaintext), plaintext.size()) <= 0)
    return opensslError("rsa: encryption failed");
  out.resize(outLen);
  return out;
}

Outcome<std::string> RsaDecrypt(std::string_view ciphertext, std::string_view privatePem) {
  auto block = PemDecode(privatePem);
  if (!block) return Fail(kPrivateKeyError);
  Key key = TRY(parsePrivateKey(block->der));
  KeyContext ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  std::string out(EVP_PKEY_get_size(key.get()), '\0');
  size_t outLen = out.size();
  // The ciphertext must be exactly the modulus length, for example 256 bytes for a 2048-bit key,
  // or decryption is not attempted.
  bool ok = ctx && ciphertext.size() == out.size() && EVP_PKEY_decrypt_init(ctx.get()) > 0 &&
            EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) > 0 &&
            EVP_PKEY_decrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &outLen,
                             bytesOf(ciphertext), ciphertext.size()) > 0;
  // Every failure, from a length mismatch to bad padding, gives the same message and leaves no
  // queued OpenSSL error, so callers cannot tell the causes apart.
  ERR_clear_error();
  if (!ok) return Fail(kDecryptionError);
  out.resize(outLen);
  return out;
}

Outcome<std::pair<std::string, std::string>> RsaGenerate(int64_t bits) {
  if (bits > kMaxBits) return Fail("rsa: key size too large");
  // A negative size is passed to OpenSSL as 0 rather than wrapping to a huge unsigned value.
  size_t size = bits < 0 ? 0 : static_cast<size_t>(bits);
  Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size));
  if (!key) return opensslError("rsa: key generation failed");
  auto pub = publicDer(key.get());
  auto priv = encodeKey(key.get(), EVP_PKEY_KEYPAIR, "type-specific");
  if (!pub || !priv) return Fail("rsa: cannot write the generated key");
  // The pair holds the public key PEM first, then the private key PEM.
  return std::pair(PemEncode("PUBLIC KEY", *pub), PemEncode("RSA PRIVATE KEY", *priv));
}

std::string Md5Hex(std::string_view bytes) { return digestHex(bytes, EVP_md5()); }
std::string Sha1Hex(std::string_view bytes) { return digestHex(bytes, EVP_sha1()); }

}  // namespace loam::crypt
