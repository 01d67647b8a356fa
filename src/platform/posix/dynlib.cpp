// Shared libraries through the POSIX loader (dlopen/dlsym).
#include "platform/dynlib.h"

#include <dlfcn.h>
#include <gc/gc.h>

namespace loam::platform {

namespace {
std::string loaderError(const std::string& what) {
  const char* detail = dlerror();
  return detail ? std::string(detail) : what;
}
}  // namespace

SharedLibrary::SharedLibrary(const char* name, int version) {
  std::string file = "lib" + std::string(name) + ".so." + std::to_string(version);
  // The collector scans every loaded library's data and stops all threads to do so; a
  // thread stopped inside the loader would hold the loader's lock the collector then
  // waits for. GC_dlopen keeps collections out while the library loads.
  handle_ = GC_dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle_) error_ = loaderError("cannot open " + file);
}

void* SharedLibrary::findAddress(const char* symbol) {
  if (!handle_) return nullptr;
  dlerror();  // clear a stale message so the one read below is this lookup's
  void* address = dlsym(handle_, symbol);
  if (!address && error_.empty()) error_ = loaderError(std::string("missing function ") + symbol);
  return address;
}

bool TlsRootsFromSystemStore() { return false; }

}  // namespace loam::platform
