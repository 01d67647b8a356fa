// The route table and request-path rules.
#include "extensions/gateway/routes.h"

#include <algorithm>
#include <mutex>

namespace loam::gateway {

namespace {

// Why a pattern cannot be registered.
constexpr std::string_view kInvalidPattern = "http: invalid pattern";
// The offending pattern is appended to this text.
constexpr std::string_view kTakenPattern = "http: multiple registrations for ";

// Returns -1 for anything that is not a hex digit, which UnescapePath treats as a malformed
// escape.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Collapses "." and ".." segments and repeated slashes of a rooted path; no trailing slash
// except for the root itself.
std::string cleanRooted(std::string_view p) {
  // Splits on '/'. Empty and "." segments are dropped, and ".." removes the last kept segment but
  // never climbs above the root: "/../a" gives "/a".
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (std::string_view seg : parts) {
    out += '/';
    out += seg;
  }
  // When every segment cancels out the result is the root: "/a/.." gives "/".
  return out.empty() ? "/" : out;
}

// Whether a path is rooted and has no segment that cleaning would change: no empty, "."
// or ".." segment, except that it may end with a slash.
bool alreadyClean(std::string_view path) {
  // The empty segment of a trailing slash is allowed ("/a/"), an inner one is not ("/a//b"). "/"
  // alone never enters the loop and is clean.
  if (path.empty() || path.front() != '/') return false;
  size_t i = 1;
  while (i < path.size()) {
    size_t j = std::min(path.find('/', i), path.size());
    std::string_view seg = path.substr(i, j - i);
    if ((seg.empty() && j < path.size()) || seg == "." || seg == "..") return false;
    i = j + 1;
  }
  return true;
}

}  // namespace

bool UnescapePath(std::string_view in, std::string& out) {
  out.clear();
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out += in[i];
      continue;
    }
    // An escape needs two more characters, so "%4" at the end fails.
    if (i + 2 >= in.size()) return false;
    int hi = hexValue(in[i + 1]), lo = hexValue(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    // "%2F" decodes to '/', so escaped slashes become real segments before match cleans the path.
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

std::string CleanRequestPath(std::string_view path) {
  if (path.empty()) return "/";
  // Clean paths come back unchanged, so match's clean != path test only triggers a redirect when
  // cleaning changed something.
  if (alreadyClean(path)) return std::string(path);
  std::string rooted;
  if (path.front() != '/') rooted = "/";
  rooted += path;
  std::string out = cleanRooted(rooted);
  // Cleaning drops a trailing slash, so it is put back: "/a/b/../" cleans to "/a" and returns
  // "/a/".
  if (rooted.back() == '/' && out != "/") out += '/';
  return out;
}

std::string EscapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    // Letters, digits and this set stay as they are. Any other byte, including those from 0x80 up,
    // becomes uppercase %XX: a space becomes "%20".
    bool plain =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        std::string_view("-_.~/!$&'()*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos;
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

platform::ErrorOr<void> RouteTable::add(std::string_view pattern, RouteHandler* handler) {
  // Rejected before the lock is taken.
  if (pattern.empty()) return platform::SystemError::Text("", std::string(kInvalidPattern));
  std::unique_lock hold(lock_);
  // exact_ holds every pattern, subtree patterns included, so a duplicate is found here whatever
  // its kind.
  if (exact_.count(std::string(pattern)))
    return platform::SystemError::Text("", std::string(kTakenPattern) + std::string(pattern));
  exact_.emplace(std::string(pattern), handler);
  if (pattern.back() == '/') {
    Entry e{std::string(pattern), handler};
    // Inserting before the first shorter pattern keeps subtrees_ longest first, and equal lengths
    // keep registration order. With "/a/b/" and "/" present, "/c/" lands between them.
    auto at = std::find_if(subtrees_.begin(), subtrees_.end(),
                           [&](const Entry& x) { return x.pattern.size() < pattern.size(); });
    subtrees_.insert(at, std::move(e));
  }
  // Any pattern not starting with '/' has a host part. The flag is never cleared, and while it is
  // false match skips the host lookups.
  if (pattern.front() != '/') hostPatterns_ = true;
  return {};
}

// The caller holds the lock. An exact hit wins first. Otherwise the first subtree that prefixes
// the path is the longest such, given the order add keeps.
RouteHandler* RouteTable::find(std::string_view path, std::string* pattern) const {
  auto it = exact_.find(path);
  if (it != exact_.end()) {
    *pattern = it->first;
    return it->second;
  }
  for (const Entry& e : subtrees_) {
    if (path.substr(0, e.pattern.size()) == e.pattern) {
      *pattern = e.pattern;
      return e.handler;
    }
  }
  return nullptr;
}

// True when "/x" is not registered itself but "/x/" is, either host-less or under the request's
// host.
bool RouteTable::redirectToSlash(std::string_view host, std::string_view path) const {
  // Host patterns are only looked at when some are registered.
  std::string hostPath = hostPatterns_ ? std::string(host) + std::string(path) : std::string();
  if (exactly(path) || (hostPatterns_ && exactly(hostPath))) return false;
  if (path.empty()) return false;
  if (exactly(std::string(path) + "/")) return true;
  return hostPatterns_ && exactly(hostPath + "/");
}

// The order is a redirect to the slash form, then a redirect to the clean form, then a lookup. A
// shared lock lets any number of matches run at once, but not during an add.
RouteMatch RouteTable::match(std::string_view host, std::string_view path) const {
  RouteMatch out;
  std::shared_lock hold(lock_);
  std::string clean = CleanRequestPath(path);
  if (redirectToSlash(host, clean)) {
    out.redirect = clean + "/";
    return out;
  }
  // For example "/a//b" answers a redirect to "/a/b" rather than being served.
  if (clean != path) {
    out.redirect = clean;
    return out;
  }
  // A host pattern is tried first by joining host and path ("h" and "/p" give "h/p"). The
  // host-less lookup runs only when that finds nothing.
  if (hostPatterns_) out.handler = find(std::string(host) + std::string(path), &out.pattern);
  if (!out.handler) out.handler = find(path, &out.pattern);
  return out;
}

RouteTable& Routes() {
  // Made on first call and never deleted, so it stays usable until the process ends.
  static auto* table = new RouteTable();
  return *table;
}

}  // namespace loam::gateway
