/*
 * Implements the RSA and digest entry points over libcrypto, which is reached through a shared
 * function table. Each public function calls CryptoReady, or a parse helper that does, before any
 * table function is used. libcrypto objects are held in unique_ptrs whose deleters call the
 * table's free functions. Keys arrive as PEM text: PemDecode yields the DER, parsePrivateKey reads
 * PKCS#1 and parsePublicKey reads SubjectPublicKeyInfo. Generated keys are written in those same
 * two structures, so they round-trip. Library failures carry the library's reason text, except
 * decryption failures, which all share one fixed message.
 */
#include "extensions/crypto/crypt/rsa.h"

#include <memory>

#include "extensions/crypto/crypt/codec.h"
#include "extensions/crypto/crypt/libcrypto.h"

namespace loam::crypt {

namespace {

// Frees with the table's function; the object exists, so the library is open.
template <auto LibCrypto::*Free>
struct Deleter {
  // The member pointer chooses which table function frees the object, so one template serves keys,
  // contexts, decoders and encoders.
  template <class T>
  void operator()(T* p) const {
    (Crypto().*Free)(p);
  }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<&LibCrypto::pkeyFree>>;
using KeyContext = std::unique_ptr<EVP_PKEY_CTX, Deleter<&LibCrypto::pkeyCtxFree>>;
using Decoder = std::unique_ptr<OSSL_DECODER_CTX, Deleter<&LibCrypto::decoderCtxFree>>;
using Encoder = std::unique_ptr<OSSL_ENCODER_CTX, Deleter<&LibCrypto::encoderCtxFree>>;

constexpr std::string_view kDecryptionError = "rsa: decryption error";
constexpr std::string_view kTooLong = "rsa: message too long for RSA key size";
// RsaGenerate checks this limit before the library is opened.
constexpr int64_t kMaxBits = OPENSSL_RSA_MAX_MODULUS_BITS;

// The error at the front of OpenSSL's queue for this thread, which is then emptied.
Error opensslError(std::string_view context) {
  // One code is read and then the queue is emptied, so a later call does not report this failure
  // again. A zero code becomes "unknown error".
  unsigned long code = Crypto().errPeekLastError();
  const char* reason = code ? Crypto().errReasonErrorString(code) : nullptr;
  Crypto().errClearError();
  return Fail(std::string(context) + ": " + (reason ? reason : "unknown error"));
}

const unsigned char* bytesOf(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// Parses a PKCS#1 RSAPrivateKey.
Outcome<Key> parsePrivateKey(std::string_view der) {
  TRY(CryptoReady());
  EVP_PKEY* raw = nullptr;
  // The decoder writes the new key into raw. The "type-specific" structure with the key-pair
  // selection means the PKCS#1 RSAPrivateKey layout.
  Decoder dec(Crypto().decoderCtxNewForPkey(&raw, "DER", "type-specific", "RSA", EVP_PKEY_KEYPAIR,
                                            nullptr, nullptr));
  const unsigned char* p = bytesOf(der);
  size_t len = der.size();
  // Success needs all three: a decoder, a successful decode and a key actually produced.
  if (!dec || !Crypto().decoderFromData(dec.get(), &p, &len) || !raw)
    return opensslError("rsa: cannot parse PKCS#1 private key");
  return Key(raw);
}

// Parses a SubjectPublicKeyInfo that must hold an RSA key.
Outcome<Key> parsePublicKey(std::string_view der) {
  TRY(CryptoReady());
  const unsigned char* p = bytesOf(der);
  // The d2i call advances p past the bytes it consumed, and the size is converted to long because
  // the call takes a long.
  Key key(Crypto().d2iPubkey(nullptr, &p, static_cast<long>(der.size())));
  if (!key) return opensslError("rsa: cannot parse public key");
  // A well-formed SubjectPublicKeyInfo for another algorithm is refused here, before any
  // encryption is attempted.
  if (!Crypto().pkeyIsA(key.get(), "RSA")) return Fail("rsa: not an RSA public key");
  return key;
}

// The DER bytes of a key in an encoder's structure ("SubjectPublicKeyInfo",
// "type-specific"); nothing when it cannot be written.
std::optional<std::string> encodeKey(EVP_PKEY* key, int selection, const char* structure) {
  Encoder enc(Crypto().encoderCtxNewForPkey(key, selection, "DER", structure, nullptr));
  unsigned char* data = nullptr;
  size_t len = 0;
  if (!enc || !Crypto().encoderToData(enc.get(), &data, &len)) {
    // Clears the error queue so this failure does not surface later through opensslError.
    Crypto().errClearError();
    return std::nullopt;
  }
  std::string der(reinterpret_cast<char*>(data), len);
  // The encoder's buffer is released with the clearing free because private-key DER passes through
  // it. The returned string keeps its own copy.
  Crypto().clearFree(data, len, OPENSSL_FILE, OPENSSL_LINE);
  return der;
}

std::optional<std::string> publicDer(EVP_PKEY* key) {
  return encodeKey(key, EVP_PKEY_PUBLIC_KEY, "SubjectPublicKeyInfo");
}

std::string digestHex(std::string_view bytes, const EVP_MD* md) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // len becomes the digest size, 16 bytes for MD5 and 20 for SHA-1, which gives 32 or 40 hex
  // digits.
  Crypto().digest(bytes.data(), bytes.size(), out, &len, md, nullptr);
  return HexEncode(std::string_view(reinterpret_cast<char*>(out), len));
}

}  // namespace

Outcome<std::string> PublicKeyPem(std::string_view keyText) {
  auto block = PemDecode(keyText);
  if (!block) return Fail(kPemDecodeError);
  // A "PUBLIC KEY" block returns the whole input text unchanged, without opening the library. Any
  // other block type is parsed as a PKCS#1 private key.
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
  size_t size = Crypto().pkeyGetSize(key.get());
  // PKCS#1 v1.5 padding takes 11 bytes. A 1024-bit key has size 128, so the plaintext can be at
  // most 117 bytes.
  if (plaintext.size() + 11 > size) return Fail(kTooLong);
  KeyContext ctx(Crypto().pkeyCtxNewFromPkey(nullptr, key.get(), nullptr));
  // The buffer starts at the modulus size and is trimmed to outLen, the number of bytes the
  // library wrote.
  std::string out(size, '\0');
  size_t outLen = out.size();
  if (!ctx || Crypto().pkeyEncryptInit(ctx.get()) <= 0 ||
      Crypto().pkeyCtxSetRsaPadding(ctx.get(), RSA_PKCS1_PADDING) <= 0 ||
      Crypto().pkeyEncrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &outLen,
                           bytesOf(plaintext), plaintext.size()) <= 0)
    return opensslError("rsa: encryption failed");
  out.resize(outLen);
  return out;
}

Outcome<std::string> RsaDecrypt(std::string_view ciphertext, std::string_view privatePem) {
  auto block = PemDecode(privatePem);
  if (!block) return Fail(kPrivateKeyError);
  Key key = TRY(parsePrivateKey(block->der));
  KeyContext ctx(Crypto().pkeyCtxNewFromPkey(nullptr, key.get(), nullptr));
  std::string out(Crypto().pkeyGetSize(key.get()), '\0');
  size_t outLen = out.size();
  // A ciphertext whose length differs from the modulus size is refused before the library sees it.
  bool ok = ctx && ciphertext.size() == out.size() && Crypto().pkeyDecryptInit(ctx.get()) > 0 &&
            Crypto().pkeyCtxSetRsaPadding(ctx.get(), RSA_PKCS1_PADDING) > 0 &&
            Crypto().pkeyDecrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &outLen,
                                 bytesOf(ciphertext), ciphertext.size()) > 0;
  // The queue is emptied on every path and every failure returns kDecryptionError, so no library
  // reason reaches the caller.
  Crypto().errClearError();
  if (!ok) return Fail(kDecryptionError);
  out.resize(outLen);
  return out;
}

Outcome<std::pair<std::string, std::string>> RsaGenerate(int64_t bits) {
  if (bits > kMaxBits) return Fail("rsa: key size too large");
  TRY(CryptoReady());
  // A negative size becomes 0, which the generator refuses, instead of converting to a huge
  // unsigned value.
  size_t size = bits < 0 ? 0 : static_cast<size_t>(bits);
  Key key(Crypto().pkeyQKeygen(nullptr, nullptr, "RSA", size));
  if (!key) return opensslError("rsa: key generation failed");
  auto pub = publicDer(key.get());
  // The private half is written as PKCS#1, the layout parsePrivateKey reads, so the generated pair
  // works with RsaDecrypt.
  auto priv = encodeKey(key.get(), EVP_PKEY_KEYPAIR, "type-specific");
  if (!pub || !priv) return Fail("rsa: cannot write the generated key");
  return std::pair(PemEncode("PUBLIC KEY", *pub), PemEncode("RSA PRIVATE KEY", *priv));
}

Outcome<std::string> Md5Hex(std::string_view bytes) {
  TRY(CryptoReady());
  return digestHex(bytes, Crypto().md5());
}

Outcome<std::string> Sha1Hex(std::string_view bytes) {
  TRY(CryptoReady());
  return digestHex(bytes, Crypto().sha1());
}

}  // namespace loam::crypt
