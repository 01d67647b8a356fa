#include "extensions/network/crypt/default_key.h"

#include <openssl/crypto.h>

#include "platform/platform.h"

namespace loam::crypt {

Outcome<std::string> DefaultRsaKey() {
  auto path = platform::GetEnv(kDefaultRsaKeyVariable);
  if (!path || path->empty()) return std::string();
  std::string error;
  auto text = platform::ReadFile(*path, error);
  if (!text) return Fail(error);
  return std::move(*text);
}

void WipeSecret(std::string& secret) {
  OPENSSL_cleanse(secret.data(), secret.size());
  secret.clear();
}

}  // namespace loam::crypt
