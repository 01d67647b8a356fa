// Token verification before and around the signature: every step's message, the order of
// the checks, the claim rules, the time edges and the user record's JSON. Signatures with
// real keys and the key endpoint are tested end to end in tests/cli/firebase.sh.
#include <gtest/gtest.h>

#include <string>

#include "extensions/crypto/crypt/codec.h"
#include "extensions/gateway/firebaseauth/signing_keys.h"
#include "extensions/gateway/firebaseauth/verify.h"

namespace loam::firebase {
namespace {

// Fixed clock for every verification. The default claims set iat five seconds before it and exp
// five seconds after, so a token built with defaults is valid at this instant.
constexpr int64_t kNow = 1'700'000'000;
// Passed as the clock in VerifyContext, so the expiry and not-yet-valid checks do not depend on
// the real time.
int64_t fixedNow() { return kNow; }

// Accepts every signature and records what it was asked.
class AcceptAll : public SignatureCheck {
 public:
  // Stores the key id, the signed bytes and the decoded signature it was handed, and returns an
  // empty Error. The tests read the empty Error as an accepted signature, since the last step case
  // then gets user JSON back.
  Error Verify(std::string_view kid, std::string_view signedBytes,
               std::string_view signature) override {
    this->kid = kid;
    this->signedBytes = signedBytes;
    this->signature = signature;
    return {};
  }
  std::string kid, signedBytes, signature;
};

// Turns standard Base64 into the unpadded URL alphabet: it strips trailing '=' and maps '+' to '-'
// and '/' to '_'. Three input bytes give four characters with nothing to strip; two leftover bytes
// give one '=' that is dropped.
std::string b64url(std::string_view bytes) {
  std::string s = crypt::Base64Encode(bytes);
  while (!s.empty() && s.back() == '=') s.pop_back();
  for (char& c : s) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return s;
}

// The extra text is spliced in just before the closing brace, so it must begin with a comma. The
// issuer is the context's prefix plus project p1, which matches what verify() expects.
std::string claims(const std::string& extra = "", int64_t iat = kNow - 5, int64_t exp = kNow + 5) {
  return R"({"iss":"https://issuer.test/p1","aud":"p1","sub":"u1","iat":)" + std::to_string(iat) +
         R"(,"exp":)" + std::to_string(exp) + extra + "}";
}

// Joins three encoded parts with dots. The default header names RS256 and key k1. The signature
// part is fixed bytes, since AcceptAll never checks it.
std::string token(const std::string& claimsJson,
                  const std::string& header = R"({"alg":"RS256","kid":"k1"})") {
  return b64url(header) + "." + b64url(claimsJson) + "." + b64url("sig");
}

// Uses a local AcceptAll unless the caller passes one whose recorded arguments it wants to read.
// It returns the user's JSON on success or the error text on failure, so each test compares one
// string.
std::string verify(const std::string& tok, AcceptAll* keys = nullptr) {
  AcceptAll accept;
  VerifyContext context{"https://issuer.test/", keys ? keys : &accept, fixedNow};
  auto user = VerifyFirebaseToken(tok, "p1", context);
  return user ? UserInfoJson(user.value) : std::string(user.err.text());
}

// Only a prefix of each result is compared (see below). So "error parsing header: " accepts any
// parser detail, and the last case only checks that the JSON starts with the uid.
TEST(VerifyFirebaseToken, EachStepFailsWithItsMessage) {
  const struct {
    std::string token;
    std::string error;
  } cases[] = {
      {"a.b", "invalid token format: expected 3 parts, got 2"},
      {"a.b.c.d", "invalid token format: expected 3 parts, got 4"},
      {"", "invalid token format: expected 3 parts, got 1"},
      {"e+30.e30.x", "error decoding header: illegal base64 data at input byte 1"},
      {"eyJ.e30.x", "error parsing header: "},
      {b64url(R"({"alg":1})") + ".e30.x",
       "error parsing header: cannot unmarshal number into string \"alg\""},
      {"e30.*.x", "error decoding payload: illegal base64 data at input byte 0"},
      {"e30." + b64url("{\"exp\":1} x") + ".x", "error parsing claims: "},
      {"e30." + b64url(R"({"exp":"1"})") + ".x",
       "error parsing claims: cannot unmarshal string into int64 \"exp\""},
      {"e30." + b64url(R"({"EXP":1.5})") + ".x",
       "error parsing claims: cannot unmarshal number into int64 \"exp\""},
      {"e30." + b64url(R"({"email_verified":"yes"})") + ".x",
       "error parsing claims: cannot unmarshal string into bool"},
      {"e30." + b64url(R"({"sub":{"a":1}})") + ".x",
       "error parsing claims: cannot unmarshal object into string \"sub\""},
      {"e30." + b64url("[]") + ".x", "error parsing claims: cannot unmarshal array into object"},
      // Issuer before audience before time: an expired token for another project names the issuer.
      {token(R"({"iss":"https://issuer.test/p2","aud":"p2","exp":1})"),
       "invalid issuer: expected https://issuer.test/p1, got https://issuer.test/p2"},
      {token(R"({"iss":"https://issuer.test/p1","aud":"p2","exp":1})"),
       "invalid audience: expected p1, got p2"},
      {token(claims("", kNow - 5, kNow - 1)), "token is expired"},
      {token(claims("", kNow + 1, kNow + 5)), "token is not yet valid"},
      {"e30." + b64url(claims()) + ".x", "invalid signature: algorithm \"\" is not RS256"},
      {token(claims(), R"({"alg":"none","kid":"k1"})"),
       "invalid signature: algorithm \"none\" is not RS256"},
      {token(claims(), R"({"alg":"rs256","kid":"k1"})"),
       "invalid signature: algorithm \"rs256\" is not RS256"},
      {b64url(R"({"alg":"RS256"})") + "." + b64url(claims()) + ".a+b",
       "invalid signature: illegal base64 data at input byte 1"},
      // The signature has exactly one spelling: no padding, no stray bits after the last byte.
      {b64url(R"({"alg":"RS256"})") + "." + b64url(claims()) + ".c2ln==",
       "invalid signature: illegal base64 data at input byte 4"},
      {b64url(R"({"alg":"RS256"})") + "." + b64url(claims()) + ".c2lnbg=",
       "invalid signature: illegal base64 data at input byte 6"},
      {b64url(R"({"alg":"RS256"})") + "." + b64url(claims()) + ".c2lnb",
       "invalid signature: illegal base64 data at input byte 4"},
      {b64url(R"({"alg":"RS256"})") + "." + b64url(claims()) + ".c2lnbh",
       "invalid signature: illegal base64 data at input byte 5"},
      {b64url(R"({"alg":"RS256"})") + "." + b64url(claims()) + ".c2lnbmF0dXJm", "{\"uid\":\"u1\""},
  };
  for (const auto& c : cases) {
    std::string got = verify(c.token);
    // substr caps at the result's length, so a shorter result simply fails to equal the expected
    // prefix.
    EXPECT_EQ(got.substr(0, c.error.size()), c.error) << c.token;
  }
}

TEST(VerifyFirebaseToken, ClaimsMatchWithoutCaseAndTheTimeEdgesHold) {
  // exp and iat equal to the current second are valid; keys of any case match; null and
  // unknown members leave fields empty.
  std::string tok = token(R"({"ISS":"https://issuer.test/p1","Aud":"p1","sub":"u1","iat":)" +
                          std::to_string(kNow) + R"(,"eXp":)" + std::to_string(kNow) +
                          R"(,"name":null,"extra":[1,{"email":"no"}],"Email_Verified":true})");
  // Members absent from the token come out as "" or 0 (auth_time is 0 here), and the nested email
  // inside "extra" does not fill the top-level email field.
  EXPECT_EQ(
      verify(tok),
      R"({"uid":"u1","email":"","emailVerified":true,"name":"","picture":"","iss":"https://issuer.test/p1","aud":"p1","auth_time":0,"user_id":"","sub":"u1","iat":1700000000,"exp":1700000000})");
}

// The check must get the header and body text exactly as they arrived, not re-encoded, along with
// the signature decoded to raw bytes.
TEST(VerifyFirebaseToken, SignatureCoversThePartsAsReceived) {
  AcceptAll keys;
  std::string header = b64url(R"({"alg":"RS256","kid":"key-7","typ":"JWT"})");
  std::string body = b64url(claims());
  // The result is ignored; only what AcceptAll was asked is checked.
  verify(header + "." + body + "." + b64url("\x01\x02signature"), &keys);
  EXPECT_EQ(keys.kid, "key-7");
  EXPECT_EQ(keys.signedBytes, header + "." + body);
  EXPECT_EQ(keys.signature, "\x01\x02signature");
}

TEST(UserInfoJson, AllKeysInOrderWithEscapes) {
  UserInfo u{"u<1>", "a&b@c", true,     "Line\nBreak \u2028", "p\"q", "i", "a", -5, "id",
             "s",    0,       INT64_MAX};
  EXPECT_EQ(
      UserInfoJson(u),
      R"({"uid":"u\u003c1\u003e","email":"a\u0026b@c","emailVerified":true,"name":"Line\nBreak \u2028","picture":"p\"q","iss":"i","aud":"a","auth_time":-5,"user_id":"id","sub":"s","iat":0,"exp":9223372036854775807})");
}

// MaxAge finds the max-age directive in any case and accepts a quoted value. s-maxage does not
// count, and a negative or absent value gives -1. An overflowing number is capped at 365 days,
// which is 31536000 seconds.
TEST(SigningKeys, LifetimeFromCacheControl) {
  const std::pair<const char*, int64_t> cases[] = {
      {"public, max-age=19302, must-revalidate, no-transform", 19302},
      {"MAX-AGE=5", 5},
      {"max-age=\"7\"", 7},
      {"max-age=0", 0},
      {"s-maxage=5", -1},
      {"no-cache", -1},
      {"max-age=-1", -1},
      {"max-age=99999999999999999999", 365 * 86400},
      {"", -1},
  };
  for (auto& [header, seconds] : cases) EXPECT_EQ(MaxAge(header), seconds) << header;
}

}  // namespace
}  // namespace loam::firebase
