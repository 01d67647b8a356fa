// The reverse proxy. A request is forwarded over an idle connection its loop kept to the
// target, or a new one; its body follows as it arrives, and the answer comes back as it
// arrives, or in one write when small. Interim answers are relayed, and a switched protocol
// becomes a tunnel of raw bytes both ways. Every wait on the target has the body idle limit.
#include "extensions/gateway/forwarder.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "extensions/gateway/settings.h"

namespace loam::gateway {

namespace {

using namespace std::chrono_literals;

// Connecting to a target may take this long.
constexpr auto kConnectLimit = 30s;
// Threads that resolve target names, at most.
constexpr int kResolverThreads = 4;

bool hasToken(std::string_view list, std::string_view token) {
  bool found = false;
  forEachListItem(list,
                  [&](std::string_view item) { found = found || beast::iequals(item, token); });
  return found;
}

// Copies the end-to-end headers of one message to another: the hop-by-hop ones, and the
// headers that Connection names, stay behind. An upgrade keeps Connection and Upgrade.
template <class From, class To>
void copyEndToEnd(const From& from, To& to, bool upgrade) {
  static constexpr std::string_view kHopByHop[] = {"Connection",
                                                   "Proxy-Connection",
                                                   "Keep-Alive",
                                                   "Proxy-Authenticate",
                                                   "Proxy-Authorization",
                                                   "Te",
                                                   "Trailer",
                                                   "Transfer-Encoding",
                                                   "Upgrade",
                                                   "Content-Length"};
  std::vector<std::string> named;
  for (const auto& f : from)
    if (f.name() == http::field::connection)
      forEachListItem(f.value(), [&](std::string_view item) { named.emplace_back(item); });
  for (const auto& f : from) {
    std::string_view name = f.name_string();
    bool drop = std::any_of(std::begin(kHopByHop), std::end(kHopByHop),
                            [&](std::string_view h) { return beast::iequals(h, name); }) ||
                std::any_of(named.begin(), named.end(),
                            [&](const std::string& h) { return beast::iequals(h, name); });
    if (beast::iequals(name, "Te") && beast::iequals(f.value(), "trailers")) drop = false;
    if (drop) continue;
    to.insert(name, f.value());
  }
  if (upgrade) {
    to.set(http::field::connection, "Upgrade");
    to.set(http::field::upgrade, from[http::field::upgrade]);
  }
}

// Keeps a connection to a target for the next request when its answer was read to the end
// and nothing more came with it.
void giveBack(Loop& loop, const ProxyHandler& h, beast::tcp_stream& up, const Buffer& pending,
              bool keepAlive) {
  if (!keepAlive || pending.size() != 0) return;
  up.expires_never();
  tcp::socket s = up.release_socket();
  loop.targets.put(&h, std::move(s));  // taking it looks again
}

// A switched connection relayed as raw bytes: when it last carried a byte, and how many
// directions are still open.
struct Tunnel {
  net::steady_timer timer;
  std::chrono::steady_clock::time_point active = std::chrono::steady_clock::now();
  int open = 2;
};

// Relays raw bytes one way until the source ends, then ends the destination's sending side.
net::awaitable<void> pump(tcp::socket& from, tcp::socket& to, Tunnel& t) {
  char buf[16384];
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(net::buffer(buf), kTuple);
    if (ec) break;
    t.active = std::chrono::steady_clock::now();
    auto [wec, wn] = co_await net::async_write(to, net::buffer(buf, n), kTuple);
    if (wec) break;
    t.active = std::chrono::steady_clock::now();
  }
  boost::system::error_code ec;
  to.shutdown(tcp::socket::shutdown_send, ec);
  --t.open;
  t.timer.cancel();
}

// Ends a tunnel in which nothing has moved either way for the idle limit (a write that
// waits that long counts as nothing moving). It runs beside the two pumps, not joined with
// them: closing the sockets under operations of the same parallel group was seen to upset
// the executor's reference counts. It touches the sockets only while a direction is open,
// and the tunnel's state lives as long as it does.
net::awaitable<void> watchTunnel(std::shared_ptr<Tunnel> t, tcp::socket& a, tcp::socket& b) {
  while (t->open > 0) {
    t->timer.expires_at(t->active + bodyIdleLimit());
    (void)co_await t->timer.async_wait(kTuple);
    if (t->open > 0 && std::chrono::steady_clock::now() >= t->active + bodyIdleLimit()) {
      boost::system::error_code ec;
      a.close(ec);
      b.close(ec);
      break;
    }
  }
}

// Relays both ways until both directions have ended or the tunnel falls idle.
net::awaitable<void> tunnel(tcp::socket& client, tcp::socket& target) {
  auto executor = co_await net::this_coro::executor;
  auto t = std::make_shared<Tunnel>(Tunnel{net::steady_timer(executor)});
  net::co_spawn(executor, watchTunnel(t, client, target), net::detached);
  using namespace net::experimental::awaitable_operators;
  co_await (pump(client, target, *t) && pump(target, client, *t));
}

// Threads that resolve names of targets: the system's resolver blocks, which an I/O thread
// must not, and the library's asynchronous resolver runs on a thread of its own that the
// collector would not know.
WorkerPool& resolvers() {
  static auto* pool = new WorkerPool(kResolverThreads);
  return *pool;
}

// The addresses of a target: an address as it is, a name through the resolver threads.
net::awaitable<std::vector<tcp::endpoint>> resolve(const std::string& host, const std::string& port,
                                                   boost::system::error_code& error) {
  std::vector<tcp::endpoint> out;
  boost::system::error_code ec;
  net::ip::address address = net::ip::make_address(host, ec);
  uint16_t number = 0;
  auto [at, pec] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (!ec && pec == std::errc() && at == port.data() + port.size()) {
    out.emplace_back(address, number);
    co_return out;
  }
  auto executor = co_await net::this_coro::executor;
  net::steady_timer done(executor, net::steady_timer::time_point::max());
  resolvers().run([&, executor] {
    tcp::resolver resolver(engine().loops.front()->ctx);
    auto results = resolver.resolve(host, port, tcp::resolver::numeric_service, error);
    for (const auto& r : results) out.push_back(r.endpoint());
    // The loop runs this only once the coroutine waits on the timer.
    net::post(executor, [&done] { done.cancel(); });
  });
  co_await done.async_wait(kTuple);
  co_return out;
}

net::awaitable<std::optional<tcp::socket>> dial(const ProxyHandler& h, std::string& error) {
  std::string where = "dial tcp " + h.host() + ":" + h.port() + ": ";
  boost::system::error_code ec;
  std::vector<tcp::endpoint> endpoints = co_await resolve(h.host(), h.port(), ec);
  if (ec) {
    error = where + ec.message();
    co_return std::nullopt;
  }
  beast::tcp_stream s(co_await net::this_coro::executor);
  s.expires_after(kConnectLimit);
  auto [cec, ep] = co_await s.async_connect(endpoints, kTuple);
  if (cec) {
    error = where + "connect: " + errorText(cec);
    co_return std::nullopt;
  }
  s.expires_never();
  tcp::socket sock = s.release_socket();
  sock.set_option(tcp::no_delay(true), ec);
  co_return std::optional<tcp::socket>(std::move(sock));
}

net::awaitable<bool> proxyFailed(Conn& c, const std::string& error, unsigned version) {
  LogLine("http: proxy error: " + error);
  FileAnswer a;
  a.status = 502;
  co_return co_await sendAnswer(c, a, version, false);
}

}  // namespace

net::awaitable<bool> forward(Conn& c, Parser& parser, const ProxyHandler& h,
                             const std::string& path, const std::string& query) {
  auto& req = parser.get();
  bool upgrade =
      hasToken(req[http::field::connection], "upgrade") && !req[http::field::upgrade].empty();
  // The pattern's path part is replaced by the target's path, joined with no separator.
  std::string_view patternPath = h.pattern();
  if (!patternPath.empty() && patternPath.front() != '/')
    patternPath = patternPath.substr(std::min(patternPath.find('/'), patternPath.size()));
  std::string rest = path.size() > patternPath.size() ? path.substr(patternPath.size()) : "";
  std::string target = EscapePath(h.path() + rest);
  if (target.empty() || target.front() != '/') target.insert(0, "/");
  if (!query.empty()) target += "?" + query;

  Request<http::buffer_body> out;
  out.method_string(req.method_string());
  out.target(target);
  out.version(11);
  copyEndToEnd(req, out, upgrade);
  std::string client = c.remote.substr(0, c.remote.rfind(':'));
  if (!client.empty() && client.front() == '[') client = client.substr(1, client.size() - 2);
  std::string forwarded;
  for (const auto& f : req)
    if (beast::iequals(f.name_string(), "X-Forwarded-For")) {
      if (!forwarded.empty()) forwarded += ", ";
      forwarded += f.value();
    }
  out.set("X-Forwarded-For", forwarded.empty() ? client : forwarded + ", " + client);
  bool hasBody = !parser.is_done();
  if (auto len = parser.content_length())
    out.content_length(*len);
  else if (parser.chunked())
    out.chunked(true);
  // A client waiting for "100 Continue" gets it from here, once the target is reached; the
  // target sees a plain request, so its own interim answer never has to be told apart.
  bool expectContinue = beast::iequals(req[http::field::expect], "100-continue");
  if (expectContinue) out.erase(http::field::expect);
  expectContinue = expectContinue && hasBody && req.version() >= 11;

  std::string error;
  if (h.scheme() != "http")
    co_return co_await proxyFailed(c, "unsupported protocol scheme \"" + h.scheme() + "\"",
                                   req.version());
  std::optional<tcp::socket> dialed = c.loop.targets.take(&h);
  if (!dialed) dialed = co_await dial(h, error);
  if (!dialed) co_return co_await proxyFailed(c, error, req.version());
  beast::tcp_stream up(std::move(*dialed));

  // The request: headers, then the body as it arrives.
  http::request_serializer<http::buffer_body, Fields> sr{out};
  out.body().data = nullptr;
  out.body().more = hasBody;
  up.expires_after(bodyIdleLimit());
  auto [hec, hn] = co_await http::async_write(up, sr, kTuple);
  hec = unlessBufferDone(hec);
  if (hec) co_return co_await proxyFailed(c, "write: " + errorText(hec), req.version());
  if (expectContinue) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    auto [cec, cn] = co_await net::async_write(c.stream, net::buffer(kContinue), kTuple);
    if (cec) co_return false;
  }
  char buf[16384];
  uint64_t forwardedBytes = 0;
  while (hasBody && !sr.is_done()) {
    size_t n = 0;
    if (!parser.is_done()) {
      parser.get().body().data = buf;
      parser.get().body().size = sizeof buf;
      c.stream.expires_after(bodyIdleLimit());
      auto [rec, rn] = co_await http::async_read_some(c.stream, c.buffer, parser, kTuple);
      c.stream.expires_never();
      rec = unlessBufferDone(rec);
      if (rec) co_return false;  // the client went away or stalled mid-body
      n = sizeof buf - parser.get().body().size;
      forwardedBytes += n;
      if (forwardedBytes > maxBody()) {
        // Past the cap: the target never sees the end of this request.
        LogLine("http: proxy error: request body too large");
        FileAnswer answer = ErrorAnswer(413, "413 Request Entity Too Large");
        co_await sendAnswer(c, answer, req.version(), false);
        co_return false;
      }
      if (n == 0 && !parser.is_done()) continue;
    }
    out.body().data = n ? buf : nullptr;
    out.body().size = n;
    out.body().more = !parser.is_done();
    up.expires_after(bodyIdleLimit());
    auto [wec, wn] = co_await http::async_write(up, sr, kTuple);
    wec = unlessBufferDone(wec);
    if (wec) co_return co_await proxyFailed(c, "write: " + errorText(wec), req.version());
  }

  // The answer. Interim answers (1xx) go on to a client that can take them, except the
  // "100 Continue" answered above; the answer that follows is the one relayed.
  Buffer upBuffer;
  std::optional<AnswerParser> parsed;
  for (;;) {
    parsed.emplace();
    parsed->header_limit(kHeaderBytesLimit);
    parsed->body_limit(boost::none);
    if (req.method() == http::verb::head) parsed->skip(true);
    up.expires_after(bodyIdleLimit());
    boost::system::error_code rec;
    Head head = co_await readHead(up, upBuffer, kHeaderBytesLimit, rec);
    if (head == Head::Closed)
      co_return co_await proxyFailed(c, "read: " + errorText(rec), req.version());
    if (head != Head::Ready)
      co_return co_await proxyFailed(c, "read: answer header too large", req.version());
    std::tie(rec, std::ignore) = co_await http::async_read_header(up, upBuffer, *parsed, kTuple);
    if (rec) co_return co_await proxyFailed(c, "read: " + errorText(rec), req.version());
    unsigned code = parsed->get().result_int();
    if (code >= 200 || (code == 101 && upgrade)) break;
    if (code == 101)
      co_return co_await proxyFailed(c, "read: 101 Switching Protocols without an upgrade",
                                     req.version());
    if (code == 100 || req.version() < 11) continue;
    Response<http::empty_body> interim;
    interim.result(code);
    interim.reason(parsed->get().reason());
    interim.version(11);
    copyEndToEnd(parsed->get(), interim, false);
    http::response_serializer<http::empty_body, Fields> isr{interim};
    auto [iec, in] = co_await http::async_write_header(c.stream, isr, kTuple);
    if (iec) co_return false;
  }
  auto& rp = *parsed;
  auto& answer = rp.get();

  Response<http::buffer_body> back;
  back.result(answer.result_int());
  back.reason(answer.reason());
  back.version(req.version());
  bool switching = upgrade && answer.result_int() == 101;
  copyEndToEnd(answer, back, switching);
  if (switching) {
    up.expires_never();
    back.body().data = nullptr;
    back.body().more = false;
    http::response_serializer<http::buffer_body, Fields> bsr{back};
    auto [wec, wn] = co_await http::async_write_header(c.stream, bsr, kTuple);
    if (wec) co_return false;
    tcp::socket& upSocket = up.socket();
    // Bytes already read past either side's headers go first.
    if (c.buffer.size()) {
      (void)co_await net::async_write(upSocket, c.buffer.data(), kTuple);
      c.buffer.consume(c.buffer.size());
    }
    if (upBuffer.size()) {
      (void)co_await net::async_write(c.stream.socket(), upBuffer.data(), kTuple);
      upBuffer.consume(upBuffer.size());
    }
    co_await tunnel(c.stream.socket(), upSocket);
    co_return false;
  }

  bool keep = req.keep_alive();
  bool bodyExpected =
      req.method() != http::verb::head && bodyAllowed(static_cast<int>(answer.result_int()));
  if (auto len = rp.content_length())
    back.content_length(*len);
  else if (bodyExpected && !rp.is_done() && req.version() >= 11)
    back.chunked(true);
  else if (bodyExpected && !rp.is_done())
    keep = false;
  back.keep_alive(keep);
  auto length = rp.content_length();
  if (bodyExpected && length && *length <= kSmallAnswer) {
    // A small answer is read whole and goes back in one write with its headers; one cut
    // short is answered 502 instead.
    std::string body(static_cast<size_t>(*length), '\0');
    while (!rp.is_done()) {
      size_t have = body.size() - (rp.get().body().data ? rp.get().body().size : body.size());
      rp.get().body().data = body.data() + have;
      rp.get().body().size = body.size() - have;
      up.expires_after(bodyIdleLimit());
      auto [bec, bn] = co_await http::async_read_some(up, upBuffer, rp, kTuple);
      bec = unlessBufferDone(bec);
      if (bec) co_return co_await proxyFailed(c, "read: " + errorText(bec), req.version());
    }
    Response<http::string_body> whole{std::move(back.base())};
    whole.body() = std::move(body);
    auto [wec, wn] = co_await http::async_write(c.stream, whole, kTuple);
    if (wec) co_return false;
    giveBack(c.loop, h, up, upBuffer, rp.keep_alive());
    co_return keep;
  }
  http::response_serializer<http::buffer_body, Fields> bsr{back};
  back.body().data = nullptr;
  back.body().more = !rp.is_done();
  auto [wec, wn] = co_await http::async_write(c.stream, bsr, kTuple);
  wec = unlessBufferDone(wec);
  if (wec) co_return false;
  while (!rp.is_done()) {
    rp.get().body().data = buf;
    rp.get().body().size = sizeof buf;
    up.expires_after(bodyIdleLimit());
    auto [bec, bn] = co_await http::async_read_some(up, upBuffer, rp, kTuple);
    bec = unlessBufferDone(bec);
    if (bec) {
      // The status has gone out: the client learns of the cut by the connection closing
      // before the body's end.
      LogLine("http: proxy error: read: " + errorText(bec));
      co_return false;
    }
    size_t n = sizeof buf - rp.get().body().size;
    if (n == 0 && !rp.is_done()) continue;
    back.body().data = n ? buf : nullptr;
    back.body().size = n;
    back.body().more = !rp.is_done();
    auto [cwec, cwn] = co_await http::async_write(c.stream, bsr, kTuple);
    cwec = unlessBufferDone(cwec);
    if (cwec) co_return false;
  }
  if (!bsr.is_done()) {
    back.body().data = nullptr;
    back.body().size = 0;
    back.body().more = false;
    auto [fec, fn] = co_await http::async_write(c.stream, bsr, kTuple);
    fec = unlessBufferDone(fec);
    if (fec) co_return false;
  }
  giveBack(c.loop, h, up, upBuffer, rp.keep_alive());
  co_return keep;
}

Serving ProxyHandler::serve(RoutedRequest& r) {
  return {forward(r.c, r.parser, *this, r.path, r.query)};
}

}  // namespace loam::gateway
