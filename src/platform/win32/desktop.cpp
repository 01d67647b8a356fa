// Desktop integration on Windows: the per-user class registration in the registry, which
// the URI-scheme built-ins write themselves, is the whole mechanism.
#include "platform/desktop.h"

#include <windows.h>

#include "platform/win32/text.h"

namespace loam::platform::desktop {

ErrorOr<std::string> ExecutablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return win32::Failure("executable path", ::GetLastError());
    if (n < buf.size()) {
      buf.resize(n);
      return win32::Narrow(buf);
    }
    if (buf.size() >= 32768) return win32::Failure("executable path", ERROR_FILENAME_EXCED_RANGE);
    buf.resize(buf.size() * 2);
  }
}

ErrorOr<void> RegisterUriHandler(const UriHandler&) { return {}; }

ErrorOr<void> UnregisterUriHandler(std::string_view) { return {}; }

}  // namespace loam::platform::desktop
