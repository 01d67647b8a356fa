// The WebSocket client built-in: (httpws url (lambda (receive send close) ...)).
//
// The connection lives while the function runs and is shut down when it returns, however it
// returns. Its three operations may be handed to other tasks: the connection's I/O thread
// keeps their frames apart.
#include <memory>
#include <string>

#include "core/args.h"
#include "core/registry.h"
#include "extensions/network/http/websocket_client.h"

namespace loam {

namespace {

constexpr std::string_view kNotWebSocketUrl = "URL protocal scheme must be ws://";
constexpr std::string_view kScheme = "ws://";
constexpr std::string_view kSendNotString = "send expects a string, not ";

// The connection behind one httpws call's operations. httpws shuts it down when its
// function returns; the operations, which a script may keep, then fail.
class WebSocketHolder final : public HostObject {
 public:
  explicit WebSocketHolder(std::shared_ptr<net::WebSocketConnection> c)
      : connection(std::move(c)) {}
  const std::shared_ptr<net::WebSocketConnection> connection;
};

net::WebSocketConnection& connectionOf(const Native& self) {
  return *static_cast<WebSocketHolder*>(self.Handle)->connection;
}

}  // namespace

static Result receive(const Native& self, Args&) {
  std::string message = TRY(connectionOf(self).Receive());
  return Token::MakeString(message);
}

static Result send(const Native& self, Args& a) {
  Token text = TRY(a.eval(0));
  if (text.type != Type::String)
    throw Fault(std::string(kSendNotString) + std::string(TypeName(text.type)));
  TRY(connectionOf(self).Send(text.text()));
  return NilToken;
}

static Result close(const Native& self, Args&) {
  TRY(connectionOf(self).Close());
  return NilToken;
}

static Result httpws(const Native&, Args& a) {
  Token url = TRY(a.eval(0));
  Token function = TRY(a.eval(1));
  if (url.type != Type::String) return ErrFitType();
  if (!url.text().starts_with(kScheme)) return Fail(kNotWebSocketUrl);
  if (function.type != Type::Func) return ErrFitType();

  net::WebSocketAddress address = TRY(net::ParseWebSocketUrl(url.text()));
  std::string origin = "http://" + std::string(url.text().substr(kScheme.size()));
  std::shared_ptr<net::WebSocketConnection> connection =
      TRY(net::WebSocketConnection::Open(address, origin));

  auto* holder = new WebSocketHolder(connection);
  // The operations carry no name: they print as 'native.
  Token receiveOp = MakeNativeValue(holder, receive, {}, Exactly(0));
  Token sendOp = MakeNativeValue(holder, send, {}, Exactly(1));
  Token closeOp = MakeNativeValue(holder, close);
  Result r = a.env()->NativeEval({function, receiveOp, sendOp, closeOp});
  (void)connection->Close();  // the script may have closed it already
  connection->Shutdown();
  return r;
}

static const BuiltinDef kWebSocket[] = {
    {"httpws", httpws, Exactly(2),
     "(httpws \"ws://host/path\" (lambda (receive send close) ...)) -> the function's result",
     Doc{.args = "url: string beginning with \"ws://\"\n"
                 "function: a lambda of three arguments: (receive) waits for the next message, "
                 "(send text) sends one, (close) closes the connection",
         .returns = "The function's result, after it returns; the connection is closed then. One\n"
                    "task may receive while another sends.",
         .errors = "The transport's message (\"Connection refused\"); receiving on a closed\n"
                   "connection fails.",
         .example = "(httpws \"ws://127.0.0.1:9001/echo\" (lambda (receive send close)\n"
                    "  (send \"ping\")\n  (receive)))",
         .shows = "=> \"ping\"",
         .notRun = "needs a WebSocket echo server on port 9001"}},
};

void registerWebSocket() { RegisterBuiltins(kWebSocket); }

}  // namespace loam
