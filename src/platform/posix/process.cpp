// POSIX side of processes: posix_spawn with pipes, waiting, killing, the environment.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/posix/console_signals.h"
#include "platform/process.h"

extern char** environ;

namespace loam::platform {

namespace {

// Guards the process environment: setenv may move the table that a spawn or a listing
// walks at the same time.
std::mutex& envLock() {
  static auto* mu = new std::mutex();
  return *mu;
}

// The children not yet reaped. Each leads a process group of its own, outside the terminal's
// foreground group, so a Ctrl+C typed at the terminal reaches only this process; when it ends
// this process, the signal is passed on to these groups, as the terminal would have done.
// An unreaped child's id stays its own, so its group can be signalled without a race.
struct LiveChildren {
  std::mutex mu;
  std::vector<pid_t> ids;
};

LiveChildren& liveChildren() {
  static auto* live = new LiveChildren();
  return *live;
}

void rememberChild(pid_t pid) {
  LiveChildren& live = liveChildren();
  std::lock_guard<std::mutex> hold(live.mu);
  live.ids.push_back(pid);
}

void forgetChild(pid_t pid) {
  LiveChildren& live = liveChildren();
  std::lock_guard<std::mutex> hold(live.mu);
  std::erase(live.ids, pid);
}

void closeQuietly(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The two ends of a pipe, or -1 each when the stream needs none.
struct PipeEnds {
  int read = -1;
  int write = -1;
  void closeBoth() {
    closeQuietly(read);
    closeQuietly(write);
  }
};

// NUL-terminated pointers into a list of strings, for argv and envp.
std::vector<char*> pointersTo(std::vector<std::string>& items) {
  std::vector<char*> out;
  out.reserve(items.size() + 1);
  for (auto& s : items) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Tells the spawned child where one standard stream goes. The child's end of a pipe is the
// `childEnd` of `ends`.
int addStream(posix_spawn_file_actions_t* fa, ChildStream how, int target, int childEnd) {
  switch (how) {
    case ChildStream::Inherit:
      return 0;
    case ChildStream::Pipe:
      return posix_spawn_file_actions_adddup2(fa, childEnd, target);
    case ChildStream::Null:
      return posix_spawn_file_actions_addopen(fa, target, "/dev/null",
                                              target == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  return 0;
}

// Signals the child starts with: none blocked, and the ones we catch or ignore back at their
// default action (an ignored SIGPIPE would otherwise survive the exec).
void resetSignals(posix_spawnattr_t* attr) {
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(attr, &none);
  posix_spawnattr_setsigdefault(attr, &defaults);
  // Each child leads a process group of its own, which everything it starts joins unless
  // it leaves on purpose: killing the group ends the whole tree.
  posix_spawnattr_setpgroup(attr, 0);
  posix_spawnattr_setflags(attr,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
}

// The processes below `root` (its children, theirs, and so on), read from /proc: pid and
// parent pid are the fourth field of /proc/<pid>/stat, after the name in parentheses.
std::vector<pid_t> descendantsOf(pid_t root) {
  std::vector<std::pair<pid_t, pid_t>> links;  // (pid, parent)
  if (DIR* proc = ::opendir("/proc")) {
    while (dirent* e = ::readdir(proc)) {
      char* end = nullptr;
      long pid = std::strtol(e->d_name, &end, 10);
      if (pid <= 0 || *end != '\0') continue;
      char path[64];
      std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
      int fd = ::open(path, O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      char buf[512];
      ssize_t n = ::read(fd, buf, sizeof buf - 1);
      ::close(fd);
      if (n <= 0) continue;
      buf[n] = '\0';
      const char* close = std::strrchr(buf, ')');
      int parent = 0;
      char state = 0;
      if (close && std::sscanf(close + 1, " %c %d", &state, &parent) == 2)
        links.emplace_back(static_cast<pid_t>(pid), static_cast<pid_t>(parent));
    }
    ::closedir(proc);
  }
  std::vector<pid_t> found{root};
  for (size_t k = 0; k < found.size(); ++k)
    for (auto [pid, parent] : links)
      if (parent == found[k]) found.push_back(pid);
  found.erase(found.begin());
  return found;
}

// Sends `sig` to the child's process group and to every process below the child, each of
// which may lead a group of its own (an interpreter started by the child puts its children
// in theirs).
void signalTree(pid_t root, int sig, const std::vector<pid_t>& below) {
  ::kill(-root, sig);
  ::kill(root, sig);
  for (pid_t p : below) {
    ::kill(-p, sig);
    ::kill(p, sig);
  }
}

int exitCodeOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

ErrorOr<int64_t> ChildProcess::Wait() {
  // Wait for the end without reaping, so that Kill (which holds the lock) can never signal
  // a process that reused the id; then reap under the lock.
  siginfo_t info;
  int rc;
  do {
    rc = waitid(P_PID, static_cast<id_t>(id_), &info, WEXITED | WNOWAIT);
  } while (rc < 0 && errno == EINTR);
  int err = errno;
  std::lock_guard<std::mutex> hold(mu_);
  ended_ = true;
  if (rc < 0) return SystemError::Posix("wait", err);
  int status = 0;
  pid_t got;
  do {
    got = waitpid(static_cast<pid_t>(id_), &status, 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return SystemError::Posix("wait", errno);
  forgetChild(static_cast<pid_t>(id_));
  return int64_t{exitCodeOf(status)};
}

void SignalChildGroups(int sig) {
  LiveChildren& live = liveChildren();
  std::lock_guard<std::mutex> hold(live.mu);
  for (pid_t pid : live.ids) ::kill(-pid, sig);
}

ErrorOr<void> ChildProcess::Kill() {
  std::lock_guard<std::mutex> hold(mu_);
  if (ended_) return SystemError::Text("kill", "process already finished");
  // The child is not reaped yet, so its id and group id cannot have been reused. The tree is
  // stopped first, until no new process appears in it: a stopped process neither ends (which
  // could free its id for another process) nor starts others. Then all of it is killed.
  pid_t root = static_cast<pid_t>(id_);
  if (::kill(root, SIGSTOP) != 0) return SystemError::Posix("kill", errno);
  std::vector<pid_t> below;
  for (int round = 0; round < 10; ++round) {
    std::vector<pid_t> now = descendantsOf(root);
    signalTree(root, SIGSTOP, now);
    bool same = now == below;
    below = std::move(now);
    if (same) break;
  }
  signalTree(root, SIGKILL, below);
  return {};
}

static bool hasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// A NUL byte would silently cut an argument short; such requests are refused.
static bool hasNulAnywhere(const SpawnRequest& r) {
  if (hasNul(r.program)) return true;
  for (const auto& a : r.args)
    if (hasNul(a)) return true;
  if (r.environment)
    for (const auto& e : *r.environment)
      if (hasNul(e)) return true;
  return false;
}

ErrorOr<Spawned> Spawn(const SpawnRequest& request) {
  if (hasNulAnywhere(request)) return SystemError::Posix("start", request.program, EINVAL);
  PipeEnds in, out, err;
  auto makePipe = [&](ChildStream how, PipeEnds& ends) {
    if (how != ChildStream::Pipe) return true;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    ends.read = fds[0];
    ends.write = fds[1];
    return true;
  };
  auto closeAll = [&] {
    in.closeBoth();
    out.closeBoth();
    err.closeBoth();
  };
  if (!makePipe(request.in, in) || !makePipe(request.out, out) || !makePipe(request.err, err)) {
    int failed = errno;
    closeAll();
    return SystemError::Posix("pipe", failed);
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  addStream(&fa, request.in, 0, in.read);
  addStream(&fa, request.out, 1, out.write);
  addStream(&fa, request.err, 2, err.write);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  resetSignals(&attr);

  std::vector<std::string> argStore;
  argStore.push_back(request.program);
  argStore.insert(argStore.end(), request.args.begin(), request.args.end());
  std::vector<char*> argv = pointersTo(argStore);
  std::vector<std::string> envStore;
  std::vector<char*> envp;
  if (request.environment) {
    envStore = *request.environment;
    envp = pointersTo(envStore);
  }

  pid_t pid = -1;
  int rc;
  {
    std::lock_guard<std::mutex> hold(envLock());
    rc = posix_spawnp(&pid, request.program.c_str(), &fa, &attr, argv.data(),
                      request.environment ? envp.data() : environ);
  }
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    closeAll();
    return SystemError::Posix("start", request.program, rc);
  }
  closeQuietly(in.read);
  closeQuietly(out.write);
  closeQuietly(err.write);
  rememberChild(pid);
  Spawned s;
  s.child = std::make_shared<ChildProcess>(pid);
  s.in = in.write;
  s.out = out.read;
  s.err = err.read;
  return s;
}

ErrorOr<Completed> RunCollecting(SpawnRequest request) {
  request.in = ChildStream::Null;
  request.out = ChildStream::Pipe;
  request.err = ChildStream::Pipe;
  Completed done;
  ErrorOr<Spawned> spawned = Spawn(request);
  if (!spawned) return std::move(spawned).error();
  int readError = 0;

  struct Stream {
    int fd;
    std::string* text;
  } streams[2] = {{static_cast<int>(spawned->out), &done.out},
                  {static_cast<int>(spawned->err), &done.err}};
  // Once the child has ended, what it left running in its group is ended too: a process
  // still holding the output pipes would otherwise keep this call waiting. The child is not
  // reaped before Wait below, so its group id stays its own until then.
  pid_t pid = static_cast<pid_t>(spawned->child->id());
  int ended = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  std::vector<char> buf(65536);
  for (;;) {
    pollfd fds[3];
    nfds_t n = 0;
    Stream* which[3];
    for (Stream& s : streams) {
      if (s.fd < 0) continue;
      fds[n] = {s.fd, POLLIN, 0};
      which[n++] = &s;
    }
    if (n == 0) break;
    nfds_t streamCount = n;
    if (ended >= 0) fds[n++] = {ended, POLLIN, 0};
    if (poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      // Polling itself failed: fall back to draining the streams one after the other.
      for (nfds_t k = 0; k < streamCount; ++k) fds[k].revents = POLLIN;
      n = streamCount;
    }
    if (n > streamCount && fds[streamCount].revents != 0) {
      ::kill(-pid, SIGKILL);
      closeQuietly(ended);
    }
    for (nfds_t k = 0; k < streamCount; ++k) {
      if (fds[k].revents == 0) continue;
      Stream& s = *which[k];
      ssize_t got = ::read(s.fd, buf.data(), buf.size());
      if (got > 0) {
        s.text->append(buf.data(), static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        if (got < 0 && readError == 0) readError = errno;
        closeQuietly(s.fd);
      }
    }
  }
  if (ended >= 0) closeQuietly(ended);
  // The pipes may have closed before the child ended: what it leaves behind goes as well.
  siginfo_t info;
  while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  ::kill(-pid, SIGKILL);
  // Waited for even after a failed read, so that no finished child is left behind.
  ErrorOr<int64_t> exitCode = spawned->child->Wait();
  if (readError != 0) return SystemError::Posix("read", readError);
  if (!exitCode) return std::move(exitCode).error();
  done.exitCode = *exitCode;
  return done;
}

std::vector<std::string> Environment() {
  std::lock_guard<std::mutex> hold(envLock());
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

std::optional<std::string> EnvValue(const std::string& name) {
  if (name.find('\0') != std::string::npos) return std::nullopt;
  std::lock_guard<std::mutex> hold(envLock());
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

ErrorOr<void> SetEnv(const std::string& name, const std::string& value) {
  std::lock_guard<std::mutex> hold(envLock());
  if (name.find('\0') != std::string::npos || value.find('\0') != std::string::npos)
    return SystemError::Posix("setenv", name, EINVAL);
  if (::setenv(name.c_str(), value.c_str(), 1) != 0)
    return SystemError::Posix("setenv", name, errno);
  return {};
}

std::optional<std::string> HomeDir() {
  if (auto home = EnvValue("HOME"); home && !home->empty()) return home;
  struct passwd pw, *found = nullptr;
  std::vector<char> buf(16384);
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && pw.pw_dir &&
      *pw.pw_dir) {
    return std::string(pw.pw_dir);
  }
  return std::nullopt;
}

std::optional<std::string> AccountName() {
  struct passwd pw, *found = nullptr;
  std::vector<char> buf(16384);
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && pw.pw_name &&
      *pw.pw_name) {
    return std::string(pw.pw_name);
  }
  return std::nullopt;
}

std::string_view OsName() { return "linux"; }

int64_t ProcessId() { return ::getpid(); }

void ExitProcess(int64_t status) {
  std::fflush(nullptr);
  ::_exit(static_cast<int>(status & 0xff));
}

}  // namespace loam::platform
