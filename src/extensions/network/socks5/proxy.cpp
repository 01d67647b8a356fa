// The SOCKS5 proxy of an SSH session: one accept loop on the caller's thread, one task per
// client. A client's destination is reached either directly or through a channel of the
// SSH connection, as the script's `needProxy` decides; every failure goes to `report`.
#include "extensions/network/socks5/proxy.h"

#include <exception>
#include <string>

#include "core/gc.h"
#include "core/thread.h"
#include "extensions/network/socks5/request.h"
#include "extensions/network/ssh/session.h"
#include "platform/platform.h"
#include "platform/sockets.h"

namespace loam::socks5 {

namespace {

// The proxy listens on loopback only: it asks for no authentication, so on every interface
// it would hand anyone who can reach this machine a way into the SSH server's network.
constexpr const char* kListenAddress = "127.0.0.1";
constexpr int kHandshakeLimitMs = 30000;
constexpr int kDialLimitMs = 10000;
// The pause after a failed accept (out of descriptors, say), so the loop does not spin.
constexpr int kAcceptRetryMs = 100;

// What every client task of one proxy shares. Collected: the tasks reach it from their
// captures, which the collector scans.
struct Proxy {
  ssh::SshSession* session;
  Lisp* env;
  Token needProxy;
  Token report;
};

void report(const Proxy& p, std::string_view first, std::string_view second) {
  if (p.report.type == Type::Nil) return;  // the call would fail, and its error is ignored
  (void)p.env->NativeEval({p.report, first, second});
}

// A read of the greeting or request that failed, and whether it is reported.
struct Stop {
  std::string error;
  std::string_view reportWith;  // empty: stop without a report
};

void sendFailure(platform::SocketId client, uint8_t code) {
  (void)platform::SendAll(client, FailureReply(code));  // the client may be gone already
}

// Reads from the client until the parser is done or fails. A read error is reported with
// "SOCKS5" while fewer than `quietAfter` bytes have arrived, and silently after that.
Parsed readMessage(platform::SocketId client, Parsed (*parse)(std::string_view), size_t quietAfter,
                   Stop& stop) {
  std::string bytes;
  for (;;) {
    Parsed p = parse(bytes);
    if (p.status != Parsed::Status::NeedMore) return p;
    size_t have = bytes.size();
    bytes.resize(p.need);
    platform::ErrorOr<void> r = platform::ReceiveFull(client, bytes.data() + have, p.need - have);
    if (!r) {
      stop.error = r.error().Message();
      stop.reportWith = have < quietAfter ? kReportSocks : std::string_view();
      Parsed failedRead;
      failedRead.status = Parsed::Status::Failed;
      return failedRead;
    }
  }
}

// The connection procedure: greeting, request, the route `needProxy` picks, the reply and
// the relay. Every failure ends this client only.
void serve(const Proxy& proxy, platform::Socket& client) {
  platform::SocketId id = client.id();
  auto reportSocks = [&](const std::string& error) { report(proxy, error, kReportSocks); };

  if (platform::ErrorOr<void> limited = platform::SetReadTimeout(id, kHandshakeLimitMs); !limited)
    return reportSocks(limited.error().Message());
  Stop stop;
  Parsed greeting = readMessage(id, ParseGreeting, SIZE_MAX, stop);
  if (greeting.status == Parsed::Status::Failed) {
    if (!stop.error.empty()) return reportSocks(stop.error);
    return report(proxy, greeting.error, greeting.reportWith);
  }
  if (platform::ErrorOr<void> w = platform::SendAll(id, std::string_view("\x05\x00", 2)); !w)
    return reportSocks(w.error().Message());
  Parsed request = readMessage(id, ParseRequest, 4, stop);
  if (request.status == Parsed::Status::Failed) {
    if (!stop.error.empty()) {
      if (!stop.reportWith.empty()) reportSocks(stop.error);
      return;
    }
    sendFailure(id, static_cast<uint8_t>(request.reply));
    return report(proxy, request.error, request.reportWith);
  }
  if (!platform::SetReadTimeout(id, 0)) return;

  const std::string& host = request.host;
  auto failHost = [&](const std::string& error, bool reply) {
    if (reply) sendFailure(id, kReplyHostUnreachable);
    report(proxy, error, host);
  };
  Result answer = proxy.env->NativeEval({proxy.needProxy, host});
  if (!answer) return failHost(std::string(answer.err.text()), true);

  std::string error;
  if (answer.value.Bool()) {
    ssh::Connection& ssh = proxy.session->connection();
    ssh::ErrorOr<uint64_t> channel = ssh.Dial(host, request.port, kDialLimitMs);
    if (!channel) return failHost(channel.error().Message(), true);
    // A channel has no address of its own on this side.
    if (platform::ErrorOr<void> w = platform::SendAll(id, SuccessReply(std::string(4, '\0'), 0));
        !w) {
      ssh.Discard(*channel);
      return failHost(w.error().Message(), false);
    }
    if (ssh::ErrorOr<void> relayed = ssh.Relay(*channel, client, ssh::RelayMode::FirstEnd);
        !relayed)
      error = relayed.error().Message();
  } else {
    platform::ErrorOr<platform::Socket> target =
        platform::ConnectTcp(host, std::to_string(request.port), kDialLimitMs);
    if (!target) return failHost(target.error().Message(), true);
    platform::ErrorOr<platform::SocketAddress> bound = platform::LocalAddress(target->id());
    if (!bound) return failHost(bound.error().Message(), true);
    if (platform::ErrorOr<void> w = platform::SendAll(id, SuccessReply(bound->ip, bound->port)); !w)
      return failHost(w.error().Message(), false);
    if (platform::ErrorOr<void> relayed = platform::RelaySockets(id, target->id()); !relayed)
      error = relayed.error().Message();
  }
  if (!error.empty() && error != "EOF") failHost(error, false);
}

// A client's task: the procedure, with any fault caught here so the proxy goes on.
void clientTask(const Proxy* proxy, platform::SocketId id) {
  platform::Socket client(id);
  std::string fault;
  try {
    serve(*proxy, client);
    return;
  } catch (const std::exception& e) {
    fault = e.what();
  } catch (...) {
    fault = "unknown fault";
  }
  client.close();
  // The report below keeps the fault even when standard output is gone.
  (void)platform::WriteStdout("Recovered from panic: " + fault + "\n");
  report(*proxy, "panic", fault);
}

}  // namespace

Result ProxyOperation(const Native& self, Args& a) {
  TRY(a.countAtLeast(1));
  int64_t port = TRY(a.evalInt(0));
  Token needProxy = a.size() > 1 ? TRY(a.eval(1)) : NilToken;
  Token reportFn = a.size() > 2 ? TRY(a.eval(2)) : NilToken;
  Proxy* proxy = gcNew<Proxy>(Proxy{&ssh::SessionOf(self), a.env(), needProxy, reportFn});

  std::string failedListen = "failed to listen on port " + std::to_string(port) + ": ";
  if (port < 0 || port > 65535)
    return Fail(failedListen + "listen tcp: invalid port " + std::to_string(port));
  platform::ErrorOr<platform::Socket> listening =
      platform::ListenTcp(kListenAddress, static_cast<int>(port));
  if (!listening) return Fail(failedListen + listening.error().Message());
  platform::Socket listener = std::move(listening).value();
  for (;;) {
    platform::ErrorOr<platform::Socket> client = platform::AcceptTcp(listener);
    if (!client) {
      report(*proxy, kReportUnknownDomain, client.error().Message());
      platform::SleepMillis(kAcceptRetryMs);
      continue;
    }
    platform::SocketId id = client->release();
    try {
      SpawnThread([proxy, id] { clientTask(proxy, id); });
    } catch (const std::exception& e) {
      platform::Socket(id).close();
      report(*proxy, kReportUnknownDomain, e.what());
    }
  }
}

}  // namespace loam::socks5
