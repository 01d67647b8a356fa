/*
 * Reads positive whole-number limits from the environment, falling back to built-in defaults; each
 * limit is worked out on its first use and kept from then on.
 */
#include "extensions/gateway/settings.h"

#include <charconv>
#include <optional>
#include <string>

#include "platform/process.h"

namespace loam::gateway {

namespace {

constexpr int64_t kMaxBodyBytes = int64_t{1} << 30;
constexpr auto kBodyIdleLimit = std::chrono::milliseconds(kIdleLimit);

}  // namespace

int64_t settingOf(const char* name, int64_t fallback) {
  std::optional<std::string> setting = platform::EnvValue(name);
  int64_t value = 0;
  if (setting) {
    const char* end = setting->data() + setting->size();
    auto [at, ec] = std::from_chars(setting->data(), end, value);
    // Only a whole positive number fills the field: "10x", "0", "-5" or an out-of-range value all
    // give the fallback.
    if (ec == std::errc() && at == end && value > 0) return value;
  }
  return fallback;
}

uint64_t maxBody() {
  // Set on the first call only, so later changes to the variable go unseen.
  static const uint64_t limit =
      static_cast<uint64_t>(settingOf("LOAM_GATEWAY_MAX_BODY", kMaxBodyBytes));
  return limit;
}

std::chrono::milliseconds bodyIdleLimit() {
  static const std::chrono::milliseconds limit(
      settingOf("LOAM_GATEWAY_BODY_IDLE_MS", kBodyIdleLimit.count()));
  return limit;
}

}  // namespace loam::gateway
