// Shared libraries opened while the program runs.
//
// Libraries that only some scripts need (the HTTP client, SQLite, the crypto library...) are
// opened the first time one of their functions is wanted instead of by the system's loader
// at start-up, so an empty script does not pay for them. Each user keeps one table of the
// functions it calls in a LibraryOnFirstUse, which fills it once.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/error_or.h"

namespace loam::platform {

// An opened shared library. It stays loaded until the process ends, so the functions found
// in it never dangle; the object itself may go once its table is filled.
class SharedLibrary {
 public:
  // Opens the library known to the linker by `name` ("curl" for libcurl) with the binary
  // interface version `version` (the number the system puts in the library's file name:
  // 4 for libcurl.so.4 or libcurl-4.dll). On failure Status() says why.
  SharedLibrary(const char* name, int version);

  // Succeeds while the library and every function asked for were found; otherwise fails
  // with the first failure, in the system loader's text.
  ErrorOr<void> Status() const {
    if (error_.empty()) return {};
    return SystemError::Text("", error_);
  }

  // Finds the function `symbol` and stores its address in `out` (null when missing, which
  // also sets error()). Fn is the function's own type, as its header declares it.
  template <class Fn>
  void Find(const char* symbol, Fn*& out) {
    out = reinterpret_cast<Fn*>(findAddress(symbol));
  }

 private:
  void* findAddress(const char* symbol);

  void* handle_ = nullptr;
  std::string error_;
};

// Whether TLS clients take the roots they trust from the system's certificate store. On
// Windows the roots live only there: the TLS library has no CA file of its own, so a client
// that is not told to read the store trusts nothing. Elsewhere the TLS library reads the
// system's CA files by default.
bool TlsRootsFromSystemStore();

// A table of functions from a library opened on first use, shared by every thread. The
// first call that finds no table opens the library and fills one. Only a success is kept:
// a failure (the library missing, or not loadable just then because the process has no
// descriptor or memory to spare) is reported to that call, and the next call tries again.
// Table is a plain struct of function pointers; declare the object at namespace scope, where
// it is ready before any code runs and never destroyed.
template <class Table>
class LibraryOnFirstUse {
 public:
  // Looks up the table's functions with lib.Find.
  using FindFunctions = void (*)(SharedLibrary& lib, Table& table);
  // Starts the library once all its functions were found; fails with why it cannot be used.
  using StartLibrary = ErrorOr<void> (*)(const Table& table);

  // `name` and `version` name the library as for SharedLibrary; `unavailable` begins every
  // failure's text ("sql: SQLite library not available: "), the loader's reason follows.
  constexpr LibraryOnFirstUse(const char* name, int version, const char* unavailable,
                              FindFunctions find, StartLibrary start = nullptr)
      : name_(name), version_(version), unavailable_(unavailable), find_(find), start_(start) {}
  LibraryOnFirstUse(const LibraryOnFirstUse&) = delete;
  LibraryOnFirstUse& operator=(const LibraryOnFirstUse&) = delete;

  // The table, opening the library when no earlier call has. Fails with the `unavailable`
  // text and the reason when the library cannot be had now.
  ErrorOr<const Table*> Get() {
    if (const Table* table = ready_.load(std::memory_order_acquire)) return table;
    std::lock_guard<std::mutex> hold(opening_);
    if (const Table* table = ready_.load(std::memory_order_relaxed)) return table;
    SharedLibrary lib(name_, version_);
    Table fresh{};
    find_(lib, fresh);
    ErrorOr<void> usable = lib.Status();
    if (usable && start_) usable = start_(fresh);
    if (!usable) return SystemError::Text("", unavailable_ + usable.error().Message());
    table_ = fresh;
    ready_.store(&table_, std::memory_order_release);
    return &table_;
  }

  // As Get, with `prefix` (when not empty) put before a failure's text: each user of a
  // shared table says in its own words what it could not do.
  ErrorOr<const Table*> Get(std::string_view prefix) {
    ErrorOr<const Table*> table = Get();
    if (!table && !prefix.empty())
      return SystemError::Text("", std::string(prefix) + table.error().Message());
    return table;
  }

  // The table once a Get has succeeded: for code that can only run after the library was
  // in use (it holds an object the library made).
  const Table& Loaded() const { return *ready_.load(std::memory_order_acquire); }

 private:
  const char* name_;
  int version_;
  const char* unavailable_;
  FindFunctions find_;
  StartLibrary start_;
  std::mutex opening_;
  std::atomic<const Table*> ready_{nullptr};
  Table table_{};
};

}  // namespace loam::platform
