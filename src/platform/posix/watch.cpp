// Linux side of file-system change notifications: inotify.
#include <errno.h>
#include <limits.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <map>
#include <vector>

#include "platform/files.h"
#include "platform/watch.h"

namespace loam::platform {

namespace {

constexpr uint32_t kInterest = IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_DELETE_SELF | IN_MODIFY |
                               IN_MOVED_FROM | IN_MOVE_SELF | IN_ATTRIB;

// Several bits can combine. IN_CREATE|IN_ATTRIB gives kWatchCreate|kWatchChmod, while a mask with
// none of these bits, such as IN_IGNORED alone, gives 0.
unsigned opsOf(uint32_t mask) {
  unsigned ops = 0;
  if (mask & (IN_CREATE | IN_MOVED_TO)) ops |= kWatchCreate;
  if (mask & (IN_DELETE | IN_DELETE_SELF)) ops |= kWatchRemove;
  if (mask & IN_MODIFY) ops |= kWatchWrite;
  if (mask & (IN_MOVED_FROM | IN_MOVE_SELF)) ops |= kWatchRename;
  if (mask & IN_ATTRIB) ops |= kWatchChmod;
  return ops;
}

class InotifyWatcher final : public Watcher {
 public:
  // Room for `queueSize` events, each carrying the longest possible name. MakeWatcher passes at
  // least 1, so one full event always fits.
  InotifyWatcher(int fd, size_t queueSize)
      : fd_(fd), buffer_(queueSize * (sizeof(inotify_event) + NAME_MAX + 1)) {}
  ~InotifyWatcher() override { ::close(fd_); }

  ErrorOr<void> Add(const std::string& path) override {
    // An embedded NUL would silently shorten the C string given to the system, so such a path is
    // refused.
    if (path.find('\0') != std::string::npos) return SystemError::Posix("watch", path, EINVAL);
    int wd = inotify_add_watch(fd_, path.c_str(), kInterest);
    if (wd < 0) return SystemError::Posix("watch", path, errno);
    // Adding a path the system already watches returns its existing descriptor, which just
    // overwrites the entry.
    paths_[wd] = path;
    return {};
  }

  ErrorOr<std::optional<WatchEvent>> Wait() override {
    // Queued events are handed out first. The descriptor is read only when none are left, and that
    // read blocks until events arrive.
    while (queue_.empty()) {
      if (paths_.empty() || broken_) return std::optional<WatchEvent>();
      ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        broken_ = true;
        if (n < 0) return SystemError::Posix("read watcher", errno);
        return SystemError::Text("read watcher", "closed");
      }
      // On overflow the events parsed from this read stay queued for later calls.
      if (parse(static_cast<size_t>(n))) return SystemError::Text("", "queue or buffer overflow");
    }
    std::optional<WatchEvent> event(std::move(queue_.front()));
    queue_.pop_front();
    return event;
  }

 private:
  // Turns the events read into queued changes; reports whether the system dropped some.
  bool parse(size_t n) {
    bool overflow = false;
    for (size_t at = 0; at + sizeof(inotify_event) <= n;) {
      inotify_event e;
      // Copied out because the header inside the char buffer may not be aligned for inotify_event.
      std::memcpy(&e, buffer_.data() + at, sizeof e);
      const char* nameStart = buffer_.data() + at + sizeof(inotify_event);
      // Moves past the header and its padded name before any `continue`, so skipped events are
      // stepped over too.
      at += sizeof(inotify_event) + e.len;
      if (e.mask & IN_Q_OVERFLOW) overflow = true;
      auto it = paths_.find(e.wd);
      if (it == paths_.end()) continue;
      std::string watched = it->second;
      // The system removed the watch (its path is gone): nothing more can come from it.
      if (e.mask & IN_IGNORED) {
        paths_.erase(it);
        continue;
      }
      unsigned ops = opsOf(e.mask);
      if (ops == 0) continue;
      // The name is padded with NULs up to e.len; strnlen keeps only the real characters.
      std::string name = e.len ? std::string(nameStart, strnlen(nameStart, e.len)) : "";
      // For watched "/tmp/a" and name "x" the path is "/tmp/a/x". Events about the watched path
      // itself carry no name and report "/tmp/a".
      queue_.push_back({ops, name.empty() ? watched : JoinPath(watched, name)});
    }
    return overflow;
  }

  int fd_;
  std::vector<char> buffer_;
  std::map<int, std::string> paths_;
  std::deque<WatchEvent> queue_;
  bool broken_ = false;  // reading failed for good: no event can come any more
};

}  // namespace

ErrorOr<std::unique_ptr<Watcher>> MakeWatcher(size_t queueSize) {
  int fd = inotify_init1(IN_CLOEXEC);
  if (fd < 0) return SystemError::Posix("inotify", errno);
  return std::unique_ptr<Watcher>(
      std::make_unique<InotifyWatcher>(fd, queueSize < 1 ? 1 : queueSize));
}

}  // namespace loam::platform
