// Win32 side of file-system change notifications: ReadDirectoryChangesW on every watched
// directory, completed through one I/O completion port.
#include <windows.h>

#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "platform/files.h"
#include "platform/watch.h"
#include "platform/win32/text.h"

namespace loam::platform {

using win32::Narrow;
using win32::Widen;

namespace {

// Requested changes are names of files and directories, attributes, size, last write and creation.
constexpr DWORD kInterest = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                            FILE_NOTIFY_CHANGE_ATTRIBUTES | FILE_NOTIFY_CHANGE_SIZE |
                            FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_CREATION;

// A rename arrives as two records: the new name counts as a creation and the old name as a rename.
// Any other action gives 0, and parse drops it.
unsigned opsOf(DWORD action) {
  switch (action) {
    case FILE_ACTION_ADDED:
    case FILE_ACTION_RENAMED_NEW_NAME:
      return kWatchCreate;
    case FILE_ACTION_REMOVED:
      return kWatchRemove;
    case FILE_ACTION_MODIFIED:
      return kWatchWrite;
    case FILE_ACTION_RENAMED_OLD_NAME:
      return kWatchRename;
    default:
      return 0;
  }
}

// Equal length is checked first. CompareStringOrdinal with TRUE then compares ignoring case,
// matching names the way the file system does.
bool sameNameFold(std::wstring_view a, std::wstring_view b) {
  return a.size() == b.size() &&
         ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// One watched directory (or the directory of one watched file) with its read in flight.
struct Watch {
  std::string path;       // as the caller named it
  std::wstring onlyName;  // for a watched file: its name in the directory; else empty
  HANDLE dir = INVALID_HANDLE_VALUE;
  OVERLAPPED overlapped{};
  // Holds the notification records written by the system. Add sizes it from bufferBytes_.
  std::vector<DWORD> buffer;  // DWORD-aligned, as the notifications must be
  // True while a read is in flight. endWatch must then cancel it and wait before the handle and
  // buffer can go.
  bool pending = false;
};

// A watch's index in watches_ is its completion key. Ended watches are reset to null, never
// erased, so the keys of later watches stay valid. live_ counts the non-null slots.
class DirectoryWatcher final : public Watcher {
 public:
  DirectoryWatcher(HANDLE port, size_t bufferBytes) : port_(port), bufferBytes_(bufferBytes) {}

  ~DirectoryWatcher() override {
    for (size_t key = 0; key < watches_.size(); ++key) endWatch(key);
    ::CloseHandle(port_);
  }

  ErrorOr<void> Add(const std::string& path) override {
    if (win32::HasNul(path)) return win32::Failure("watch", path, win32::kInvalidParameter);
    std::wstring wide = Widen(path);
    DWORD attrs = ::GetFileAttributesW(wide.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) return win32::Failure("watch", path, ::GetLastError());
    auto w = std::make_unique<Watch>();
    w->path = path;
    std::wstring dir = wide;
    // A file is watched through its parent directory, filtered by name. "C:\logs\app.txt" watches
    // "C:\logs\" with onlyName "app.txt", and a bare "app.txt" watches ".".
    if (!(attrs & FILE_ATTRIBUTE_DIRECTORY)) {
      size_t cut = wide.find_last_of(L"\\/");
      w->onlyName = cut == std::wstring::npos ? wide : wide.substr(cut + 1);
      dir = cut == std::wstring::npos ? L"." : wide.substr(0, cut + 1);
    }
    // FILE_FLAG_BACKUP_SEMANTICS is needed to open a directory. The share flags let other
    // processes keep renaming and deleting inside it.
    w->dir = ::CreateFileW(
        dir.c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
    if (w->dir == INVALID_HANDLE_VALUE) return win32::Failure("watch", path, ::GetLastError());
    // The key is the index the watch will have after the push_back below.
    size_t key = watches_.size();
    if (!::CreateIoCompletionPort(w->dir, port_, key, 0)) {
      DWORD err = ::GetLastError();
      ::CloseHandle(w->dir);
      return win32::Failure("watch", path, err);
    }
    w->buffer.resize(bufferBytes_ / sizeof(DWORD));
    if (DWORD err = startRead(*w)) {
      ::CloseHandle(w->dir);
      return win32::Failure("watch", path, err);
    }
    watches_.push_back(std::move(w));
    ++live_;
    return {};
  }

  ErrorOr<std::optional<WatchEvent>> Wait() override {
    while (queue_.empty()) {
      // An empty optional means no events can come any more: every watch has ended or the port
      // failed.
      if (live_ == 0 || broken_) return std::optional<WatchEvent>();
      DWORD bytes = 0;
      ULONG_PTR key = 0;
      OVERLAPPED* done = nullptr;
      BOOL ok = ::GetQueuedCompletionStatus(port_, &bytes, &key, &done, INFINITE);
      // A null OVERLAPPED means the wait itself failed rather than one read. The watcher stops for
      // good.
      if (!done) {
        broken_ = true;
        return win32::Failure("read watcher", ::GetLastError());
      }
      Watch& w = *watches_[key];
      w.pending = false;
      if (!ok) {
        // The directory went away (or could no longer be read): nothing more comes from it.
        endWatch(key);
        continue;
      }
      if (bytes == 0) {
        // The system's buffer overflowed and the changes were dropped.
        if (startRead(w)) endWatch(key);
        // The read is restarted before the overflow is reported, so later changes still arrive.
        return SystemError::Text("", "queue or buffer overflow");
      }
      parse(w, bytes);
      // Each batch is followed by a new read. If it cannot start, the watch ends.
      if (startRead(w)) endWatch(key);
    }
    std::optional<WatchEvent> event(std::move(queue_.front()));
    queue_.pop_front();
    return event;
  }

 private:
  DWORD startRead(Watch& w) {
    w.overlapped = OVERLAPPED{};
    // FALSE: subdirectories are not watched, only the directory itself.
    if (!::ReadDirectoryChangesW(w.dir, w.buffer.data(),
                                 static_cast<DWORD>(w.buffer.size() * sizeof(DWORD)), FALSE,
                                 kInterest, nullptr, &w.overlapped, nullptr))
      return ::GetLastError();
    w.pending = true;
    return 0;
  }

  void endWatch(size_t key) {
    auto& w = watches_[key];
    if (!w) return;
    if (w->pending) {
      ::CancelIoEx(w->dir, &w->overlapped);
      DWORD n = 0;
      ::GetOverlappedResult(w->dir, &w->overlapped, &n, TRUE);
    }
    ::CloseHandle(w->dir);
    w.reset();
    --live_;
  }

  void parse(const Watch& w, DWORD bytes) {
    const auto* base = reinterpret_cast<const char*>(w.buffer.data());
    // Records are chained by NextEntryOffset, and an offset of 0 marks the last one.
    for (DWORD at = 0; at < bytes;) {
      const auto* info = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(base + at);
      // FileNameLength counts bytes, not characters, and the name carries no terminating NUL.
      std::wstring_view name(info->FileName, info->FileNameLength / sizeof(wchar_t));
      unsigned ops = opsOf(info->Action);
      if (ops != 0) {
        if (w.onlyName.empty()) {
          // The name is relative to the watched directory, so it is joined onto the path the
          // caller gave.
          queue_.push_back({ops, JoinPath(w.path, Narrow(name))});
        } else if (sameNameFold(name, w.onlyName)) {
          queue_.push_back({ops, w.path});
        }
      }
      if (info->NextEntryOffset == 0) break;
      at += info->NextEntryOffset;
    }
  }

  HANDLE port_;
  size_t bufferBytes_;
  std::vector<std::unique_ptr<Watch>> watches_;
  size_t live_ = 0;
  bool broken_ = false;  // the completion port failed for good: no event can come any more
  std::deque<WatchEvent> queue_;
};

}  // namespace

ErrorOr<std::unique_ptr<Watcher>> MakeWatcher(size_t queueSize) {
  // The last argument allows one thread at a time to run completions from this port.
  HANDLE port = ::CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1);
  if (!port) return win32::Failure("watcher", ::GetLastError());
  // Room for about `queueSize` notifications of ordinary names; the system refuses more
  // than 64 KiB for network drives.
  size_t bytes = (queueSize < 1 ? 1 : queueSize) * (sizeof(FILE_NOTIFY_INFORMATION) + 64);
  if (bytes < 4096) bytes = 4096;
  if (bytes > 65536) bytes = 65536;
  return std::unique_ptr<Watcher>(std::make_unique<DirectoryWatcher>(port, bytes));
}

}  // namespace loam::platform
