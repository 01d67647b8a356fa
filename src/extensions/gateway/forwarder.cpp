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
#include <boost/container/small_vector.hpp>

#include <algorithm>
#include <array>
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

// Calls `each(name, value)` for every end-to-end header of a message, in order: the
// hop-by-hop ones, and the headers that Connection names, stay behind.
template <class Message, class F>
void forEachEndToEnd(const Message& from, F&& each) {
  boost::container::small_vector<std::string_view, 4> named;
  for (const auto& f : from)
    if (f.name() == http::field::connection)
      forEachListItem(f.value(), [&](std::string_view item) { named.push_back(item); });
  for (const auto& f : from) {
    bool drop = false;
    switch (f.name()) {
      case http::field::connection:
      case http::field::proxy_connection:
      case http::field::keep_alive:
      case http::field::proxy_authenticate:
      case http::field::proxy_authorization:
      case http::field::trailer:
      case http::field::transfer_encoding:
      case http::field::upgrade:
      case http::field::content_length:
        drop = true;
        break;
      case http::field::te:
        drop = !beast::iequals(f.value(), "trailers");
        break;
      default:
        break;
    }
    std::string_view name = f.name_string();
    if (!drop && !named.empty())
      drop = std::any_of(named.begin(), named.end(),
                         [&](std::string_view h) { return beast::iequals(h, name); }) &&
             !(f.name() == http::field::te && beast::iequals(f.value(), "trailers"));
    if (!drop) each(name, f.value());
  }
}

// Keeps a connection to a target for the next request when its answer was read to the end
// and nothing more came with it.
void giveBack(Loop& loop, const ProxyHandler& h, std::unique_ptr<TargetLink>& link,
              bool keepAlive) {
  if (!keepAlive || link->buffer.size() != 0) return;
  link->stream.expires_never();
  loop.targets.put(&h, std::move(link));  // taking it looks again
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

// Writes all of `buffers` to a socket that does not block: at once when it takes them
// all, which is the usual case and costs no turn of the loop nor a timer, else the rest as
// it makes room, each wait within the idle limit. The stream has no time limit after.
template <class Buffers>
net::awaitable<boost::system::error_code> writeAll(beast::tcp_stream& stream,
                                                   const Buffers& buffers) {
  tcp::socket& s = stream.socket();
  boost::system::error_code ec;
  if (!s.non_blocking()) s.non_blocking(true, ec);
  size_t n = ec ? 0 : s.write_some(buffers, ec);
  if (ec == net::error::would_block || ec == net::error::interrupted) ec = {};
  if (ec || n == net::buffer_size(buffers)) co_return ec;
  beast::buffers_suffix<Buffers> rest(buffers);
  rest.consume(n);
  stream.expires_after(bodyIdleLimit());
  auto [wec, wn] = co_await net::async_write(stream, rest, kTuple);
  stream.expires_never();
  co_return wec;
}

// Parses what the buffer already holds of an answer into its parser's body buffer; false
// when that made no progress and the target must be read.
bool parseBuffered(Buffer& buffer, AnswerParser& parser, boost::system::error_code& ec) {
  if (buffer.size() == 0) return false;
  size_t used = parser.put(buffer.data(), ec);
  buffer.consume(used);
  ec = unlessBufferDone(ec);
  if (ec == http::error::need_more)
    ec = {};
  else if (ec)
    return true;
  return used > 0 || parser.is_done();
}

// Reads the next piece of an answer into its parser's body buffer: from what the buffer
// already holds without waiting, else from the target within the idle limit.
net::awaitable<boost::system::error_code> readAnswerPiece(beast::tcp_stream& up, Buffer& buffer,
                                                          AnswerParser& parser) {
  boost::system::error_code ec;
  up.expires_after(bodyIdleLimit());
  std::tie(ec, std::ignore) = co_await http::async_read_some(up, buffer, parser, kTuple);
  co_return unlessBufferDone(ec);
}

net::awaitable<bool> proxyFailed(Conn& c, const std::string& error, unsigned version) {
  LogLine("http: proxy error: " + error);
  FileAnswer a;
  a.status = 502;
  co_return co_await sendAnswer(c, a, version, false);
}

}  // namespace

// NOTE: GCC inlines the coroutine frame's allocation (aligned_alloc inside Asio's frame
// operator new) and then takes the frame's own operator delete for a mismatch; the pair
// is Asio's and matches.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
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

  // The request's header block, built in one pass. A client waiting for "100 Continue" gets
  // it from here, once the target is reached; the target sees a plain request, so its own
  // interim answer never has to be told apart.
  bool hasBody = !parser.is_done();
  bool expectContinue = beast::iequals(req[http::field::expect], "100-continue");
  bool chunkedBody = hasBody && !parser.content_length() && parser.chunked();
  std::string error;
  if (h.scheme() != "http")
    co_return co_await proxyFailed(c, "unsupported protocol scheme \"" + h.scheme() + "\"",
                                   req.version());
  std::unique_ptr<TargetLink> link = c.loop.targets.take(&h);
  if (!link) {
    std::optional<tcp::socket> dialed = co_await dial(h, error);
    if (!dialed) co_return co_await proxyFailed(c, error, req.version());
    link = std::make_unique<TargetLink>(std::move(*dialed));
  }
  beast::tcp_stream& up = link->stream;
  Buffer& upBuffer = link->buffer;
  std::string& head = link->block;
  head.clear();
  head += req.method_string();
  head += ' ';
  head += target;
  head += " HTTP/1.1\r\n";
  std::string forwarded;
  forEachEndToEnd(req, [&](std::string_view name, std::string_view value) {
    if (beast::iequals(name, "X-Forwarded-For")) {
      if (!forwarded.empty()) forwarded += ", ";
      forwarded += value;
    } else if (!(expectContinue && beast::iequals(name, "Expect"))) {
      appendField(head, name, value);
    }
  });
  if (upgrade) {
    appendField(head, "Connection", "Upgrade");
    appendField(head, "Upgrade", req[http::field::upgrade]);
  }
  std::string_view client = c.remote;
  client = client.substr(0, client.rfind(':'));
  if (!client.empty() && client.front() == '[') client = client.substr(1, client.size() - 2);
  if (!forwarded.empty()) forwarded += ", ";
  forwarded += client;
  appendField(head, "X-Forwarded-For", forwarded);
  if (auto len = parser.content_length()) {
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, *len);
    appendField(head, "Content-Length", std::string_view(digits, end - digits));
  } else if (parser.chunked()) {
    appendField(head, "Transfer-Encoding", "chunked");
  }
  head += "\r\n";
  expectContinue = expectContinue && hasBody && req.version() >= 11;

  // The request: headers, then the body as it arrives.
  boost::system::error_code hec = co_await writeAll(up, net::buffer(head));
  if (hec) co_return co_await proxyFailed(c, "write: " + errorText(hec), req.version());
  if (expectContinue) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    auto [cec, cn] = co_await net::async_write(c.stream, net::buffer(kContinue), kTuple);
    if (cec) co_return false;
  }
  char buf[16384];
  uint64_t forwardedBytes = 0;
  while (hasBody) {
    parser.get().body().data = buf;
    parser.get().body().size = sizeof buf;
    c.stream.expires_after(bodyIdleLimit());
    auto [rec, rn] = co_await http::async_read_some(c.stream, c.buffer, parser, kTuple);
    c.stream.expires_never();
    rec = unlessBufferDone(rec);
    if (rec) co_return false;  // the client went away or stalled mid-body
    size_t n = sizeof buf - parser.get().body().size;
    forwardedBytes += n;
    if (forwardedBytes > maxBody()) {
      // Past the cap: the target never sees the end of this request.
      LogLine("http: proxy error: request body too large");
      FileAnswer answer = ErrorAnswer(413, "413 Request Entity Too Large");
      co_await sendAnswer(c, answer, req.version(), false);
      co_return false;
    }
    bool last = parser.is_done();
    if (n == 0 && !last) continue;
    // A chunked body goes on chunked, piece by piece, and ends with the last chunk.
    std::string frame;
    if (chunkedBody && n > 0) appendChunkSize(frame, n);
    size_t frameHead = frame.size();
    if (chunkedBody && n > 0) frame += "\r\n";
    if (chunkedBody && last) frame += "0\r\n\r\n";
    std::array<net::const_buffer, 3> pieces = {
        net::buffer(frame.data(), frameHead), net::buffer(buf, n),
        net::buffer(frame.data() + frameHead, frame.size() - frameHead)};
    boost::system::error_code wec = co_await writeAll(up, pieces);
    if (wec) co_return co_await proxyFailed(c, "write: " + errorText(wec), req.version());
    if (last) break;
  }

  // The answer. Interim answers (1xx) go on to a client that can take them, except the
  // "100 Continue" answered above; the answer that follows is the one relayed.
  std::optional<AnswerParser> parsed;
  for (;;) {
    parsed.emplace();
    parsed->header_limit(kHeaderBytesLimit);
    parsed->body_limit(boost::none);
    parsed->eager(false);
    if (req.method() == http::verb::head) parsed->skip(true);
    up.expires_after(bodyIdleLimit());
    boost::system::error_code rec;
    Head got = co_await readHead(up, upBuffer, kHeaderBytesLimit, rec);
    if (got == Head::Closed)
      co_return co_await proxyFailed(c, "read: " + errorText(rec), req.version());
    if (got != Head::Ready)
      co_return co_await proxyFailed(c, "read: answer header too large", req.version());
    // The whole header block is in the buffer: it is parsed where it lies.
    size_t used = parsed->put(upBuffer.data(), rec);
    upBuffer.consume(used);
    if (rec == http::error::need_more) rec = {};
    if (!rec && !parsed->is_header_done())
      std::tie(rec, std::ignore) = co_await http::async_read_header(up, upBuffer, *parsed, kTuple);
    if (rec) co_return co_await proxyFailed(c, "read: " + errorText(rec), req.version());
    unsigned code = parsed->get().result_int();
    if (code >= 200 || (code == 101 && upgrade)) break;
    if (code == 101)
      co_return co_await proxyFailed(c, "read: 101 Switching Protocols without an upgrade",
                                     req.version());
    if (code == 100 || req.version() < 11) continue;
    std::string interim;
    appendStatusLine(interim, 11, code, parsed->get().reason());
    forEachEndToEnd(parsed->get(), [&](std::string_view name, std::string_view value) {
      appendField(interim, name, value);
    });
    interim += "\r\n";
    auto [iec, in] = co_await net::async_write(c.stream, net::buffer(interim), kTuple);
    if (iec) co_return false;
  }
  auto& rp = *parsed;
  auto& answer = rp.get();

  // The answer's header block, built in one pass.
  head.clear();
  appendStatusLine(head, req.version(), answer.result_int(), answer.reason());
  forEachEndToEnd(answer, [&](std::string_view name, std::string_view value) {
    appendField(head, name, value);
  });
  bool switching = upgrade && answer.result_int() == 101;
  if (switching) {
    appendField(head, "Connection", "Upgrade");
    appendField(head, "Upgrade", answer[http::field::upgrade]);
    head += "\r\n";
    up.expires_never();
    auto [wec, wn] = co_await net::async_write(c.stream, net::buffer(head), kTuple);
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
  bool chunked = false;
  auto length = rp.content_length();
  if (length) {
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, *length);
    appendField(head, "Content-Length", std::string_view(digits, end - digits));
  } else if (bodyExpected && !rp.is_done() && req.version() >= 11) {
    appendField(head, "Transfer-Encoding", "chunked");
    chunked = true;
  } else if (bodyExpected && !rp.is_done()) {
    keep = false;
  }
  if (req.version() >= 11 && !keep) appendField(head, "Connection", "close");
  if (req.version() < 11 && keep) appendField(head, "Connection", "keep-alive");
  head += "\r\n";

  if (bodyExpected && length && *length <= kSmallAnswer) {
    // A small answer is read whole, straight after its header block, and goes back in one
    // write; one cut short is answered 502 instead.
    size_t at = head.size();
    head.resize(at + static_cast<size_t>(*length));
    while (!rp.is_done() && at < head.size()) {
      rp.get().body().data = head.data() + at;
      rp.get().body().size = head.size() - at;
      boost::system::error_code bec;
      if (!parseBuffered(upBuffer, rp, bec)) bec = co_await readAnswerPiece(up, upBuffer, rp);
      if (bec) co_return co_await proxyFailed(c, "read: " + errorText(bec), req.version());
      at = head.size() - rp.get().body().size;
    }
    if (!rp.is_done())
      co_return co_await proxyFailed(c, "read: answer longer than its length", req.version());
    boost::system::error_code wec = co_await writeAll(c.stream, net::buffer(head));
    if (wec) co_return false;
    giveBack(c.loop, h, link, rp.keep_alive());
    co_return keep;
  }
  boost::system::error_code hwec = co_await writeAll(c.stream, net::buffer(head));
  if (hwec) co_return false;
  while (!rp.is_done()) {
    rp.get().body().data = buf;
    rp.get().body().size = sizeof buf;
    boost::system::error_code bec;
    if (!parseBuffered(upBuffer, rp, bec)) bec = co_await readAnswerPiece(up, upBuffer, rp);
    if (bec) {
      // The status has gone out: the client learns of the cut by the connection closing
      // before the body's end.
      LogLine("http: proxy error: read: " + errorText(bec));
      co_return false;
    }
    size_t n = sizeof buf - rp.get().body().size;
    bool last = rp.is_done();
    if (n == 0 && !(last && chunked)) continue;
    std::string frame;
    if (chunked && n > 0) appendChunkSize(frame, n);
    size_t frameHead = frame.size();
    if (chunked && n > 0) frame += "\r\n";
    if (chunked && last) frame += "0\r\n\r\n";
    std::array<net::const_buffer, 3> pieces = {
        net::buffer(frame.data(), frameHead), net::buffer(buf, n),
        net::buffer(frame.data() + frameHead, frame.size() - frameHead)};
    boost::system::error_code cwec = co_await writeAll(c.stream, pieces);
    if (cwec) co_return false;
  }
  giveBack(c.loop, h, link, rp.keep_alive());
  co_return keep;
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace loam::gateway
