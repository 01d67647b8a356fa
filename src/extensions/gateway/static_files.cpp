// Static files below a mounted directory.
#include "extensions/gateway/static_files.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <optional>
#include <random>
#include <unordered_map>

#include "extensions/gateway/routes.h"
#include "net/mime.h"
#include "platform/serving.h"

namespace loam::gateway {

namespace {

// Files up to this size are read into the answer: one write beats a sendfile round trip.
constexpr int64_t kInlineFileBytes = 64 * 1024;

constexpr std::string_view kIndexPage = "/index.html";
// Files up to this size are kept in memory, with their headers, by each serving thread, and
// served from there while a look at the path finds the same size, time and kind; at most
// this many are kept.
constexpr int64_t kCachedFileBytes = 16 * 1024;
constexpr size_t kCachedFiles = 256;

// A Range header with more parts than this gets the whole file.
constexpr size_t kMaxRanges = 100;

struct ByteRange {
  int64_t start, length;
};

enum class Cond { None, True, False };

constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Days since 1970-01-01 for a civil date, and back (proleptic Gregorian calendar).
int64_t daysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void civilFromDays(int64_t z, int64_t& y, int& m, int& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = yoe + era * 400 + (m <= 2);
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool parseDigits(std::string_view s, int64_t& out) {
  if (s.empty() || s.size() > 18) return false;
  out = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  return true;
}

// Splits "a b c" on single characters of `seps`, dropping empty fields.
std::vector<std::string_view> fields(std::string_view s, std::string_view seps) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    size_t j = s.find_first_of(seps, i);
    if (j == std::string_view::npos) j = s.size();
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

int monthIndex(std::string_view m) {
  for (size_t i = 0; i < kMonths.size(); ++i)
    if (kMonths[i] == m) return static_cast<int>(i) + 1;
  return 0;
}

bool parseClock(std::string_view s, int64_t& secs) {
  auto p = fields(s, ":");
  int64_t h, m, sec;
  if (p.size() != 3 || !parseDigits(p[0], h) || !parseDigits(p[1], m) || !parseDigits(p[2], sec))
    return false;
  if (h > 23 || m > 59 || sec > 60) return false;
  secs = h * 3600 + m * 60 + sec;
  return true;
}

// An entity tag for a file: its size and modification time, weak since it is not a hash.
std::string entityTag(const platform::FileInfo& info) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "W/\"%llx-%llx\"", static_cast<unsigned long long>(info.size),
                static_cast<unsigned long long>(info.mtimeNanos / 1000000000));
  return buf;
}

// Takes the next entity tag off the front of a list; false when there is none.
bool nextTag(std::string_view& list, std::string_view& tag) {
  list = trim(list);
  while (!list.empty() && list.front() == ',') list = trim(list.substr(1));
  if (list.empty()) return false;
  size_t start = list.substr(0, 2) == "W/" ? 2 : 0;
  if (list.size() <= start || list[start] != '"') return false;
  size_t end = list.find('"', start + 1);
  if (end == std::string_view::npos) return false;
  tag = list.substr(0, end + 1);
  list.remove_prefix(end + 1);
  return true;
}

std::string_view opaque(std::string_view tag) {
  return tag.substr(0, 2) == "W/" ? tag.substr(2) : tag;
}

Cond checkIfMatch(std::string_view header, std::string_view etag) {
  if (header.empty()) return Cond::None;
  if (trim(header) == "*") return Cond::True;
  std::string_view tag;
  while (nextTag(header, tag)) {
    // Strong comparison: weak tags never match.
    if (tag.substr(0, 2) != "W/" && etag.substr(0, 2) != "W/" && tag == etag) return Cond::True;
  }
  return Cond::False;
}

Cond checkIfNoneMatch(std::string_view header, std::string_view etag) {
  if (header.empty()) return Cond::None;
  if (trim(header) == "*") return Cond::False;
  std::string_view tag;
  while (nextTag(header, tag))
    if (opaque(tag) == opaque(etag)) return Cond::False;
  return Cond::True;
}

Cond checkSince(std::string_view header, int64_t mtime, bool modifiedSince) {
  int64_t t;
  if (header.empty() || mtime <= 0 || !ParseHttpDate(header, t)) return Cond::None;
  if (modifiedSince) return mtime <= t ? Cond::False : Cond::True;
  return mtime <= t ? Cond::True : Cond::False;
}

Cond checkIfRange(const FileRequest& req, std::string_view etag, int64_t mtime) {
  if (req.range.empty() || req.ifRange.empty()) return Cond::None;
  std::string_view v = trim(req.ifRange);
  if (!v.empty() && (v.front() == '"' || v.substr(0, 2) == "W/"))
    return v.substr(0, 2) != "W/" && v == etag ? Cond::True : Cond::False;
  int64_t t;
  if (mtime <= 0 || !ParseHttpDate(v, t)) return Cond::False;
  return t == mtime ? Cond::True : Cond::False;
}

// Parses a Range header against a size. nullopt with `error` set when it cannot be served.
std::optional<std::vector<ByteRange>> parseRange(std::string_view s, int64_t size,
                                                 std::string& error) {
  std::vector<ByteRange> out;
  constexpr std::string_view kPrefix = "bytes=";
  if (s.substr(0, kPrefix.size()) != kPrefix) {
    error = "invalid range";
    return std::nullopt;
  }
  bool noOverlap = false;
  for (std::string_view ra : fields(s.substr(kPrefix.size()), ",")) {
    ra = trim(ra);
    if (ra.empty()) continue;
    size_t dash = ra.find('-');
    if (dash == std::string_view::npos) {
      error = "invalid range";
      return std::nullopt;
    }
    std::string_view a = trim(ra.substr(0, dash)), b = trim(ra.substr(dash + 1));
    int64_t start, end;
    ByteRange r{};
    if (a.empty()) {
      // A suffix: the last b bytes.
      if (b.empty() || b.front() == '-' || !parseDigits(b, end)) {
        error = "invalid range";
        return std::nullopt;
      }
      if (end > size) end = size;
      r.start = size - end;
      r.length = size - r.start;
    } else {
      if (!parseDigits(a, start)) {
        error = "invalid range";
        return std::nullopt;
      }
      if (start >= size) {
        noOverlap = true;
        continue;
      }
      r.start = start;
      if (b.empty()) {
        r.length = size - start;
      } else {
        if (!parseDigits(b, end) || start > end) {
          error = "invalid range";
          return std::nullopt;
        }
        if (end >= size) end = size - 1;
        r.length = end - start + 1;
      }
    }
    out.push_back(r);
  }
  if (noOverlap && out.empty()) {
    error = "invalid range: failed to overlap";
    return std::nullopt;
  }
  return out;
}

std::string contentRange(const ByteRange& r, int64_t size) {
  return "bytes " + std::to_string(r.start) + "-" + std::to_string(r.start + r.length - 1) + "/" +
         std::to_string(size);
}

std::string randomBoundary() {
  static thread_local std::mt19937_64 gen{std::random_device{}()};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 30; ++i) out += kHex[gen() & 15];
  return out;
}

FileAnswer redirectTo(std::string location, std::string_view rawQuery) {
  FileAnswer a;
  a.status = 301;
  if (!rawQuery.empty()) {
    location += '?';
    location += rawQuery;
  }
  a.set("Location", location);
  return a;
}

std::string_view baseName(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  size_t slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

// Whether `path` lies inside `root` (both resolved).
bool inside(const std::string& root, const std::string& path) {
  if (path == root) return true;
  if (root == "/") return true;
  return path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
         path[root.size()] == '/';
}

// What openOnce answers for a name that leads outside the root.
constexpr int kOutside = -1;

// The real path of a mounted directory, kept between requests on each thread; `fresh`
// resolves it again (its name may have been relinked meanwhile).
std::optional<std::string> realRootOf(const std::string& root, bool fresh) {
  static thread_local std::unordered_map<std::string, std::string> known;
  auto at = known.find(root);
  if (at != known.end() && !fresh) return at->second;
  auto real = platform::ResolvePath(root);
  if (!real) {
    known.erase(root);
    return std::nullopt;
  }
  return known[root] = std::move(*real);
}

// Opens `name` to be served into `into`, with its facts in `info`; 0, or the status that
// refuses it (kOutside for a name that leads outside `realRoot`). Where the open really led is
// checked after opening, so no link, and no rename between a check and the open, serves a file
// outside the root. Only directories and regular files are served: a FIFO or a device could keep a
// read waiting for ever.
int openOnce(const std::string& realRoot, const std::string& name, FileAnswer& into,
             platform::FileInfo& info) {
  platform::ErrorOr<platform::FileId> opened = platform::OpenForReading(name);
  if (!opened) {
    // A link that leads outside is not found, whatever stops the open there.
    auto real = platform::ResolvePath(name);
    if (real && !inside(realRoot, *real)) return kOutside;
    switch (platform::OpenFailureOf(opened.error())) {
      case platform::OpenFailure::NotFound:
        return 404;
      case platform::OpenFailure::Forbidden:
        return 403;
      default:
        return 500;
    }
  }
  into.file = *opened;
  auto real = platform::PathOfOpenFile(into.file, name);
  if (!real) return 500;
  if (!inside(realRoot, *real)) return kOutside;
  auto stat = platform::StatOpenFile(into.file, name);
  if (!stat) return 500;
  constexpr uint32_t kSpecial = platform::kModeNamedPipe | platform::kModeSocket |
                                platform::kModeDevice | platform::kModeCharDevice;
  if (stat->mode & kSpecial) return 403;
  info = std::move(*stat);
  return 0;
}

// openOnce against the root's real path, checked once more against a freshly resolved
// root before a file is taken to lie outside: 0 or the refusing status.
int openBelow(const std::string& root, const std::string& name, FileAnswer& into,
              platform::FileInfo& info) {
  auto realRoot = realRootOf(root, false);
  if (!realRoot) return 404;
  int refused = openOnce(*realRoot, name, into, info);
  if (refused != kOutside) return refused;
  auto again = realRootOf(root, true);
  if (!again) return 404;
  if (*again != *realRoot) {
    into = FileAnswer();
    refused = openOnce(*again, name, into, info);
  }
  return refused == kOutside ? 404 : refused;
}

FileAnswer refusal(int status) {
  switch (status) {
    case 404:
      return ErrorAnswer(404, "404 page not found");
    case 403:
      return ErrorAnswer(403, "403 Forbidden");
    default:
      return ErrorAnswer(500, "500 Internal Server Error");
  }
}

std::optional<std::string> listing(const std::string& dirPath) {
  auto entries = platform::ListDir(dirPath);
  if (!entries) return std::nullopt;
  std::sort(
      entries->begin(), entries->end(),
      [](const platform::FileInfo& a, const platform::FileInfo& b) { return a.name < b.name; });
  std::string out = "<pre>\n";
  for (const platform::FileInfo& e : *entries) {
    std::string name = e.name;
    if (e.isDir()) name += '/';
    std::string href = EscapePath(name);
    // A first segment with a colon would read as a URL scheme.
    size_t colon = name.find(':'), slash = name.find('/');
    if (colon != std::string::npos && (slash == std::string::npos || colon < slash))
      href = "./" + href;
    out += "<a href=\"" + HtmlEscape(href) + "\">" + HtmlEscape(name) + "</a>\n";
  }
  out += "</pre>\n";
  return out;
}

// The body and headers for the file's contents, honouring conditions and ranges.
FileAnswer serveContent(const std::string& name, FileAnswer a, const platform::FileInfo& info,
                        const FileRequest& req, std::string_view contentType) {
  int64_t size = info.size;
  int64_t mtime = info.mtimeNanos / 1000000000;
  std::string etag = entityTag(info);
  a.set("Etag", etag);
  if (mtime > 0) a.set("Last-Modified", HttpDate(mtime));
  bool getOrHead = req.method == "GET" || req.method == "HEAD";

  Cond c = checkIfMatch(req.ifMatch, etag);
  if (c == Cond::None) c = checkSince(req.ifUnmodifiedSince, mtime, false);
  if (c == Cond::False) return ErrorAnswer(412, "412 Precondition Failed");
  Cond inm = checkIfNoneMatch(req.ifNoneMatch, etag);
  if ((inm == Cond::False && getOrHead) ||
      (inm == Cond::None && getOrHead &&
       checkSince(req.ifModifiedSince, mtime, true) == Cond::False)) {
    FileAnswer nm;
    nm.status = 304;
    nm.set("Etag", etag);
    return nm;
  }
  if (inm == Cond::False) return ErrorAnswer(412, "412 Precondition Failed");
  std::string_view rangeHeader = req.range;
  if (checkIfRange(req, etag, mtime) == Cond::False) rangeHeader = {};

  std::string ctype(contentType);
  if (ctype.empty()) ctype = std::string(TypeByExtension(name));
  if (ctype.empty()) {
    std::string head(net::kSniffLength, '\0');
    platform::ErrorOr<size_t> got = platform::ReadAt(a.file, head.data(), head.size(), 0);
    if (!got) return ErrorAnswer(500, "500 Internal Server Error");
    head.resize(*got);
    ctype = net::SniffContentType(head);
  }

  std::vector<ByteRange> ranges;
  if (!rangeHeader.empty() && size >= 0) {
    std::string error;
    auto parsed = parseRange(rangeHeader, size, error);
    if (!parsed) {
      FileAnswer bad = ErrorAnswer(416, error);
      if (error == "invalid range: failed to overlap")
        bad.set("Content-Range", "bytes */" + std::to_string(size));
      return bad;
    }
    // Ranges that add up to more than the file, or very many of them, would cost more
    // than the file itself: the whole file is sent instead.
    int64_t sum = 0;
    for (const ByteRange& r : *parsed) sum += r.length;
    if (sum <= size && parsed->size() <= kMaxRanges) ranges = std::move(*parsed);
  }

  a.set("Accept-Ranges", "bytes");
  if (ranges.size() == 1) {
    a.status = 206;
    a.set("Content-Range", contentRange(ranges[0], size));
    a.set("Content-Type", ctype);
    a.body.push_back({"", ranges[0].start, ranges[0].length});
  } else if (ranges.size() > 1) {
    a.status = 206;
    std::string boundary = randomBoundary();
    a.set("Content-Type", "multipart/byteranges; boundary=" + boundary);
    bool first = true;
    for (const ByteRange& r : ranges) {
      std::string head = first ? "" : "\r\n";
      first = false;
      head += "--" + boundary + "\r\nContent-Range: " + contentRange(r, size) +
              "\r\nContent-Type: " + ctype + "\r\n\r\n";
      a.body.push_back({head, 0, -1});
      a.body.push_back({"", r.start, r.length});
    }
    a.body.push_back({"\r\n--" + boundary + "--\r\n", 0, -1});
  } else {
    a.set("Content-Type", ctype);
    a.body.push_back({"", 0, size});
  }
  // Small pieces of the file are read now and go out in the same write as the headers.
  for (BodyPiece& p : a.body) {
    if (p.length < 0 || p.length > kInlineFileBytes) continue;
    p.bytes.resize(static_cast<size_t>(p.length));
    platform::ErrorOr<size_t> got =
        platform::ReadAt(a.file, p.bytes.data(), p.bytes.size(), p.offset);
    if (!got) return ErrorAnswer(500, "500 Internal Server Error");
    p.bytes.resize(*got);  // a file that shrank meanwhile gives what it has
    p.length = -1;
  }
  a.headOnly = req.method == "HEAD";
  return a;
}

}  // namespace

FileAnswer& FileAnswer::operator=(FileAnswer&& other) noexcept {
  if (this == &other) return *this;
  if (file != platform::kNoFile) (void)platform::CloseFile(file);
  status = other.status;
  headers = std::move(other.headers);
  body = std::move(other.body);
  headOnly = other.headOnly;
  file = other.file;
  other.file = platform::kNoFile;
  return *this;
}

FileAnswer::~FileAnswer() {
  if (file != platform::kNoFile) (void)platform::CloseFile(file);
}

void FileAnswer::set(std::string_view name, std::string_view value) {
  for (auto& h : headers) {
    if (h.first == name) {
      h.second = value;
      return;
    }
  }
  headers.emplace_back(name, value);
}

int64_t FileAnswer::contentLength() const {
  int64_t n = 0;
  for (const BodyPiece& p : body)
    n += p.length < 0 ? static_cast<int64_t>(p.bytes.size()) : p.length;
  return n;
}

FileAnswer ErrorAnswer(int status, std::string_view text) {
  FileAnswer a;
  a.status = status;
  a.set("Content-Type", "text/plain; charset=utf-8");
  a.set("X-Content-Type-Options", "nosniff");
  a.body.push_back({std::string(text) + "\n", 0, -1});
  return a;
}

namespace {

// A small file's whole answer, as the serving thread last made it.
struct CachedFile {
  platform::FileInfo info;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string bytes;
};

using FileCache = std::unordered_map<std::string, CachedFile>;

FileCache& fileCache() {
  static thread_local FileCache cache;
  return cache;
}

// Whether a request's answer depends on nothing but the file: no conditions, no ranges.
bool plainRequest(const FileRequest& req) {
  return (req.method == "GET" || req.method == "HEAD") && req.ifModifiedSince.empty() &&
         req.ifUnmodifiedSince.empty() && req.ifNoneMatch.empty() && req.ifMatch.empty() &&
         req.range.empty();
}

bool sameFile(const platform::FileInfo& a, const platform::FileInfo& b) {
  return a.size == b.size && a.mtimeNanos == b.mtimeNanos && a.mode == b.mode;
}

// The kept answer for `key` while the file at `name` looks unchanged.
std::optional<FileAnswer> cachedAnswer(const std::string& key, const std::string& name,
                                       const FileRequest& req) {
  FileCache& cache = fileCache();
  auto at = cache.find(key);
  if (at == cache.end()) return std::nullopt;
  platform::ErrorOr<platform::FileInfo> now = platform::StatPath(name, true);
  if (!now || !sameFile(*now, at->second.info)) {
    cache.erase(at);
    return std::nullopt;
  }
  FileAnswer a;
  a.headers = at->second.headers;
  a.body.push_back({at->second.bytes, 0, -1});
  a.headOnly = req.method == "HEAD";
  return a;
}

// Keeps a plain answer for a small file.
void keepAnswer(std::string key, const platform::FileInfo& info, const FileAnswer& a) {
  if (a.status != 200 || info.isDir() || info.size > kCachedFileBytes || a.body.size() != 1 ||
      a.body[0].length >= 0 || static_cast<int64_t>(a.body[0].bytes.size()) != info.size)
    return;
  FileCache& cache = fileCache();
  if (cache.size() >= kCachedFiles) cache.clear();
  cache[std::move(key)] = CachedFile{info, a.headers, a.body[0].bytes};
}

}  // namespace

FileAnswer ServeFile(const std::string& dir, const FileRequest& req) {
  std::string lookup = CleanRequestPath(req.lookup);
  if (lookup.size() > 1 && lookup.back() == '/') lookup.pop_back();
  std::string_view url = req.urlPath;
  if (url.size() >= kIndexPage.size() && url.substr(url.size() - kIndexPage.size()) == kIndexPage)
    return redirectTo("./", req.rawQuery);

  std::string root = dir.empty() ? "." : dir;
  std::string name = root + lookup;
  bool plain = plainRequest(req) && (url.empty() || url.back() != '/');
  // What a link below one mount leads to may lie outside another: the key holds the root.
  std::string key = plain ? root + '\0' + name : "";
  if (plain)
    if (std::optional<FileAnswer> kept = cachedAnswer(key, name, req)) return std::move(*kept);
  FileAnswer a;
  platform::FileInfo info;
  if (int refused = openBelow(root, name, a, info)) return refusal(refused);

  bool urlSlash = !url.empty() && url.back() == '/';
  if (info.isDir() && !urlSlash) return redirectTo(std::string(baseName(url)) + "/", req.rawQuery);
  if (!info.isDir() && urlSlash && url != "/")
    return redirectTo("../" + std::string(baseName(url)), req.rawQuery);

  if (info.isDir()) {
    // An index page that cannot be served (missing, leading outside, not a regular file)
    // is as good as none: the directory is listed.
    std::string index = (lookup == "/" ? root : name) + kIndexPage.data();
    FileAnswer indexAnswer;
    platform::FileInfo indexInfo;
    if (openBelow(root, index, indexAnswer, indexInfo) == 0 && !indexInfo.isDir())
      return serveContent(index, std::move(indexAnswer), indexInfo, req, "");
    int64_t mtime = info.mtimeNanos / 1000000000;
    if (checkSince(req.ifModifiedSince, mtime, true) == Cond::False &&
        (req.method == "GET" || req.method == "HEAD")) {
      FileAnswer nm;
      nm.status = 304;
      return nm;
    }
    std::optional<std::string> body = listing(name);
    if (!body) return ErrorAnswer(500, "Error reading directory");
    FileAnswer list;
    if (mtime > 0) list.set("Last-Modified", HttpDate(mtime));
    list.set("Content-Type", "text/html; charset=utf-8");
    list.body.push_back({std::move(*body), 0, -1});
    list.headOnly = req.method == "HEAD";
    return list;
  }
  FileAnswer answer = serveContent(name, std::move(a), info, req, "");
  if (plain) keepAnswer(std::move(key), info, answer);
  return answer;
}

std::string_view TypeByExtension(std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".csv", "text/csv; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/vnd.microsoft.icon"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".lsp", "text/plain; charset=utf-8"},
      {".md", "text/markdown; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".mp3", "audio/mpeg"},
      {".mp4", "video/mp4"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".webm", "video/webm"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".xml", "text/xml; charset=utf-8"},
      {".zip", "application/zip"},
  };
  size_t slash = name.rfind('/');
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return "";
  std::string ext(name.substr(dot));
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
  for (const auto& [e, type] : kTypes)
    if (e == ext) return type;
  return "";
}

std::string HttpDate(int64_t unixSeconds) {
  int64_t days = unixSeconds >= 0 ? unixSeconds / 86400 : (unixSeconds - 86399) / 86400;
  int64_t secs = unixSeconds - days * 86400;
  int64_t y;
  int m, d;
  civilFromDays(days, y, m, d);
  int64_t wd = ((days % 7) + 11) % 7;  // 1970-01-01 was a Thursday
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04lld %02lld:%02lld:%02lld GMT",
                kDays[static_cast<size_t>(wd)].data(), d,
                kMonths[static_cast<size_t>(m - 1)].data(), static_cast<long long>(y),
                static_cast<long long>(secs / 3600), static_cast<long long>(secs / 60 % 60),
                static_cast<long long>(secs % 60));
  return buf;
}

bool ParseHttpDate(std::string_view text, int64_t& unixSeconds) {
  auto f = fields(trim(text), " ");
  int64_t day, year, clock;
  int month;
  if (f.size() == 6 && f[5] == "GMT") {
    // "Mon, 02 Jan 2006 15:04:05 GMT"
    month = monthIndex(f[2]);
    if (!parseDigits(f[1], day) || !month || !parseDigits(f[3], year) || !parseClock(f[4], clock))
      return false;
  } else if (f.size() == 4 && f[3] == "GMT") {
    // "Monday, 02-Jan-06 15:04:05 GMT"
    auto parts = fields(f[1], "-");
    if (parts.size() != 3) return false;
    month = monthIndex(parts[1]);
    if (!parseDigits(parts[0], day) || !month || !parseDigits(parts[2], year) ||
        !parseClock(f[2], clock))
      return false;
    year += year < 70 ? 2000 : 1900;
  } else if (f.size() == 5) {
    // "Mon Jan  2 15:04:05 2006"
    month = monthIndex(f[1]);
    if (!month || !parseDigits(f[2], day) || !parseClock(f[3], clock) || !parseDigits(f[4], year))
      return false;
  } else {
    return false;
  }
  if (day < 1 || day > 31) return false;
  unixSeconds = daysFromCivil(year, month, static_cast<int>(day)) * 86400 + clock;
  return true;
}

std::string HtmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace loam::gateway
