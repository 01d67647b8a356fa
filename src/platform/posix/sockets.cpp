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
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace loam::platform {

namespace {

int fdOf(SocketId s) { return static_cast<int>(s); }

std::string reason(int err) {
  if (err == EAGAIN || err == EWOULDBLOCK || err == ETIMEDOUT) return "i/o timeout";
  return std::strerror(err);
}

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
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// One non-blocking connect attempt to one address, waiting at most until `deadline`
// (milliseconds of nowMillis; below 0: no limit). Returns the connected descriptor or -1
// with errno-style `err`.
int connectOne(const struct addrinfo* ai, long long deadline, int& err) {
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
    int wait = -1;
    if (deadline >= 0) {
      long long left = deadline - nowMillis();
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
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

}  // namespace

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    close();
    id_ = other.release();
  }
  return *this;
}

void Socket::close() {
  if (id_ != kNoSocket) ::close(fdOf(id_));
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
  if (host.empty() || host.find('\0') != std::string::npos) {
    error = prefix + "missing or invalid host";
    return Socket();
  }
  long long deadline = timeoutMs < 0 ? -1 : nowMillis() + timeoutMs;
  struct addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* found = nullptr;
  int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) {
    error = prefix + "lookup " + host + ": " + ::gai_strerror(rc);
    return Socket();
  }
  int err = ECONNREFUSED;
  int fd = -1;
  for (const struct addrinfo* ai = found; ai && fd < 0; ai = ai->ai_next) {
    fd = connectOne(ai, deadline, err);
    if (err == ETIMEDOUT) break;
  }
  ::freeaddrinfo(found);
  if (fd < 0) {
    error = prefix + reason(err);
    return Socket();
  }
  return Socket(fd);
}

Socket ListenTcp(const std::string& address, int port, std::string& error) {
  std::string prefix = "listen tcp " + address + ":" + std::to_string(port) + ": ";
  struct sockaddr_in sa = {};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (port < 0 || port > 65535 || ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) {
    error = prefix + "invalid address";
    return Socket();
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = prefix + "socket: " + std::strerror(errno);
    return Socket();
  }
  Socket owned(fd);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<struct sockaddr*>(&sa), sizeof sa) != 0) {
    error = prefix + "bind: " + std::strerror(errno);
    return Socket();
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    error = prefix + "listen: " + std::strerror(errno);
    return Socket();
  }
  return owned;
}

Socket AcceptTcp(const Socket& listener, std::string& error) {
  for (;;) {
    int fd = ::accept4(fdOf(listener.id()), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return Socket(fd);
    }
    if (errno == EINTR || errno == ECONNABORTED) continue;
    error = std::string("accept tcp: ") + std::strerror(errno);
    return Socket();
  }
}

bool LocalAddress(SocketId socket, SocketAddress& out, std::string& error) {
  struct sockaddr_storage ss = {};
  socklen_t len = sizeof ss;
  if (::getsockname(fdOf(socket), reinterpret_cast<struct sockaddr*>(&ss), &len) != 0) {
    error = std::string("getsockname: ") + std::strerror(errno);
    return false;
  }
  if (ss.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const struct sockaddr_in*>(&ss);
    out.ip.assign(reinterpret_cast<const char*>(&in->sin_addr), 4);
    out.port = ntohs(in->sin_port);
    return true;
  }
  if (ss.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const struct sockaddr_in6*>(&ss);
    out.ip.assign(reinterpret_cast<const char*>(&in6->sin6_addr), 16);
    out.port = ntohs(in6->sin6_port);
    return true;
  }
  error = "not a TCP address: family " + std::to_string(ss.ss_family);
  return false;
}

SocketIo ReceiveFull(SocketId socket, char* buffer, size_t n) {
  SocketIo io;
  while (io.count < n) {
    ssize_t got = ::recv(fdOf(socket), buffer + io.count, n - io.count, 0);
    if (got > 0) {
      io.count += static_cast<size_t>(got);
    } else if (got == 0) {
      io.error = io.count == 0 ? "EOF" : "unexpected EOF";
      return io;
    } else if (errno != EINTR) {
      io.error = "read tcp: " + reason(errno);
      return io;
    }
  }
  return io;
}

SocketIo SendAll(SocketId socket, std::string_view bytes) {
  SocketIo io;
  while (io.count < bytes.size()) {
    ssize_t put =
        ::send(fdOf(socket), bytes.data() + io.count, bytes.size() - io.count, MSG_NOSIGNAL);
    if (put >= 0) {
      io.count += static_cast<size_t>(put);
    } else if (errno != EINTR) {
      io.error = "write tcp: " + reason(errno);
      return io;
    }
  }
  return io;
}

SocketIo ReceiveNow(SocketId socket, char* buffer, size_t n) {
  SocketIo io;
  for (;;) {
    ssize_t got = ::recv(fdOf(socket), buffer, n, MSG_DONTWAIT);
    if (got >= 0) {
      io.count = static_cast<size_t>(got);
    } else if (errno == EINTR) {
      continue;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      io.wouldBlock = true;
    } else {
      io.error = "read tcp: " + reason(errno);
    }
    return io;
  }
}

SocketIo SendNow(SocketId socket, std::string_view bytes) {
  SocketIo io;
  for (;;) {
    ssize_t put = ::send(fdOf(socket), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (put >= 0) {
      io.count = static_cast<size_t>(put);
    } else if (errno == EINTR) {
      continue;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      io.wouldBlock = true;
    } else {
      io.error = "write tcp: " + reason(errno);
    }
    return io;
  }
}

std::string SetReadTimeout(SocketId socket, int timeoutMs) {
  struct timeval tv = {timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  if (::setsockopt(fdOf(socket), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0)
    return std::string("set read limit: ") + std::strerror(errno);
  return {};
}

std::string ShutdownWrite(SocketId socket) {
  if (::shutdown(fdOf(socket), SHUT_WR) != 0)
    return std::string("shutdown: ") + std::strerror(errno);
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
  std::vector<struct pollfd> fds(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    fds[i].fd = entries[i].wantRead || entries[i].wantWrite ? fdOf(entries[i].socket) : -1;
    fds[i].events = static_cast<short>((entries[i].wantRead ? POLLIN : 0) |
                                       (entries[i].wantWrite ? POLLOUT : 0));
    fds[i].revents = 0;
  }
  for (;;) {
    int n = ::poll(fds.data(), fds.size(), timeoutMs);
    if (n >= 0) break;
    if (errno != EINTR) return std::string("poll: ") + std::strerror(errno);
  }
  for (size_t i = 0; i < entries.size(); ++i) {
    short r = fds[i].revents;
    entries[i].failed = (r & (POLLERR | POLLHUP | POLLNVAL)) != 0;
    // A hang-up or error shows as readiness, so the caller's next read or write reports it.
    entries[i].readable = entries[i].wantRead && ((r & POLLIN) != 0 || entries[i].failed);
    entries[i].writable = entries[i].wantWrite && ((r & POLLOUT) != 0 || entries[i].failed);
  }
  return {};
}

void BlockSignalsOnThisThread() {
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
}

Waker::Waker() {
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd >= 0) id_ = fd;
}

Waker::~Waker() {
  if (id_ != kNoSocket) ::close(fdOf(id_));
}

void Waker::Wake() {
  uint64_t one = 1;
  ssize_t rc = ::write(fdOf(id_), &one, sizeof one);
  (void)rc;  // a full counter already wakes the reader
}

void Waker::Drain() {
  uint64_t count = 0;
  ssize_t rc = ::read(fdOf(id_), &count, sizeof count);
  (void)rc;  // nothing to drain is fine
}

}  // namespace loam::platform
