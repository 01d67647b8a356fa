// The console at the Win32 boundary, shared by the stream, file and line-editor code.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace loam::platform::win32 {

// Whether a handle is a console screen buffer or input buffer.
bool IsConsole(void* handle);

// Writes UTF-8 text to a console as UTF-16, whatever the console's code page. Returns 0 on
// success or the system's error number.
unsigned long WriteConsoleUtf8(void* console, std::string_view bytes);

// Reads from a console input buffer as UTF-16 and gives UTF-8, at most `n` bytes; the rest
// of a character that does not fit comes with the next read. Sets `count`; returns 0 or the
// system's error number. A line that begins with Ctrl+Z is the end of input (count 0).
unsigned long ReadConsoleUtf8(void* console, char* buffer, size_t n, size_t& count);

// Whether the handle is one the process can use: an open file, pipe or device.
bool UsableHandle(void* handle);

}  // namespace loam::platform::win32
