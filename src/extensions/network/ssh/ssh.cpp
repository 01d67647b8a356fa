// SSH sessions: with-ssh, and the three operations it hands to its function (execute,
// forward, proxy).
#include <string>
#include <vector>

#include "core/args.h"
#include "core/registry.h"
#include "core/thread.h"
#include "extensions/crypto/crypt/codec.h"
#include "extensions/crypto/crypt/default_key.h"
#include "extensions/crypto/crypt/rsa.h"
#include "extensions/network/socks5/proxy.h"
#include "extensions/network/ssh/libssh_api.h"
#include "extensions/network/ssh/session.h"
#include "platform/process.h"
#include "platform/sockets.h"

namespace loam {

using ssh::Connection;
using ssh::SessionOf;

// The refusal for an empty key argument, which is neither a private key nor an encoded password.
static constexpr std::string_view kNoKey = "no key";
// The prefix for a key that is not a private key and also fails to decode as a password. The
// decoder's or the decryption's text follows it.
static constexpr std::string_view kPasswordError = "user password error: ";

// (execute word...): runs the words joined by spaces and returns the standard output.
static Result execute(const Native& self, Args& a) {
  Connection& conn = SessionOf(self).connection();
  // Checked before any word is evaluated, so on a closed connection no argument is evaluated.
  TRY(conn.CheckOpen());
  std::string line;
  for (size_t i = 0; i < a.size(); ++i) {
    // Words are joined with single spaces and are not quoted. For example, ("ls" "a b") sends the
    // line "ls a b", three words to the server.
    std::string_view word = TRY(a.evalString(i));
    if (i > 0) line += ' ';
    line += word;
  }
  // Fails on a nonzero exit status as well as on a channel error.
  std::string output = TRY(conn.Execute(line));
  return Token::MakeString(output);
}

// (forward remote-port local-host local-port): serves every connection the server accepts
// on its port from a task of its own; returns only when the connection has ended.
static Result forward(const Native& self, Args& a) {
  // The spawned tasks capture this session pointer, not a Connection reference, and each one
  // fetches the connection when it runs.
  ssh::SshSession* session = &SessionOf(self);
  TokenVec values;
  // Every argument is evaluated before the count is checked, so a wrong count still runs the side
  // effects of all arguments.
  for (size_t i = 0; i < a.size(); ++i) values.push_back(TRY(a.eval(i)));
  if (values.size() != 3) return ErrParaNum();
  int64_t remotePort = TRY(requireInt(values[0]));
  std::string_view host = TRY(requireString(values[1]));
  int64_t localPort = TRY(requireInt(values[2]));
  // Only the remote port is range-checked here, so 70000 fails as "ssh: invalid port 70000". The
  // local port goes to ConnectTcp as text, unchecked.
  if (remotePort < 0 || remotePort > 65535)
    return Fail("ssh: invalid port " + std::to_string(remotePort));

  Connection& conn = session->connection();
  TRY(conn.ListenForward(static_cast<int>(remotePort)));
  // The host is copied into a Str because `host` views an argument token, while tasks may still be
  // connecting after this call has returned.
  const Str* hostText = Str::Make(host);
  // Leaves only when AcceptForwarded fails, after the connection has ended, and that failure is
  // forward's result.
  for (;;) {
    uint64_t channel = TRY(conn.AcceptForwarded(static_cast<int>(remotePort)));
    SpawnThread([session, hostText, localPort, channel] {
      platform::ErrorOr<platform::Socket> local =
          platform::ConnectTcp(std::string(hostText->view()), std::to_string(localPort), -1);
      Connection& c = session->connection();
      // If the local connect fails, the forwarded channel is closed so the server sees it end. The
      // local error itself is dropped.
      if (!local) return c.Discard(channel);
      (void)c.Relay(channel, *local, ssh::RelayMode::SocketSide);  // returns at once
    });
  }
}

// The password inside an encoded password: base64 of its RSA encryption under the default
// key. Fails with the decoder's or the decryption's text.
static Outcome<std::string> decodePassword(std::string_view encoded) {
  // Two steps: base64 gives the cipher bytes, then RSA decrypts them with the default key. The
  // copy of the key is wiped whether or not decryption succeeded.
  auto cipher = crypt::Base64Decode(encoded);
  if (!cipher) return cipher.err;
  std::string key = TRY(crypt::DefaultRsaKey());
  auto plain = crypt::RsaDecrypt(cipher.value, key);
  crypt::WipeSecret(key);
  return plain;
}

// (with-ssh target key host-key function): connects, calls (function execute forward proxy)
// and closes the connection when it returns.
static Result withSsh(const Native&, Args& a) {
  // All four arguments are evaluated in order before any of them is checked.
  Token target = TRY(a.eval(0));
  Token key = TRY(a.eval(1));
  Token hostKey = TRY(a.eval(2));
  Token fn = TRY(a.eval(3));
  std::string_view targetText = TRY(requireString(target));
  std::string_view keyText = TRY(requireString(key));
  // A host key that is not a string throws a Fault, whereas a bad target or key returns a failure
  // through TRY.
  if (hostKey.type != Type::String)
    throw Fault(argtext::MustBe("with-ssh: host key", "string", hostKey));
  // Loaded before the target is parsed or a connection is opened, so Lib() is valid in all the
  // connection code that follows.
  TRY(ssh::LoadLib());

  ssh::SshTarget where = ssh::ParseSshTarget(targetText, platform::AccountName());
  ssh::ClientSettings settings;
  settings.user = where.user;
  settings.hostPort = where.hostPort;
  settings.hostKey = std::string(hostKey.text());
  std::string keyString(keyText);
  // Exactly one of privateKey and password gets set: a usable key is used as is, and any other
  // non-empty string must decode as a password.
  if (ssh::IsPrivateKey(keyString)) {
    settings.privateKey = std::move(keyString);
  } else if (keyString.empty()) {
    return Fail(kNoKey);
  } else {
    auto password = decodePassword(keyString);
    if (!password) return Fail(std::string(kPasswordError) + std::string(password.err.text()));
    settings.password = std::move(password.value);
  }
  ssh::ErrorOr<std::unique_ptr<Connection>> opened = Connection::Open(settings);
  // Wiped right after Open, whether Open succeeded or failed, so the secrets in this frame do not
  // outlive the attempt.
  ssh::WipeSettings(settings);
  std::unique_ptr<Connection> conn = TRY(opened);
  // fn is checked only after connecting, so a non-callable function costs a full handshake. The
  // new connection is closed before the type error is returned.
  if (!fn.isCallable()) {
    conn->Close();
    return ErrFitType();
  }
  // One session backs all three operation values, and proxy gets the same handle as execute and
  // forward.
  auto* session = new ssh::SshSession(std::move(conn));
  Token ops[] = {
      MakeNativeValue(session, execute, "execute"),
      MakeNativeValue(session, forward, "forward"),
      MakeNativeValue(session, socks5::ProxyOperation, "proxy"),
  };
  Result result = a.env()->NativeEval({fn, ops[0], ops[1], ops[2]});
  // Closed whether fn succeeded or failed, so tasks still blocked in forward or in relays get the
  // end error. The session object stays as long as something refers to it.
  session->connection().Close();
  return result;
}

static const BuiltinDef kSsh[] = {
    {"with-ssh", withSsh, Exactly(4),
     "(with-ssh \"user@host:port\" key host-key (lambda (execute forward proxy) ...)) -> the "
     "function's result",
     Doc{.args = "target: string, \"user@host:port\"\n"
                 "key: string, a private key (PEM or OpenSSH form), or an encoded password\n"
                 "host-key: string, the server's public key as a line of authorized_keys\n"
                 "function: a lambda of three arguments: (execute word ...) runs a command and "
                 "gives its output; (forward remote-port local-host local-port) forwards a port "
                 "of the server to a local one; (proxy local-port) runs a SOCKS5 proxy through "
                 "the connection",
         .returns = "The function's result; the connection is closed when it returns.",
         .errors = "Connection, host-key and authentication failures with their messages (\"user\n"
                   "password error: ...\" for a key that is neither a key nor an encoded\n"
                   "password); errors of the function.",
         .example = "(with-ssh \"me@10.0.0.5:22\" my-key host-key\n"
                    "  (lambda (execute forward proxy) (execute \"uname\" \"-s\")))",
         .shows = "=> \"Linux\n\"",
         .notRun = "needs an SSH server"}},
};

void registerSsh() { RegisterBuiltins(kSsh); }

}  // namespace loam
