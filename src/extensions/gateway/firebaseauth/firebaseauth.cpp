// Firebase token verification: firebase-jwt-verify.
#include "core/args.h"
#include "core/registry.h"
#include "extensions/gateway/firebaseauth/settings.h"
#include "extensions/gateway/firebaseauth/verify.h"

namespace loam {

// Put in front of the verifier's own message, so a caller sees, for instance, "Firebase token
// verification failed: token is expired".
static constexpr std::string_view kVerifyFailed = "Firebase token verification failed: ";

// Verifies the token for the configured project; the user's details as JSON text.
static Result firebaseJwtVerify(const Native&, Args& a) {
  std::string_view token = TRY(a.evalString(0));
  // Checks against the project id from the settings, which are read from the environment once; the
  // issuer prefix, shared signing keys and clock come from the two-argument overload.
  auto user = firebase::VerifyFirebaseToken(token, firebase::FirebaseSettings().projectId);
  // Any failed check, from the token's format to its signature, becomes a script failure that
  // carries that check's message.
  if (!user) return Fail(std::string(kVerifyFailed) + std::string(user.err.text()));
  // The user comes back as one JSON text string, not as a structured value.
  return Token::MakeString(firebase::UserInfoJson(user.value));
}

static const BuiltinDef kFirebaseAuth[] = {
    {"firebase-jwt-verify", firebaseJwtVerify, Exactly(1),
     "(firebase-jwt-verify token) -> the signed-in user as JSON text",
     Doc{.args = "token: string, a Firebase ID token (an RS256-signed JSON Web Token)",
         .returns =
             "The signed-in user as JSON text with \"uid\", \"email\", \"emailVerified\", "
             "\"name\",\n"
             "\"picture\", \"iss\", \"aud\", \"auth_time\", \"user_id\", \"sub\", \"iat\" and\n"
             "\"exp\", once the signature (by a key the key endpoint publishes), issuer,\n"
             "audience and times check out.",
         .errors = "\"Firebase token verification failed: WHY\", naming the first check that\n"
                   "failed.",
         .example = "(catch (firebase-jwt-verify \"not-a-token\"))",
         .shows =
             "=> \"Firebase token verification failed: invalid token format: expected 3 parts, "
             "got 1\n    (firebase-jwt-verify \"not-a-token\")\""}},
};

// Makes firebase-jwt-verify callable, taking exactly one argument.
void registerFirebaseAuth() { RegisterBuiltins(kFirebaseAuth); }

}  // namespace loam
