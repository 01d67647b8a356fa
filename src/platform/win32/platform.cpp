// Win32 side of the core's operating-system seam.
//
// Every file of platform/win32 is compiled for mingw-w64 (x86_64-w64-mingw32-g++-posix) with
//   -std=c++20 -DUNICODE -D_UNICODE -DWIN32_LEAN_AND_MEAN -D_WIN32_WINNT=0x0A00 -DNOMINMAX
// and links against kernel32, advapi32 and ws2_32 (user32 is loaded when a message box is
// first shown). Text is UTF-8 inside the program and UTF-16 at every system call
// (platform/win32/text.h). The main thread's stack is reserved by the linker
// (-Wl,--stack,16777216 matches the 16 MiB the threads started here get).
#include "platform/platform.h"

#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <windows.h>

#include <cstdio>
#include <cstring>

#include "platform/win32/console.h"
#include "platform/win32/text.h"

namespace loam::platform {

using win32::Failure;
using win32::Narrow;
using win32::Widen;

namespace {

constexpr DWORD kStdSlots[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};

// The standard streams that the parent left unusable, filled with the null device by
// PrepareProcess: the console, once attached, takes their place.
bool missingAtStart[3] = {false, false, false};

// Points the C runtime's descriptor `fd` (0, 1 or 2) at a copy of `handle`, so that code
// writing through stdio lands where the process's standard handle does.
void pointRuntimeAt(int fd, HANDLE handle) {
  HANDLE copy = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), handle, ::GetCurrentProcess(), &copy, 0, FALSE,
                         DUPLICATE_SAME_ACCESS))
    return;
  int flags = fd == 0 ? _O_RDONLY : _O_WRONLY;
  int made = _open_osfhandle(reinterpret_cast<intptr_t>(copy), flags | _O_BINARY);
  if (made < 0) {
    ::CloseHandle(copy);
    return;
  }
  if (made != fd) {
    _dup2(made, fd);
    _close(made);
  }
  FILE* stream = fd == 0 ? stdin : fd == 1 ? stdout : stderr;
  std::clearerr(stream);
  if (fd == 2) std::setvbuf(stderr, nullptr, _IONBF, 0);
}

HANDLE openDevice(const wchar_t* name, DWORD access) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, FALSE};
  return ::CreateFileW(name, access, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0,
                       nullptr);
}

// Lets a console show colours: processed output with virtual-terminal sequences.
void enableVirtualTerminal(HANDLE out) {
  DWORD mode = 0;
  if (::GetConsoleMode(out, &mode))
    ::SetConsoleMode(out, mode | ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
}

// `name` is how messages call the stream, the same on every system ("/dev/stdout").
ErrorOr<void> writeAll(DWORD slot, const char* name, std::string_view bytes) {
  HANDLE h = ::GetStdHandle(slot);
  if (!h || h == INVALID_HANDLE_VALUE) return Failure("write", name, ERROR_INVALID_HANDLE);
  if (win32::IsConsole(h)) {
    if (DWORD err = win32::WriteConsoleUtf8(h, bytes)) return Failure("write", name, err);
    return {};
  }
  while (!bytes.empty()) {
    DWORD chunk = static_cast<DWORD>(bytes.size() < (1u << 30) ? bytes.size() : (1u << 30));
    DWORD done = 0;
    if (!::WriteFile(h, bytes.data(), chunk, &done, nullptr))
      return Failure("write", name, ::GetLastError());
    bytes.remove_prefix(done);
  }
  return {};
}

// One read from a file, pipe or console; 0 bytes at the end of input. Returns 0 or the
// system's error number.
DWORD readHandle(HANDLE h, char* buffer, size_t n, size_t& count) {
  count = 0;
  if (win32::IsConsole(h)) return win32::ReadConsoleUtf8(h, buffer, n, count);
  DWORD got = 0;
  DWORD want = static_cast<DWORD>(n < (1u << 30) ? n : (1u << 30));
  if (!::ReadFile(h, buffer, want, &got, nullptr)) {
    DWORD err = ::GetLastError();
    // A pipe whose writer has gone is the end of input.
    if (err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF) return 0;
    return err;
  }
  count = got;
  return 0;
}

bool readAll(HANDLE h, std::string& out, DWORD& err) {
  std::string buf(65536, '\0');
  for (;;) {
    size_t got = 0;
    err = readHandle(h, buf.data(), buf.size(), got);
    if (err) return false;
    if (got == 0) return true;
    out.append(buf.data(), got);
  }
}

}  // namespace

void PrepareProcess() {
  // No dialog box for a missing drive or a crash: failures come back as errors.
  ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
  for (int i = 0; i < 3; ++i) {
    if (win32::UsableHandle(::GetStdHandle(kStdSlots[i]))) continue;
    missingAtStart[i] = true;
    HANDLE null = openDevice(L"NUL", GENERIC_READ | GENERIC_WRITE);
    if (null == INVALID_HANDLE_VALUE) continue;
    ::SetStdHandle(kStdSlots[i], null);
    pointRuntimeAt(i, null);
  }
  // The C runtime's streams carry bytes as they are, like the program's own writes: no
  // line-end translation.
  for (int fd = 0; fd < 3; ++fd) _setmode(fd, _O_BINARY);
  // Writing into a pipe without a reader fails with an error on Windows anyway, and the
  // console signals arrive on a thread of the system's own (signals.cpp).
}

void AttachConsole() {
  bool wanted = missingAtStart[0] || missingAtStart[1] || missingAtStart[2];
  if (wanted) {
    // A windowed program gets no console of its own: use the parent's. "Access denied"
    // means the process already has one.
    if (!::AttachConsole(ATTACH_PARENT_PROCESS) && ::GetLastError() != ERROR_ACCESS_DENIED) return;
    for (int i = 1; i <= 2; ++i) {
      if (!missingAtStart[i]) continue;
      // Each stream gets its own handle, so retiring one never closes the other.
      HANDLE out = openDevice(L"CONOUT$", GENERIC_READ | GENERIC_WRITE);
      if (out == INVALID_HANDLE_VALUE) continue;
      HANDLE before = ::GetStdHandle(kStdSlots[i]);
      ::SetStdHandle(kStdSlots[i], out);
      pointRuntimeAt(i, out);
      if (before && before != INVALID_HANDLE_VALUE) ::CloseHandle(before);
      missingAtStart[i] = false;
    }
    if (missingAtStart[0]) {
      HANDLE in = openDevice(L"CONIN$", GENERIC_READ | GENERIC_WRITE);
      if (in != INVALID_HANDLE_VALUE) {
        HANDLE before = ::GetStdHandle(STD_INPUT_HANDLE);
        ::SetStdHandle(STD_INPUT_HANDLE, in);
        pointRuntimeAt(0, in);
        if (before && before != INVALID_HANDLE_VALUE) ::CloseHandle(before);
        missingAtStart[0] = false;
      }
    }
    // Give the console a moment: the shell that started a windowed program does not wait
    // for it, and its prompt would otherwise interleave with the first lines.
    ::Sleep(100);
  }
  enableVirtualTerminal(::GetStdHandle(STD_OUTPUT_HANDLE));
  enableVirtualTerminal(::GetStdHandle(STD_ERROR_HANDLE));
}

bool StdoutIsTerminal() { return win32::IsConsole(::GetStdHandle(STD_OUTPUT_HANDLE)); }
bool StdinIsTerminal() { return win32::IsConsole(::GetStdHandle(STD_INPUT_HANDLE)); }

ErrorOr<void> WriteStdout(std::string_view bytes) {
  return writeAll(STD_OUTPUT_HANDLE, "/dev/stdout", bytes);
}
ErrorOr<void> WriteStderr(std::string_view bytes) {
  return writeAll(STD_ERROR_HANDLE, "/dev/stderr", bytes);
}

ErrorOr<std::string> ReadFile(const std::string& path) {
  if (win32::HasNul(path)) return Failure("open", path, win32::kInvalidParameter);
  HANDLE h = ::CreateFileW(Widen(path).c_str(), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Failure("open", path, ::GetLastError());
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileInformationByHandle(h, &info) &&
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    ::CloseHandle(h);
    return SystemError::Text("read", path, "is a directory");
  }
  std::string out;
  DWORD err = 0;
  bool ok = readAll(h, out, err);
  ::CloseHandle(h);
  if (!ok) return Failure("read", path, err);
  return out;
}

// 16 MiB of address space per thread we start, as on other systems.
static constexpr size_t kThreadStack = 16u << 20;
static constexpr size_t kStackMargin = 256u << 10;

char* StackLimit() {
  thread_local char* limit = nullptr;
  if (limit) return limit;
  ULONG_PTR low = 0, high = 0;
  ::GetCurrentThreadStackLimits(&low, &high);
  if (low == 0 || high - low < 2 * kStackMargin) {
    auto* here = static_cast<char*>(__builtin_frame_address(0));
    limit = here - (1u << 20) + kStackMargin;
  } else {
    // The reservation's lowest pages hold the guard; the margin keeps well clear of them.
    limit = reinterpret_cast<char*>(low) + kStackMargin;
  }
  return limit;
}

ErrorOr<void> StartThread(void (*entry)(void*), void* arg) {
  struct Start {
    void (*entry)(void*);
    void* arg;
  };
  auto* start = new Start{entry, arg};
  uintptr_t thread = _beginthreadex(
      nullptr, static_cast<unsigned>(kThreadStack),
      [](void* p) -> unsigned {
        Start s = *static_cast<Start*>(p);
        delete static_cast<Start*>(p);
        s.entry(s.arg);
        return 0;
      },
      start, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (thread == 0) {
    delete start;
    // The C runtime's call reports through errno, as on other systems.
    return SystemError::Posix("start thread", errno);
  }
  ::CloseHandle(reinterpret_cast<HANDLE>(thread));  // detached: nobody joins it
  return {};
}

void SleepMillis(long long ms) {
  while (ms > 0) {
    DWORD step = static_cast<DWORD>(ms < 0x7fffffff ? ms : 0x7fffffff);
    ::Sleep(step);
    ms -= step;
  }
}

std::string TempDir() {
  wchar_t buf[MAX_PATH + 2];
  DWORD n = ::GetTempPathW(MAX_PATH + 2, buf);
  if (n == 0 || n > MAX_PATH + 1) return "C:\\Windows\\Temp";
  std::wstring_view dir(buf, n);
  if (dir.size() > 3 && (dir.back() == L'\\' || dir.back() == L'/')) dir.remove_suffix(1);
  return Narrow(dir);
}

void AdviseLargeBlock(void*, size_t) {
  // Large pages need a privilege that ordinary accounts lack: nothing to hint here.
}

void ZeroLargeBlock(void* start, size_t bytes) {
  // Heap blocks cannot be decommitted piecewise: clear them in place.
  std::memset(start, 0, bytes);
}

}  // namespace loam::platform
