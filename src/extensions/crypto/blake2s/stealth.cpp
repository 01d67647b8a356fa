// Stealth tokens: make-stealth-token verify-stealth-token.
//
// A token is 16 bytes in hexadecimal: the first 8 bytes of the unkeyed BLAKE2s-256 hash of
// the data (the fingerprint), then the first 8 bytes of the fingerprint's BLAKE2s-256 hash
// keyed with the script's key (the tag).
#include <cstdio>
#include <string>

#include "core/args.h"
#include "core/registry.h"
#include "extensions/crypto/blake2s/blake2s.h"
#include "extensions/crypto/crypt/codec.h"
#include "extensions/crypto/crypt/libcrypto.h"

namespace loam {

namespace {

constexpr size_t kHalf = 8;
constexpr size_t kTokenBytes = 2 * kHalf;

constexpr std::string_view kMakeData =
    "make-stealth-token: data must be string or list of integers";
constexpr std::string_view kMakeDataItem =
    "make-stealth-token: data list contains non-integer value at index %d";
constexpr std::string_view kMakeKey = "make-stealth-token: key must be string or list of integers";
constexpr std::string_view kMakeKeyItem =
    "make-stealth-token: key list contains non-integer value at index %d";
constexpr std::string_view kVerifyToken = "verify-stealth-token: tokenHex must be string";
constexpr std::string_view kVerifyKey =
    "verify-stealth-token: key must be string or list of integers";
constexpr std::string_view kVerifyKeyItem =
    "verify-stealth-token: key list contains non-integer value at index %d";

Error atIndex(std::string_view format, size_t index) {
  std::string text(format);
  text.replace(text.find("%d"), 2, std::to_string(index));
  return Fail(text);
}

// A byte string given as a string, or as a list of ints each giving its lowest 8 bits.
Outcome<std::string> bytesOf(const Token& v, std::string_view notBytes, std::string_view notInt) {
  if (v.type == Type::String) return std::string(v.text());
  if (v.type != Type::List) return Fail(notBytes);
  std::string out;
  auto items = v.items();
  for (size_t i = 0; i < items.size(); ++i) {
    if (items[i].type != Type::Int) return atIndex(notInt, i);
    out += static_cast<char>(static_cast<uint8_t>(items[i].i));
  }
  return out;
}

// The first 8 bytes of the key's hash of the fingerprint.
Outcome<std::string> tagOf(std::string_view fingerprint, std::string_view key) {
  auto digest = TRY(blake2s::Hash256(fingerprint, key));
  return std::string(reinterpret_cast<const char*>(digest.data()), kHalf);
}

Result makeStealthToken(const Native&, Args& a) {
  std::string data = TRY(bytesOf(TRY(a.eval(0)), kMakeData, kMakeDataItem));
  std::string key = TRY(bytesOf(TRY(a.eval(1)), kMakeKey, kMakeKeyItem));
  auto digest = TRY(blake2s::Hash256(data));
  std::string fingerprint(reinterpret_cast<const char*>(digest.data()), kHalf);
  std::string tag = TRY(tagOf(fingerprint, key));
  return Token::MakeString(crypt::HexEncode(fingerprint + tag));
}

// 1 when the tag matches the fingerprint under the key; the 8 tag bytes are compared in a
// time that does not depend on where they differ.
Result verifyStealthToken(const Native&, Args& a) {
  Token hex = TRY(a.eval(0));
  if (hex.type != Type::String) return Fail(kVerifyToken);
  std::string key = TRY(bytesOf(TRY(a.eval(1)), kVerifyKey, kVerifyKeyItem));
  auto token = crypt::HexDecode(hex.text());
  if (!token || token->size() != kTokenBytes) return Token::MakeInt(0);
  std::string expected = TRY(tagOf(token->substr(0, kHalf), key));
  // tagOf opened the crypto library.
  bool same = crypt::Crypto().memcmp(expected.data(), token->data() + kHalf, kHalf) == 0;
  return Token::MakeInt(same ? 1 : 0);
}

const BuiltinDef kStealth[] = {
    {"make-stealth-token", makeStealthToken, Exactly(2),
     "(make-stealth-token data key) -> 32 hex digits: fingerprint and keyed tag",
     Doc{.args = "data: string, or list of ints (one byte each)\n"
                 "key: string or list of ints, 0 to 32 bytes",
         .returns = "A token of 32 lower-case hex digits: a fingerprint of data and a tag made\n"
                    "from it with the key (keyed BLAKE2s). The data cannot be read back from it.",
         .errors = "\"make-stealth-token: data must be string or list of integers\", and the like\n"
                   "for the key and for list elements; a key longer than 32 bytes fails.",
         .example = "(length (make-stealth-token \"user-42\" \"secret\"))",
         .shows = "=> 32"}},
    {"verify-stealth-token", verifyStealthToken, Exactly(2),
     "(verify-stealth-token token key) -> 1 when the tag matches under the key, else 0",
     Doc{.args = "token: string\nkey: string or list of ints",
         .returns = "1 when token is well formed and its tag matches its fingerprint under key,\n"
                    "else 0 (a malformed token is 0, not an error).",
         .errors = "\"verify-stealth-token: tokenHex must be string\"; key errors as for\n"
                   "make-stealth-token.",
         .example =
             "(define tok (make-stealth-token \"user-42\" \"secret\"))\n"
             "(list (verify-stealth-token tok \"secret\") (verify-stealth-token tok \"other\"))",
         .shows = "=> (1 0)"}},
};

}  // namespace

void registerStealth() { RegisterBuiltins(kStealth); }

}  // namespace loam
