// File-system change notifications through the operating-system seam.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/error_or.h"

namespace loam::platform {

// The kinds of change, as bits of one event.
enum WatchOp : unsigned {
  kWatchCreate = 1,
  kWatchRemove = 2,
  kWatchWrite = 4,
  kWatchRename = 8,
  kWatchChmod = 16,  // attributes changed
};

// One change: its kinds and the path of the entry concerned (the watched path joined with
// the entry's name, or the watched path itself when a watched file changed).
struct WatchEvent {
  unsigned ops = 0;
  std::string path;
};

// Watches paths for changes. Used by one thread at a time.
class Watcher {
 public:
  virtual ~Watcher() = default;
  // Adds a directory (changes of the entries directly in it) or a single file. Fails with
  // "watch <path>: <reason>".
  virtual ErrorOr<void> Add(const std::string& path) = 0;

  // Blocks for the next event. Nothing means no event can come any more (every watched
  // path is gone, or the watcher failed for good after reporting why). An error such as
  // "queue or buffer overflow" (events were lost) leaves the watcher usable.
  virtual ErrorOr<std::optional<WatchEvent>> Wait() = 0;
};

// Makes a watcher that keeps up to `queueSize` events read ahead of its owner (the system
// holds more). Fails with "inotify: <reason>" or the like.
ErrorOr<std::unique_ptr<Watcher>> MakeWatcher(size_t queueSize);

}  // namespace loam::platform
