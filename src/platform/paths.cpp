// Paths by pure text processing, the same on every system: what differs (volumes, which
// bytes separate names, whether letter case counts) comes from the system's primitives.
// Results always use forward slashes, which every system's calls accept.
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/seam_internal.h"

namespace loam::platform {

namespace {

// The names of a path, empty names skipped.
std::vector<std::string_view> namesOf(std::string_view path) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = i;
    while (j < path.size() && !native::IsSeparator(path[j])) ++j;
    if (j > i) out.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

}  // namespace

std::string CleanPath(std::string_view path) {
  size_t vol = native::VolumeLength(path);
  std::string volume(path.substr(0, vol));
  for (char& c : volume)
    if (native::IsSeparator(c)) c = '/';
  std::string_view rest = path.substr(vol);
  if (rest.empty()) {
    if (vol > 2) return volume;  // a share is its own root
    return volume + ".";
  }
  bool rooted = native::IsSeparator(rest[0]) || vol > 2;
  std::vector<std::string_view> parts;
  for (std::string_view seg : namesOf(rest)) {
    if (seg == ".") continue;
    if (seg == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(seg);
      }
      continue;
    }
    parts.push_back(seg);
  }
  std::string out = volume + (rooted ? "/" : "");
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  if (out == volume) return volume + ".";
  return out;
}

std::string PathRoot(std::string_view cleaned) {
  size_t vol = native::VolumeLength(cleaned);
  std::string root(cleaned.substr(0, vol));
  if (vol < cleaned.size() && native::IsSeparator(cleaned[vol])) return root + "/";
  return vol > 2 ? root + "/" : std::string();  // a share is its own root
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return b.empty() ? std::string() : CleanPath(b);
  if (b.empty()) return CleanPath(a);
  std::string joined(a);
  joined += '/';
  joined += b;
  return CleanPath(joined);
}

std::optional<std::string> RelativePath(std::string_view base, std::string_view target) {
  if (IsAbsolutePath(base) != IsAbsolutePath(target)) return std::nullopt;
  std::string b = CleanPath(base), t = CleanPath(target);
  size_t bv = native::VolumeLength(b), tv = native::VolumeLength(t);
  if (!native::SameName(std::string_view(b).substr(0, bv), std::string_view(t).substr(0, tv)))
    return std::nullopt;
  if (native::SameName(b, t)) return ".";
  auto bs = namesOf(std::string_view(b).substr(bv)), ts = namesOf(std::string_view(t).substr(tv));
  // The current directory itself has no names.
  if (bs.size() == 1 && bs[0] == ".") bs.clear();
  if (ts.size() == 1 && ts[0] == ".") ts.clear();
  if (!bs.empty() && bs[0] == ".." && (ts.empty() || ts[0] != "..")) return std::nullopt;
  size_t common = 0;
  while (common < bs.size() && common < ts.size() && native::SameName(bs[common], ts[common]))
    ++common;
  std::string out;
  for (size_t k = common; k < bs.size(); ++k) out += out.empty() ? ".." : "/..";
  for (size_t k = common; k < ts.size(); ++k) {
    if (!out.empty()) out += '/';
    out += ts[k];
  }
  return out.empty() ? "." : out;
}

}  // namespace loam::platform
