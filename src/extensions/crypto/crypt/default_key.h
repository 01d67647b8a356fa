// The default RSA key: a deployment setting with no built-in value.
//
// The key is read from the PEM file named by the environment variable LOAM_RSA_KEY_FILE,
// each time it is needed. Its text is a secret: it is never logged, printed or kept.
#pragma once

#include <string>

#include "core/token.h"

namespace loam::crypt {

inline constexpr const char* kDefaultRsaKeyVariable = "LOAM_RSA_KEY_FILE";

// The PEM text of the default RSA key, or "" when the variable is unset or empty.
// Fails with the file's read error when the named file cannot be read.
Outcome<std::string> DefaultRsaKey();

// Overwrites a secret's bytes before its memory is released.
void WipeSecret(std::string& secret);

}  // namespace loam::crypt
