// Encodings and cryptographic helpers: base64-encode base64-decode rsa-encrypt rsa-decrypt
// rsa-genkey md5 sha1. Binary data (ciphertext, decoded bytes) travels as string bytes.
#include <string>

#include "core/args.h"
#include "core/registry.h"
#include "extensions/crypto/crypt/codec.h"
#include "extensions/crypto/crypt/default_key.h"
#include "extensions/crypto/crypt/rsa.h"

namespace loam {

using namespace crypt;

static constexpr int64_t kDefaultKeyBits = 2048;

// A value these built-ins take only as a string; anything else is a fault of the call.
static std::string stringOrFault(const Token& v, std::string_view what,
                                 std::source_location at = std::source_location::current()) {
  if (v.type != Type::String) throw Fault(argtext::MustBe(what, "string", v), at);
  return std::string(v.text());
}

static Result base64Encode(const Native&, Args& a) {
  std::string bytes = stringOrFault(TRY(a.eval(0)), "base64-encode: data");
  return Token::MakeString(Base64Encode(bytes));
}

static Result base64Decode(const Native&, Args& a) {
  std::string text = stringOrFault(TRY(a.eval(0)), "base64-decode: text");
  return Token::MakeString(TRY(Base64Decode(text)));
}

// With exactly two arguments the second is the key; otherwise the default key is used and
// any further arguments are left alone.
static Result rsaEncrypt(const Native&, Args& a) {
  Token plain = TRY(a.eval(0));
  std::string keyText;
  if (a.size() == 2) {
    keyText = stringOrFault(TRY(a.eval(1)), "rsa-encrypt: key");
  } else {
    keyText = TRY(DefaultRsaKey());
  }
  auto publicPem = PublicKeyPem(keyText);
  WipeSecret(keyText);
  if (!publicPem) return publicPem.err;
  std::string plaintext = stringOrFault(plain, "rsa-encrypt: plaintext");
  return Token::MakeString(TRY(RsaEncrypt(publicPem.value, plaintext)));
}

static Result rsaDecrypt(const Native&, Args& a) {
  std::string ciphertext = stringOrFault(TRY(a.eval(0)), "rsa-decrypt: ciphertext");
  std::string keyText = stringOrFault(TRY(a.eval(1)), "rsa-decrypt: key");
  auto plain = RsaDecrypt(ciphertext, keyText);
  WipeSecret(keyText);
  if (!plain) return plain.err;
  return Token::MakeString(plain.value);
}

static Result rsaGenkey(const Native&, Args& a) {
  int64_t bits = kDefaultKeyBits;
  if (a.size() == 1) bits = TRY(a.evalInt(0));
  auto [publicPem, privatePem] = TRY(RsaGenerate(bits));
  Token pair[] = {Token::MakeString(publicPem), Token::MakeString(privatePem)};
  WipeSecret(privatePem);
  return Token::MakeList(pair);
}

static Result md5(const Native&, Args& a) {
  std::string_view bytes = TRY(a.evalString(0));
  return Token::MakeString(TRY(Md5Hex(bytes)));
}

static Result sha1(const Native&, Args& a) {
  std::string_view bytes = TRY(a.evalString(0));
  return Token::MakeString(TRY(Sha1Hex(bytes)));
}

static const BuiltinDef kCrypt[] = {
    {"base64-encode", base64Encode, Exactly(1), "(base64-encode bytes) -> standard base64 text"},
    {"base64-decode", base64Decode, Exactly(1), "(base64-decode text) -> the decoded bytes"},
    {"rsa-encrypt", rsaEncrypt, AtLeast(1),
     "(rsa-encrypt plaintext [pem-key]) -> ciphertext bytes (PKCS#1 v1.5)"},
    {"rsa-decrypt", rsaDecrypt, Exactly(2), "(rsa-decrypt ciphertext private-pem) -> plaintext"},
    {"rsa-genkey", rsaGenkey, AnyCount, "(rsa-genkey [bits]) -> (public-pem private-pem)"},
    {"md5", md5, Exactly(1), "(md5 bytes) -> 32 lower-case hex digits"},
    {"sha1", sha1, Exactly(1), "(sha1 bytes) -> 40 lower-case hex digits"},
};

void registerCrypt() { RegisterBuiltins(kCrypt); }

}  // namespace loam
