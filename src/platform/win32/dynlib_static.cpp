// Libraries "opened" on Windows: the executable carries them linked in, so that it needs
// no DLL beside it. A build-time table maps each function that the sources look up to its
// address and the library it belongs to. The table is made from those very lookups, and a
// function the libraries lack fails the build, not a script.
#include <curl/curl.h>
#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <png.h>
#include <qrencode.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "platform/dynlib.h"

namespace loam::platform {

namespace {
struct StaticSymbol {
  const char* library;  // as SharedLibrary names it: "curl", "crypto"...
  const char* symbol;
  void* address;
};

// {library, symbol, address} for every function the sources look up, sorted by symbol;
// made at build time by cmake/static-symbols.cmake. Some are deprecated in their headers
// but still what the Linux build finds by name.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
const StaticSymbol kStaticSymbols[] = {
#include "static_symbols.inc"
};
#pragma GCC diagnostic pop

// The libraries linked into the executable; any other name (the line editor's libedit)
// is not available on this system.
constexpr const char* kLinkedLibraries[] = {"curl", "sqlite3",  "crypto", "ssl",
                                            "ssh",  "qrencode", "png16"};

bool isLinked(const char* name) {
  return std::any_of(std::begin(kLinkedLibraries), std::end(kLinkedLibraries),
                     [name](const char* linked) { return std::strcmp(linked, name) == 0; });
}
}  // namespace

SharedLibrary::SharedLibrary(const char* name, int /*version*/) {
  if (isLinked(name)) {
    // Any non-null value: the handle only remembers which library this is.
    handle_ = const_cast<char*>(name);
  } else {
    error_ = std::string("lib") + name + " is not available on Windows";
  }
}

void* SharedLibrary::findAddress(const char* symbol) {
  if (!handle_) return nullptr;
  const char* library = static_cast<const char*>(handle_);
  const StaticSymbol* end = std::end(kStaticSymbols);
  const StaticSymbol* found = std::lower_bound(kStaticSymbols, end, symbol,
                                               [](const StaticSymbol& entry, const char* name) {
                                                 return std::strcmp(entry.symbol, name) < 0;
                                               });
  if (found != end && std::strcmp(found->symbol, symbol) == 0 &&
      std::strcmp(found->library, library) == 0) {
    return found->address;
  }
  if (error_.empty()) error_ = std::string("missing function ") + symbol + " in lib" + library;
  return nullptr;
}

// libcurl and OpenSSL were built without a CA file: the roots are the Windows store's.
bool TlsRootsFromSystemStore() { return true; }

}  // namespace loam::platform
