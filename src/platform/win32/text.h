// Text at the Win32 boundary: UTF-8 inside the program, UTF-16 at every system call, and the
// system's own message for an error number.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error_or.h"

namespace loam::platform::win32 {

// UTF-8 to UTF-16 and back. Invalid sequences become U+FFFD rather than failing, so a
// malformed name still reaches the system (which then reports what it makes of it).
std::wstring Widen(std::string_view utf8);
std::string Narrow(std::wstring_view utf16);

// The system's text for a Win32 or Winsock error number, without the trailing line break
// ("The system cannot find the file specified."); "error N" when the system has none.
std::string SystemText(uint32_t code);

// A failed call as the seam reports it: the Win32 (or Winsock) error number with the
// system's text for it, rendered "<op>: <text>", or "<op> <path>: <text>" when it concerns a
// path. `op` must outlive the error (a string literal).
SystemError Failure(const char* op, uint32_t code);
SystemError Failure(const char* op, std::string path, uint32_t code);

// A text with a NUL byte would silently name something shorter; such texts are refused.
inline bool HasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// The error number of ERROR_INVALID_PARAMETER, for refused texts.
inline constexpr uint32_t kInvalidParameter = 87;

}  // namespace loam::platform::win32
