#include "extensions/network/crypt/default_key.h"

#include "platform/platform.h"
#include "platform/process.h"

namespace loam::crypt {

Outcome<std::string> DefaultRsaKey() {
  auto path = platform::EnvValue(kDefaultRsaKeyVariable);
  if (!path || path->empty()) return std::string();
  return TRY(platform::ReadFile(*path));
}

// Stores through a volatile pointer, which the compiler may not drop as dead stores, and
// needs no library: a secret read from a file is wiped even when no crypto ran.
void WipeSecret(std::string& secret) {
  volatile char* bytes = secret.data();
  for (size_t i = 0; i < secret.size(); ++i) bytes[i] = 0;
  secret.clear();
}

}  // namespace loam::crypt
