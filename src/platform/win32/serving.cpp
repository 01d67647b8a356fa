// Win32 side of the gateway's system calls.
#include "platform/serving.h"

// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on

#include <utility>
#include <vector>

#include "platform/platform.h"
#include "platform/seam_internal.h"
#include "platform/win32/file_info.h"
#include "platform/win32/text.h"
#include "platform/win32/winsock.h"

namespace loam::platform {

namespace {

HANDLE handleOf(FileId file) { return reinterpret_cast<HANDLE>(file); }
SOCKET sockOf(SocketId s) { return static_cast<SOCKET>(s); }

// The largest piece of a file read ahead of one send.
constexpr size_t kSendPiece = 256 * 1024;

// The path an open handle refers to, links resolved, in its plain form. `path` names it in
// the error text.
ErrorOr<std::string> finalPath(HANDLE h, const std::string& path) {
  std::wstring buf(MAX_PATH, L'\0');
  DWORD n = 0;
  for (;;) {
    n = ::GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()),
                                    FILE_NAME_NORMALIZED);
    if (n == 0 || n < buf.size()) break;
    buf.resize(n);
  }
  if (n == 0) return win32::Failure("realpath", path, ::GetLastError());
  buf.resize(n);
  std::wstring_view p = buf;
  // "\\?\C:\dir" is "C:\dir"; "\\?\UNC\server\share" is "\\server\share".
  if (p.starts_with(L"\\\\?\\UNC\\")) {
    return "\\\\" + win32::Narrow(p.substr(8));
  }
  if (p.starts_with(L"\\\\?\\")) p.remove_prefix(4);
  return win32::Narrow(p);
}

}  // namespace

// A read into memory and one send: TransmitFile needs overlapped sockets and does not mix
// with a socket left non-blocking by its caller. Bytes the socket did not take are read
// again by the next call, at the offset that follows what was sent.
ErrorOr<Transfer> SendFileRange(SocketId socket, FileId file, int64_t offset, size_t count) {
  std::vector<char> piece(count < kSendPiece ? count : kSendPiece);
  if (piece.empty()) return Transfer{};
  ErrorOr<size_t> got = ReadAt(file, piece.data(), piece.size(), offset);
  if (!got) {
    // Reported as the whole operation's failure, as where the system does both steps.
    const SystemError& e = got.error();
    return SystemError::Coded("sendfile", e.domain(), e.code(), e.Reason());
  }
  if (*got == 0) return Transfer{};  // the file ended early
  return win32::SendOnce(socket, std::string_view(piece.data(), *got), "sendfile");
}

bool SocketQuiet(SocketId socket) {
  WSAPOLLFD p{};
  p.fd = sockOf(socket);
  p.events = POLLRDNORM;
  // Nothing to report within no time: no bytes, no end of data, no failure.
  return ::WSAPoll(&p, 1, 0) == 0;
}

bool ConnectionBroken(SocketId socket) {
  WSAPOLLFD p{};
  p.fd = sockOf(socket);
  p.events = POLLRDNORM;
  if (::WSAPoll(&p, 1, 0) <= 0) return false;
  if (p.revents & (POLLERR | POLLNVAL)) return true;
  if (!(p.revents & (POLLHUP | POLLRDNORM))) return false;
  // A graceful end of the peer's sending side reads as nothing; a reset fails the read.
  char byte;
  int n = ::recv(sockOf(socket), &byte, 1, MSG_PEEK);
  return n < 0 && ::WSAGetLastError() != WSAEWOULDBLOCK;
}

namespace native {

WaitOutcome WaitReadableOnce(SocketId socket, int timeoutMs) {
  WSAPOLLFD p{};
  p.fd = sockOf(socket);
  p.events = POLLRDNORM;
  // A failure is left for the read that follows to report.
  return ::WSAPoll(&p, 1, timeoutMs) == 0 ? WaitOutcome::TimedOut : WaitOutcome::Ready;
}

}  // namespace native

ErrorOr<size_t> ReadAt(FileId file, char* buffer, size_t n, int64_t offset) {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(static_cast<uint64_t>(offset) & 0xffffffffu);
  at.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
  DWORD got = 0;
  DWORD want = static_cast<DWORD>(n < (1u << 30) ? n : (1u << 30));
  // Reading at an offset moves a synchronous handle's position, which nothing here relies on
  // for files opened to be served.
  if (!::ReadFile(handleOf(file), buffer, want, &got, &at)) {
    DWORD err = ::GetLastError();
    // Reading at or past the end: nothing more to read.
    if (err != ERROR_HANDLE_EOF) return win32::Failure("read", err);
    return size_t{0};
  }
  return size_t{got};
}

ErrorOr<FileInfo> StatOpenFile(FileId file, const std::string& name) {
  FileInfo info;
  if (uint32_t err = win32::InfoOfHandle(handleOf(file), false, info))
    return win32::Failure("stat", name, err);
  return info;
}

ErrorOr<std::string> ResolvePath(const std::string& path) {
  if (win32::HasNul(path)) return win32::Failure("realpath", path, win32::kInvalidParameter);
  HANDLE h = ::CreateFileW(win32::Widen(path).c_str(), FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return win32::Failure("realpath", path, ::GetLastError());
  ErrorOr<std::string> out = finalPath(h, path);
  ::CloseHandle(h);
  return out;
}

ErrorOr<std::string> PathOfOpenFile(FileId file, const std::string& name) {
  return finalPath(handleOf(file), name);
}

OpenFailure OpenFailureOf(const SystemError& error) {
  if (error.domain() != ErrorDomain::Win32) return OpenFailure::Other;
  switch (error.code()) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
      return OpenFailure::NotFound;
    case ERROR_ACCESS_DENIED:
      return OpenFailure::Forbidden;
    default:
      return OpenFailure::Other;
  }
}

ErrorOr<FileId> OpenForReading(const std::string& path) {
  if (win32::HasNul(path)) return win32::Failure("open", path, ERROR_FILE_NOT_FOUND);
  HANDLE h = ::CreateFileW(win32::Widen(path).c_str(), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return win32::Failure("open", path, ::GetLastError());
  return reinterpret_cast<FileId>(h);
}

ErrorOr<TempFile> CreateTempFile(const std::string& prefix) {
  std::string dir = TempDir();
  if (!dir.empty() && dir.back() != '\\' && dir.back() != '/') dir += '\\';
  // A random name, created only when nothing of that name exists; tried a few times.
  for (int attempt = 0; attempt < 100; ++attempt) {
    LARGE_INTEGER now;
    ::QueryPerformanceCounter(&now);
    uint64_t mix = static_cast<uint64_t>(now.QuadPart) * 0x9E3779B97F4A7C15ull ^
                   (static_cast<uint64_t>(::GetCurrentProcessId()) << 32) ^
                   static_cast<uint64_t>(attempt);
    char suffix[13];
    for (char& c : suffix) {
      c = "abcdefghijklmnopqrstuvwxyz0123456789"[mix % 36];
      mix /= 36;
      if (mix == 0) mix = static_cast<uint64_t>(now.QuadPart) + 0x5bd1e995u * (attempt + 1);
    }
    suffix[12] = '\0';
    std::string name = dir + prefix + suffix;
    // The file inherits the temporary directory's access list, which is the user's own.
    HANDLE h = ::CreateFileW(win32::Widen(name).c_str(), GENERIC_READ | GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             CREATE_NEW, FILE_ATTRIBUTE_TEMPORARY, nullptr);
    if (h != INVALID_HANDLE_VALUE) return TempFile{reinterpret_cast<FileId>(h), std::move(name)};
    DWORD err = ::GetLastError();
    if (err != ERROR_FILE_EXISTS && err != ERROR_ALREADY_EXISTS)
      return win32::Failure("open", std::move(name), err);
  }
  return win32::Failure("open", dir + prefix, ERROR_FILE_EXISTS);
}

ErrorOr<void> RemoveFile(const std::string& path) {
  if (win32::HasNul(path)) return win32::Failure("remove", path, win32::kInvalidParameter);
  if (::DeleteFileW(win32::Widen(path).c_str())) return {};
  return win32::Failure("remove", path, ::GetLastError());
}

}  // namespace loam::platform
