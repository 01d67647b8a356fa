// TCP sockets through the operating-system seam.
//
// Failures come back as the system's own text, prefixed the way scripts see network errors:
// "dial tcp host:port: Connection refused", "listen tcp 127.0.0.1:1080: bind: Address already
// in use". Sockets are plain numbers here; Socket owns one and closes it exactly once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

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

// Splits "host:port" (or "[v6]:port") into its parts. Fails with "missing port in address",
// "too many colons in address" and the like, naming the address.
bool SplitHostPort(std::string_view address, std::string& host, std::string& port,
                   std::string& error);

// Opens a TCP connection to host and port (a number or a service name), trying each address
// the name resolves to. timeoutMs limits the whole attempt; below 0 means no limit of our own.
// Fails with "dial tcp host:port: <reason>" ("i/o timeout" when the limit ran out).
Socket ConnectTcp(const std::string& host, const std::string& port, int timeoutMs,
                  std::string& error);

// Listens on an IPv4 address ("127.0.0.1") and port. Fails with
// "listen tcp address:port: <step>: <reason>".
Socket ListenTcp(const std::string& address, int port, std::string& error);
// Waits for the next connection. Fails with "accept tcp address:port: <reason>".
Socket AcceptTcp(const Socket& listener, std::string& error);

// A socket's own address: the IP address as raw bytes (4 or 16) and the port.
struct SocketAddress {
  std::string ip;
  uint16_t port = 0;
};
bool LocalAddress(SocketId socket, SocketAddress& out, std::string& error);

// The outcome of one read or write on a socket.
struct SocketIo {
  size_t count = 0;
  bool wouldBlock = false;  // non-blocking call only: nothing could move now
  std::string error;        // the reason ("i/o timeout" when a read limit ran out)
  bool ok() const { return error.empty(); }
};

// Reads exactly n bytes, waiting as long as the read limit allows. Fails with "EOF" when the
// peer ended before the first byte, "unexpected EOF" after some of them.
SocketIo ReceiveFull(SocketId socket, char* buffer, size_t n);
// Writes every byte; a peer that has gone is an error, never a signal.
SocketIo SendAll(SocketId socket, std::string_view bytes);
// One read or write that never waits: count 0 with wouldBlock when nothing can move; a read
// of count 0 without wouldBlock is the peer's end of data.
SocketIo ReceiveNow(SocketId socket, char* buffer, size_t n);
SocketIo SendNow(SocketId socket, std::string_view bytes);

// Limits how long each later read may wait, in milliseconds; 0 removes the limit.
std::string SetReadTimeout(SocketId socket, int timeoutMs);
// Ends the sending direction: the peer reads the end of data.
std::string ShutdownWrite(SocketId socket);

// Copies bytes both ways between two connected sockets until one direction ends, and returns
// that direction's error: "" when its reader saw the end of data.
std::string RelaySockets(SocketId a, SocketId b);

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
// Waits until one entry is ready or timeoutMs passes (below 0: no limit). Returns "" or the
// system's reason.
std::string PollSockets(std::span<PollEntry> entries, int timeoutMs);

// Keeps asynchronous signals away from the calling thread, so an I/O thread's waits inside
// libraries that do not resume after an interruption are never cut short.
void BlockSignalsOnThisThread();

// Something one thread waits on among its sockets and other threads poke to wake it.
class Waker {
 public:
  Waker();
  ~Waker();
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;
  bool ok() const { return id_ != kNoSocket; }
  SocketId id() const { return id_; }
  // Wakes the waiting thread; safe from any thread.
  void Wake();
  // Clears the wake-ups seen so far; call from the waiting thread once it is awake.
  void Drain();

 private:
  SocketId id_ = kNoSocket;
};

}  // namespace loam::platform
