// One SSH connection and the thread that owns it.
//
// libssh lets one thread at a time into a session and its channels, yet scripts run
// commands, forwarded connections and proxied connections over one connection from many
// tasks at once. So each connection has one owner: an I/O thread that runs the session's
// event loop and does every libssh call after the handshake. Tasks hand it requests (run a
// command, open a channel, listen for forwarded connections, relay a channel to a socket)
// and wait for the answer; relayed bytes go straight between the channel and the task's
// socket inside that loop. No task ever waits inside libssh.
//
// The I/O thread is started as one the collector knows (it allocates: operator new is the
// collector's), so the collector's signals reach it; libssh's blocking handshake runs as a
// blocking call the collector leaves alone. When the connection ends, its session, sockets and
// wake-up event are closed at once, not when the collector finds the connection unreachable.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error_or.h"
#include "platform/sockets.h"

namespace loam::ssh {

using platform::ErrorOr;
using platform::SystemError;

// The key-exchange methods and ciphers offered, in order of preference.
inline constexpr const char* kKeyExchanges =
    "curve25519-sha256,curve25519-sha256@libssh.org,ecdh-sha2-nistp256,ecdh-sha2-nistp384,"
    "ecdh-sha2-nistp521,diffie-hellman-group-exchange-sha256,diffie-hellman-group14-sha256,"
    "diffie-hellman-group16-sha512,diffie-hellman-group18-sha512";
inline constexpr const char* kCiphers =
    "aes128-gcm@openssh.com,aes256-gcm@openssh.com,chacha20-poly1305@openssh.com,aes128-ctr,"
    "aes192-ctr,aes256-ctr";
// Opening the TCP connection may take this long; the handshake has no limit of its own.
inline constexpr int kConnectTimeoutMs = 5000;

inline constexpr std::string_view kConnectionClosed = "ssh: connection closed";

// A failure of the SSH layer: its text alone (libssh's, the system's or one of ours).
inline SystemError SshError(std::string text) { return SystemError::Text("", std::move(text)); }

// user@host:port split as scripts write it: without a user, the account's name (`account`).
// Without a ":" the port is 22, which is appended to hostPort. A target that cannot be
// split (more than one "@", or no user and no account name) gives an empty user and the
// hostPort ":22", which no connection reaches.
struct SshTarget {
  std::string user;
  std::string hostPort;
};
SshTarget ParseSshTarget(std::string_view target, const std::optional<std::string>& account);

// What a connection is opened with. Exactly one of privateKey and password is used.
struct ClientSettings {
  std::string user;
  std::string hostPort;
  std::string host;        // set by Connection::Open from hostPort
  std::string privateKey;  // PEM or OpenSSH text; empty when authenticating by password
  std::string password;
  std::string hostKey;  // authorized-keys form: type, base64 key, optional comment
};

// Overwrites the secrets in settings before their memory is released.
void WipeSettings(ClientSettings& settings);

// Whether a text is a private key libssh can use without a passphrase.
bool IsPrivateKey(const std::string& text);
// Checks a host key line before any connection is made; fails with why it is refused.
ErrorOr<void> CheckHostKey(const std::string& line);

// How a relay between a channel and a socket ends.
enum class RelayMode {
  // Either direction ending ends both (SOCKS5 connections).
  FirstEnd,
  // Ends when the socket's side ends; the channel's end of data is passed on as a
  // half-close (forwarded connections). The socket is closed by the relay.
  SocketSide,
};

class Connection {
 public:
  // Connects (5 s for TCP), checks the server's host key, authenticates and starts the
  // I/O thread. Fails with libssh's or the system's text.
  static ErrorOr<std::unique_ptr<Connection>> Open(const ClientSettings& settings);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Succeeds while the connection is open; afterwards fails with the error that ended it.
  ErrorOr<void> CheckOpen();

  // Disconnects: every waiting task gets an error and every channel ends. Idempotent.
  void Close();

  // Runs a command line with no terminal and an empty standard input; standard error is
  // discarded. Returns the output when it exits with status 0, else fails with the reason.
  ErrorOr<std::string> Execute(const std::string& commandLine);

  // Asks the server to listen on 0.0.0.0:port for forwarded connections; fails with the
  // refusal.
  ErrorOr<void> ListenForward(int port);
  // Waits for the next connection forwarded from `port` and returns its channel id; fails
  // once the connection has ended.
  ErrorOr<uint64_t> AcceptForwarded(int port);

  // Opens a channel from the server to host:port, waiting at most timeoutMs; fails with
  // "ssh dial timeout" when that runs out. Returns the channel id.
  ErrorOr<uint64_t> Dial(const std::string& host, int port, int timeoutMs);

  // Relays between a channel (from AcceptForwarded or Dial) and a connected socket. With
  // FirstEnd, waits until the relay ends, and fails with its error unless it ended with the
  // end of data; the caller keeps the socket. With SocketSide, takes the socket and returns
  // at once.
  ErrorOr<void> Relay(uint64_t channel, platform::Socket& socket, RelayMode mode);
  // Closes a channel that will not be relayed.
  void Discard(uint64_t channel);

  struct Loop;     // the I/O thread's state (connection.cpp)
  struct Reply;    // a one-shot answer from the I/O thread to one waiting task
  struct Request;  // what a task asks of the I/O thread

 private:
  Connection() = default;

  std::shared_ptr<Reply> submit(std::shared_ptr<Request> request);
  void run();

  // What the I/O thread connects with, and its answer; the secrets are wiped once used.
  struct Setup {
    explicit Setup(ClientSettings s) : settings(std::move(s)) {}
    ClientSettings settings;
    platform::SocketId socket = platform::kNoSocket;
    bool done = false;
    std::string error;
  };

  std::unique_ptr<Loop> loop_;
  std::unique_ptr<Setup> setup_;
  platform::Waker waker_;
  std::mutex mu_;  // guards everything below
  std::condition_variable changed_;
  std::deque<std::shared_ptr<Request>> requests_;
  // Forwarded channels not yet taken, by the port they came in on.
  std::map<int, std::deque<uint64_t>> forwarded_;
  bool closing_ = false;
  bool ended_ = true;  // no I/O thread runs (not yet started, or finished)
  std::string endError_;

  friend struct Loop;
};

}  // namespace loam::ssh
