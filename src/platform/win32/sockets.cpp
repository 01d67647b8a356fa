// Win32 side of TCP sockets, through Winsock. A SocketId is a SOCKET.
#include "platform/sockets.h"

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
// clang-format on

#include <chrono>
#include <mutex>
#include <vector>

#include "platform/win32/text.h"
#include "platform/win32/winsock.h"

namespace loam::platform {

namespace win32 {

int StartWinsock() {
  static int result = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data);
  }();
  return result;
}

std::string SocketReason(int err) {
  if (err == WSAETIMEDOUT || err == WSAEWOULDBLOCK) return "i/o timeout";
  return SystemText(static_cast<uint32_t>(err));
}

}  // namespace win32

namespace {

using win32::SocketReason;

SOCKET sockOf(SocketId s) { return static_cast<SOCKET>(s); }
SocketId idOf(SOCKET s) { return s == INVALID_SOCKET ? kNoSocket : static_cast<SocketId>(s); }

std::string joinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  bool v6 = host.find(':') != std::string_view::npos;
  if (v6) out += '[';
  out += host;
  if (v6) out += ']';
  out += ':';
  out += port;
  return out;
}

long long nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool setBlocking(SOCKET s, bool blocking) {
  u_long nonBlocking = blocking ? 0 : 1;
  return ::ioctlsocket(s, FIONBIO, &nonBlocking) == 0;
}

void setNoDelay(SOCKET s) {
  BOOL one = TRUE;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
}

// A new socket that children do not inherit.
SOCKET newSocket(int family, int type, int protocol) {
  return ::WSASocketW(family, type, protocol, nullptr, 0,
                      WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
}

// One non-blocking connect attempt to one address, waiting at most until `deadline` (below
// 0: no limit). Returns the connected socket or INVALID_SOCKET with `err` set.
SOCKET connectOne(const ADDRINFOW* ai, long long deadline, int& err) {
  SOCKET s = newSocket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
  if (s == INVALID_SOCKET) {
    err = ::WSAGetLastError();
    return INVALID_SOCKET;
  }
  setBlocking(s, false);
  if (::connect(s, ai->ai_addr, static_cast<int>(ai->ai_addrlen)) != 0 &&
      ::WSAGetLastError() != WSAEWOULDBLOCK) {
    err = ::WSAGetLastError();
    ::closesocket(s);
    return INVALID_SOCKET;
  }
  for (;;) {
    // select, not WSAPoll: older WSAPoll never reports a refused connection.
    timeval tv{};
    timeval* wait = nullptr;
    if (deadline >= 0) {
      long long left = deadline - nowMillis();
      if (left <= 0) {
        err = WSAETIMEDOUT;
        ::closesocket(s);
        return INVALID_SOCKET;
      }
      tv.tv_sec = static_cast<long>(left / 1000);
      tv.tv_usec = static_cast<long>(left % 1000 * 1000);
      wait = &tv;
    }
    fd_set writable, failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(s, &writable);
    FD_SET(s, &failed);
    int n = ::select(0, nullptr, &writable, &failed, wait);
    if (n == 0) continue;  // the deadline check above ends the attempt
    int soErr = 0;
    int len = sizeof soErr;
    if (n < 0) {
      soErr = ::WSAGetLastError();
    } else if (FD_ISSET(s, &failed) || !FD_ISSET(s, &writable)) {
      ::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soErr), &len);
      if (soErr == 0) soErr = WSAECONNREFUSED;
    }
    if (soErr != 0) {
      err = soErr;
      ::closesocket(s);
      return INVALID_SOCKET;
    }
    break;
  }
  // Back to blocking: the users of a connected socket wait in reads and writes.
  setBlocking(s, true);
  setNoDelay(s);
  return s;
}

// Runs one call with the socket non-blocking for its duration.
template <class Call>
int withoutWaiting(SOCKET s, Call call) {
  setBlocking(s, false);
  int n = call();
  int err = n < 0 ? ::WSAGetLastError() : 0;
  setBlocking(s, true);
  ::WSASetLastError(err);
  return n;
}

int chunkOf(size_t n) { return static_cast<int>(n < (1u << 30) ? n : (1u << 30)); }

}  // namespace

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    close();
    id_ = other.release();
  }
  return *this;
}

void Socket::close() {
  if (id_ != kNoSocket) ::closesocket(sockOf(id_));
  id_ = kNoSocket;
}

bool SplitHostPort(std::string_view address, std::string& host, std::string& port,
                   std::string& error) {
  auto fail = [&](const char* why) {
    error = std::string(why) + " " + std::string(address);
    return false;
  };
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string_view h = address.substr(0, colon);
  if (!h.empty() && h.front() == '[') {
    if (h.back() != ']') return fail("missing ']' in address");
    h = h.substr(1, h.size() - 2);
  } else if (h.find(':') != std::string_view::npos) {
    return fail("too many colons in address");
  } else if (h.find_first_of("[]") != std::string_view::npos) {
    return fail("unexpected bracket in address");
  }
  host = std::string(h);
  port = std::string(address.substr(colon + 1));
  return true;
}

Socket ConnectTcp(const std::string& host, const std::string& port, int timeoutMs,
                  std::string& error) {
  std::string prefix = "dial tcp " + joinHostPort(host, port) + ": ";
  if (host.empty() || win32::HasNul(host) || win32::HasNul(port)) {
    error = prefix + "missing or invalid host";
    return Socket();
  }
  if (int rc = win32::StartWinsock()) {
    error = prefix + SocketReason(rc);
    return Socket();
  }
  long long deadline = timeoutMs < 0 ? -1 : nowMillis() + timeoutMs;
  ADDRINFOW hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  ADDRINFOW* found = nullptr;
  std::wstring whost = win32::Widen(host), wport = win32::Widen(port);
  if (int rc = ::GetAddrInfoW(whost.c_str(), wport.c_str(), &hints, &found); rc != 0) {
    error = prefix + "lookup " + host + ": " + win32::SystemText(static_cast<uint32_t>(rc));
    return Socket();
  }
  int err = WSAECONNREFUSED;
  SOCKET s = INVALID_SOCKET;
  for (const ADDRINFOW* ai = found; ai && s == INVALID_SOCKET; ai = ai->ai_next) {
    s = connectOne(ai, deadline, err);
    if (err == WSAETIMEDOUT) break;
  }
  ::FreeAddrInfoW(found);
  if (s == INVALID_SOCKET) {
    error = prefix + SocketReason(err);
    return Socket();
  }
  return Socket(idOf(s));
}

Socket ListenTcp(const std::string& address, int port, std::string& error) {
  std::string prefix = "listen tcp " + address + ":" + std::to_string(port) + ": ";
  if (int rc = win32::StartWinsock()) {
    error = prefix + "socket: " + SocketReason(rc);
    return Socket();
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = ::htons(static_cast<u_short>(port));
  if (port < 0 || port > 65535 || win32::HasNul(address) ||
      ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) {
    error = prefix + "invalid address";
    return Socket();
  }
  SOCKET s = newSocket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) {
    error = prefix + "socket: " + SocketReason(::WSAGetLastError());
    return Socket();
  }
  Socket owned(idOf(s));
  // Another process may not take the same port while we listen on it.
  BOOL one = TRUE;
  ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one);
  if (::bind(s, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    error = prefix + "bind: " + SocketReason(::WSAGetLastError());
    return Socket();
  }
  if (::listen(s, SOMAXCONN) != 0) {
    error = prefix + "listen: " + SocketReason(::WSAGetLastError());
    return Socket();
  }
  return owned;
}

Socket AcceptTcp(const Socket& listener, std::string& error) {
  for (;;) {
    SOCKET s = ::accept(sockOf(listener.id()), nullptr, nullptr);
    if (s != INVALID_SOCKET) {
      ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
      setNoDelay(s);
      return Socket(idOf(s));
    }
    int err = ::WSAGetLastError();
    if (err == WSAEINTR || err == WSAECONNRESET) continue;
    error = "accept tcp: " + SocketReason(err);
    return Socket();
  }
}

bool LocalAddress(SocketId socket, SocketAddress& out, std::string& error) {
  sockaddr_storage ss{};
  int len = sizeof ss;
  if (::getsockname(sockOf(socket), reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    error = "getsockname: " + SocketReason(::WSAGetLastError());
    return false;
  }
  if (ss.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
    out.ip.assign(reinterpret_cast<const char*>(&in->sin_addr), 4);
    out.port = ::ntohs(in->sin_port);
    return true;
  }
  if (ss.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    out.ip.assign(reinterpret_cast<const char*>(&in6->sin6_addr), 16);
    out.port = ::ntohs(in6->sin6_port);
    return true;
  }
  error = "not a TCP address: family " + std::to_string(ss.ss_family);
  return false;
}

SocketIo ReceiveFull(SocketId socket, char* buffer, size_t n) {
  SocketIo io;
  while (io.count < n) {
    int got = ::recv(sockOf(socket), buffer + io.count, chunkOf(n - io.count), 0);
    if (got > 0) {
      io.count += static_cast<size_t>(got);
    } else if (got == 0) {
      io.error = io.count == 0 ? "EOF" : "unexpected EOF";
      return io;
    } else if (int err = ::WSAGetLastError(); err != WSAEINTR) {
      io.error = "read tcp: " + SocketReason(err);
      return io;
    }
  }
  return io;
}

SocketIo SendAll(SocketId socket, std::string_view bytes) {
  SocketIo io;
  while (io.count < bytes.size()) {
    int put = ::send(sockOf(socket), bytes.data() + io.count, chunkOf(bytes.size() - io.count), 0);
    if (put >= 0) {
      io.count += static_cast<size_t>(put);
    } else if (int err = ::WSAGetLastError(); err != WSAEINTR) {
      io.error = "write tcp: " + SocketReason(err);
      return io;
    }
  }
  return io;
}

// Windows has no per-call "don't wait" flag: the socket is non-blocking for the one call.
SocketIo ReceiveNow(SocketId socket, char* buffer, size_t n) {
  SocketIo io;
  SOCKET s = sockOf(socket);
  int got = withoutWaiting(s, [&] { return ::recv(s, buffer, chunkOf(n), 0); });
  if (got >= 0) {
    io.count = static_cast<size_t>(got);
  } else if (int err = ::WSAGetLastError(); err == WSAEWOULDBLOCK) {
    io.wouldBlock = true;
  } else {
    io.error = "read tcp: " + SocketReason(err);
  }
  return io;
}

SocketIo SendNow(SocketId socket, std::string_view bytes) {
  SocketIo io;
  SOCKET s = sockOf(socket);
  int put = withoutWaiting(s, [&] { return ::send(s, bytes.data(), chunkOf(bytes.size()), 0); });
  if (put >= 0) {
    io.count = static_cast<size_t>(put);
  } else if (int err = ::WSAGetLastError(); err == WSAEWOULDBLOCK) {
    io.wouldBlock = true;
  } else {
    io.error = "write tcp: " + SocketReason(err);
  }
  return io;
}

std::string SetReadTimeout(SocketId socket, int timeoutMs) {
  DWORD ms = timeoutMs < 0 ? 0 : static_cast<DWORD>(timeoutMs);
  if (::setsockopt(sockOf(socket), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms),
                   sizeof ms) != 0)
    return "set read limit: " + win32::SystemText(static_cast<uint32_t>(::WSAGetLastError()));
  return {};
}

std::string ShutdownWrite(SocketId socket) {
  if (::shutdown(sockOf(socket), SD_SEND) != 0)
    return "shutdown: " + win32::SystemText(static_cast<uint32_t>(::WSAGetLastError()));
  return {};
}

std::string RelaySockets(SocketId a, SocketId b) {
  // Each direction holds at most one buffer of bytes read but not yet written; its reader
  // waits while they are pending, so a slow receiver slows its sender down.
  struct Direction {
    SocketId from, to;
    std::vector<char> buffer = std::vector<char>(64 * 1024);
    size_t start = 0, end = 0;
  };
  Direction dirs[2] = {{a, b}, {b, a}};
  for (;;) {
    PollEntry entries[4];
    for (int i = 0; i < 2; ++i) {
      Direction& d = dirs[i];
      bool pending = d.start < d.end;
      entries[2 * i] = {d.from, !pending, false};
      entries[2 * i + 1] = {d.to, false, pending};
    }
    if (std::string err = PollSockets(entries, -1); !err.empty()) return err;
    for (Direction& d : dirs) {
      if (d.start < d.end) {
        SocketIo w = SendNow(d.to, std::string_view(d.buffer.data() + d.start, d.end - d.start));
        if (!w.ok()) return w.error;
        d.start += w.count;
        if (d.start == d.end) d.start = d.end = 0;
      } else {
        SocketIo r = ReceiveNow(d.from, d.buffer.data(), d.buffer.size());
        if (!r.ok()) return r.error;
        if (r.wouldBlock) continue;
        if (r.count == 0) return {};
        d.end = r.count;
        SocketIo w = SendNow(d.to, std::string_view(d.buffer.data(), d.end));
        if (!w.ok()) return w.error;
        d.start = w.count;
        if (d.start == d.end) d.start = d.end = 0;
      }
    }
  }
}

std::string PollSockets(std::span<PollEntry> entries, int timeoutMs) {
  // WSAPoll refuses entries it cannot watch, so only the wanted ones are passed.
  std::vector<WSAPOLLFD> fds;
  std::vector<size_t> which;
  for (size_t i = 0; i < entries.size(); ++i) {
    entries[i].readable = entries[i].writable = entries[i].failed = false;
    if (!entries[i].wantRead && !entries[i].wantWrite) continue;
    WSAPOLLFD p{};
    p.fd = sockOf(entries[i].socket);
    p.events = static_cast<SHORT>((entries[i].wantRead ? POLLRDNORM : 0) |
                                  (entries[i].wantWrite ? POLLWRNORM : 0));
    fds.push_back(p);
    which.push_back(i);
  }
  if (fds.empty()) {
    if (timeoutMs > 0) ::Sleep(static_cast<DWORD>(timeoutMs));
    return {};
  }
  if (::WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), timeoutMs) == SOCKET_ERROR)
    return "poll: " + win32::SystemText(static_cast<uint32_t>(::WSAGetLastError()));
  for (size_t k = 0; k < fds.size(); ++k) {
    PollEntry& e = entries[which[k]];
    SHORT r = fds[k].revents;
    e.failed = (r & (POLLERR | POLLHUP | POLLNVAL)) != 0;
    // A hang-up or error shows as readiness, so the caller's next read or write reports it.
    e.readable = e.wantRead && ((r & POLLRDNORM) != 0 || e.failed);
    e.writable = e.wantWrite && ((r & POLLWRNORM) != 0 || e.failed);
  }
  return {};
}

void BlockSignalsOnThisThread() {
  // Console events arrive on a thread of the system's own; no thread of ours is interrupted.
}

// The waker is a UDP socket on the loopback interface connected to itself: a wake-up is a
// one-byte datagram, which makes it readable.
Waker::Waker() {
  if (win32::StartWinsock()) return;
  SOCKET s = newSocket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) return;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
  int len = sizeof sa;
  if (::bind(s, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len) != 0 ||
      ::connect(s, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 ||
      !setBlocking(s, false)) {
    ::closesocket(s);
    return;
  }
  id_ = idOf(s);
}

Waker::~Waker() {
  if (id_ != kNoSocket) ::closesocket(sockOf(id_));
}

void Waker::Wake() {
  char one = 1;
  ::send(sockOf(id_), &one, 1, 0);  // a full buffer already wakes the reader
}

void Waker::Drain() {
  char buf[256];
  while (::recv(sockOf(id_), buf, sizeof buf, 0) > 0) {
  }
}

}  // namespace loam::platform
