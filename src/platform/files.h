// Files, directories and paths through the operating-system seam.
//
// Every function reports failure with the system's own text, shaped "<op> <path>: <reason>"
// where a path is involved, so scripts see what went wrong and where. Descriptors are plain
// numbers here; the file handle types that own them live with the built-ins.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace loam::platform {

// An open operating-system file (a descriptor on POSIX).
using FileId = intptr_t;
inline constexpr FileId kNoFile = -1;

// The interpreter's three standard streams.
FileId StdinFile();
FileId StdoutFile();
FileId StderrFile();

// How to open a file.
struct OpenMode {
  bool read = true;
  bool write = false;
  bool create = false;    // create when missing
  bool truncate = false;  // empty it on opening
  bool append = false;    // every write goes to the end
};

// Opens a file; newly created files get `permissions`. On failure returns kNoFile and sets
// `error` to "open <path>: <reason>".
FileId OpenFile(const std::string& path, const OpenMode& mode, unsigned permissions,
                std::string& error);

// The outcome of one read or write: how many bytes moved, and on failure the system's reason
// ("Bad file descriptor"), for the caller to prefix with the operation and the file's name.
struct IoResult {
  size_t count = 0;
  std::string error;
  bool ok() const { return error.empty(); }
};

// One read of at most n bytes; a count of 0 without error means end of input. Resumes after
// interruptions.
IoResult ReadSome(FileId file, char* buffer, size_t n);
// Writes every byte, resuming after interruptions and short writes. Writing into a pipe whose
// reader has gone fails with an error instead of ending the process.
IoResult WriteAll(FileId file, std::string_view bytes);
// Closes a descriptor; returns the system's reason on failure, "" on success.
std::string CloseFile(FileId file);
// Ends a standard output stream for good: its reader sees the end, further writes go nowhere,
// and the descriptor number is never handed out again by a later open. Returns "" or the
// system's reason.
std::string RetireStdStream(FileId file);

// File-mode bits as scripts see them: the low nine bits are the permission bits, and one
// flag bit marks each special kind of entry.
inline constexpr uint32_t kModeDir = 1u << 31;
inline constexpr uint32_t kModeSymlink = 1u << 27;
inline constexpr uint32_t kModeDevice = 1u << 26;
inline constexpr uint32_t kModeNamedPipe = 1u << 25;
inline constexpr uint32_t kModeSocket = 1u << 24;
inline constexpr uint32_t kModeSetuid = 1u << 23;
inline constexpr uint32_t kModeSetgid = 1u << 22;
inline constexpr uint32_t kModeCharDevice = 1u << 21;
inline constexpr uint32_t kModeSticky = 1u << 20;

// What is known about one file.
struct FileInfo {
  std::string name;        // the base name (directory listings only)
  int64_t size = 0;        // bytes
  uint32_t mode = 0;       // encoded as above
  int64_t mtimeNanos = 0;  // last modification, nanoseconds since the Unix epoch
  bool isDir() const { return (mode & kModeDir) != 0; }
};

// Facts about a path, following symbolic links or not. On failure returns nothing and sets
// `error` to "stat <path>: <reason>" (or "lstat ...").
std::optional<FileInfo> StatPath(const std::string& path, bool followLinks, std::string& error);

// The entries of a directory without "." and "..", in the order the system gives them; each
// entry describes the entry itself, not what a link points to. On failure returns nothing and
// sets `error` to "open <path>: <reason>".
std::optional<std::vector<FileInfo>> ListDir(const std::string& path, std::string& error);

// Just the names in a directory (no "." and ".."), unsorted. Failures as for ListDir.
std::optional<std::vector<std::string>> DirNames(const std::string& path, std::string& error);

// The current working directory; on failure nothing, with `error` set.
std::optional<std::string> CurrentDir(std::string& error);

// The path separator.
inline constexpr char kSeparator = '/';

// Whether a path is absolute.
bool IsAbsolutePath(std::string_view path);
// The shortest equivalent path by pure text processing: doubled separators collapsed, "."
// segments removed, "name/.." pairs removed, a leading "/.." dropped, no trailing separator.
// The empty path cleans to ".".
std::string CleanPath(std::string_view path);
// Joins two paths with one separator and cleans the result (an empty part is skipped).
std::string JoinPath(std::string_view a, std::string_view b);
// The path of `target` relative to `base` (both cleaned absolute paths); nothing when it
// cannot be formed.
std::optional<std::string> RelativePath(std::string_view base, std::string_view target);

}  // namespace loam::platform
