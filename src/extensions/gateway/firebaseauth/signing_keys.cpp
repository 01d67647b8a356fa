// Fetching, caching and using the signing keys.
//
// libcrypto is opened on first use, like the other cryptographic helpers: scripts that
// verify no tokens do not load it.
#include "extensions/gateway/firebaseauth/signing_keys.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <optional>

#include "extensions/crypto/crypt/codec.h"
#include "extensions/gateway/firebaseauth/settings.h"
#include "net/fetch.h"
#include "platform/libraries/libcrypto.h"

namespace loam::firebase {

namespace {

constexpr int64_t kDefaultLifetime = 60;  // seconds, when the endpoint announces none
constexpr int64_t kRetryPause = 5;        // seconds between refresh attempts after a failure
constexpr long kFetchTimeoutMs = 15'000;
constexpr std::string_view kUnavailable = "signing keys unavailable: ";

using Crypto = platform::LibCrypto;

// The table once a verification has opened the library.
const Crypto& crypto() { return platform::LoadedLibCrypto(); }

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

// One public key from a certificate, and the period the certificate is valid for (both
// ends included), in seconds since 1970-01-01 UTC.
struct SigningKey {
  EVP_PKEY* key = nullptr;
  int64_t notBefore = INT64_MIN;
  int64_t notAfter = INT64_MAX;
};

struct SigningKeys::KeySet {
  std::map<std::string, SigningKey, std::less<>> keys;
  int64_t lastExpiry = INT64_MIN;  // when the last of the certificates expires

  KeySet() = default;
  KeySet(const KeySet&) = delete;
  KeySet& operator=(const KeySet&) = delete;
  ~KeySet() {
    for (auto& entry : keys) crypto().pkeyFree(entry.second.key);
  }
};

namespace {

// The RSA public key of a DER certificate, or nothing when it holds none.
std::optional<SigningKey> keyOf(std::string_view der, int64_t now) {
  const Crypto& c = crypto();
  const auto* bytes = reinterpret_cast<const unsigned char*>(der.data());
  X509* cert = c.d2iX509(nullptr, &bytes, static_cast<long>(der.size()));
  if (!cert) return std::nullopt;
  SigningKey key{c.x509GetPubkey(cert)};
  int days = 0, seconds = 0;
  if (c.asn1TimeDiff(&days, &seconds, nullptr, c.x509NotBefore(cert))) {
    key.notBefore = now + int64_t{days} * 86400 + seconds;
  }
  if (c.asn1TimeDiff(&days, &seconds, nullptr, c.x509NotAfter(cert))) {
    key.notAfter = now + int64_t{days} * 86400 + seconds;
  }
  c.x509Free(cert);
  if (key.key && c.pkeyIsA(key.key, "RSA")) return key;
  if (key.key) c.pkeyFree(key.key);
  return std::nullopt;
}

// Reads the endpoint's answer: a JSON object from key id to PEM certificate. Entries that
// are not RSA certificates are left out; an answer without any usable one is an error.
Outcome<std::shared_ptr<SigningKeys::KeySet>> readKeys(std::string_view body, int64_t now) {
  auto doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    return Fail("the key endpoint's answer is not a JSON object");
  }
  auto set = std::make_shared<SigningKeys::KeySet>();
  for (const auto& [kid, pem] : doc.items()) {
    if (!pem.is_string()) continue;
    auto block = crypt::PemDecode(pem.get_ref<const std::string&>());
    if (!block || block->type != "CERTIFICATE") continue;
    std::optional<SigningKey> key = keyOf(block->der, now);
    if (!key) continue;
    set->lastExpiry = std::max(set->lastExpiry, key->notAfter);
    auto [at, added] = set->keys.emplace(kid, *key);
    if (!added) crypto().pkeyFree(key->key);
  }
  crypto().errClearError();
  if (set->keys.empty()) return Fail("the key endpoint published no usable certificate");
  return set;
}

struct Fetched {
  std::shared_ptr<SigningKeys::KeySet> keys;
  int64_t lifetime = kDefaultLifetime;
  std::string error;
};

Fetched fetchKeys(const std::string& endpoint, int64_t now) {
  Fetched out;
  net::HttpRequest request;
  request.url = endpoint;
  request.totalTimeoutMs = kFetchTimeoutMs;
  net::ErrorOr<net::HttpResponse> fetched = net::HttpFetch(request);
  if (!fetched) {
    out.error = fetched.error().Message();
    return out;
  }
  const net::HttpResponse& response = *fetched;
  if (response.status != 200) {
    out.error = "GET " + endpoint + ": status " + std::to_string(response.status);
    return out;
  }
  auto keys = readKeys(response.body, now);
  if (!keys) {
    out.error = std::string(keys.err.text());
    return out;
  }
  out.keys = std::move(keys.value);
  for (const auto& [name, value] : response.headers) {
    if (!equalsIgnoringCase(name, "Cache-Control")) continue;
    int64_t maxAge = MaxAge(value);
    if (maxAge >= 0) out.lifetime = maxAge;
  }
  return out;
}

}  // namespace

int64_t MaxAge(std::string_view cacheControl) {
  constexpr std::string_view kName = "max-age=";
  size_t from = 0;
  while (from <= cacheControl.size()) {
    size_t comma = cacheControl.find(',', from);
    if (comma == std::string_view::npos) comma = cacheControl.size();
    std::string_view directive = cacheControl.substr(from, comma - from);
    from = comma + 1;
    while (!directive.empty() && (directive.front() == ' ' || directive.front() == '\t'))
      directive.remove_prefix(1);
    while (!directive.empty() && (directive.back() == ' ' || directive.back() == '\t'))
      directive.remove_suffix(1);
    if (directive.size() <= kName.size() ||
        !equalsIgnoringCase(directive.substr(0, kName.size()), kName)) {
      continue;
    }
    std::string_view digits = directive.substr(kName.size());
    if (digits.size() >= 2 && digits.front() == '"' && digits.back() == '"') {
      digits = digits.substr(1, digits.size() - 2);
    }
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
      return -1;
    }
    // Lifetimes beyond a year are cut to a year.
    return digits.size() > 8 ? 365 * 86400
                             : std::min<int64_t>(std::stoll(std::string(digits)), 365 * 86400);
  }
  return -1;
}

SigningKeys::SigningKeys(std::string endpoint, int64_t (*now)())
    : endpoint_(std::move(endpoint)), now_(now) {}

SigningKeys::~SigningKeys() = default;

uint64_t SigningKeys::fetchCount() const {
  std::lock_guard lock(mutex_);
  return fetches_;
}

Outcome<std::shared_ptr<const SigningKeys::KeySet>> SigningKeys::current() {
  std::unique_lock lock(mutex_);
  for (;;) {
    int64_t now = now_();
    if (keys_ && now < freshUntil_) return keys_;
    if (!fetching_) {
      if (now >= retryAfter_) break;
      // A refresh failed a moment ago: old keys serve, each until its certificate expires.
      if (keys_ && now <= keys_->lastExpiry) return keys_;
      return Fail(lastError_);
    }
    fetched_.wait(lock);
  }
  fetching_ = true;
  ++fetches_;
  lock.unlock();
  Fetched got;
  try {
    got = fetchKeys(endpoint_, now_());
  } catch (...) {
    lock.lock();
    fetching_ = false;
    fetched_.notify_all();
    throw;
  }
  lock.lock();
  fetching_ = false;
  fetched_.notify_all();
  int64_t now = now_();
  if (got.keys) {
    keys_ = std::move(got.keys);
    freshUntil_ = now + got.lifetime;
    retryAfter_ = 0;
    return keys_;
  }
  lastError_ = std::string(kUnavailable) + got.error;
  retryAfter_ = now + kRetryPause;
  if (keys_ && now <= keys_->lastExpiry) return keys_;
  return Fail(lastError_);
}

Error SigningKeys::Verify(std::string_view kid, std::string_view signedBytes,
                          std::string_view signature) {
  const Crypto& c = *TRY(platform::OpenLibCrypto());
  std::shared_ptr<const KeySet> set = TRY(current());
  auto found = set->keys.find(kid);
  if (found == set->keys.end()) {
    return Fail("invalid signature: no signing key with id \"" + std::string(kid) + "\"");
  }
  // A key is good only within its own certificate's validity, fresh from the endpoint or not.
  int64_t now = now_();
  if (now < found->second.notBefore || now > found->second.notAfter) {
    return Fail("invalid signature: the certificate of signing key \"" + std::string(kid) +
                (now > found->second.notAfter ? "\" has expired" : "\" is not yet valid"));
  }
  EVP_MD_CTX* ctx = c.mdCtxNew();
  if (!ctx) return Fail("out of memory");
  bool valid =
      c.digestVerifyInit(ctx, nullptr, c.sha256(), nullptr, found->second.key) == 1 &&
      c.digestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()),
                     signature.size(), reinterpret_cast<const unsigned char*>(signedBytes.data()),
                     signedBytes.size()) == 1;
  c.mdCtxFree(ctx);
  if (valid) return {};
  c.errClearError();
  return Fail("invalid signature: the signature does not match");
}

SigningKeys& SharedSigningKeys() {
  static SigningKeys* keys = new SigningKeys(FirebaseSettings().keyEndpoint);
  return *keys;
}

}  // namespace loam::firebase
