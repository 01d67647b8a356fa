// The glob pattern language and the file-system search behind `glob`.
#include "extensions/globtool/glob.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <unordered_set>

#include "core/thread.h"
#include "platform/files.h"
#include "platform/platform.h"

namespace loam::fileglob {

namespace {

// Wraps a fixed failure text as a SystemError with an empty first argument, so pattern and timeout
// failures travel through the same ErrorOr as file-system errors.
platform::SystemError globError(std::string text) {
  return platform::SystemError::Text("", std::move(text));
}

// A pattern with more alternatives than this is refused rather than expanded.
constexpr size_t kMaxAlternatives = 100000;

// Code points of a text; a byte that starts no valid UTF-8 sequence stands for itself, apart
// from every code point.
std::u32string codePoints(std::string_view s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    // The lead byte gives the sequence length: 0xxxxxxx is 1, 110xxxxx is 2, 1110xxxx is 3,
    // 11110xxx is 4. A continuation byte or 11111xxx gives 0 and is invalid. For example, 0xC3 >>
    // 5 == 6, so its length is 2.
    size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    bool ok = len > 0 && i + len <= s.size();
    // Every following byte must have the form 10xxxxxx. A sequence cut off by the end of the text
    // also fails.
    for (size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(s[i + k]) >> 6) == 2;
    if (!ok) {
      // An invalid byte becomes 0x110000 + b, above the largest code point 0x10FFFF. So 0xFF
      // becomes 0x1100FF, which never equals a decoded character but still equals the same stray
      // byte in a pattern.
      out.push_back(0x110000 + b);
      ++i;
      continue;
    }
    // The mask keeps the payload bits of the lead byte. For "é" (C3 A9): 0xC3 & (0x7F >> 2) = 3,
    // and then (3 << 6) | 0x29 = 0xE9.
    char32_t cp = len == 1 ? b : b & (0x7F >> len);
    for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(cp);
    i += len;
  }
  return out;
}

// Reads the class starting after "[" at `at`; sets `end` after its "]". False when the class
// is malformed (never closed, or empty).
bool readClass(const std::u32string& p, size_t at, char32_t c, bool& hit, size_t& end) {
  bool negate = at < p.size() && (p[at] == U'!' || p[at] == U'^');
  if (negate) ++at;
  bool any = false;
  hit = false;
  while (at < p.size() && p[at] != U']') {
    char32_t lo = p[at++], hi = lo;
    // A "-" forms a range only when something other than "]" follows it. So in "[a-]" the "-" is a
    // second literal item, and "[]" is empty because the loop stops at once.
    if (at + 1 < p.size() && p[at] == U'-' && p[at + 1] != U']') {
      hi = p[at + 1];
      at += 2;
    }
    if (lo <= c && c <= hi) hit = true;
    any = true;
  }
  // The class is malformed when no "]" is reached before the end or when it has no items. In that
  // case `end` is left untouched.
  if (at >= p.size() || !any) return false;
  end = at + 1;
  // Negation is applied once, after every item has been tested.
  if (negate) hit = !hit;
  return true;
}

// Wildcard matching with one backtrack point: only the latest "*" is remembered, together with
// where the name stood. For "a*b" against "axxb", each mismatch after "*" retries with the star
// taking one more character, until "b" meets "b".
bool matchCodePoints(const std::u32string& p, const std::u32string& n) {
  size_t pi = 0, ni = 0;
  size_t starP = std::u32string::npos, starN = 0;
  while (ni < n.size()) {
    if (pi < p.size()) {
      char32_t c = p[pi];
      if (c == U'*') {
        starP = pi++;
        starN = ni;
        continue;
      }
      if (c == U'?') {
        ++pi;
        ++ni;
        continue;
      }
      if (c == U'[') {
        bool hit;
        size_t end;
        // A malformed class fails the whole match. A class that simply misses falls through to the
        // backtrack below.
        if (!readClass(p, pi + 1, n[ni], hit, end)) return false;
        if (hit) {
          pi = end;
          ++ni;
          continue;
        }
      } else if (c == n[ni]) {
        ++pi;
        ++ni;
        continue;
      }
    }
    // With no earlier "*" there is nothing to retry. Otherwise the pattern restarts just after the
    // star, and the star absorbs one more name character.
    if (starP == std::u32string::npos) return false;
    pi = starP + 1;
    ni = ++starN;
  }
  while (pi < p.size() && p[pi] == U'*') ++pi;
  return pi == p.size();
}

// Braces are not metacharacters here, because patterns are expanded before they are split into
// segments.
bool hasMeta(std::string_view seg) { return seg.find_first_of("*?[") != std::string_view::npos; }

// Empty pieces are dropped, so "/a//b/" gives ["a", "b"].
std::vector<std::string> splitSegments(std::string_view path) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i) out.emplace_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// The index of the "}" closing the "{" at `open`, skipping classes and nested braces.
size_t closingBrace(std::string_view p, size_t open) {
  // The "{" at `open` raises depth to 1, so the matching "}" is the one that brings it back to 0.
  // A "[" with no later "]" counts as a plain character.
  int depth = 0;
  for (size_t i = open; i < p.size(); ++i) {
    if (p[i] == '[') {
      size_t close = p.find(']', i + 1);
      if (close != std::string_view::npos) i = close;
    } else if (p[i] == '{') {
      ++depth;
    } else if (p[i] == '}' && --depth == 0) {
      return i;
    }
  }
  return std::string_view::npos;
}

// The first "{" outside a class.
size_t firstBrace(std::string_view p) {
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i] == '[') {
      size_t close = p.find(']', i + 1);
      if (close != std::string_view::npos) i = close;
    } else if (p[i] == '{') {
      return i;
    }
  }
  return std::string_view::npos;
}

// The comma-separated alternatives between a pair of braces, at the top level only.
std::vector<std::string_view> alternatives(std::string_view inside) {
  std::vector<std::string_view> out;
  int depth = 0;
  size_t from = 0;
  for (size_t i = 0; i < inside.size(); ++i) {
    if (inside[i] == '{') ++depth;
    if (inside[i] == '}') --depth;
    if (inside[i] == ',' && depth == 0) {
      out.push_back(inside.substr(from, i - from));
      from = i + 1;
    }
  }
  out.push_back(inside.substr(from));
  return out;
}

// Expands the first brace and recurses on each result, so the output keeps left-to-right order:
// "x{a,b}{1,2}" gives xa1, xa2, xb1, xb2. The result count is checked at each push, so expansion
// stops as soon as it passes kMaxAlternatives.
bool expandInto(std::string_view p, std::vector<std::string>& out) {
  size_t open = firstBrace(p);
  if (open == std::string_view::npos) {
    out.emplace_back(p);
    return out.size() <= kMaxAlternatives;
  }
  size_t close = closingBrace(p, open);
  if (close == std::string_view::npos) return false;
  std::string_view prefix = p.substr(0, open), suffix = p.substr(close + 1);
  for (std::string_view alt : alternatives(p.substr(open + 1, close - open - 1))) {
    std::string next;
    next.reserve(prefix.size() + alt.size() + suffix.size());
    next.append(prefix).append(alt).append(suffix);
    if (!expandInto(next, out)) return false;
  }
  return true;
}

// One search over the file system for one brace-free pattern.
class Walker {
 public:
  // `found` and `seen` belong to the caller and are shared across all alternatives, so a path
  // reached twice is listed once, where it was first found.
  Walker(std::vector<std::string>& found, std::unordered_set<std::string>& seen)
      : found_(found), seen_(seen) {}

  ErrorOr<void> run(const std::string& root, const std::vector<std::string>& segments) {
    segments_ = &segments;
    walk(root, 0);
    if (error_) return std::move(*error_);
    return {};
  }

 private:
  static std::string child(const std::string& dir, std::string_view name) {
    std::string out = dir;
    // This avoids a doubled separator under a root such as "/" or "C:/".
    if (out.back() != '/') out += '/';
    out += name;
    return out;
  }

  void add(const std::string& path) {
    if (seen_.insert(path).second) found_.push_back(path);
  }

  // The `followLinks` argument decides whether a symbolic link to a directory counts as a
  // directory.
  bool isDir(const std::string& path, bool followLinks) {
    auto info = platform::StatPath(path, followLinks);
    return info && info->isDir();
  }

  // The check does not follow links, so a dangling link still counts as existing.
  bool exists(const std::string& path) { return platform::StatPath(path, false).ok(); }

  // When a directory cannot be read, the error is recorded and an empty list returned. Every walk
  // call then returns at its first check, unwinding the search.
  std::vector<std::string> sortedNames(const std::string& dir) {
    auto names = platform::DirNames(dir);
    if (!names) {
      error_ = std::move(names).error();
      return {};
    }
    std::sort(names->begin(), names->end());
    return std::move(names).value();
  }

  void walk(const std::string& dir, size_t i) {
    if (error_) return;
    const auto& segs = *segments_;
    // Every segment has been consumed, so `dir` itself is a match. After a final literal or
    // wildcard segment it may be a file.
    if (i == segs.size()) return add(dir);
    const std::string& seg = segs[i];
    bool last = i + 1 == segs.size();
    // This first tries "**" as zero directories, then enters each real subdirectory with the same
    // `i`, so it covers any depth. Links are not entered; under a final "**" they are added as
    // entries.
    if (seg == "**") {
      walk(dir, i + 1);
      // Below a final "**" every entry matches; only real directories are entered.
      for (const std::string& name : sortedNames(dir)) {
        std::string path = child(dir, name);
        if (isDir(path, false)) {
          walk(path, i);
        } else if (last) {
          add(path);
        }
      }
    } else if (!hasMeta(seg)) {
      std::string path = child(dir, seg);
      if (last ? exists(path) : isDir(path, true)) walk(path, i + 1);
    } else {
      for (const std::string& name : sortedNames(dir)) {
        if (!MatchSegment(seg, name)) continue;
        std::string path = child(dir, name);
        if (last || isDir(path, true)) walk(path, i + 1);
      }
    }
  }

  std::vector<std::string>& found_;
  std::unordered_set<std::string>& seen_;
  const std::vector<std::string>* segments_ = nullptr;
  std::optional<platform::SystemError> error_;  // the first directory that could not be read
};

// A search running in the background, shared by the caller and the search thread: whoever
// finishes last frees it.
struct Pending {
  std::mutex mu;
  std::condition_variable done;
  bool finished = false;
  std::string pattern;
  std::optional<ErrorOr<std::vector<std::string>>> matches;  // once finished
};

// Takes over the heap-allocated shared_ptr, so the Pending lives until both this thread and the
// waiting caller have dropped it. This holds even when the caller stopped waiting long ago.
void runSearch(void* arg) {
  auto* held = static_cast<std::shared_ptr<Pending>*>(arg);
  std::shared_ptr<Pending> p = std::move(*held);
  delete held;
  ErrorOr<std::vector<std::string>> matches = Search(p->pattern);
  std::lock_guard<std::mutex> hold(p->mu);
  p->matches.emplace(std::move(matches));
  p->finished = true;
  p->done.notify_all();
}

// Runs Search on its own thread and waits at most `timeout` for it.
ErrorOr<std::vector<std::string>> searchWithin(const std::string& pattern,
                                               std::chrono::milliseconds timeout) {
  auto pending = std::make_shared<Pending>();
  pending->pattern = pattern;
  auto* arg = new std::shared_ptr<Pending>(pending);
  platform::ErrorOr<void> started = StartCollectorThread(runSearch, arg);
  // If the thread never starts, runSearch never frees `arg`, so it is freed here.
  if (!started) {
    delete arg;
    return globError(kNoThread + started.error().Reason());
  }
  std::unique_lock<std::mutex> hold(pending->mu);
  // The predicate covers spurious wakeups. On timeout the caller returns kTimedOut, while the
  // thread keeps its own reference and finishes unseen.
  if (!pending->done.wait_for(hold, timeout, [&] { return pending->finished; }))
    return globError(kTimedOut);
  // `matches` was set under the same lock before `finished`, so it is present here.
  return std::move(*pending->matches);
}

struct Candidate {
  std::string path;
  int64_t mtime;
};

}  // namespace

ErrorOr<std::vector<std::string>> ExpandBraces(std::string_view pattern) {
  std::vector<std::string> out;
  if (!expandInto(pattern, out)) return globError(std::string(kBadPattern));
  return out;
}

// Each class is checked against a dummy character 0. Setting `i = end - 1` makes the loop's ++i
// resume just after the "]".
bool ValidSegment(std::string_view pattern) {
  std::u32string p = codePoints(pattern);
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i] != U'[') continue;
    bool hit;
    size_t end;
    if (!readClass(p, i + 1, 0, hit, end)) return false;
    i = end - 1;
  }
  return true;
}

// Validating first makes any malformed pattern match nothing, even when matching would never reach
// the bad class.
bool MatchSegment(std::string_view pattern, std::string_view name) {
  if (!ValidSegment(pattern)) return false;
  return matchCodePoints(codePoints(pattern), codePoints(name));
}

ErrorOr<std::vector<std::string>> Search(const std::string& pattern) {
  ErrorOr<std::vector<std::string>> alternatives = ExpandBraces(pattern);
  if (!alternatives) return std::move(alternatives).error();
  // Each alternative is an absolute path: the walk starts at its root ("/", or a Windows
  // volume such as "C:/") and matches the names after it.
  std::vector<std::pair<std::string, std::vector<std::string>>> compiled;
  for (const std::string& alt : *alternatives) {
    std::string cleaned = platform::CleanPath(alt);
    std::string root = platform::PathRoot(cleaned);
    // An alternative with no root is walked from "/".
    if (root.empty()) root = "/";
    compiled.emplace_back(
        root,
        splitSegments(std::string_view(cleaned).substr(std::min(cleaned.size(), root.size()))));
    // Segments are validated before any walking, so a bad class fails with kBadPattern instead of
    // quietly matching nothing.
    for (const std::string& seg : compiled.back().second) {
      if (!ValidSegment(seg)) return globError(std::string(kBadPattern));
    }
  }
  std::vector<std::string> found;
  std::unordered_set<std::string> seen;
  for (const auto& [root, segments] : compiled) {
    if (ErrorOr<void> walked = Walker(found, seen).run(root, segments); !walked)
      return std::move(walked).error();
  }
  return found;
}

ErrorOr<std::vector<std::string>> Glob(std::string_view base, std::string_view pattern,
                                       const Options& options) {
  if (pattern.empty()) return globError(kPatternRequired);
  // A trailing separator selects directories instead of files, which the filter below enforces.
  bool dirMode = pattern.back() == '/' || pattern.back() == '\\';
  std::string pat(pattern);
  // Backslashes become "/", which is why the pattern language has no escape character.
  std::replace(pat.begin(), pat.end(), '\\', '/');

  std::string absBase(base.empty() ? "." : base);
  if (!platform::IsAbsolutePath(absBase)) {
    auto cwd = platform::CurrentDir();
    if (!cwd) return std::move(cwd).error();
    if (absBase[0] == '/' || absBase[0] == '\\') {
      // Rooted but without a volume (Windows' "/tmp"): on the current directory's volume.
      std::string root = platform::PathRoot(platform::CleanPath(*cwd));
      // The trailing "/" of a root such as "C:/" is dropped, so "/tmp" becomes "C:/tmp".
      if (!root.empty()) root.pop_back();
      absBase = root + absBase;
    } else {
      absBase = *cwd + "/" + absBase;
    }
  }
  absBase = platform::CleanPath(absBase);

  ErrorOr<std::vector<std::string>> matches =
      searchWithin(platform::JoinPath(absBase, pat), options.timeout);
  if (!matches) return matches;

  std::vector<Candidate> kept;
  for (const std::string& m : *matches) {
    std::string path = platform::CleanPath(m);
    auto rel = platform::RelativePath(absBase, path);
    // Matches outside the base are dropped, such as those reached through ".." in the pattern.
    if (!rel || *rel == ".." || rel->starts_with("../")) continue;
    auto info = platform::StatPath(path, true);
    // The stat follows links. Entries that vanished, or whose kind differs from `dirMode`, are
    // dropped.
    if (!info || info->isDir() != dirMode) continue;
    kept.push_back({std::move(path), info->mtimeNanos});
  }
  // The stable sort puts the newest first, and paths with equal mtime keep their search order.
  std::stable_sort(kept.begin(), kept.end(),
                   [](const Candidate& a, const Candidate& b) { return a.mtime > b.mtime; });
  std::vector<std::string> paths;
  paths.reserve(kept.size());
  for (Candidate& c : kept) paths.push_back(std::move(c.path));
  return paths;
}

}  // namespace loam::fileglob
