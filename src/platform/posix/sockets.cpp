// POSIX side of TCP sockets.
#include "platform/sockets.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/seam_internal.h"

namespace loam::platform {

namespace {

int fdOf(SocketId s) { return static_cast<int>(s); }

// A failed socket call: a time limit that ran out reads "i/o timeout".
SystemError socketError(const char* op, int err) {
  // Both kinds of expiry get the same text: EAGAIN from a read past SO_RCVTIMEO, and ETIMEDOUT set
  // by connectOne when its deadline passes.
  if (err == EAGAIN || err == EWOULDBLOCK || err == ETIMEDOUT)
    return SystemError::Coded(op, ErrorDomain::Posix, err, "i/o timeout");
  return SystemError::Posix(op, err);
}

// One non-blocking connect attempt to one address, waiting at most until `deadline`
// (milliseconds of nowMillis; below 0: no limit). Returns the connected descriptor or -1
// with errno-style `err`.
int connectOne(const struct addrinfo* ai, long long deadline, int& err) {
  // The socket is non-blocking, so connect returns at once with EINPROGRESS and the wait for
  // completion can be bounded by poll.
  int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
  if (fd < 0) {
    err = errno;
    return -1;
  }
  if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0 && errno != EINPROGRESS) {
    err = errno;
    ::close(fd);
    return -1;
  }
  for (;;) {
    // The time left is computed again on each turn. After EINTR, or after a poll that timed out,
    // the next turn waits only for what remains, or gives up with ETIMEDOUT.
    int wait = -1;
    if (deadline >= 0) {
      long long left = deadline - MonotonicMillis();
      if (left <= 0) {
        err = ETIMEDOUT;
        ::close(fd);
        return -1;
      }
      wait = static_cast<int>(left);
    }
    struct pollfd p = {fd, POLLOUT, 0};
    int n = ::poll(&p, 1, wait);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) continue;  // the deadline check above ends the attempt
    int soErr = 0;
    socklen_t len = sizeof soErr;
    // Once the socket is writable, SO_ERROR holds the outcome of the connect, with 0 meaning it
    // succeeded.
    if (n < 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len) != 0) soErr = errno;
    if (soErr != 0) {
      err = soErr;
      ::close(fd);
      return -1;
    }
    break;
  }
  // Back to blocking: the users of a connected socket wait in reads and writes.
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  // TCP_NODELAY turns off Nagle's delay, so small writes go out at once.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

}  // namespace

// Closing a second time does nothing, because the id is reset to kNoSocket.
void Socket::close() {
  if (id_ != kNoSocket) ::close(fdOf(id_));
  id_ = kNoSocket;
}

// Tries the resolved addresses in order until one connects, and all of them share one deadline.
// The error reported is that of the last attempt. ECONNREFUSED is the starting value for a list
// that yields no attempt.
ErrorOr<Socket> ConnectTcp(const std::string& host, const std::string& port, int timeoutMs) {
  std::string target = JoinHostPort(host, port);
  if (host.empty() || host.find('\0') != std::string::npos)
    return SystemError::Text("dial tcp", target, "missing or invalid host");
  // A negative limit means no deadline. A limit of 0 sets the deadline to now, so the first check
  // in connectOne already reports a timeout.
  long long deadline = timeoutMs < 0 ? -1 : MonotonicMillis() + timeoutMs;
  struct addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* found = nullptr;
  int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0)
    return SystemError::Text("dial tcp", target, "lookup " + host + ": " + ::gai_strerror(rc));
  int err = ECONNREFUSED;
  int fd = -1;
  for (const struct addrinfo* ai = found; ai && fd < 0; ai = ai->ai_next) {
    fd = connectOne(ai, deadline, err);
    // With the deadline spent, trying further addresses would only fail the same way at once.
    if (err == ETIMEDOUT) break;
  }
  ::freeaddrinfo(found);
  if (fd < 0) return socketError("dial tcp", err).About(std::move(target));
  return Socket(fd);
}

// Accepts only a dotted IPv4 literal and does no name lookup. The port is range-checked before the
// address is used, so -1 or 70000 gives "invalid address". Port 0 lets bind pick a free port,
// which LocalAddress can then report.
ErrorOr<Socket> ListenTcp(const std::string& address, int port) {
  std::string where = address + ":" + std::to_string(port);
  struct sockaddr_in sa = {};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (port < 0 || port > 65535 || ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1)
    return SystemError::Text("listen tcp", where, "invalid address");
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return SystemError::Posix("listen tcp", where, errno).AtStep("socket");
  Socket owned(fd);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<struct sockaddr*>(&sa), sizeof sa) != 0)
    return SystemError::Posix("listen tcp", where, errno).AtStep("bind");
  if (::listen(fd, SOMAXCONN) != 0)
    return SystemError::Posix("listen tcp", where, errno).AtStep("listen");
  return owned;
}

ErrorOr<Socket> AcceptTcp(const Socket& listener) {
  for (;;) {
    int fd = ::accept4(fdOf(listener.id()), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return Socket(fd);
    }
    // ECONNABORTED means a pending connection ended before it was taken, so accept is tried again
    // rather than failing the listener.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    return SystemError::Posix("accept tcp", errno);
  }
}

// The IP comes back as raw address bytes in network order, 4 for IPv4 and 16 for IPv6, with the
// port in host order.
ErrorOr<SocketAddress> LocalAddress(SocketId socket) {
  struct sockaddr_storage ss = {};
  socklen_t len = sizeof ss;
  if (::getsockname(fdOf(socket), reinterpret_cast<struct sockaddr*>(&ss), &len) != 0)
    return SystemError::Posix("getsockname", errno);
  SocketAddress out;
  if (ss.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const struct sockaddr_in*>(&ss);
    out.ip.assign(reinterpret_cast<const char*>(&in->sin_addr), 4);
    out.port = ntohs(in->sin_port);
    return out;
  }
  if (ss.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const struct sockaddr_in6*>(&ss);
    out.ip.assign(reinterpret_cast<const char*>(&in6->sin6_addr), 16);
    out.port = ntohs(in6->sin6_port);
    return out;
  }
  return SystemError::Text("not a TCP address", "family " + std::to_string(ss.ss_family));
}

// Loops until exactly `n` bytes have arrived. End of stream before any byte reads "EOF", and after
// some bytes "unexpected EOF". A read that runs past SO_RCVTIMEO fails as "i/o timeout" through
// socketError.
ErrorOr<void> ReceiveFull(SocketId socket, char* buffer, size_t n) {
  size_t count = 0;
  while (count < n) {
    ssize_t got = ::recv(fdOf(socket), buffer + count, n - count, 0);
    if (got > 0) {
      count += static_cast<size_t>(got);
    } else if (got == 0) {
      return SystemError::Text("", count == 0 ? "EOF" : "unexpected EOF");
    } else if (errno != EINTR) {
      return socketError("read tcp", errno);
    }
  }
  return {};
}

ErrorOr<void> SendAll(SocketId socket, std::string_view bytes) {
  size_t count = 0;
  while (count < bytes.size()) {
    // MSG_NOSIGNAL makes a write to a closed peer fail with EPIPE instead of raising SIGPIPE.
    ssize_t put = ::send(fdOf(socket), bytes.data() + count, bytes.size() - count, MSG_NOSIGNAL);
    if (put >= 0) {
      count += static_cast<size_t>(put);
    } else if (errno != EINTR) {
      return socketError("write tcp", errno);
    }
  }
  return {};
}

ErrorOr<Transfer> ReceiveNow(SocketId socket, char* buffer, size_t n) {
  for (;;) {
    ssize_t got = ::recv(fdOf(socket), buffer, n, MSG_DONTWAIT);
    // With n above 0, 0 bytes and a clear flag means the peer has closed.
    if (got >= 0) return Transfer{static_cast<size_t>(got), false};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Transfer{0, true};
    return socketError("read tcp", errno);
  }
}

ErrorOr<Transfer> SendNow(SocketId socket, std::string_view bytes) {
  for (;;) {
    ssize_t put = ::send(fdOf(socket), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (put >= 0) return Transfer{static_cast<size_t>(put), false};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Transfer{0, true};
    return socketError("write tcp", errno);
  }
}

ErrorOr<void> SetReadTimeout(SocketId socket, int timeoutMs) {
  // Splits milliseconds into seconds and microseconds. For example, 2500 gives 2 s and 500000 µs.
  // A value of 0 turns the limit off under SO_RCVTIMEO.
  struct timeval tv = {timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  if (::setsockopt(fdOf(socket), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0)
    return SystemError::Posix("set read limit", errno);
  return {};
}

ErrorOr<void> ShutdownWrite(SocketId socket) {
  if (::shutdown(fdOf(socket), SHUT_WR) != 0) return SystemError::Posix("shutdown", errno);
  return {};
}

ErrorOr<void> PollSockets(std::span<PollEntry> entries, int timeoutMs) {
  std::vector<struct pollfd> fds(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    // An entry that wants neither read nor write gets fd -1, which poll skips and leaves with no
    // events, so all its results come out false.
    fds[i].fd = entries[i].wantRead || entries[i].wantWrite ? fdOf(entries[i].socket) : -1;
    fds[i].events = static_cast<short>((entries[i].wantRead ? POLLIN : 0) |
                                       (entries[i].wantWrite ? POLLOUT : 0));
    fds[i].revents = 0;
  }
  // The collector pauses threads with signals, which cut a wait short: the wait goes on
  // with what is left of the limit, so frequent collections cannot stretch it without end.
  long long deadline = timeoutMs >= 0 ? MonotonicMillis() + timeoutMs : -1;
  for (int wait = timeoutMs;;) {
    int n = ::poll(fds.data(), fds.size(), wait);
    if (n >= 0) break;
    if (errno != EINTR) return SystemError::Posix("poll", errno);
    // The remaining time is clamped at 0, so a deadline already past makes one last poll that does
    // not wait.
    if (deadline >= 0) wait = static_cast<int>(std::max(0LL, deadline - MonotonicMillis()));
  }
  for (size_t i = 0; i < entries.size(); ++i) {
    short r = fds[i].revents;
    // POLLNVAL also marks a closed or invalid descriptor as failed.
    entries[i].failed = (r & (POLLERR | POLLHUP | POLLNVAL)) != 0;
    // A hang-up or error shows as readiness, so the caller's next read or write reports it.
    entries[i].readable = entries[i].wantRead && ((r & POLLIN) != 0 || entries[i].failed);
    entries[i].writable = entries[i].wantWrite && ((r & POLLOUT) != 0 || entries[i].failed);
  }
  return {};
}

// The eventfd counter starts at 0. If creation fails the id is left as it was, and Wake does
// nothing when it is kNoSocket.
Waker::Waker() {
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd >= 0) id_ = fd;
}

Waker::~Waker() { Close(); }

void Waker::Close() {
  if (id_ != kNoSocket) ::close(fdOf(id_));
  id_ = kNoSocket;
}

void Waker::Wake() {
  if (id_ == kNoSocket) return;
  uint64_t one = 1;
  // Adds 1 to the counter. Any non-zero count makes the descriptor readable, which ends a poll
  // that includes it.
  ssize_t rc = ::write(fdOf(id_), &one, sizeof one);
  (void)rc;  // a full counter already wakes the reader
}

void Waker::Drain() {
  uint64_t count = 0;
  // A single read returns the whole count and resets it to 0, so many Wake calls collapse into one
  // wake. On an empty counter the non-blocking read fails with EAGAIN.
  ssize_t rc = ::read(fdOf(id_), &count, sizeof count);
  (void)rc;  // nothing to drain is fine
}

}  // namespace loam::platform
