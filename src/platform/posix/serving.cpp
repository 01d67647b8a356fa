// POSIX side of the gateway's system calls.
#include "platform/serving.h"

#include "platform/platform.h"
#include "platform/posix/failure.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace loam::platform {

SendResult SendFileRange(SocketId socket, FileId file, int64_t offset, size_t count) {
  SendResult out;
  off_t at = offset;
  for (;;) {
    ssize_t n = ::sendfile(static_cast<int>(socket), static_cast<int>(file), &at, count);
    if (n >= 0) {
      out.count = static_cast<size_t>(n);
      return out;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      out.wouldBlock = true;
      return out;
    }
    out.error = std::strerror(errno);
    return out;
  }
}

bool PeerHungUp(SocketId socket) {
  pollfd p{};
  p.fd = static_cast<int>(socket);
  p.events = POLLRDHUP;
  int n;
  do {
    n = ::poll(&p, 1, 0);
  } while (n < 0 && errno == EINTR);
  return n > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

bool WaitReadable(SocketId socket, int64_t timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left < 0) left = 0;
    pollfd p{};
    p.fd = static_cast<int>(socket);
    p.events = POLLIN;
    int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, INT_MAX)));
    if (n > 0) return true;
    // Any other failure is left for the read that follows to report.
    if (n < 0 && errno != EINTR) return true;
    if (n == 0) return false;
  }
}

IoResult ReadAt(FileId file, char* buffer, size_t n, int64_t offset) {
  IoResult out;
  for (;;) {
    ssize_t got = ::pread(static_cast<int>(file), buffer, n, offset);
    if (got >= 0) {
      out.count = static_cast<size_t>(got);
      return out;
    }
    if (errno == EINTR) continue;
    out.error = std::strerror(errno);
    return out;
  }
}

std::optional<FileInfo> StatOpenFile(FileId file, const std::string& name, std::string& error) {
  struct stat st {};
  if (::fstat(static_cast<int>(file), &st) != 0) {
    error = Failure("stat", name, errno);
    return std::nullopt;
  }
  FileInfo info;
  info.size = st.st_size;
  info.mode = static_cast<uint32_t>(st.st_mode & 0777);
  if (S_ISDIR(st.st_mode)) info.mode |= kModeDir;
  info.mtimeNanos = int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
  return info;
}

std::optional<std::string> ResolvePath(const std::string& path, std::string& error) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) {
    error = Failure("realpath", path, errno);
    return std::nullopt;
  }
  std::string out(resolved);
  ::free(resolved);  // NOLINT(cppcoreguidelines-no-malloc): realpath allocates with malloc
  return out;
}

FileId OpenForReading(const std::string& path, OpenFailure& why, std::string& error) {
  why = OpenFailure::None;
  if (path.find('\0') != std::string::npos) {
    why = OpenFailure::NotFound;
    error = Failure("open", path, ENOENT);
    return kNoFile;
  }
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0) return fd;
  int err = errno;
  why = (err == ENOENT || err == ENOTDIR) ? OpenFailure::NotFound
        : (err == EACCES || err == EPERM) ? OpenFailure::Forbidden
                                          : OpenFailure::Other;
  error = Failure("open", path, err);
  return kNoFile;
}

FileId CreateTempFile(const std::string& prefix, std::string& path, std::string& error) {
  std::string name = TempDir();
  if (!name.empty() && name.back() != '/') name += '/';
  name += prefix;
  name += "XXXXXX";
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) {
    error = Failure("open", name, errno);
    return kNoFile;
  }
  path = name;
  return fd;
}

std::string RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return "";
  return std::strerror(errno);
}

}  // namespace loam::platform
