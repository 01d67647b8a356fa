// POSIX side of files, directories and paths.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "platform/files.h"
#include "platform/seam_internal.h"

namespace loam::platform {

namespace {

// A path with a NUL byte would silently name a shorter path; such paths are refused.
bool hasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// Keeps only the permission bits (0777) and adds one kind flag per file type; for example, a 0755
// directory gives kModeDir | 0755. A character device gets both device flags, and a regular file
// gets no kind flag.
uint32_t encodeMode(mode_t m) {
  uint32_t mode = m & 0777;
  switch (m & S_IFMT) {
    case S_IFDIR:
      mode |= kModeDir;
      break;
    case S_IFLNK:
      mode |= kModeSymlink;
      break;
    case S_IFIFO:
      mode |= kModeNamedPipe;
      break;
    case S_IFSOCK:
      mode |= kModeSocket;
      break;
    case S_IFBLK:
      mode |= kModeDevice;
      break;
    case S_IFCHR:
      mode |= kModeDevice | kModeCharDevice;
      break;
    default:
      break;
  }
  // The special bits lie outside 0777 and were dropped above, so each is carried as its own flag.
  if (m & S_ISUID) mode |= kModeSetuid;
  if (m & S_ISGID) mode |= kModeSetgid;
  if (m & S_ISVTX) mode |= kModeSticky;
  return mode;
}

FileInfo infoOf(const struct stat& st) {
  FileInfo info;
  info.size = st.st_size;
  info.mode = encodeMode(st.st_mode);
  info.mtimeNanos = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return info;
}

// Reads a directory, calling visit(name) for each entry but "." and "..".
template <class Visit>
ErrorOr<void> eachEntry(const std::string& path, Visit visit) {
  // The visitor receives the open directory's descriptor, so callers can inspect entries relative
  // to it; the unique_ptr closes the directory on every return.
  if (hasNul(path)) return SystemError::Posix("open", path, EINVAL);
  DIR* dir = opendir(path.c_str());
  if (!dir) return SystemError::Posix("open", path, errno);
  std::unique_ptr<DIR, int (*)(DIR*)> owner(dir, closedir);
  for (;;) {
    // readdir returns null both at the end and on failure, so errno is cleared first and only a
    // nonzero errno afterwards marks an error.
    errno = 0;
    struct dirent* e = readdir(dir);
    if (!e) {
      if (errno != 0) return SystemError::Posix("readdir", path, errno);
      return {};
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    visit(dirfd(dir), name);
  }
}

}  // namespace

FileId StdinFile() { return STDIN_FILENO; }
FileId StdoutFile() { return STDOUT_FILENO; }
FileId StderrFile() { return STDERR_FILENO; }

ErrorOr<FileId> OpenFile(const std::string& path, const OpenMode& mode, unsigned permissions) {
  // O_CLOEXEC keeps started processes from inheriting the descriptor. A mode with neither read nor
  // write opens read-only, and permissions matter only when create makes a new file.
  int flags = O_CLOEXEC;
  if (mode.read && mode.write) {
    flags |= O_RDWR;
  } else if (mode.write) {
    flags |= O_WRONLY;
  } else {
    flags |= O_RDONLY;
  }
  if (mode.create) flags |= O_CREAT;
  if (mode.truncate) flags |= O_TRUNC;
  if (mode.append) flags |= O_APPEND;
  if (hasNul(path)) return SystemError::Posix("open", path, EINVAL);
  int fd;
  do {
    fd = ::open(path.c_str(), flags, static_cast<mode_t>(permissions));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return SystemError::Posix("open", path, errno);
  return FileId{fd};
}

// Returns 0 at end of file and may return fewer bytes than asked; a signal interruption is
// retried.
ErrorOr<size_t> ReadSome(FileId file, char* buffer, size_t n) {
  for (;;) {
    ssize_t got = ::read(static_cast<int>(file), buffer, n);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno == EINTR) continue;
    return SystemError::Posix("read", errno);
  }
}

ErrorOr<void> WriteAll(FileId file, std::string_view bytes) {
  // A write into a pipe without a reader raises SIGPIPE, whose default action ends the
  // process. Block it for this thread while writing, and take back the one we caused.
  sigset_t pipeSet, old, pending;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  // A SIGPIPE that was already pending before this write is not ours, so it is not consumed below.
  sigpending(&pending);
  bool wasPending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  size_t done = 0;
  int err = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(static_cast<int>(file), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      if (err == EPIPE && !wasPending) {
        struct timespec zero = {0, 0};
        // The zero timeout consumes the SIGPIPE this write raised without waiting, so it is not
        // delivered once the old mask comes back.
        while (sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
        }
      }
      break;
    }
    done += static_cast<size_t>(n);
  }
  // The old mask is restored on both success and failure, after the loop has resumed any partial
  // write until every byte is out.
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (err != 0) return SystemError::Posix("write", err);
  return {};
}

ErrorOr<void> CloseFile(FileId file) {
  // After close the descriptor is gone even when close reports EINTR: never retry.
  if (::close(static_cast<int>(file)) != 0 && errno != EINTR) {
    return SystemError::Posix("close", errno);
  }
  return {};
}

// Points the descriptor at the null device instead of closing it, so the number stays taken and no
// later open can reuse it as a standard stream; failures are reported as "close".
ErrorOr<void> RetireStdStream(FileId file) {
  int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null < 0) return SystemError::Posix("close", errno);
  int rc;
  do {
    rc = ::dup2(null, static_cast<int>(file));
  } while (rc < 0 && errno == EINTR);
  // errno is saved before closing the spare descriptor, because that close may overwrite it.
  int err = errno;
  ::close(null);
  if (rc < 0) return SystemError::Posix("close", err);
  return {};
}

ErrorOr<FileInfo> StatPath(const std::string& path, bool followLinks) {
  struct stat st;
  const char* op = followLinks ? "stat" : "lstat";
  if (hasNul(path)) return SystemError::Posix(op, path, EINVAL);
  // lstat describes a symbolic link itself rather than its target.
  int rc = followLinks ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc != 0) return SystemError::Posix(op, path, errno);
  return infoOf(st);
}

ErrorOr<std::vector<FileInfo>> ListDir(const std::string& path) {
  std::vector<FileInfo> out;
  ErrorOr<void> listed = eachEntry(path, [&](int dirFd, std::string_view name) {
    struct stat st;
    std::string n(name);
    // An entry removed between listing and inspecting it is left out.
    if (fstatat(dirFd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    FileInfo info = infoOf(st);
    info.name = std::move(n);
    out.push_back(std::move(info));
  });
  if (!listed) return std::move(listed).error();
  return out;
}

ErrorOr<std::vector<std::string>> DirNames(const std::string& path) {
  std::vector<std::string> out;
  ErrorOr<void> listed =
      eachEntry(path, [&](int, std::string_view name) { out.emplace_back(name); });
  if (!listed) return std::move(listed).error();
  return out;
}

ErrorOr<std::string> CurrentDir() {
  // getcwd fails with ERANGE when the buffer is too small, so the buffer doubles (4096, 8192, ...)
  // until the path fits.
  std::string buf(4096, '\0');
  for (;;) {
    if (::getcwd(buf.data(), buf.size())) {
      buf.resize(std::strlen(buf.data()));
      return buf;
    }
    if (errno != ERANGE) return SystemError::Posix("getwd", errno);
    buf.resize(buf.size() * 2);
  }
}

// Only a leading slash makes a path absolute; an empty path is relative.
bool IsAbsolutePath(std::string_view path) { return !path.empty() && path[0] == '/'; }

namespace native {

// One root and one separator; names differ in letter case.
size_t VolumeLength(std::string_view) { return 0; }
bool IsSeparator(char c) { return c == '/'; }
bool SameName(std::string_view a, std::string_view b) { return a == b; }

}  // namespace native

}  // namespace loam::platform
