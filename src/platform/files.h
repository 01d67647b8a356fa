// Files, directories and paths through the operating-system seam.
//
// Every function that can fail reports it through ErrorOr, whose text reads
// "<op> <path>: <reason>" where a path is involved, so scripts see what went wrong and
// where. Reads and writes on an open file know no name: their errors carry only the
// operation, and the caller names the file (SystemError::About). Descriptors are plain
// numbers here; the file handle types that own them live with the built-ins.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error_or.h"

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

// Opens a file; newly created files get `permissions`. Fails with "open <path>: <reason>".
ErrorOr<FileId> OpenFile(const std::string& path, const OpenMode& mode, unsigned permissions);

// One read of at most n bytes, returning the count; 0 means end of input. Resumes after
// interruptions. Fails with "read: <reason>", for the caller to name the file.
ErrorOr<size_t> ReadSome(FileId file, char* buffer, size_t n);
// Writes every byte, resuming after interruptions and short writes. Writing into a pipe whose
// reader has gone fails with an error instead of ending the process. Fails with
// "write: <reason>", for the caller to name the file.
ErrorOr<void> WriteAll(FileId file, std::string_view bytes);
// Closes a descriptor. Fails with "close: <reason>"; the descriptor is gone either way.
ErrorOr<void> CloseFile(FileId file);
// Ends a standard output stream for good: its reader sees the end, further writes go nowhere,
// and the descriptor number is never handed out again by a later open. Fails with
// "close: <reason>".
ErrorOr<void> RetireStdStream(FileId file);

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

// Facts about a path, following symbolic links or not. Fails with "stat <path>: <reason>"
// (or "lstat ...").
ErrorOr<FileInfo> StatPath(const std::string& path, bool followLinks);

// The entries of a directory without "." and "..", in the order the system gives them; each
// entry describes the entry itself, not what a link points to. Fails with
// "open <path>: <reason>" or "readdir <path>: <reason>".
ErrorOr<std::vector<FileInfo>> ListDir(const std::string& path);

// Just the names in a directory (no "." and ".."), unsorted. Failures as for ListDir.
ErrorOr<std::vector<std::string>> DirNames(const std::string& path);

// The current working directory. Fails with "getwd: <reason>".
ErrorOr<std::string> CurrentDir();

// The path separator.
inline constexpr char kSeparator = '/';

// Whether a path is absolute.
bool IsAbsolutePath(std::string_view path);
// The shortest equivalent path by pure text processing: doubled separators collapsed, "."
// segments removed, "name/.." pairs removed, a leading "/.." dropped, no trailing separator.
// The empty path cleans to ".".
std::string CleanPath(std::string_view path);
// The root a cleaned absolute path starts from: "/" on POSIX, the volume with its separator
// on Windows ("C:/", "//server/share/"); "" for a relative path.
std::string PathRoot(std::string_view cleaned);
// Joins two paths with one separator and cleans the result (an empty part is skipped).
std::string JoinPath(std::string_view a, std::string_view b);
// The path of `target` relative to `base` (both cleaned absolute paths); nothing when it
// cannot be formed (pure text processing: no system call, nothing to fail).
std::optional<std::string> RelativePath(std::string_view base, std::string_view target);

}  // namespace loam::platform
