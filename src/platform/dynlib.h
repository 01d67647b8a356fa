// Shared libraries opened while the program runs.
//
// Libraries that only some scripts need (the HTTP client, SQLite, the crypto library...) are
// opened the first time one of their functions is wanted instead of by the system's loader
// at start-up, so an empty script does not pay for them. Each user keeps one table of the
// functions it calls and fills it once.
#pragma once

#include <string>

namespace loam::platform {

// An opened shared library. It stays loaded until the process ends, so the functions found
// in it never dangle; the object itself may go once its table is filled.
class SharedLibrary {
 public:
  // Opens the library known to the linker by `name` ("curl" for libcurl) with the binary
  // interface version `version` (the number the system puts in the library's file name:
  // 4 for libcurl.so.4 or libcurl-4.dll). On failure ok() is false and error() says why.
  SharedLibrary(const char* name, int version);

  bool ok() const { return error_.empty(); }
  // Why the library or one of its functions could not be had: the first failure, with the
  // system loader's text; empty while everything was found.
  const std::string& error() const { return error_; }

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

}  // namespace loam::platform
