/*
 * Builds the verification settings on first use and hands every caller the same record; each value
 * comes from its environment variable, or from a built-in value when the variable is missing.
 */
#include "extensions/gateway/firebaseauth/settings.h"

#include "platform/platform.h"
#include "platform/process.h"

namespace loam::firebase {

static constexpr const char* kDefaultProjectId = "tessaver-chat";
static constexpr const char* kDefaultIssuerPrefix = "https://securetoken.google.com/";
static constexpr const char* kDefaultKeyEndpoint =
    "https://www.googleapis.com/robot/v1/metadata/x509/securetoken@system.gserviceaccount.com";

// An empty variable counts as unset, so it cannot clear a value.
static std::string setting(const char* variable, const char* fallback) {
  auto value = platform::EnvValue(variable);
  return value && !value->empty() ? *value : fallback;
}

const Settings& FirebaseSettings() {
  // Built once; later changes to the environment are not seen.
  static const Settings settings{setting(kProjectIdVariable, kDefaultProjectId),
                                 setting(kIssuerPrefixVariable, kDefaultIssuerPrefix),
                                 setting(kKeyEndpointVariable, kDefaultKeyEndpoint)};
  return settings;
}

}  // namespace loam::firebase
