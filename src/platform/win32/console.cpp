// The console at the Win32 boundary: UTF-16 in and out, so text survives any code page.
#include "platform/win32/console.h"

#include <windows.h>

#include <mutex>

#include "platform/win32/text.h"

namespace loam::platform::win32 {

bool IsConsole(void* handle) {
  DWORD mode = 0;
  return handle && handle != INVALID_HANDLE_VALUE && ::GetConsoleMode(handle, &mode) != 0;
}

unsigned long WriteConsoleUtf8(void* console, std::string_view bytes) {
  std::wstring wide = Widen(bytes);
  std::wstring_view rest = wide;
  while (!rest.empty()) {
    // Large writes to a console are refused with "not enough storage": keep them modest.
    DWORD chunk = static_cast<DWORD>(rest.size() < 8192 ? rest.size() : 8192);
    DWORD done = 0;
    if (!::WriteConsoleW(console, rest.data(), chunk, &done, nullptr)) return ::GetLastError();
    if (done == 0) return ERROR_WRITE_FAULT;
    rest.remove_prefix(done);
  }
  return 0;
}

// Bytes of a character that did not fit the caller's buffer, handed out by the next read.
// There is one console input buffer per process, so one carry suffices.
namespace {
std::mutex carryLock;
std::string carry;
}  // namespace

unsigned long ReadConsoleUtf8(void* console, char* buffer, size_t n, size_t& count) {
  count = 0;
  if (n == 0) return 0;
  std::lock_guard<std::mutex> hold(carryLock);
  if (carry.empty()) {
    // A UTF-16 unit becomes at most three bytes, a surrogate pair four.
    size_t units = n / 3;
    if (units == 0) units = 1;
    if (units > 4096) units = 4096;
    std::wstring wide(units, L'\0');
    DWORD got = 0;
    if (!::ReadConsoleW(console, wide.data(), static_cast<DWORD>(units), &got, nullptr))
      return ::GetLastError();
    wide.resize(got);
    // Never leave half a surrogate pair behind.
    if (!wide.empty() && wide.back() >= 0xD800 && wide.back() <= 0xDBFF) {
      wchar_t low = 0;
      DWORD more = 0;
      if (::ReadConsoleW(console, &low, 1, &more, nullptr) && more == 1) wide += low;
    }
    if (!wide.empty() && wide.front() == 0x1A) return 0;  // Ctrl+Z: the end of input
    carry = Narrow(wide);
  }
  count = carry.size() < n ? carry.size() : n;
  carry.copy(buffer, count);
  carry.erase(0, count);
  return 0;
}

bool UsableHandle(void* handle) {
  if (!handle || handle == INVALID_HANDLE_VALUE) return false;
  ::SetLastError(NO_ERROR);
  return ::GetFileType(handle) != FILE_TYPE_UNKNOWN || ::GetLastError() == NO_ERROR;
}

}  // namespace loam::platform::win32
