// POSIX side of the core's operating-system seam.
#include "platform/platform.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "platform/posix/console_signals.h"

namespace loam::platform {

void PrepareProcess() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int null = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (null >= 0 && null != fd) {
      ::dup2(null, fd);
      ::close(null);
    }
  }
  // Children get the default action back when they start (see Spawn).
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);
  TakeConsoleSignals();
}

void AttachConsole() {}

bool StdoutIsTerminal() { return isatty(STDOUT_FILENO) == 1; }
bool StdinIsTerminal() { return isatty(STDIN_FILENO) == 1; }

static ErrorOr<void> writeAll(int fd, const char* name, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return SystemError::Posix("write", name, errno);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

ErrorOr<void> WriteStdout(std::string_view bytes) {
  return writeAll(STDOUT_FILENO, "/dev/stdout", bytes);
}
ErrorOr<void> WriteStderr(std::string_view bytes) {
  return writeAll(STDERR_FILENO, "/dev/stderr", bytes);
}

// Appends everything left to read from fd to out; returns 0 or the errno of a failed read.
static int readFd(int fd, std::string& out) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    out.append(buf, static_cast<size_t>(n));
  }
}

ErrorOr<std::string> ReadFile(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return SystemError::Posix("open", path, errno);
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    return SystemError::Text("read", path, "is a directory");
  }
  std::string out;
  int err = readFd(fd, out);
  ::close(fd);
  if (err != 0) return SystemError::Posix("read", path, err);
  return out;
}

// Stacks of threads we start; the main thread's comes from its resource limit.
// 16 MiB of address space per thread: deep enough for thousands of nested calls, small
// enough that thousands of waiting tasks fit comfortably.
static constexpr size_t kThreadStack = 16u << 20;
static constexpr size_t kStackMargin = 256u << 10;

char* StackLimit() {
  thread_local char* limit = nullptr;
  if (limit) return limit;
  pthread_attr_t attr;
  void* base = nullptr;
  size_t size = 0;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    pthread_attr_getstack(&attr, &base, &size);
    pthread_attr_destroy(&attr);
  }
  if (!base || size < 2 * kStackMargin) {
    // Unknown stack: assume a conservative 1 MiB below the current frame.
    auto* here = static_cast<char*>(__builtin_frame_address(0));
    limit = here - (1u << 20) + kStackMargin;
  } else {
    // For the main thread glibc reports the rlimit-sized region; a smaller mapping can
    // only be safer, so the margin is enough.
    limit = static_cast<char*>(base) + kStackMargin;
  }
  return limit;
}

ErrorOr<void> StartThread(void (*entry)(void*), void* arg) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kThreadStack);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  struct Start {
    void (*entry)(void*);
    void* arg;
  };
  auto* start = new Start{entry, arg};
  pthread_t tid;
  int rc = pthread_create(
      &tid, &attr,
      [](void* p) -> void* {
        Start s = *static_cast<Start*>(p);
        delete static_cast<Start*>(p);
        s.entry(s.arg);
        return nullptr;
      },
      start);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete start;
    return SystemError::Posix("start thread", rc);
  }
  return {};
}

void SleepMillis(long long ms) {
  if (ms <= 0) return;
  struct timespec req;
  req.tv_sec = ms / 1000;
  req.tv_nsec = (ms % 1000) * 1000000L;
  while (nanosleep(&req, &req) != 0 && errno == EINTR) {
  }
}

std::string TempDir() {
  const char* t = std::getenv("TMPDIR");
  if (t && *t) return t;
  return "/tmp";
}

void AdviseLargeBlock(void* start, size_t bytes) {
  // madvise wants whole pages: advise the pages that lie entirely inside the block.
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  uintptr_t from = (reinterpret_cast<uintptr_t>(start) + page - 1) & ~(page - 1);
  uintptr_t to = (reinterpret_cast<uintptr_t>(start) + bytes) & ~(page - 1);
  if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}

void ZeroLargeBlock(void* start, size_t bytes) {
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  auto* begin = static_cast<char*>(start);
  char* end = begin + bytes;
  auto* from =
      reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(begin) + page - 1) & ~(page - 1));
  auto* to = reinterpret_cast<char*>(reinterpret_cast<uintptr_t>(end) & ~(page - 1));
  if (to <= from) {
    std::memset(begin, 0, bytes);
    return;
  }
  std::memset(begin, 0, from - begin);
  std::memset(to, 0, end - to);
  // Private anonymous pages read as zero once dropped; clear them by hand if refused.
  if (madvise(from, to - from, MADV_DONTNEED) != 0) std::memset(from, 0, to - from);
}

}  // namespace loam::platform
