// The identity provider's signing keys, fetched from the key endpoint and cached.
//
// The endpoint publishes a JSON object from key id to X.509 certificate (PEM). The keys are
// kept for the lifetime its Cache-Control max-age announces and fetched again when that
// ends. Calls that need keys while a fetch runs wait for it, so many threads asking at once
// cause one fetch. A key verifies only within its certificate's validity, whether fresh or
// not. When a refresh fails, the old keys keep serving, each until its own certificate
// expires (a later refresh is tried after a short pause); once all have expired, calls fail
// with "signing keys unavailable: <reason>".
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "extensions/gateway/firebaseauth/verify.h"

namespace loam::firebase {

class SigningKeys : public SignatureCheck {
 public:
  // `now` gives seconds since 1970-01-01 UTC.
  explicit SigningKeys(std::string endpoint, int64_t (*now)() = NowSeconds);
  ~SigningKeys() override;

  Error Verify(std::string_view kid, std::string_view signedBytes,
               std::string_view signature) override;

  // How many times the endpoint has been asked (for tests and diagnostics).
  uint64_t fetchCount() const;

  struct KeySet;

 private:
  // The keys to verify with: the cached ones while fresh, else newly fetched ones.
  Outcome<std::shared_ptr<const KeySet>> current();

  const std::string endpoint_;
  int64_t (*now_)();
  mutable std::mutex mutex_;
  std::condition_variable fetched_;
  bool fetching_ = false;
  std::shared_ptr<const KeySet> keys_;
  int64_t freshUntil_ = 0;  // keys_ are used without asking the endpoint until then
  int64_t retryAfter_ = 0;  // after a failed fetch, the endpoint is not asked before then
  std::string lastError_;   // why the last fetch failed
  uint64_t fetches_ = 0;
};

// The keys of the configured key endpoint, shared by every caller in the process.
SigningKeys& SharedSigningKeys();

// The lifetime a Cache-Control header value announces (its max-age, in seconds), or -1
// when it names none.
int64_t MaxAge(std::string_view cacheControl);

}  // namespace loam::firebase
