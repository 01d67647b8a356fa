// Text at the Win32 boundary: the one pair of conversions every Win32 file uses.
#include "platform/win32/text.h"

#include <windows.h>

#include <utility>

namespace loam::platform::win32 {

std::wstring Widen(std::string_view utf8) {
  // Empty input returns at once, because the conversion call does not accept a zero-length source.
  if (utf8.empty()) return {};
  // The first pass, with no output buffer, returns the UTF-16 length needed. The second pass fills
  // a string of exactly that length.
  int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string Narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  // Same two passes as Widen: size first, then fill.
  int n = ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr,
                                0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n,
                        nullptr, nullptr);
  return out;
}

std::string SystemText(uint32_t code) {
  wchar_t* buffer = nullptr;
  DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
      reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  // English is asked for first. Language 0 lets the system choose its own.
  if (n == 0) {
    // No English text installed: the user's language will do.
    n = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  }
  if (n == 0 || !buffer) return "error " + std::to_string(code);
  std::wstring_view text(buffer, n);
  // Trailing CR, LF and spaces are stripped, so "The operation completed successfully.\r\n" loses
  // its final three characters.
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' '))
    text.remove_suffix(1);
  // FORMAT_MESSAGE_ALLOCATE_BUFFER made the system allocate the buffer, so it is released with
  // LocalFree once converted.
  std::string out = Narrow(text);
  ::LocalFree(buffer);
  return out;
}

SystemError Failure(const char* op, uint32_t code) {
  return SystemError::Coded(op, ErrorDomain::Win32, static_cast<int>(code), SystemText(code));
}

SystemError Failure(const char* op, std::string path, uint32_t code) {
  return Failure(op, code).About(std::move(path));
}

}  // namespace loam::platform::win32
