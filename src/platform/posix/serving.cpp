// POSIX side of the gateway's system calls.
#include "platform/serving.h"

#include "platform/platform.h"
#include "platform/seam_internal.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace loam::platform {

// Sends up to `count` bytes of the file, starting at `offset`, straight into the socket. sendfile
// is given a pointer to the local `at`, so the file's own read position never moves. A short count
// is possible, so the caller advances the offset and calls again. EINTR retries. A socket that
// would block gives 0 bytes with the flag set. End of file gives 0 with the flag clear.
ErrorOr<Transfer> SendFileRange(SocketId socket, FileId file, int64_t offset, size_t count) {
  off_t at = offset;
  for (;;) {
    ssize_t n = ::sendfile(static_cast<int>(socket), static_cast<int>(file), &at, count);
    if (n >= 0) return Transfer{static_cast<size_t>(n), false};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Transfer{0, true};
    return SystemError::Posix("sendfile", errno);
  }
}

bool SocketQuiet(SocketId socket) {
  // A peek reads nothing when the peer has closed, a byte when one waits, and fails with
  // EAGAIN only when neither.
  char byte;
  ssize_t n;
  do {
    n = ::recv(static_cast<int>(socket), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  // True only when the peek would block, meaning no byte waits and the peer has not closed. A
  // closed peer, pending data or any other failure all give false.
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

bool ConnectionBroken(SocketId socket) {
  pollfd p{};
  p.fd = static_cast<int>(socket);
  p.events = 0;  // hang-up and error are reported whatever is asked
  int n;
  do {
    // A zero timeout makes this a check that never waits. EINTR repeats the check.
    n = ::poll(&p, 1, 0);
  } while (n < 0 && errno == EINTR);
  // POLLHUP on a socket means both directions have ended: the peer's close met a write.
  return n > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

namespace native {

// Makes one poll and never retries, so a signal that cuts the wait short is handed back as
// Interrupted for the caller to decide. A negative timeout waits without limit, as poll does.
WaitOutcome WaitReadableOnce(SocketId socket, int timeoutMs) {
  pollfd p{};
  p.fd = static_cast<int>(socket);
  p.events = POLLIN;
  int n = ::poll(&p, 1, timeoutMs);
  if (n == 0) return WaitOutcome::TimedOut;
  if (n < 0 && errno == EINTR) return WaitOutcome::Interrupted;
  return WaitOutcome::Ready;  // a failure is left for the read that follows to report
}

}  // namespace native

// pread leaves the descriptor's position untouched, so reads at different offsets do not disturb
// each other. The count may be short, and 0 means the offset is at or past the end.
ErrorOr<size_t> ReadAt(FileId file, char* buffer, size_t n, int64_t offset) {
  for (;;) {
    ssize_t got = ::pread(static_cast<int>(file), buffer, n, offset);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno == EINTR) continue;
    return SystemError::Posix("read", errno);
  }
}

// Keeps only the nine permission bits of st_mode and adds the type flags on top. `name` is used
// only to label a failure.
ErrorOr<FileInfo> StatOpenFile(FileId file, const std::string& name) {
  struct stat st {};
  if (::fstat(static_cast<int>(file), &st) != 0) return SystemError::Posix("stat", name, errno);
  FileInfo info;
  info.size = st.st_size;
  info.mode = static_cast<uint32_t>(st.st_mode & 0777);
  if (S_ISDIR(st.st_mode)) info.mode |= kModeDir;
  if (S_ISFIFO(st.st_mode)) info.mode |= kModeNamedPipe;
  if (S_ISSOCK(st.st_mode)) info.mode |= kModeSocket;
  if (S_ISBLK(st.st_mode)) info.mode |= kModeDevice;
  // A character device carries both flags, so a test for kModeDevice alone matches both kinds.
  if (S_ISCHR(st.st_mode)) info.mode |= kModeDevice | kModeCharDevice;
  // For example, 2 seconds and 5 nanoseconds give 2000000005.
  info.mtimeNanos = int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
  return info;
}

ErrorOr<std::string> ResolvePath(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return SystemError::Posix("realpath", path, errno);
  std::string out(resolved);
  ::free(resolved);  // NOLINT(cppcoreguidelines-no-malloc): realpath allocates with malloc
  return out;
}

// readlink writes no terminating NUL and gives no sign of truncation. A result that fills the
// whole buffer may be cut, so the buffer doubles (4096, 8192, ...) and the read is repeated until
// the length falls short of the size.
ErrorOr<std::string> PathOfOpenFile(FileId file, const std::string& name) {
  // The descriptor's entry in /proc names what it refers to; without /proc, the name is
  // resolved again instead.
  std::string link = "/proc/self/fd/" + std::to_string(static_cast<int>(file));
  std::string out(4096, '\0');
  for (;;) {
    ssize_t n = ::readlink(link.c_str(), out.data(), out.size());
    if (n < 0)
      return errno == ENOENT ? ResolvePath(name) : SystemError::Posix("realpath", name, errno);
    if (static_cast<size_t>(n) < out.size()) {
      out.resize(static_cast<size_t>(n));
      return out;
    }
    out.resize(out.size() * 2);
  }
}

// Maps the errno behind a failed open onto three outcomes. A missing file and a path through a
// non-directory both read as NotFound.
OpenFailure OpenFailureOf(const SystemError& error) {
  if (error.Is(ENOENT) || error.Is(ENOTDIR)) return OpenFailure::NotFound;
  if (error.Is(EACCES) || error.Is(EPERM)) return OpenFailure::Forbidden;
  return OpenFailure::Other;
}

// An embedded NUL would silently shorten the path that c_str hands to open, so such a path is
// refused as not found. O_NONBLOCK keeps an open of a FIFO with no writer from hanging. O_NOCTTY
// keeps a terminal from becoming the controlling one.
ErrorOr<FileId> OpenForReading(const std::string& path) {
  if (path.find('\0') != std::string::npos) return SystemError::Posix("open", path, ENOENT);
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return SystemError::Posix("open", path, errno);
  return FileId{fd};
}

// mkostemp rewrites the six X characters in place, so `name` ends up as the path actually created.
// For example, "/tmp" and prefix "x" give "/tmp/xXXXXXX" before the call. An empty TempDir leaves
// a name relative to the current directory.
ErrorOr<TempFile> CreateTempFile(const std::string& prefix) {
  std::string name = TempDir();
  if (!name.empty() && name.back() != '/') name += '/';
  name += prefix;
  name += "XXXXXX";
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return SystemError::Posix("open", name, errno);
  return TempFile{fd, std::move(name)};
}

ErrorOr<void> RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return {};
  return SystemError::Posix("remove", path, errno);
}

}  // namespace loam::platform
