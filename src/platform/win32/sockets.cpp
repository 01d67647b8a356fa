// Win32 side of TCP sockets, through Winsock. A SocketId is a SOCKET.
#include "platform/sockets.h"

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
// clang-format on

#include <utility>
#include <vector>

#include "platform/seam_internal.h"
#include "platform/win32/text.h"
#include "platform/win32/winsock.h"

namespace loam::platform {

namespace win32 {

// The lambda runs only once, on the first call, because it initialises a function-local static.
// Every later call returns the same stored result, so a failed start is reported again and never
// retried.
int StartWinsock() {
  static int result = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data);
  }();
  return result;
}

// A timed-out or would-block error keeps its Winsock number but gets the fixed text "i/o timeout".
// Every other number goes through Failure, which looks up the system's own text.
SystemError SocketFailure(const char* op, int err) {
  if (err == WSAETIMEDOUT || err == WSAEWOULDBLOCK)
    return SystemError::Coded(op, ErrorDomain::Win32, err, "i/o timeout");
  return Failure(op, static_cast<uint32_t>(err));
}

ErrorOr<Transfer> SendOnce(SocketId socket, std::string_view bytes, const char* op) {
  // One call moves at most 2^30 bytes so the length fits an int. The caller gets the smaller count
  // back and sends the rest later.
  int n = static_cast<int>(bytes.size() < (1u << 30) ? bytes.size() : (1u << 30));
  int put = ::send(static_cast<SOCKET>(socket), bytes.data(), n, 0);
  if (put >= 0) return Transfer{static_cast<size_t>(put), false};
  int err = ::WSAGetLastError();
  // Only a non-blocking socket with no room in its buffer ends up here. It is reported as zero
  // bytes with wouldBlock set rather than as a failure.
  if (err == WSAEWOULDBLOCK) return Transfer{0, true};
  return SocketFailure(op, err);
}

}  // namespace win32

namespace {

using win32::SocketFailure;

SOCKET sockOf(SocketId s) { return static_cast<SOCKET>(s); }
// INVALID_SOCKET becomes kNoSocket, so callers test a single value for "no socket".
SocketId idOf(SOCKET s) { return s == INVALID_SOCKET ? kNoSocket : static_cast<SocketId>(s); }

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
  // WSA_FLAG_NO_HANDLE_INHERIT keeps the handle out of child processes from the moment it is
  // created.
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
  // Non-blocking, so that connect returns at once and the select loop below can keep to the
  // deadline.
  setBlocking(s, false);
  // A non-blocking connect normally fails with WSAEWOULDBLOCK while it is still in progress. Only
  // a different error ends the attempt here.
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
    // The remaining time becomes the select timeout: 2500 ms left gives tv_sec 2 and tv_usec
    // 500000. With no deadline, wait stays null and select waits without limit.
    if (deadline >= 0) {
      long long left = deadline - MonotonicMillis();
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
    // Winsock marks a failed connect in the except set and a completed one in the write set. The
    // first argument is ignored by Winsock.
    int n = ::select(0, nullptr, &writable, &failed, wait);
    if (n == 0) continue;  // the deadline check above ends the attempt
    int soErr = 0;
    int len = sizeof soErr;
    if (n < 0) {
      soErr = ::WSAGetLastError();
    } else if (FD_ISSET(s, &failed) || !FD_ISSET(s, &writable)) {
      ::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soErr), &len);
      // A socket that is marked failed but has SO_ERROR of 0 is still treated as refused, so it
      // never counts as connected.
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
  // Nagle's delay is turned off so that small writes go out at once. Accepted sockets get the same
  // setting.
  setNoDelay(s);
  return s;
}

// Runs one call with the socket non-blocking for its duration.
template <class Call>
int withoutWaiting(SOCKET s, Call call) {
  setBlocking(s, false);
  int n = call();
  // The call's error is read before switching back to blocking, because that ioctlsocket may
  // overwrite the thread's last error. WSASetLastError then restores it, so the caller's
  // WSAGetLastError sees the call's own error.
  int err = n < 0 ? ::WSAGetLastError() : 0;
  setBlocking(s, true);
  ::WSASetLastError(err);
  return n;
}

// Same 2^30 cap as SendOnce. With 3 GiB left, the first call asks for 1 GiB and the loops in
// ReceiveFull and SendAll go round again.
int chunkOf(size_t n) { return static_cast<int>(n < (1u << 30) ? n : (1u << 30)); }

}  // namespace

// Closing twice does nothing the second time, because id_ is kNoSocket after the first close.
void Socket::close() {
  if (id_ != kNoSocket) ::closesocket(sockOf(id_));
  id_ = kNoSocket;
}

ErrorOr<Socket> ConnectTcp(const std::string& host, const std::string& port, int timeoutMs) {
  std::string target = JoinHostPort(host, port);
  // A NUL inside host or port would cut short the name the system sees, so such names are refused
  // before any lookup.
  if (host.empty() || win32::HasNul(host) || win32::HasNul(port))
    return SystemError::Text("dial tcp", target, "missing or invalid host");
  if (int rc = win32::StartWinsock()) return SocketFailure("dial tcp", rc).About(target);
  // One deadline covers every address of the host. A timeoutMs of 5000 gives all attempts the same
  // end point, not 5000 ms each. A negative timeout means no limit.
  long long deadline = timeoutMs < 0 ? -1 : MonotonicMillis() + timeoutMs;
  ADDRINFOW hints{};
  // AF_UNSPEC asks for both IPv4 and IPv6 results. They are tried in the order the lookup returns
  // them.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  ADDRINFOW* found = nullptr;
  std::wstring whost = win32::Widen(host), wport = win32::Widen(port);
  if (int rc = ::GetAddrInfoW(whost.c_str(), wport.c_str(), &hints, &found); rc != 0) {
    // The lookup's Winsock number stays with the error; the text names the lookup.
    return SystemError::Coded(
               "dial tcp", ErrorDomain::Win32, rc,
               "lookup " + host + ": " + win32::SystemText(static_cast<uint32_t>(rc)))
        .About(target);
  }
  // It starts as "refused" so that a lookup that yields no address still produces an error number.
  int err = WSAECONNREFUSED;
  SOCKET s = INVALID_SOCKET;
  // The loop stops at the first address that connects. A refusal or other error moves on to the
  // next address.
  for (const ADDRINFOW* ai = found; ai && s == INVALID_SOCKET; ai = ai->ai_next) {
    s = connectOne(ai, deadline, err);
    // A timeout ends the search, because the shared deadline has also passed for every later
    // address.
    if (err == WSAETIMEDOUT) break;
  }
  ::FreeAddrInfoW(found);
  // The error reported is the one from the last address tried.
  if (s == INVALID_SOCKET) return SocketFailure("dial tcp", err).About(std::move(target));
  return Socket(idOf(s));
}

ErrorOr<Socket> ListenTcp(const std::string& address, int port) {
  std::string where = address + ":" + std::to_string(port);
  if (int rc = win32::StartWinsock())
    return SocketFailure("listen tcp", rc).About(where).AtStep("socket");
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = ::htons(static_cast<u_short>(port));
  // Only dotted IPv4 text is accepted, and the port must lie in 0..65535. The htons above is
  // harmless for an invalid port because this check returns before sa is used.
  if (port < 0 || port > 65535 || win32::HasNul(address) ||
      ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1)
    return SystemError::Text("listen tcp", where, "invalid address");
  SOCKET s = newSocket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET)
    return SocketFailure("listen tcp", ::WSAGetLastError()).About(where).AtStep("socket");
  Socket owned(idOf(s));
  // Another process may not take the same port while we listen on it.
  BOOL one = TRUE;
  ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one);
  if (::bind(s, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0)
    return SocketFailure("listen tcp", ::WSAGetLastError()).About(where).AtStep("bind");
  // SOMAXCONN lets the system choose the backlog length.
  if (::listen(s, SOMAXCONN) != 0)
    return SocketFailure("listen tcp", ::WSAGetLastError()).About(where).AtStep("listen");
  return owned;
}

ErrorOr<Socket> AcceptTcp(const Socket& listener) {
  for (;;) {
    SOCKET s = ::accept(sockOf(listener.id()), nullptr, nullptr);
    if (s != INVALID_SOCKET) {
      ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
      setNoDelay(s);
      return Socket(idOf(s));
    }
    int err = ::WSAGetLastError();
    // An interrupted call, or a connection reset before it was accepted, is not a failure of the
    // listener. The loop waits for the next connection.
    if (err == WSAEINTR || err == WSAECONNRESET) continue;
    return SocketFailure("accept tcp", err);
  }
}

ErrorOr<SocketAddress> LocalAddress(SocketId socket) {
  sockaddr_storage ss{};
  int len = sizeof ss;
  if (::getsockname(sockOf(socket), reinterpret_cast<sockaddr*>(&ss), &len) != 0)
    return SocketFailure("getsockname", ::WSAGetLastError());
  SocketAddress out;
  // ip holds the raw address bytes in network order (4 for IPv4, 16 for IPv6). The port is
  // converted to host order.
  if (ss.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
    out.ip.assign(reinterpret_cast<const char*>(&in->sin_addr), 4);
    out.port = ::ntohs(in->sin_port);
    return out;
  }
  if (ss.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    out.ip.assign(reinterpret_cast<const char*>(&in6->sin6_addr), 16);
    out.port = ::ntohs(in6->sin6_port);
    return out;
  }
  return SystemError::Text("not a TCP address", "family " + std::to_string(ss.ss_family));
}

ErrorOr<void> ReceiveFull(SocketId socket, char* buffer, size_t n) {
  size_t count = 0;
  // The loop runs until exactly n bytes have arrived. Interrupted calls are retried.
  while (count < n) {
    int got = ::recv(sockOf(socket), buffer + count, chunkOf(n - count), 0);
    if (got > 0) {
      count += static_cast<size_t>(got);
    } else if (got == 0) {
      // End of stream before the first byte reads "EOF", and after some bytes "unexpected EOF".
      // This lets callers tell a clean close between messages from one that cuts a message off.
      return SystemError::Text("", count == 0 ? "EOF" : "unexpected EOF");
    } else if (int err = ::WSAGetLastError(); err != WSAEINTR) {
      return SocketFailure("read tcp", err);
    }
  }
  return {};
}

ErrorOr<void> SendAll(SocketId socket, std::string_view bytes) {
  size_t count = 0;
  // A send may take fewer bytes than offered, so the loop advances by what was taken. Interrupted
  // calls are retried.
  while (count < bytes.size()) {
    int put = ::send(sockOf(socket), bytes.data() + count, chunkOf(bytes.size() - count), 0);
    if (put >= 0) {
      count += static_cast<size_t>(put);
    } else if (int err = ::WSAGetLastError(); err != WSAEINTR) {
      return SocketFailure("write tcp", err);
    }
  }
  return {};
}

// Windows has no per-call "don't wait" flag: the socket is non-blocking for the one call.
ErrorOr<Transfer> ReceiveNow(SocketId socket, char* buffer, size_t n) {
  SOCKET s = sockOf(socket);
  // withoutWaiting restores the call's error after switching back, so the WSAGetLastError below
  // sees the recv error.
  int got = withoutWaiting(s, [&] { return ::recv(s, buffer, chunkOf(n), 0); });
  if (got >= 0) return Transfer{static_cast<size_t>(got), false};
  int err = ::WSAGetLastError();
  // No data yet is not a failure. It comes back as zero bytes with wouldBlock set.
  if (err == WSAEWOULDBLOCK) return Transfer{0, true};
  return SocketFailure("read tcp", err);
}

ErrorOr<Transfer> SendNow(SocketId socket, std::string_view bytes) {
  SOCKET s = sockOf(socket);
  // SendOnce reads the Winsock error before it returns, so switching back to blocking afterwards
  // cannot change the result.
  setBlocking(s, false);
  ErrorOr<Transfer> sent = win32::SendOnce(socket, bytes, "write tcp");
  setBlocking(s, true);
  return sent;
}

ErrorOr<void> SetReadTimeout(SocketId socket, int timeoutMs) {
  // A negative timeout becomes 0, which SO_RCVTIMEO takes as "wait without limit".
  DWORD ms = timeoutMs < 0 ? 0 : static_cast<DWORD>(timeoutMs);
  if (::setsockopt(sockOf(socket), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms),
                   sizeof ms) != 0)
    return win32::Failure("set read limit", static_cast<uint32_t>(::WSAGetLastError()));
  return {};
}

ErrorOr<void> ShutdownWrite(SocketId socket) {
  // SD_SEND ends only the sending half. The peer reads end of stream, and this side can still
  // receive.
  if (::shutdown(sockOf(socket), SD_SEND) != 0)
    return win32::Failure("shutdown", static_cast<uint32_t>(::WSAGetLastError()));
  return {};
}

ErrorOr<void> PollSockets(std::span<PollEntry> entries, int timeoutMs) {
  // WSAPoll refuses entries it cannot watch, so only the wanted ones are passed.
  std::vector<WSAPOLLFD> fds;
  // which[k] is the index in entries that fds[k] came from, used to map results back.
  std::vector<size_t> which;
  for (size_t i = 0; i < entries.size(); ++i) {
    // Every entry is cleared first, including the ones not watched, so none keeps a stale result.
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
    // With nothing to watch, a positive timeout is still slept through. A zero or negative timeout
    // returns at once instead of blocking forever.
    if (timeoutMs > 0) ::Sleep(static_cast<DWORD>(timeoutMs));
    return {};
  }
  if (::WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), timeoutMs) == SOCKET_ERROR)
    return win32::Failure("poll", static_cast<uint32_t>(::WSAGetLastError()));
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

// The waker is a UDP socket on the loopback interface connected to itself: a wake-up is a
// one-byte datagram, which makes it readable.
Waker::Waker() {
  // Any failure leaves id_ as kNoSocket, and Wake then does nothing.
  if (win32::StartWinsock()) return;
  SOCKET s = newSocket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) return;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  // The port stays 0 so bind picks a free one. getsockname reads it back and connect aims the
  // socket at itself, so it receives only its own datagrams.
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

Waker::~Waker() { Close(); }

void Waker::Close() {
  if (id_ != kNoSocket) ::closesocket(sockOf(id_));
  id_ = kNoSocket;
}

void Waker::Wake() {
  if (id_ == kNoSocket) return;
  char one = 1;
  ::send(sockOf(id_), &one, 1, 0);  // a full buffer already wakes the reader
}

void Waker::Drain() {
  char buf[256];
  // The socket is non-blocking, so reading stops once no datagram is left. Several wake-ups
  // collapse into one readiness.
  while (::recv(sockOf(id_), buf, sizeof buf, 0) > 0) {
  }
}

}  // namespace loam::platform
