// Verification of Firebase ID tokens (signed JSON Web Tokens).
//
// A token is three base64url parts, header.claims.signature. It is accepted when its
// issuer and audience name the project, it is within its lifetime, and it carries an RS256
// signature by one of the identity provider's current signing keys. The checks run in a
// fixed order and the first that fails gives the error.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/token.h"

namespace loam::firebase {

// The signed-in user a token describes.
struct UserInfo {
  std::string UID;  // from "sub"
  std::string Email;
  bool EmailVerified = false;
  std::string Name;
  std::string Picture;
  std::string Iss;
  std::string Aud;
  int64_t AuthTime = 0;
  std::string UserID;
  std::string Sub;
  int64_t Iat = 0;
  int64_t Exp = 0;
};

// Checks an RS256 signature against the signing key a token names.
class SignatureCheck {
 public:
  virtual ~SignatureCheck() = default;
  // No error when `signature` is a valid RSASSA-PKCS1-v1_5 SHA-256 signature of `signedBytes`
  // by the key `kid`. Fails with "invalid signature: ..." when the key is unknown or the
  // signature does not match, and with another clear error when the keys cannot be had.
  virtual Error Verify(std::string_view kid, std::string_view signedBytes,
                       std::string_view signature) = 0;
};

// What a verification checks against besides the project id.
struct VerifyContext {
  std::string_view issuerPrefix;  // the expected issuer is this followed by the project id
  SignatureCheck* keys;
  int64_t (*now)();  // seconds since 1970-01-01 UTC
};

// Verifies a token for a project against the configured issuer prefix and the shared cache
// of the key endpoint's signing keys. Fails with the first failed check's message.
Outcome<UserInfo> VerifyFirebaseToken(std::string_view token, std::string_view projectId);
Outcome<UserInfo> VerifyFirebaseToken(std::string_view token, std::string_view projectId,
                                      const VerifyContext& context);

// The user as one compact JSON object with all twelve keys in a fixed order.
std::string UserInfoJson(const UserInfo& user);

// The current time in whole seconds since 1970-01-01 UTC.
int64_t NowSeconds();

}  // namespace loam::firebase
