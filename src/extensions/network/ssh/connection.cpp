// The SSH connection: handshake on the caller's thread, then one I/O thread per connection.
#include "extensions/network/ssh/connection.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <set>
#include <sstream>
#include <variant>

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

// The five things a task asks of the I/O thread, each with what it needs.
namespace {
// Run a command line on a session channel.
struct ExecRequest {
  std::string commandLine;
};
// Open a channel from the server to host:port.
struct DialRequest {
  std::string host;
  int port;
};
// Have the server listen on a port for forwarded connections.
struct ListenRequest {
  int port;
};
// Relay an idle channel to a socket. With RelayMode::SocketSide the request owns the
// socket, and closes it if the relay never starts.
struct RelayRequest {
  uint64_t channel;
  SocketId socket;
  RelayMode mode;
  bool ownsSocket() const { return mode == RelayMode::SocketSide; }
};
// Close a channel that will not be relayed.
struct DiscardRequest {
  uint64_t channel;
};
}  // namespace

struct Connection::Request {
  template <class What>
  explicit Request(What w) : what(std::move(w)) {}

  // Closes the socket a relay request owns: the request will not be carried out.
  void dropSocket() const {
    const auto* relay = std::get_if<RelayRequest>(&what);
    if (relay && relay->ownsSocket()) platform::Socket(relay->socket).close();
  }

  std::variant<ExecRequest, DialRequest, ListenRequest, RelayRequest, DiscardRequest> what;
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

// A command's channel (Opening, Requesting, Running) or a channel relayed to a socket
// (Opening when dialled, then Idle until a relay takes it, then Relaying).
enum class Phase { Opening, Requesting, Running, Idle, Relaying };

// What a command's channel gathers.
struct Command {
  std::string line;
  std::string output;  // standard output; standard error is discarded
  bool exitSeen = false;
  int exitStatus = 0;
  std::string exitSignal;
};

// A channel whose bytes go to and from a socket: one dialled by a task, or one the server
// forwarded. Bytes that arrive before the relay starts wait in toSocket.
struct Pipe {
  std::string host;  // where a dialled channel leads; empty when forwarded
  int port = 0;
  SocketId socket = platform::kNoSocket;
  bool ownsSocket = false;
  RelayMode mode = RelayMode::FirstEnd;
  std::string toSocket, toChannel;
  size_t toSocketAt = 0, toChannelAt = 0;
  bool socketReadable = false;
  bool socketEof = false;
  bool halfClosed = false;
};

struct Channel {
  uint64_t id = 0;
  Phase phase = Phase::Opening;
  ssh_channel ch = nullptr;
  ssh_channel_callbacks_struct callbacks{};
  bool* activity = nullptr;  // the loop's flag: something arrived
  std::shared_ptr<Connection::Reply> reply;
  // Filled by the callbacks.
  bool dataReady = false;
  bool remoteEof = false;
  bool remoteClosed = false;
  std::variant<Command, Pipe> use;

  // The command this channel runs; null for a relayed channel.
  Command* command() { return std::get_if<Command>(&use); }
  Pipe& pipe() { return std::get<Pipe>(use); }
};

int onData(ssh_session, ssh_channel, void* data, uint32_t len, int isStderr, void* user) {
  auto* c = static_cast<Channel*>(user);
  *c->activity = true;
  if (isStderr) return static_cast<int>(len);  // standard error is discarded
  if (Command* command = c->command()) {
    command->output.append(static_cast<const char*>(data), len);
    return static_cast<int>(len);
  }
  Pipe& p = c->pipe();
  // Taken straight into the bytes waiting for the socket, up to a bound; the rest stays in
  // libssh's buffer, which counts against the channel's window and so holds the sender
  // back, and is read once the socket has taken what waits.
  size_t pending = p.toSocket.size() - p.toSocketAt;
  if (pending >= kRelayBuffer) {
    c->dataReady = true;
    return 0;
  }
  if (p.toSocketAt > 0 && p.toSocketAt >= p.toSocket.size() / 2) {
    p.toSocket.erase(0, p.toSocketAt);
    p.toSocketAt = 0;
  }
  uint32_t take = std::min<uint32_t>(len, static_cast<uint32_t>(kRelayBuffer - pending));
  p.toSocket.append(static_cast<const char*>(data), take);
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
  if (Command* command = static_cast<Channel*>(user)->command()) {
    command->exitSeen = true;
    command->exitStatus = status;
  }
}

void onExitSignal(ssh_session, ssh_channel, const char* signal, int, const char*, const char*,
                  void* user) {
  if (Command* command = static_cast<Channel*>(user)->command())
    command->exitSignal = signal && *signal ? signal : "unknown";
}

std::string exitError(const Command& c) {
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

  Channel& add(ssh_channel ch, std::variant<Command, Pipe> use) {
    auto c = std::make_unique<Channel>();
    c->id = nextId++;
    c->use = std::move(use);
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
    if (const Pipe* p = std::get_if<Pipe>(&c.use); p && p->ownsSocket)
      platform::Socket(p->socket).close();
    channels.erase(it);
  }

  void fail(Channel& c, const std::string& why) {
    if (c.reply) c.reply->finish(why);
    destroy(c.id);
  }

  // A request from a task, taken in by the I/O thread.
  void take(const std::shared_ptr<Request>& r) {
    std::visit([&](auto& what) { takeOne(what, r); }, r->what);
  }

  // A new channel for a command or a dialled connection; it opens in the next rounds.
  void open(std::variant<Command, Pipe> use, const std::shared_ptr<Request>& r) {
    ssh_channel ch = L.channelNew(session);
    if (!ch) {
      r->reply->finish(sessionError(session, kNoChannel));
      return;
    }
    add(ch, std::move(use)).reply = r->reply;
  }
  void takeOne(ExecRequest& exec, const std::shared_ptr<Request>& r) {
    Command command;
    command.line = std::move(exec.commandLine);
    open(std::move(command), r);
  }
  void takeOne(DialRequest& dial, const std::shared_ptr<Request>& r) {
    Pipe pipe;
    pipe.host = std::move(dial.host);
    pipe.port = dial.port;
    open(std::move(pipe), r);
  }
  void takeOne(const ListenRequest&, const std::shared_ptr<Request>& r) { listens.push_back(r); }
  void takeOne(const RelayRequest& relay, const std::shared_ptr<Request>& r) {
    auto it = channels.find(relay.channel);
    if (it == channels.end() || it->second->phase != Phase::Idle) {
      r->dropSocket();
      r->reply->finish(std::string(kConnectionClosed));
      return;
    }
    Channel& c = *it->second;
    Pipe& p = c.pipe();
    c.phase = Phase::Relaying;
    p.socket = relay.socket;
    p.ownsSocket = relay.ownsSocket();
    p.mode = relay.mode;
    c.reply = relay.mode == RelayMode::FirstEnd ? r->reply : nullptr;
    p.socketReadable = true;
    c.dataReady = true;  // whatever arrived before the relay started
  }
  void takeOne(const DiscardRequest& discard, const std::shared_ptr<Request>&) {
    destroy(discard.channel);
  }

  void advanceExec(Channel& c, Command& command) {
    if (c.phase == Phase::Opening) {
      int rc = L.channelOpenSession(c.ch);
      if (rc == SSH_AGAIN) return;
      if (rc != SSH_OK) return fail(c, sessionError(session, kNoSession));
      c.phase = Phase::Requesting;
    }
    if (c.phase == Phase::Requesting) {
      int rc = L.channelRequestExec(c.ch, command.line.c_str());
      if (rc == SSH_AGAIN) return;
      if (rc != SSH_OK) return fail(c, sessionError(session, kCannotRun));
      L.channelSendEof(c.ch);  // an empty standard input
      c.phase = Phase::Running;
    }
    if (c.phase == Phase::Running && (c.remoteClosed || L.channelIsClosed(c.ch))) {
      std::string why = exitError(command);
      if (c.reply) c.reply->finish(why, why.empty() ? std::move(command.output) : std::string());
      destroy(c.id);
    }
  }

  void advanceDial(Channel& c) {
    const Pipe& p = c.pipe();
    int rc = L.channelOpenForward(c.ch, p.host.c_str(), p.port, "127.0.0.1", 0);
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
    Pipe& p = c.pipe();
    for (;;) {
      if (p.toSocketAt < p.toSocket.size()) {
        std::string_view rest(p.toSocket.data() + p.toSocketAt, p.toSocket.size() - p.toSocketAt);
        platform::ErrorOr<platform::Transfer> w = platform::SendNow(p.socket, rest);
        if (!w) {
          endRelay(c, w.error().Message());
          return false;
        }
        p.toSocketAt += w->count;
        if (p.toSocketAt < p.toSocket.size()) return true;
        p.toSocket.clear();
        p.toSocketAt = 0;
      }
      if (!c.dataReady) break;
      int n = L.channelReadNow(c.ch, buffer.data(), static_cast<uint32_t>(buffer.size()), 0);
      if (n > 0) {
        // After anything a callback took during this read: that came first.
        p.toSocket.append(buffer.data(), static_cast<size_t>(n));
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
      if (p.mode == RelayMode::FirstEnd || c.remoteClosed) {
        endRelay(c, "");
        return false;
      }
      if (!p.halfClosed) {
        // A socket that cannot be half-closed still ends with the relay.
        (void)platform::ShutdownWrite(p.socket);
        p.halfClosed = true;
      }
    }
    return true;
  }

  // Moves bytes from the socket to the channel while the channel's window allows.
  // False when the relay has ended.
  bool socketToChannel(Channel& c) {
    Pipe& p = c.pipe();
    for (;;) {
      if (p.toChannelAt < p.toChannel.size()) {
        if (c.remoteClosed) {
          endRelay(c, "");
          return false;
        }
        uint32_t window = L.channelWindow(c.ch);
        if (window == 0) return true;
        size_t n = std::min<size_t>(p.toChannel.size() - p.toChannelAt, window);
        int put =
            L.channelWrite(c.ch, p.toChannel.data() + p.toChannelAt, static_cast<uint32_t>(n));
        if (put < 0) {
          endRelay(c, sessionError(session, kConnectionClosed));
          return false;
        }
        p.toChannelAt += static_cast<size_t>(put);
        if (p.toChannelAt < p.toChannel.size()) return true;
        p.toChannel.clear();
        p.toChannelAt = 0;
      }
      if (p.socketEof) {
        endRelay(c, "");
        return false;
      }
      if (!p.socketReadable || writePending()) return true;
      platform::ErrorOr<platform::Transfer> r =
          platform::ReceiveNow(p.socket, buffer.data(), buffer.size());
      if (!r) {
        endRelay(c, r.error().Message());
        return false;
      }
      if (r->wouldBlock) {
        p.socketReadable = false;
        return true;
      }
      if (r->count == 0) {
        p.socketEof = true;
        continue;
      }
      p.toChannel.assign(buffer.data(), r->count);
    }
  }

  void advanceListens() {
    while (!listens.empty()) {
      Request& r = *listens.front();
      int bound = 0;
      int port = std::get<ListenRequest>(r.what).port;
      int rc = L.listenForward(session, "0.0.0.0", port, &bound);
      if (rc == SSH_AGAIN) return;
      if (rc == SSH_OK) {
        listening.insert(port);
        {
          std::lock_guard hold(owner->mu_);
          owner->forwarded_[port];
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
      Channel& c = add(ch, Pipe{});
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
    // system call). The poll does not wait, so no signal (the collector's reach this thread)
    // can interrupt it: a failed poll is the session's own failure.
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
      if (Command* command = c.command()) {
        advanceExec(c, *command);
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
  std::vector<Pipe*> polled;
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
      Pipe& p = c->pipe();
      bool read = !p.socketEof && p.toChannelAt >= p.toChannel.size() && !blocked;
      bool write = p.toSocketAt < p.toSocket.size();
      if (!read && !write) continue;
      entries.push_back({p.socket, read, write});
      polled.push_back(&p);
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
    r->dropSocket();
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
      request->dropSocket();
      reply->finish(ended_ ? endError_ : std::string(kConnectionClosed));
      return reply;
    }
    requests_.push_back(std::move(request));
    waker_.Wake();  // under the lock: Close gives the event back under it
  }
  return reply;
}

ErrorOr<std::string> Connection::Execute(const std::string& commandLine) {
  auto reply = submit(std::make_shared<Request>(ExecRequest{commandLine}));
  reply->wait(-1);
  if (!reply->error.empty()) return SshError(std::move(reply->error));
  return std::move(reply->output);
}

ErrorOr<void> Connection::ListenForward(int port) {
  auto reply = submit(std::make_shared<Request>(ListenRequest{port}));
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
  auto reply = submit(std::make_shared<Request>(DialRequest{host, port}));
  if (!reply->wait(timeoutMs)) return SshError(kDialTimeout);
  if (!reply->error.empty()) return SshError(std::move(reply->error));
  return reply->channel;
}

ErrorOr<void> Connection::Relay(uint64_t channel, platform::Socket& socket, RelayMode mode) {
  RelayRequest relay{channel, platform::kNoSocket, mode};
  relay.socket = relay.ownsSocket() ? socket.release() : socket.id();
  auto reply = submit(std::make_shared<Request>(relay));
  if (mode == RelayMode::SocketSide) return {};
  reply->wait(-1);
  if (!reply->error.empty()) return SshError(std::move(reply->error));
  return {};
}

void Connection::Discard(uint64_t channel) {
  submit(std::make_shared<Request>(DiscardRequest{channel}));
}

}  // namespace loam::ssh
