// Win32 side of the gateway's system calls.
#include "platform/serving.h"

// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on

#include <chrono>
#include <climits>
#include <vector>

#include "platform/platform.h"
#include "platform/win32/file_info.h"
#include "platform/win32/text.h"

namespace loam::platform {

namespace {

HANDLE handleOf(FileId file) { return reinterpret_cast<HANDLE>(file); }
SOCKET sockOf(SocketId s) { return static_cast<SOCKET>(s); }

// The largest piece of a file read ahead of one send.
constexpr size_t kSendPiece = 256 * 1024;

}  // namespace

// A read into memory and one send: TransmitFile needs overlapped sockets and does not mix
// with a socket left non-blocking by its caller. Bytes the socket did not take are read
// again by the next call, at the offset that follows what was sent.
SendResult SendFileRange(SocketId socket, FileId file, int64_t offset, size_t count) {
  SendResult out;
  std::vector<char> piece(count < kSendPiece ? count : kSendPiece);
  if (piece.empty()) return out;
  IoResult r = ReadAt(file, piece.data(), piece.size(), offset);
  if (!r.ok()) {
    out.error = r.error;
    return out;
  }
  if (r.count == 0) return out;  // the file ended early
  int put = ::send(sockOf(socket), piece.data(), static_cast<int>(r.count), 0);
  if (put >= 0) {
    out.count = static_cast<size_t>(put);
    return out;
  }
  int err = ::WSAGetLastError();
  if (err == WSAEWOULDBLOCK) {
    out.wouldBlock = true;
  } else {
    out.error = win32::SystemText(static_cast<uint32_t>(err));
  }
  return out;
}

bool PeerHungUp(SocketId socket) {
  WSAPOLLFD p{};
  p.fd = sockOf(socket);
  p.events = POLLRDNORM;
  if (::WSAPoll(&p, 1, 0) <= 0) return false;
  if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) return true;
  if (!(p.revents & POLLRDNORM)) return false;
  // Readable: the peer's end of data reads as nothing.
  char byte;
  int n = ::recv(sockOf(socket), &byte, 1, MSG_PEEK);
  if (n == 0) return true;
  return n < 0 && ::WSAGetLastError() != WSAEWOULDBLOCK;
}

bool WaitReadable(SocketId socket, int64_t timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left < 0) left = 0;
    WSAPOLLFD p{};
    p.fd = sockOf(socket);
    p.events = POLLRDNORM;
    int n = ::WSAPoll(&p, 1, static_cast<INT>(left < INT_MAX ? left : INT_MAX));
    if (n > 0) return true;
    // Any other failure is left for the read that follows to report.
    if (n < 0) return true;
    if (n == 0) return false;
  }
}

IoResult ReadAt(FileId file, char* buffer, size_t n, int64_t offset) {
  IoResult out;
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(static_cast<uint64_t>(offset) & 0xffffffffu);
  at.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
  DWORD got = 0;
  DWORD want = static_cast<DWORD>(n < (1u << 30) ? n : (1u << 30));
  // Reading at an offset moves a synchronous handle's position, which nothing here relies on
  // for files opened to be served.
  if (!::ReadFile(handleOf(file), buffer, want, &got, &at)) {
    DWORD err = ::GetLastError();
    if (err != ERROR_HANDLE_EOF) out.error = win32::SystemText(err);
    return out;
  }
  out.count = got;
  return out;
}

std::optional<FileInfo> StatOpenFile(FileId file, const std::string& name, std::string& error) {
  FileInfo info;
  if (uint32_t err = win32::InfoOfHandle(handleOf(file), false, info)) {
    error = win32::Failure("stat", name, err);
    return std::nullopt;
  }
  return info;
}

std::optional<std::string> ResolvePath(const std::string& path, std::string& error) {
  if (win32::HasNul(path)) {
    error = win32::Failure("realpath", path, win32::kInvalidParameter);
    return std::nullopt;
  }
  HANDLE h = ::CreateFileW(win32::Widen(path).c_str(), FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    error = win32::Failure("realpath", path, ::GetLastError());
    return std::nullopt;
  }
  std::wstring buf(MAX_PATH, L'\0');
  DWORD n = 0;
  for (;;) {
    n = ::GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()),
                                    FILE_NAME_NORMALIZED);
    if (n == 0 || n < buf.size()) break;
    buf.resize(n);
  }
  DWORD err = ::GetLastError();
  ::CloseHandle(h);
  if (n == 0) {
    error = win32::Failure("realpath", path, err);
    return std::nullopt;
  }
  buf.resize(n);
  std::wstring_view p = buf;
  // "\\?\C:\dir" is "C:\dir"; "\\?\UNC\server\share" is "\\server\share".
  if (p.starts_with(L"\\\\?\\UNC\\")) {
    return "\\\\" + win32::Narrow(p.substr(8));
  }
  if (p.starts_with(L"\\\\?\\")) p.remove_prefix(4);
  return win32::Narrow(p);
}

FileId OpenForReading(const std::string& path, OpenFailure& why, std::string& error) {
  why = OpenFailure::None;
  if (win32::HasNul(path)) {
    why = OpenFailure::NotFound;
    error = win32::Failure("open", path, ERROR_FILE_NOT_FOUND);
    return kNoFile;
  }
  HANDLE h = ::CreateFileW(win32::Widen(path).c_str(), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h != INVALID_HANDLE_VALUE) return reinterpret_cast<FileId>(h);
  DWORD err = ::GetLastError();
  why = (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND || err == ERROR_INVALID_NAME)
            ? OpenFailure::NotFound
        : err == ERROR_ACCESS_DENIED ? OpenFailure::Forbidden
                                     : OpenFailure::Other;
  error = win32::Failure("open", path, err);
  return kNoFile;
}

FileId CreateTempFile(const std::string& prefix, std::string& path, std::string& error) {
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
    if (h != INVALID_HANDLE_VALUE) {
      path = name;
      return reinterpret_cast<FileId>(h);
    }
    DWORD err = ::GetLastError();
    if (err != ERROR_FILE_EXISTS && err != ERROR_ALREADY_EXISTS) {
      error = win32::Failure("open", name, err);
      return kNoFile;
    }
  }
  error = win32::Failure("open", dir + prefix, ERROR_FILE_EXISTS);
  return kNoFile;
}

std::string RemoveFile(const std::string& path) {
  if (win32::HasNul(path)) return win32::SystemText(win32::kInvalidParameter);
  if (::DeleteFileW(win32::Widen(path).c_str())) return "";
  return win32::SystemText(::GetLastError());
}

}  // namespace loam::platform
