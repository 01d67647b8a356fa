// Fuzzes token verification with arbitrary tokens.
//
// Each input is verified twice against a fixed clock: once with keys that reject every
// signature (nothing may pass) and once with keys that accept every signature, so that
// the claims of any token that gets that far are turned into the user record. No network.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/gc.h"
#include "extensions/gateway/firebaseauth/verify.h"

namespace {

class Keys : public loam::firebase::SignatureCheck {
 public:
  explicit Keys(bool accept) : accept_(accept) {}
  loam::Error Verify(std::string_view, std::string_view, std::string_view) override {
    return accept_ ? loam::Error() : loam::Fail("invalid signature: rejected");
  }

 private:
  bool accept_;
};

int64_t fixedNow() { return 1'700'000'000; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = (loam::InitCollector(), true);
  (void)ready;
  std::string_view token(reinterpret_cast<const char*>(data), size);
  Keys reject(false), accept(true);
  loam::firebase::VerifyContext strict{"https://issuer.test/", &reject, fixedNow};
  if (loam::firebase::VerifyFirebaseToken(token, "p1", strict)) std::abort();
  loam::firebase::VerifyContext lenient{"https://issuer.test/", &accept, fixedNow};
  auto user = loam::firebase::VerifyFirebaseToken(token, "p1", lenient);
  if (user && loam::firebase::UserInfoJson(user.value).empty()) std::abort();
  return 0;
}
