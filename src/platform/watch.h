// File-system change notifications through the operating-system seam.
#pragma once

#include <memory>
#include <string>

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
  // Adds a directory (changes of the entries directly in it) or a single file. Returns "" or
  // the system's text ("watch <path>: <reason>").
  virtual std::string Add(const std::string& path) = 0;

  enum class Next { Event, Error, Closed };
  // Blocks for the next event or watcher error. Closed means no event can come any more
  // (every watched path is gone, or the watcher failed for good).
  virtual Next Wait(WatchEvent& event, std::string& error) = 0;
};

// Makes a watcher that keeps up to `queueSize` events read ahead of its owner (the system
// holds more). On failure returns nothing and sets `error`.
std::unique_ptr<Watcher> MakeWatcher(size_t queueSize, std::string& error);

}  // namespace loam::platform
