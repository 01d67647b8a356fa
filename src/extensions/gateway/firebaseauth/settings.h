// Deployment settings of token verification, read from the environment once.
#pragma once

#include <string>

namespace loam::firebase {

// Environment variables that override the built-in values.
inline constexpr const char* kProjectIdVariable = "LOAM_FIREBASE_PROJECT_ID";
inline constexpr const char* kIssuerPrefixVariable = "LOAM_FIREBASE_ISSUER_PREFIX";
inline constexpr const char* kKeyEndpointVariable = "LOAM_FIREBASE_KEY_URL";

struct Settings {
  std::string projectId;     // the project whose tokens are accepted
  std::string issuerPrefix;  // the issuer of a token is this followed by the project id
  std::string keyEndpoint;   // where the X.509 certificates of the signing keys are published
};

// The settings, each from its environment variable when that is set and not empty.
const Settings& FirebaseSettings();

}  // namespace loam::firebase
