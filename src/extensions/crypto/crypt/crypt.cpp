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

// This is the key size rsa-genkey uses when it gets no size argument.
static constexpr int64_t kDefaultKeyBits = 2048;

// A value these built-ins take only as a string; anything else is a fault of the call.
static std::string stringOrFault(const Token& v, std::string_view what,
                                 std::source_location at = std::source_location::current()) {
  // This throws a fault instead of returning an error result. The default source_location records
  // the calling built-in's position, not this helper's.
  if (v.type != Type::String) throw Fault(argtext::MustBe(what, "string", v), at);
  return std::string(v.text());
}

static Result base64Encode(const Native&, Args& a) {
  std::string bytes = stringOrFault(TRY(a.eval(0)), "base64-encode: data");
  return Token::MakeString(Base64Encode(bytes));
}

static Result base64Decode(const Native&, Args& a) {
  std::string text = stringOrFault(TRY(a.eval(0)), "base64-decode: text");
  // A decode error propagates as the built-in's error. For example, "YQ" fails with offset 2.
  return Token::MakeString(TRY(Base64Decode(text)));
}

// With exactly two arguments the second is the key; otherwise the default key is used and
// any further arguments are left alone.
static Result rsaEncrypt(const Native&, Args& a) {
  // The plaintext is evaluated first but type-checked only after the key is handled. So a key
  // failure is reported ahead of a non-string plaintext.
  Token plain = TRY(a.eval(0));
  std::string keyText;
  // Only exactly two arguments select an explicit key. One argument, or three and more, fall back
  // to the default key.
  if (a.size() == 2) {
    keyText = stringOrFault(TRY(a.eval(1)), "rsa-encrypt: key");
  } else {
    keyText = TRY(DefaultRsaKey());
  }
  auto publicPem = PublicKeyPem(keyText);
  // The key text is wiped before either outcome is examined, so it is overwritten on the failure
  // path too.
  WipeSecret(keyText);
  if (!publicPem) return publicPem.err;
  std::string plaintext = stringOrFault(plain, "rsa-encrypt: plaintext");
  // PublicKeyPem returns "PUBLIC KEY" PEM text, which is the form RsaEncrypt parses.
  return Token::MakeString(TRY(RsaEncrypt(publicPem.value, plaintext)));
}

static Result rsaDecrypt(const Native&, Args& a) {
  std::string ciphertext = stringOrFault(TRY(a.eval(0)), "rsa-decrypt: ciphertext");
  std::string keyText = stringOrFault(TRY(a.eval(1)), "rsa-decrypt: key");
  auto plain = RsaDecrypt(ciphertext, keyText);
  // The key text is wiped once decryption has finished, whether it succeeded or failed.
  WipeSecret(keyText);
  if (!plain) return plain.err;
  return Token::MakeString(plain.value);
}

static Result rsaGenkey(const Native&, Args& a) {
  int64_t bits = kDefaultKeyBits;
  // Exactly one argument sets the size. No argument, or two and more, keep kDefaultKeyBits.
  if (a.size() == 1) bits = TRY(a.evalInt(0));
  auto [publicPem, privatePem] = TRY(RsaGenerate(bits));
  Token pair[] = {Token::MakeString(publicPem), Token::MakeString(privatePem)};
  // The local private PEM is wiped only after both list tokens have been built from it.
  WipeSecret(privatePem);
  return Token::MakeList(pair);
}

static Result md5(const Native&, Args& a) {
  // The argument goes through evalString, so a wrong type is reported by Args rather than by
  // stringOrFault.
  std::string_view bytes = TRY(a.evalString(0));
  return Token::MakeString(TRY(Md5Hex(bytes)));
}

static Result sha1(const Native&, Args& a) {
  std::string_view bytes = TRY(a.evalString(0));
  return Token::MakeString(TRY(Sha1Hex(bytes)));
}

// Each entry holds a name, a function, an argument-count rule, a signature and a doc record.
// rsa-encrypt's AtLeast(1) leaves key selection to rsaEncrypt's own count test. A 1024-bit key
// gives 1024 / 8 = 128 ciphertext bytes, and the random padding means an example can show only the
// length. rsa-genkey takes any count, and rsaGenkey reads only a lone argument.
static const BuiltinDef kCrypt[] = {
    {"base64-encode", base64Encode, Exactly(1), "(base64-encode bytes) -> standard base64 text",
     Doc{.args = "bytes: string",
         .returns = "Its base64 text (standard alphabet with + and /, padded with =).",
         .errors = "",
         .example = "(base64-encode \"hi?\")",
         .shows = "=> \"aGk/\""}},
    {"base64-decode", base64Decode, Exactly(1), "(base64-decode text) -> the decoded bytes",
     Doc{.args = "text: string of standard, padded base64",
         .returns = "The decoded bytes as a string.",
         .errors = "\"illegal base64 data at input byte N\" for text that is not padded base64.",
         .example = "(list (base64-decode \"aGk/\") (catch (base64-decode \"YQ\")))",
         .shows =
             "=> (\"hi?\" \"illegal base64 data at input byte 2\n    (base64-decode \"YQ\")\")"}},
    {"rsa-encrypt", rsaEncrypt, AtLeast(1),
     "(rsa-encrypt plaintext [pem-key]) -> ciphertext bytes (PKCS#1 v1.5)",
     Doc{.args = "plaintext: string, at most the key's size in bytes minus 11\n"
                 "pem-key: optional string, PEM text of a PUBLIC KEY or an RSA PRIVATE KEY (its "
                 "public half is used); the default key (LOAM_RSA_KEY_FILE) without it",
         .returns =
             "The ciphertext bytes, as long as the key's modulus; random padding makes each\n"
             "call differ.",
         .errors =
             "\"pem decode error\" when the key text holds no PEM block; \"public key error\";\n"
             "the library's message for a plaintext too long or a key it cannot read.",
         .example = "(define keys (rsa-genkey 1024))\n"
                    "(length (rsa-encrypt \"hello\" (car keys)))",
         .shows = "=> 128"}},
    {"rsa-decrypt", rsaDecrypt, Exactly(2), "(rsa-decrypt ciphertext private-pem) -> plaintext",
     Doc{.args = "ciphertext: string of bytes from rsa-encrypt\n"
                 "private-pem: string, PEM text of an RSA PRIVATE KEY",
         .returns = "The plaintext.",
         .errors = "\"private key error!\" when the key text holds no PEM block; the library's\n"
                   "message for a wrong key or a damaged ciphertext.",
         .example = "(define keys (rsa-genkey 1024))\n"
                    "(rsa-decrypt (rsa-encrypt \"hello\" (car keys)) (car (cdr keys)))",
         .shows = "=> \"hello\""}},
    {"rsa-genkey", rsaGenkey, AnyCount, "(rsa-genkey [bits]) -> (public-pem private-pem)",
     Doc{.args = "bits: optional int, the key size (2048 without it)",
         .returns = "A new key pair: the PEM text of the PUBLIC KEY, then that of the RSA PRIVATE\n"
                    "KEY.",
         .errors = "The library's message for a size it refuses (too small).",
         .example = "(substring (car (rsa-genkey 1024)) 0 26)",
         .shows = "=> \"-----BEGIN PUBLIC KEY-----\""}},
    {"md5", md5, Exactly(1), "(md5 bytes) -> 32 lower-case hex digits",
     Doc{.args = "bytes: string",
         .returns = "Its MD5 digest in lower-case hexadecimal.",
         .errors = "",
         .example = "(md5 \"abc\")",
         .shows = "=> \"900150983cd24fb0d6963f7d28e17f72\""}},
    {"sha1", sha1, Exactly(1), "(sha1 bytes) -> 40 lower-case hex digits",
     Doc{.args = "bytes: string",
         .returns = "Its SHA-1 digest in lower-case hexadecimal.",
         .errors = "",
         .example = "(sha1 \"abc\")",
         .shows = "=> \"a9993e364706816aba3e25717850c26c9cd0d89d\""}},
};

// Registers every entry of kCrypt as a built-in.
void registerCrypt() { RegisterBuiltins(kCrypt); }

}  // namespace loam
