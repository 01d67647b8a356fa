// A WebSocket client connection whose socket is owned by one I/O thread.
//
// Every operation on the protocol stream (handshake, reads, writes, the automatic answers
// to pings, close) runs on the connection's own I/O thread, so frames never interleave
// however many threads use the connection: callers hand their operation over and wait for
// its result. Sends queue behind each other, as do receives; one send and one receive may
// be in progress at once.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/error_or.h"

namespace loam::net {

using platform::ErrorOr;

// The fixed texts of the client's failures; the transport's own text otherwise.
inline constexpr const char* kUrlHasBlank = "invalid URL: it holds a space or a control character";
inline constexpr const char* kBadIpv6Url = "invalid IPv6 address in URL";
inline constexpr const char* kUrlWithoutHost = "missing host in URL";
// Reading at the end of the stream.
inline constexpr const char* kEndOfStream = "EOF";
// Using a connection after it has been shut down.
inline constexpr const char* kConnectionShutDown = "use of closed network connection";

// The parts of a ws:// URL the connection needs.
struct WebSocketAddress {
  std::string host;       // a name or an address; IPv6 without brackets
  std::string port;       // "80" when the URL names none
  std::string authority;  // as written in the URL: the Host header
  std::string target;     // path and query, "/" at least
};

// Splits a URL that begins with "ws://". Fails when it names no host, or with kUrlHasBlank
// when it holds a space or a control byte (escape them as %20, %0D...).
ErrorOr<WebSocketAddress> ParseWebSocketUrl(std::string_view url);

class WebSocketConnection {
 public:
  // Connects and runs the opening handshake with the given Origin and no subprotocol.
  // Fails with the transport's text when either fails.
  static ErrorOr<std::shared_ptr<WebSocketConnection>> Open(const WebSocketAddress& address,
                                                            const std::string& origin);
  ~WebSocketConnection();
  WebSocketConnection(const WebSocketConnection&) = delete;
  WebSocketConnection& operator=(const WebSocketConnection&) = delete;

  // Waits for the next whole data message, text or binary. At the end of the stream (the
  // server closed it) fails with kEndOfStream, and again at every later call.
  ErrorOr<std::string> Receive();
  // Sends one text message.
  ErrorOr<void> Send(std::string_view text);
  // Starts the closing handshake and waits for it.
  ErrorOr<void> Close();
  // Drops the connection, stops its I/O thread and gives back its socket and events once
  // the operations in progress have been answered; later operations fail with
  // kConnectionShutDown. Safe to call more than once.
  void Shutdown();

  class Impl;

 private:
  explicit WebSocketConnection(std::shared_ptr<Impl> impl);
  // The connection's state while it is open; null once shut down. Each operation holds its
  // own reference, so the last one to finish releases what the connection held.
  std::shared_ptr<Impl> live();

  std::mutex implLock_;
  std::shared_ptr<Impl> impl_;
};

}  // namespace loam::net
