// The SSH connection: handshake on the caller's thread, then one I/O thread per connection.
#include "extensions/network/ssh/connection.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <set>
#include <sstream>

#include "core/thread.h"
#include "extensions/crypto/crypt/default_key.h"
#include "extensions/network/ssh/libssh_api.h"
#include "platform/platform.h"
#include "platform/process.h"

namespace loam::ssh {

using platform::SocketId;

// The fixed texts of this layer's failures; libssh's own text replaces some when it has one.
namespace {
constexpr const char* kHostKeyEmpty = "ssh: host key is empty";
constexpr const char* kHostKeyNotPublic =
    "ssh: host key is not a public key in authorized-keys form";
constexpr const char* kExitedWithSignal = "Process exited with signal ";
constexpr const char* kExitedWithoutStatus = "Process exited without exit status or exit signal";
constexpr const char* kExitedWithStatus = "Process exited with status ";
constexpr const char* kNotAnswering = "ssh: server not answering: nothing heard for ";
constexpr const char* kNoChannel = "ssh: cannot make a channel";
constexpr const char* kNoSession = "ssh: cannot open a session";
constexpr const char* kCannotRun = "ssh: cannot run the command";
constexpr const char* kCannotOpenChannel = "ssh: cannot open a channel";
constexpr const char* kForwardDenied = "ssh: tcpip-forward request denied by peer";
constexpr const char* kCannotMakeSession = "ssh: cannot make a session";
constexpr const char* kCannotApplySettings = "ssh: cannot apply the client settings";
constexpr const char* kHandshakeFailed = "ssh: handshake failed";
constexpr const char* kHostKeyMismatch = "ssh: handshake failed: host key mismatch";
constexpr const char* kCannotAuthenticate = "ssh: unable to authenticate";
constexpr const char* kCannotWatch = "ssh: cannot watch the session";
constexpr const char* kNoWaker = "ssh: cannot make a wake-up event";
constexpr const char* kNoThread = "ssh: cannot start the connection's thread: ";
constexpr const char* kInvalidHost = "ssh: invalid host name";
constexpr const char* kDialTimeout = "ssh dial timeout";
}  // namespace

// ---------------------------------------------------------------------------------------
// Settings

SshTarget ParseSshTarget(std::string_view target, const std::optional<std::string>& account) {
  SshTarget t;
  size_t at = target.find('@');
  if (at == std::string_view::npos) {
    if (account) {
      t.user = *account;
      t.hostPort = std::string(target);
    }
  } else if (target.find('@', at + 1) == std::string_view::npos) {
    t.user = std::string(target.substr(0, at));
    t.hostPort = std::string(target.substr(at + 1));
  }
  if (t.hostPort.find(':') == std::string::npos) t.hostPort += ":22";
  return t;
}

namespace {

// A libssh key, freed with its owner.
struct Key {
  ssh_key key = nullptr;
  Key() = default;
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  ~Key() {
    if (key) Lib().keyFree(key);
  }
};

// The authorized-keys line split into its type and base64 fields.
bool splitKeyLine(const std::string& line, std::string& type, std::string& base64) {
  std::istringstream in(line);
  return static_cast<bool>(in >> type >> base64);
}

bool importHostKey(const std::string& line, Key& out, std::string& type) {
  std::string base64;
  if (!splitKeyLine(line, type, base64)) return false;
  enum ssh_keytypes_e kind = Lib().keyTypeFromName(type.c_str());
  if (kind == SSH_KEYTYPE_UNKNOWN) return false;
  return Lib().importPublicKey(base64.c_str(), kind, &out.key) == SSH_OK;
}

// The host-key algorithms that make the server present a key of the given type, so the
// comparison is with the key the script named and not with another of the server's keys.
std::string hostKeyAlgorithms(const std::string& type) {
  if (type == "ssh-rsa") return "rsa-sha2-512,rsa-sha2-256,ssh-rsa";
  return type;
}

std::string sessionError(ssh_session s, std::string_view fallback) {
  const char* text = Lib().getError(s);
  if (text && *text) return text;
  return std::string(fallback);
}

}  // namespace

void WipeSettings(ClientSettings& settings) {
  crypt::WipeSecret(settings.privateKey);
  crypt::WipeSecret(settings.password);
}

bool IsPrivateKey(const std::string& text) {
  if (text.empty() || text.find('\0') != std::string::npos) return false;
  Key key;
  return Lib().importPrivateKey(text.c_str(), nullptr, nullptr, nullptr, &key.key) == SSH_OK;
}

ErrorOr<void> CheckHostKey(const std::string& line) {
  if (line.empty()) return SshError(kHostKeyEmpty);
  Key key;
  std::string type;
  if (!importHostKey(line, key, type)) return SshError(kHostKeyNotPublic);
  return {};
}

// ---------------------------------------------------------------------------------------
// Requests and replies between tasks and the I/O thread

struct Connection::Reply {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool abandoned = false;
  std::string error;
  std::string output;
  uint64_t channel = 0;

  // Called by the I/O thread. False when the waiting task has given up.
  bool finish(std::string err, std::string out = {}, uint64_t id = 0) {
    std::lock_guard hold(mu);
    if (abandoned) return false;
    done = true;
    error = std::move(err);
    output = std::move(out);
    channel = id;
    cv.notify_all();
    return true;
  }
  // Waits for the answer, at most timeoutMs (below 0: no limit). False when it ran out; the
  // I/O thread then learns that nobody waits any more.
  bool wait(int timeoutMs) {
    std::unique_lock hold(mu);
    if (timeoutMs < 0) {
      cv.wait(hold, [&] { return done; });
      return true;
    }
    if (cv.wait_for(hold, std::chrono::milliseconds(timeoutMs), [&] { return done; })) return true;
    abandoned = true;
    return false;
  }
};

struct Connection::Request {
  enum class Kind { Exec, Dial, Listen, Relay, Discard } kind;
  std::string text;  // the command line or the host
  int port = 0;
  uint64_t channel = 0;
  SocketId socket = platform::kNoSocket;
  bool ownsSocket = false;
  RelayMode mode = RelayMode::FirstEnd;
  std::shared_ptr<Reply> reply = std::make_shared<Reply>();
};

// ---------------------------------------------------------------------------------------
// The I/O thread's state: the session, its channels, and what each channel is doing.

namespace {

// Keepalive: once nothing has come from the server for the interval, a probe asks it for an
// answer (a session channel, opened and closed again; every server answers that, even with
// a refusal). A server silent for kKeepaliveLimit intervals counts as dead: the connection
// ends, and every waiting operation fails. The interval is LOAM_SSH_KEEPALIVE_SECONDS.
constexpr int kDefaultKeepaliveSeconds = 15;
constexpr int kKeepaliveLimit = 3;
constexpr const char* kKeepaliveSetting = "LOAM_SSH_KEEPALIVE_SECONDS";

// The keepalive interval in seconds, read from the setting once: a whole number from 1 up;
// anything else leaves the default.
int keepaliveSeconds() {
  static const int seconds = [] {
    std::optional<std::string> text = platform::EnvValue(kKeepaliveSetting);
    int n = 0;
    if (!text || text->empty()) return kDefaultKeepaliveSeconds;
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), n);
    if (ec != std::errc() || end != text->data() + text->size() || n < 1 || n > 86400)
      return kDefaultKeepaliveSeconds;
    return n;
  }();
  return seconds;
}

constexpr size_t kChunk = 64 * 1024;
// How many bytes from a channel may wait for its socket before the channel's window closes.
constexpr size_t kRelayBuffer = 512 * 1024;

enum class ChannelKind { Exec, Dial, Forwarded };
enum class Phase { Opening, Requesting, Running, Idle, Relaying };

struct Channel {
  uint64_t id = 0;
  ChannelKind kind = ChannelKind::Exec;
  Phase phase = Phase::Opening;
  ssh_channel ch = nullptr;
  ssh_channel_callbacks_struct callbacks{};
  bool* activity = nullptr;  // the loop's flag: something arrived
  std::shared_ptr<Connection::Reply> reply;
  std::string text;  // command line or host
  int port = 0;
  // Filled by the callbacks.
  std::string output;
  bool dataReady = false;
  bool remoteEof = false;
  bool remoteClosed = false;
  bool exitSeen = false;
  int exitStatus = 0;
  std::string exitSignal;
  // Relaying.
  SocketId socket = platform::kNoSocket;
  bool ownsSocket = false;
  RelayMode mode = RelayMode::FirstEnd;
  std::string toSocket, toChannel;
  size_t toSocketAt = 0, toChannelAt = 0;
  bool socketReadable = false;
  bool socketEof = false;
  bool halfClosed = false;
};

int onData(ssh_session, ssh_channel, void* data, uint32_t len, int isStderr, void* user) {
  auto* c = static_cast<Channel*>(user);
  *c->activity = true;
  if (isStderr) return static_cast<int>(len);  // standard error is discarded
  if (c->kind == ChannelKind::Exec) {
    c->output.append(static_cast<const char*>(data), len);
    return static_cast<int>(len);
  }
  // Taken straight into the bytes waiting for the socket, up to a bound; the rest stays in
  // libssh's buffer, which counts against the channel's window and so holds the sender
  // back, and is read once the socket has taken what waits.
  size_t pending = c->toSocket.size() - c->toSocketAt;
  if (pending >= kRelayBuffer) {
    c->dataReady = true;
    return 0;
  }
  if (c->toSocketAt > 0 && c->toSocketAt >= c->toSocket.size() / 2) {
    c->toSocket.erase(0, c->toSocketAt);
    c->toSocketAt = 0;
  }
  uint32_t take = std::min<uint32_t>(len, static_cast<uint32_t>(kRelayBuffer - pending));
  c->toSocket.append(static_cast<const char*>(data), take);
  if (take < len) c->dataReady = true;
  return static_cast<int>(take);
}

void onEof(ssh_session, ssh_channel, void* user) {
  auto* c = static_cast<Channel*>(user);
  *c->activity = true;
  c->remoteEof = true;
  c->dataReady = true;
}

void onClose(ssh_session, ssh_channel, void* user) {
  auto* c = static_cast<Channel*>(user);
  *c->activity = true;
  c->remoteClosed = true;
  c->remoteEof = true;
  c->dataReady = true;
}

void onExitStatus(ssh_session, ssh_channel, int status, void* user) {
  auto* c = static_cast<Channel*>(user);
  c->exitSeen = true;
  c->exitStatus = status;
}

void onExitSignal(ssh_session, ssh_channel, const char* signal, int, const char*, const char*,
                  void* user) {
  auto* c = static_cast<Channel*>(user);
  c->exitSignal = signal && *signal ? signal : "unknown";
}

std::string exitError(const Channel& c) {
  if (!c.exitSignal.empty()) return std::string(kExitedWithSignal) + c.exitSignal;
  if (!c.exitSeen) return kExitedWithoutStatus;
  if (c.exitStatus != 0) return std::string(kExitedWithStatus) + std::to_string(c.exitStatus);
  return {};
}

}  // namespace

struct Connection::Loop {
  const LibSsh& L = Lib();
  ssh_session session = nullptr;
  ssh_event event = nullptr;
  SocketId sessionSocket = platform::kNoSocket;
  // The TCP connection under the session. libssh never closes a socket it was handed, so
  // the loop closes it once the session is freed.
  platform::Socket tcpSocket;
  Connection* owner = nullptr;
  std::map<uint64_t, std::unique_ptr<Channel>> channels;
  uint64_t nextId = 1;
  std::set<int> listening;
  std::deque<std::shared_ptr<Request>> listens;  // one global request at a time
  bool activity = false;                         // a channel callback ran: something arrived
  bool sessionReady = true;                      // the session's socket was ready at the last poll
  std::vector<char> buffer = std::vector<char>(kChunk);
  // Keepalive state: when the server was last heard from (unset until the event loop's first
  // round), and the probe awaiting its answer.
  std::optional<std::chrono::steady_clock::time_point> lastHeard;
  ssh_channel probe = nullptr;

  std::string handshake(const ClientSettings& settings, SocketId tcp);

  // Something arrived from the server: it is alive.
  void heard() { lastHeard = std::chrono::steady_clock::now(); }

  // Probes a server that has been silent for the keepalive interval. False, with why, once
  // it has been silent for the limit. The probe channel is freed with the session at the
  // latest.
  bool keepAlive(std::string& why) {
    const std::chrono::seconds interval(keepaliveSeconds());
    if (!lastHeard) heard();
    auto silent = std::chrono::steady_clock::now() - *lastHeard;
    if (silent >= interval * kKeepaliveLimit) {
      why = std::string(kNotAnswering) + std::to_string(keepaliveSeconds() * kKeepaliveLimit) +
            " s, keepalives unanswered";
      return false;
    }
    if (!probe && silent >= interval) probe = L.channelNew(session);
    if (probe) {
      int rc = L.channelOpenSession(probe);
      if (rc == SSH_AGAIN) return true;
      if (rc == SSH_OK) L.channelClose(probe);
      L.channelFree(probe);
      probe = nullptr;
    }
    return true;
  }

  bool writePending() const { return (L.getPollFlags(session) & SSH_WRITE_PENDING) != 0; }

  bool dead(std::string& why) {
    int status = L.getStatus(session);
    if ((status & (SSH_CLOSED | SSH_CLOSED_ERROR)) == 0) return false;
    why = sessionError(session, kConnectionClosed);
    return true;
  }

  Channel& add(ChannelKind kind, ssh_channel ch) {
    auto c = std::make_unique<Channel>();
    c->id = nextId++;
    c->kind = kind;
    c->ch = ch;
    c->activity = &activity;
    ssh_callbacks_init(&c->callbacks);
    c->callbacks.userdata = c.get();
    c->callbacks.channel_data_function = onData;
    c->callbacks.channel_eof_function = onEof;
    c->callbacks.channel_close_function = onClose;
    c->callbacks.channel_exit_status_function = onExitStatus;
    c->callbacks.channel_exit_signal_function = onExitSignal;
    L.setChannelCallbacks(ch, &c->callbacks);
    Channel& ref = *c;
    channels.emplace(ref.id, std::move(c));
    return ref;
  }

  void destroy(uint64_t id) {
    auto it = channels.find(id);
    if (it == channels.end()) return;
    Channel& c = *it->second;
    L.removeChannelCallbacks(c.ch, &c.callbacks);
    if (c.phase != Phase::Opening) L.channelClose(c.ch);
    L.channelFree(c.ch);
    if (c.ownsSocket) platform::Socket(c.socket).close();
    channels.erase(it);
  }

  void fail(Channel& c, const std::string& why) {
    if (c.reply) c.reply->finish(why);
    destroy(c.id);
  }

  // A request from a task, taken in by the I/O thread.
  void take(const std::shared_ptr<Request>& r) {
    switch (r->kind) {
      case Request::Kind::Exec:
      case Request::Kind::Dial: {
        ssh_channel ch = L.channelNew(session);
        if (!ch) {
          r->reply->finish(sessionError(session, kNoChannel));
          return;
        }
        Channel& c =
            add(r->kind == Request::Kind::Exec ? ChannelKind::Exec : ChannelKind::Dial, ch);
        c.reply = r->reply;
        c.text = r->text;
        c.port = r->port;
        return;
      }
      case Request::Kind::Listen:
        listens.push_back(r);
        return;
      case Request::Kind::Relay: {
        auto it = channels.find(r->channel);
        if (it == channels.end() || it->second->phase != Phase::Idle) {
          if (r->ownsSocket) platform::Socket(r->socket).close();
          r->reply->finish(std::string(kConnectionClosed));
          return;
        }
        Channel& c = *it->second;
        c.phase = Phase::Relaying;
        c.socket = r->socket;
        c.ownsSocket = r->ownsSocket;
        c.mode = r->mode;
        c.reply = r->mode == RelayMode::FirstEnd ? r->reply : nullptr;
        c.socketReadable = true;
        c.dataReady = true;  // whatever arrived before the relay started
        return;
      }
      case Request::Kind::Discard:
        destroy(r->channel);
        return;
    }
  }

  void advanceExec(Channel& c) {
    if (c.phase == Phase::Opening) {
      int rc = L.channelOpenSession(c.ch);
      if (rc == SSH_AGAIN) return;
      if (rc != SSH_OK) return fail(c, sessionError(session, kNoSession));
      c.phase = Phase::Requesting;
    }
    if (c.phase == Phase::Requesting) {
      int rc = L.channelRequestExec(c.ch, c.text.c_str());
      if (rc == SSH_AGAIN) return;
      if (rc != SSH_OK) return fail(c, sessionError(session, kCannotRun));
      L.channelSendEof(c.ch);  // an empty standard input
      c.phase = Phase::Running;
    }
    if (c.phase == Phase::Running && (c.remoteClosed || L.channelIsClosed(c.ch))) {
      std::string why = exitError(c);
      if (c.reply) c.reply->finish(why, why.empty() ? std::move(c.output) : std::string());
      destroy(c.id);
    }
  }

  void advanceDial(Channel& c) {
    int rc = L.channelOpenForward(c.ch, c.text.c_str(), c.port, "127.0.0.1", 0);
    if (rc == SSH_AGAIN) return;
    if (rc != SSH_OK) return fail(c, sessionError(session, kCannotOpenChannel));
    c.phase = Phase::Idle;
    c.dataReady = true;
    auto reply = std::move(c.reply);
    if (!reply->finish("", "", c.id)) destroy(c.id);  // the dialler gave up waiting
  }

  void endRelay(Channel& c, const std::string& why) {
    if (c.reply) c.reply->finish(why);
    destroy(c.id);
  }

  // Moves bytes from the channel to the socket while the socket takes them.
  // False when the relay has ended.
  bool channelToSocket(Channel& c) {
    for (;;) {
      if (c.toSocketAt < c.toSocket.size()) {
        std::string_view rest(c.toSocket.data() + c.toSocketAt, c.toSocket.size() - c.toSocketAt);
        platform::ErrorOr<platform::Transfer> w = platform::SendNow(c.socket, rest);
        if (!w) {
          endRelay(c, w.error().Message());
          return false;
        }
        c.toSocketAt += w->count;
        if (c.toSocketAt < c.toSocket.size()) return true;
        c.toSocket.clear();
        c.toSocketAt = 0;
      }
      if (!c.dataReady) break;
      int n = L.channelReadNow(c.ch, buffer.data(), static_cast<uint32_t>(buffer.size()), 0);
      if (n > 0) {
        // After anything a callback took during this read: that came first.
        c.toSocket.append(buffer.data(), static_cast<size_t>(n));
      } else if (n == 0 || n == SSH_EOF || c.remoteClosed) {
        // A channel the server has closed reads as ended, not as the session's last error.
        c.dataReady = false;
        if (n != 0) c.remoteEof = true;
      } else {
        endRelay(c, sessionError(session, kConnectionClosed));
        return false;
      }
    }
    if (c.remoteEof) {
      // A closed channel takes nothing more either, so the relay is over in both modes.
      if (c.mode == RelayMode::FirstEnd || c.remoteClosed) {
        endRelay(c, "");
        return false;
      }
      if (!c.halfClosed) {
        // A socket that cannot be half-closed still ends with the relay.
        (void)platform::ShutdownWrite(c.socket);
        c.halfClosed = true;
      }
    }
    return true;
  }

  // Moves bytes from the socket to the channel while the channel's window allows.
  // False when the relay has ended.
  bool socketToChannel(Channel& c) {
    for (;;) {
      if (c.toChannelAt < c.toChannel.size()) {
        if (c.remoteClosed) {
          endRelay(c, "");
          return false;
        }
        uint32_t window = L.channelWindow(c.ch);
        if (window == 0) return true;
        size_t n = std::min<size_t>(c.toChannel.size() - c.toChannelAt, window);
        int put =
            L.channelWrite(c.ch, c.toChannel.data() + c.toChannelAt, static_cast<uint32_t>(n));
        if (put < 0) {
          endRelay(c, sessionError(session, kConnectionClosed));
          return false;
        }
        c.toChannelAt += static_cast<size_t>(put);
        if (c.toChannelAt < c.toChannel.size()) return true;
        c.toChannel.clear();
        c.toChannelAt = 0;
      }
      if (c.socketEof) {
        endRelay(c, "");
        return false;
      }
      if (!c.socketReadable || writePending()) return true;
      platform::ErrorOr<platform::Transfer> r =
          platform::ReceiveNow(c.socket, buffer.data(), buffer.size());
      if (!r) {
        endRelay(c, r.error().Message());
        return false;
      }
      if (r->wouldBlock) {
        c.socketReadable = false;
        return true;
      }
      if (r->count == 0) {
        c.socketEof = true;
        continue;
      }
      c.toChannel.assign(buffer.data(), r->count);
    }
  }

  void advanceListens() {
    while (!listens.empty()) {
      Request& r = *listens.front();
      int bound = 0;
      int rc = L.listenForward(session, "0.0.0.0", r.port, &bound);
      if (rc == SSH_AGAIN) return;
      if (rc == SSH_OK) {
        listening.insert(r.port);
        {
          std::lock_guard hold(owner->mu_);
          owner->forwarded_[r.port];
        }
        r.reply->finish("");
      } else {
        r.reply->finish(sessionError(session, kForwardDenied));
      }
      listens.pop_front();
    }
  }

  void acceptForwarded() {
    if (listening.empty()) return;
    for (;;) {
      int port = 0, originPort = 0;
      char* origin = nullptr;
      ssh_channel ch = L.acceptForward(session, 0, &port, &origin, &originPort);
      if (origin) L.freeChars(origin);
      if (!ch) return;
      Channel& c = add(ChannelKind::Forwarded, ch);
      c.phase = Phase::Idle;
      c.dataReady = true;
      if (!listening.contains(port)) {
        destroy(c.id);
        continue;
      }
      std::lock_guard hold(owner->mu_);
      owner->forwarded_[port].push_back(c.id);
      owner->changed_.notify_all();
    }
  }

  // One round of work after the sockets were polled. False when the session has ended.
  bool step(std::string& why) {
    // libssh reads and writes the session's socket only when it is ready (each look costs a
    // system call). The I/O thread takes no signals, so a failed poll is the session's own
    // failure.
    if (sessionReady && L.eventPoll(event, 0) == SSH_ERROR) {
      why = sessionError(session, kConnectionClosed);
      return false;
    }
    if (dead(why) || !keepAlive(why)) return false;
    bool packetsSeen = sessionReady || activity;
    activity = false;
    std::vector<uint64_t> ids;
    ids.reserve(channels.size());
    for (auto& [id, c] : channels) ids.push_back(id);
    for (uint64_t id : ids) {
      auto it = channels.find(id);
      if (it == channels.end()) continue;
      Channel& c = *it->second;
      if (c.kind == ChannelKind::Exec) {
        advanceExec(c);
      } else if (c.phase == Phase::Opening) {
        advanceDial(c);
      } else if (c.phase == Phase::Relaying) {
        if (channelToSocket(c)) socketToChannel(c);
      }
    }
    advanceListens();
    // New forwarded connections arrive as packets: look for them only after packets came in.
    if (packetsSeen || activity) acceptForwarded();
    return !dead(why);
  }

  void shutdown(const std::string& why) {
    std::vector<uint64_t> ids;
    for (auto& [id, c] : channels) ids.push_back(id);
    for (uint64_t id : ids) {
      Channel& c = *channels[id];
      if (c.reply) c.reply->finish(why);
      destroy(id);
    }
    for (auto& r : listens) r->reply->finish(why);
    listens.clear();
    L.eventRemoveSession(event, session);
    L.eventFree(event);
    L.disconnect(session);
    L.freeSession(session);
    tcpSocket.close();
  }
};

// ---------------------------------------------------------------------------------------
// Opening, the I/O thread, and the operations tasks call

// The handshake, host-key check and authentication, in blocking mode on the I/O thread.
// libssh's blocking waits do not resume after a signal, and the collector pauses the threads
// it knows with signals: the waits run as blocking calls the collector leaves alone. On
// success the session is ready for the event loop; otherwise returns why.
std::string Connection::Loop::handshake(const ClientSettings& settings, SocketId tcp) {
  platform::Socket owned(tcp);
  Key expected;
  std::string keyType;
  importHostKey(settings.hostKey, expected, keyType);
  ssh_session s = L.newSession();
  if (!s) return kCannotMakeSession;
  bool noConfig = false;
  socket_t fd = static_cast<socket_t>(tcp);
  std::string hostKeys = hostKeyAlgorithms(keyType);
  bool set =
      L.optionsSet(s, SSH_OPTIONS_PROCESS_CONFIG, &noConfig) == 0 &&
      L.optionsSet(s, SSH_OPTIONS_HOST, settings.host.c_str()) == 0 &&
      (settings.user.empty() || L.optionsSet(s, SSH_OPTIONS_USER, settings.user.c_str()) == 0) &&
      L.optionsSet(s, SSH_OPTIONS_KEY_EXCHANGE, kKeyExchanges) == 0 &&
      L.optionsSet(s, SSH_OPTIONS_CIPHERS_C_S, kCiphers) == 0 &&
      L.optionsSet(s, SSH_OPTIONS_CIPHERS_S_C, kCiphers) == 0 &&
      L.optionsSet(s, SSH_OPTIONS_HOSTKEYS, hostKeys.c_str()) == 0 &&
      L.optionsSet(s, SSH_OPTIONS_FD, &fd) == 0;
  if (!set) {
    std::string why = sessionError(s, kCannotApplySettings);
    L.freeSession(s);
    return why;
  }
  auto failWith = [&](std::string why) {
    L.disconnect(s);
    L.freeSession(s);
    return why;
  };
  int connected = SSH_ERROR;
  RunBlocking([&] { connected = L.connect(s); });
  if (connected != SSH_OK) return failWith(sessionError(s, kHandshakeFailed));
  Key presented;
  if (L.serverPublicKey(s, &presented.key) != SSH_OK ||
      L.keyCompare(presented.key, expected.key, SSH_KEY_CMP_PUBLIC) != 0) {
    return failWith(kHostKeyMismatch);
  }
  int auth = SSH_AUTH_ERROR;
  if (!settings.privateKey.empty()) {
    Key identity;
    if (L.importPrivateKey(settings.privateKey.c_str(), nullptr, nullptr, nullptr, &identity.key) ==
        SSH_OK)
      RunBlocking([&] { auth = L.authPublicKey(s, nullptr, identity.key); });
  } else {
    RunBlocking([&] { auth = L.authPassword(s, nullptr, settings.password.c_str()); });
  }
  if (auth != SSH_AUTH_SUCCESS) return failWith(sessionError(s, kCannotAuthenticate));
  event = L.eventNew();
  if (!event || L.eventAddSession(event, s) != SSH_OK) {
    if (event) L.eventFree(event);
    return failWith(kCannotWatch);
  }
  session = s;
  sessionSocket = L.getFd(s);
  tcpSocket = std::move(owned);
  L.setBlocking(s, 0);
  return {};
}

ErrorOr<std::unique_ptr<Connection>> Connection::Open(const ClientSettings& settings) {
  if (auto loaded = LoadLib(); !loaded) return std::move(loaded).error();
  if (ErrorOr<void> checked = CheckHostKey(settings.hostKey); !checked)
    return std::move(checked).error();
  platform::ErrorOr<platform::HostPort> target = platform::SplitHostPort(settings.hostPort);
  if (!target) return SshError("dial tcp " + settings.hostPort + ": " + target.error().Message());
  platform::ErrorOr<platform::Socket> dialed =
      platform::ConnectTcp(target->host, target->port, kConnectTimeoutMs);
  if (!dialed) return std::move(dialed).error();
  platform::Socket tcp = std::move(dialed).value();

  std::unique_ptr<Connection> conn(new Connection());
  if (!conn->waker_.ok()) return SshError(kNoWaker);
  conn->loop_ = std::make_unique<Loop>();
  conn->loop_->owner = conn.get();
  conn->setup_ = std::make_unique<Setup>(settings);
  conn->setup_->settings.host = target->host;
  conn->setup_->socket = tcp.release();
  conn->ended_ = false;
  platform::ErrorOr<void> started =
      StartCollectorThread([](void* self) { static_cast<Connection*>(self)->run(); }, conn.get());
  if (!started) {
    conn->ended_ = true;
    platform::Socket(conn->setup_->socket).close();
    return SshError(kNoThread + started.error().Reason());
  }
  // The thread answers once the handshake has ended either way; on failure it has ended too.
  std::unique_lock hold(conn->mu_);
  conn->changed_.wait(hold, [&] { return conn->setup_->done; });
  if (!conn->setup_->error.empty()) {
    SystemError failed = SshError(conn->setup_->error);
    conn->changed_.wait(hold, [&] { return conn->ended_; });
    return failed;
  }
  return conn;
}

Connection::~Connection() { Close(); }

ErrorOr<void> Connection::CheckOpen() {
  std::lock_guard hold(mu_);
  if (ended_) return SshError(endError_.empty() ? std::string(kConnectionClosed) : endError_);
  if (closing_) return SshError(std::string(kConnectionClosed));
  return {};
}

void Connection::Close() {
  std::unique_lock hold(mu_);
  if (!ended_) {
    closing_ = true;
    waker_.Wake();
    changed_.wait(hold, [&] { return ended_; });
  }
  // The I/O thread has ended and wakes go through this lock: the event can go now.
  waker_.Close();
}

void Connection::run() {
  Loop& loop = *loop_;
  std::string why = loop.handshake(setup_->settings, setup_->socket);
  if (!why.empty()) StopCryptoThread();
  {
    std::lock_guard hold(mu_);
    WipeSettings(setup_->settings);
    setup_->done = true;
    setup_->error = why;
    if (!why.empty()) {
      endError_ = why;
      ended_ = true;
    }
    changed_.notify_all();
  }
  if (!why.empty()) return;
  std::vector<platform::PollEntry> entries;
  std::vector<Channel*> polled;
  for (;;) {
    std::deque<std::shared_ptr<Request>> incoming;
    {
      std::lock_guard hold(mu_);
      if (closing_) break;
      incoming.swap(requests_);
    }
    for (const auto& r : incoming) loop.take(r);
    if (!loop.step(why)) break;

    entries.clear();
    polled.clear();
    entries.push_back({waker_.id(), true, false});
    entries.push_back({loop.sessionSocket, true, loop.writePending()});
    bool blocked = loop.writePending();
    for (auto& [id, c] : loop.channels) {
      if (c->phase != Phase::Relaying) continue;
      bool read = !c->socketEof && c->toChannelAt >= c->toChannel.size() && !blocked;
      bool write = c->toSocketAt < c->toSocket.size();
      if (!read && !write) continue;
      entries.push_back({c->socket, read, write});
      polled.push_back(c.get());
    }
    // Something that arrived during this round may wait in a channel's buffer: look again
    // at once. Otherwise sleep until a socket is ready; the bound is only a safety net.
    int timeout = loop.activity ? 0 : 250;
    if (!platform::PollSockets(entries, timeout)) continue;
    // After a quiet safety interval libssh gets a look all the same.
    bool quiet = true;
    for (const platform::PollEntry& e : entries) quiet = quiet && !e.readable && !e.writable;
    loop.sessionReady = entries[1].readable || entries[1].writable || quiet;
    if (entries[1].readable) loop.heard();
    if (entries[0].readable) waker_.Drain();
    for (size_t i = 0; i < polled.size(); ++i) {
      if (entries[i + 2].readable) polled[i]->socketReadable = true;
    }
  }
  if (why.empty()) why = std::string(kConnectionClosed);
  loop.shutdown(why);
  StopCryptoThread();
  std::lock_guard hold(mu_);
  for (auto& r : requests_) {
    if (r->ownsSocket) platform::Socket(r->socket).close();
    r->reply->finish(why);
  }
  requests_.clear();
  endError_ = why;
  ended_ = true;
  changed_.notify_all();
}

std::shared_ptr<Connection::Reply> Connection::submit(std::shared_ptr<Request> request) {
  std::shared_ptr<Reply> reply = request->reply;
  {
    std::lock_guard hold(mu_);
    if (closing_ || ended_) {
      if (request->ownsSocket) platform::Socket(request->socket).close();
      reply->finish(ended_ ? endError_ : std::string(kConnectionClosed));
      return reply;
    }
    requests_.push_back(std::move(request));
    waker_.Wake();  // under the lock: Close gives the event back under it
  }
  return reply;
}

ErrorOr<std::string> Connection::Execute(const std::string& commandLine) {
  auto r = std::make_shared<Request>();
  r->kind = Request::Kind::Exec;
  r->text = commandLine;
  auto reply = submit(std::move(r));
  reply->wait(-1);
  if (!reply->error.empty()) return SshError(std::move(reply->error));
  return std::move(reply->output);
}

ErrorOr<void> Connection::ListenForward(int port) {
  auto r = std::make_shared<Request>();
  r->kind = Request::Kind::Listen;
  r->port = port;
  auto reply = submit(std::move(r));
  reply->wait(-1);
  if (!reply->error.empty()) return SshError(std::move(reply->error));
  return {};
}

ErrorOr<uint64_t> Connection::AcceptForwarded(int port) {
  std::unique_lock hold(mu_);
  auto& ready = forwarded_[port];
  changed_.wait(hold, [&] { return !ready.empty() || ended_ || closing_; });
  if (!ready.empty()) {
    uint64_t id = ready.front();
    ready.pop_front();
    return id;
  }
  return SshError(ended_ ? endError_ : std::string(kConnectionClosed));
}

ErrorOr<uint64_t> Connection::Dial(const std::string& host, int port, int timeoutMs) {
  // A NUL would name a shorter host to libssh.
  if (host.find('\0') != std::string::npos) return SshError(kInvalidHost);
  auto r = std::make_shared<Request>();
  r->kind = Request::Kind::Dial;
  r->text = host;
  r->port = port;
  auto reply = submit(std::move(r));
  if (!reply->wait(timeoutMs)) return SshError(kDialTimeout);
  if (!reply->error.empty()) return SshError(std::move(reply->error));
  return reply->channel;
}

ErrorOr<void> Connection::Relay(uint64_t channel, platform::Socket& socket, RelayMode mode) {
  auto r = std::make_shared<Request>();
  r->kind = Request::Kind::Relay;
  r->channel = channel;
  r->mode = mode;
  r->ownsSocket = mode == RelayMode::SocketSide;
  r->socket = r->ownsSocket ? socket.release() : socket.id();
  auto reply = submit(std::move(r));
  if (mode == RelayMode::SocketSide) return {};
  reply->wait(-1);
  if (!reply->error.empty()) return SshError(std::move(reply->error));
  return {};
}

void Connection::Discard(uint64_t channel) {
  auto r = std::make_shared<Request>();
  r->kind = Request::Kind::Discard;
  r->channel = channel;
  submit(std::move(r));
}

}  // namespace loam::ssh
