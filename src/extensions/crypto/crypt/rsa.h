// RSA with PEM keys (PKCS#1 v1.5 encryption), and digests, over OpenSSL.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "core/token.h"

namespace loam::crypt {

// The fixed messages of the RSA built-ins.
inline constexpr std::string_view kPemDecodeError = "pem decode error";
inline constexpr std::string_view kGetPublicKeyError = "get public key error";
inline constexpr std::string_view kPublicKeyError = "public key error";
inline constexpr std::string_view kPrivateKeyError = "private key error!";

// The "PUBLIC KEY" PEM text for a key text holding either a "PUBLIC KEY" block (returned
// as given) or an "RSA PRIVATE KEY" block (its public half). Fails with
// "pem decode error" when the text has no PEM block, or with the parser's error.
Outcome<std::string> PublicKeyPem(std::string_view keyText);

// Encrypts with the RSA key of a "PUBLIC KEY" PEM text (RSAES-PKCS1-v1_5, random padding).
// Fails with "public key error" when the text has no PEM block, with the parser's error,
// or when the plaintext is longer than the key's size in bytes minus 11.
Outcome<std::string> RsaEncrypt(std::string_view publicPem, std::string_view plaintext);

// Decrypts with the key of an "RSA PRIVATE KEY" PEM text. Fails with "private key error!"
// when the text has no PEM block, with the parser's error, or with one fixed text for every
// ciphertext that does not decrypt (so failures do not tell padding errors apart).
Outcome<std::string> RsaDecrypt(std::string_view ciphertext, std::string_view privatePem);

// A new RSA key of `bits` bits (two primes, exponent 65537) as PEM texts: the "PUBLIC KEY"
// and the "RSA PRIVATE KEY". Fails with the generator's error for a size it refuses.
Outcome<std::pair<std::string, std::string>> RsaGenerate(int64_t bits);

// Lower-case hexadecimal digests. Fail only when the crypto library cannot be opened.
Outcome<std::string> Md5Hex(std::string_view bytes);
Outcome<std::string> Sha1Hex(std::string_view bytes);

}  // namespace loam::crypt
