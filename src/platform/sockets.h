// TCP sockets through the operating-system seam.
//
// Failures come back through ErrorOr, rendered the way scripts see network errors:
// "dial tcp host:port: Connection refused", "listen tcp 127.0.0.1:1080: bind: Address already
// in use", "i/o timeout" for a time limit that ran out. Sockets are plain numbers here;
// Socket owns one and closes it exactly once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/error_or.h"

namespace loam::platform {

using SocketId = intptr_t;
inline constexpr SocketId kNoSocket = -1;

// One socket, closed when the object goes (or by close()). Move-only.
class Socket {
 public:
  Socket() = default;
  explicit Socket(SocketId id) : id_(id) {}
  Socket(Socket&& other) noexcept : id_(other.release()) {}
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() { close(); }

  SocketId id() const { return id_; }
  bool valid() const { return id_ != kNoSocket; }
  // Gives up ownership without closing.
  SocketId release() {
    SocketId id = id_;
    id_ = kNoSocket;
    return id;
  }
  void close();

 private:
  SocketId id_ = kNoSocket;
};

// "host:port" taken apart.
struct HostPort {
  std::string host;
  std::string port;
};
// Splits "host:port" (or "[v6]:port") into its parts. Fails with "missing port in address",
// "too many colons in address" and the like, naming the address.
ErrorOr<HostPort> SplitHostPort(std::string_view address);
// The other way: "host:port", with an IPv6 address in brackets ("[::1]:80").
std::string JoinHostPort(std::string_view host, std::string_view port);

// Opens a TCP connection to host and port (a number or a service name), trying each address
// the name resolves to. timeoutMs limits the whole attempt; below 0 means no limit of our own.
// Fails with "dial tcp host:port: <reason>" ("i/o timeout" when the limit ran out).
ErrorOr<Socket> ConnectTcp(const std::string& host, const std::string& port, int timeoutMs);

// Listens on an IPv4 address ("127.0.0.1") and port. Fails with
// "listen tcp address:port: <step>: <reason>".
ErrorOr<Socket> ListenTcp(const std::string& address, int port);
// Waits for the next connection. Fails with "accept tcp: <reason>".
ErrorOr<Socket> AcceptTcp(const Socket& listener);

// A socket's own address: the IP address as raw bytes (4 or 16) and the port.
struct SocketAddress {
  std::string ip;
  uint16_t port = 0;
};
// Fails with "getsockname: <reason>", or "not a TCP address: family <n>".
ErrorOr<SocketAddress> LocalAddress(SocketId socket);

// How much of one transfer that never waits went through.
struct Transfer {
  size_t count = 0;
  bool wouldBlock = false;  // nothing could move now: wait until the socket is ready
};

// Reads exactly n bytes, waiting as long as the read limit allows. Fails with "EOF" when the
// peer ended before the first byte, "unexpected EOF" after some of them, else
// "read tcp: <reason>" ("i/o timeout" when a read limit ran out).
ErrorOr<void> ReceiveFull(SocketId socket, char* buffer, size_t n);
// Writes every byte; a peer that has gone is an error ("write tcp: <reason>"), never a
// signal.
ErrorOr<void> SendAll(SocketId socket, std::string_view bytes);
// One read or write that never waits: count 0 with wouldBlock when nothing can move; a read
// of count 0 without wouldBlock is the peer's end of data. Failures as above.
ErrorOr<Transfer> ReceiveNow(SocketId socket, char* buffer, size_t n);
ErrorOr<Transfer> SendNow(SocketId socket, std::string_view bytes);

// Limits how long each later read may wait, in milliseconds; 0 removes the limit. Fails with
// "set read limit: <reason>".
ErrorOr<void> SetReadTimeout(SocketId socket, int timeoutMs);
// Ends the sending direction: the peer reads the end of data. Fails with
// "shutdown: <reason>".
ErrorOr<void> ShutdownWrite(SocketId socket);

// Copies bytes both ways between two connected sockets until one direction ends. Succeeds
// when that direction's reader saw the end of data, else fails with its error.
ErrorOr<void> RelaySockets(SocketId a, SocketId b);

// Waiting on many sockets at once.
struct PollEntry {
  SocketId socket = kNoSocket;
  bool wantRead = false;
  bool wantWrite = false;
  // Set by PollSockets.
  bool readable = false;
  bool writable = false;
  bool failed = false;  // hung up or in error: the next read or write tells how
};
// Waits until one entry is ready or timeoutMs passes (below 0: no limit). Fails with
// "poll: <reason>".
ErrorOr<void> PollSockets(std::span<PollEntry> entries, int timeoutMs);

// Something one thread waits on among its sockets and other threads poke to wake it. A
// Waker that could not be made is not ok() (a constructor has no result to carry the error);
// its owner checks before use.
class Waker {
 public:
  Waker();
  ~Waker();
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;
  bool ok() const { return id_ != kNoSocket; }
  SocketId id() const { return id_; }
  // Wakes the waiting thread; safe from any thread while the waker is open, and nothing once
  // it is closed.
  void Wake();
  // Gives the event back before the waker's end, once nobody waits on it; the owner keeps
  // Wake and Close apart (one lock), since a closed number may be reused at once.
  void Close();
  // Clears the wake-ups seen so far; call from the waiting thread once it is awake.
  void Drain();

 private:
  SocketId id_ = kNoSocket;
};

}  // namespace loam::platform
