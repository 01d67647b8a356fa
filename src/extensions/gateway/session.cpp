// A client connection's life. Each connection is one coroutine: it waits for a request (an
// idle connection is dropped after two minutes), reads the headers (thirty seconds and
// 1 MiB at most, so a slow or hostile client cannot hold a connection or memory), refuses
// what cannot be framed, and serves the request through the route table. A request body
// that stops arriving for two minutes fails its read and closes the connection, whoever
// reads it.
#include "extensions/gateway/session.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "extensions/gateway/connection.h"
#include "extensions/gateway/exchange.h"
#include "extensions/gateway/settings.h"

namespace loam::gateway {

namespace {

using namespace std::chrono_literals;

constexpr auto kHeaderReadLimit = 30s;
// When the server ends a connection, what the client goes on sending is dropped for this
// long, or this many bytes, before it closes.
constexpr auto kLingerLimit = 2s;
constexpr size_t kLingerBytes = 4 << 20;

// The status that refuses a request's framing, or 0 when it can be read. A body without a
// length is only read when its last transfer coding is chunked: anything else could not
// be told apart from the next request. No other coding is understood.
int framingFault(const Parser::value_type& req) {
  std::vector<std::string_view> codings;
  bool present = false;
  for (const auto& f : req) {
    if (f.name() != http::field::transfer_encoding) continue;
    present = true;
    forEachListItem(f.value(), [&](std::string_view item) { codings.push_back(item); });
  }
  if (!present) return 0;
  if (req.version() < 11 || codings.empty() || !beast::iequals(codings.back(), "chunked"))
    return 400;
  for (size_t i = 0; i + 1 < codings.size(); ++i)
    if (beast::iequals(codings[i], "chunked")) return 400;
  return codings.size() > 1 ? 501 : 0;
}

// What the client still sends once the server has ended its side is read and dropped for
// a moment: closing with unread bytes would reset the connection, and an answer not yet
// read (a refusal of a request sent in full, say) could be lost with it. Its own frame, so
// an open connection does not carry the buffer.
net::awaitable<void> linger(Conn& c) {
  char scratch[16384];
  size_t dropped = 0;
  net::steady_timer limit(c.stream.get_executor(), kLingerLimit);
  using namespace net::experimental::awaitable_operators;
  while (dropped < kLingerBytes) {
    auto first = co_await (c.stream.socket().async_read_some(net::buffer(scratch), kTuple) ||
                           limit.async_wait(kTuple));
    if (first.index() != 0) break;
    auto [rec, n] = std::get<0>(first);
    if (rec) break;
    dropped += n;
  }
}

// Waits for the next request to begin: a connection may stay idle this long.
net::awaitable<bool> awaitRequest(Conn& c) {
  if (c.buffer.size() != 0) co_return true;  // pipelined: the next one is here already
  c.stream.expires_after(kIdleLimit);
  auto [ec, n] = co_await c.stream.async_read_some(c.buffer.prepare(4096), kTuple);
  if (ec) co_return fail(Report::Quiet, ec, "read request");
  c.buffer.commit(n);
  co_return true;
}

// Answers a request that will not be served with `status` and ends the connection.
net::awaitable<bool> refuse(Conn& c, int status, std::string_view text, unsigned version) {
  FileAnswer answer = ErrorAnswer(status, text);
  co_await sendAnswer(c, answer, version, false);
  co_return false;
}

// Reads a request's header into `parser` within its time and size limits, and refuses
// what cannot be served: a header too large or malformed, a body longer than the cap, or
// one that cannot be framed. A client that closes or stalls gets no answer.
net::awaitable<bool> readRequest(Conn& c, Parser& parser) {
  parser.header_limit(kHeaderBytesLimit);
  parser.body_limit(boost::none);
  c.stream.expires_after(kHeaderReadLimit);
  boost::system::error_code failure;
  Head head = co_await readHead(c.stream, c.buffer, kHeaderBytesLimit, failure);
  if (head == Head::Closed) co_return fail(Report::Quiet, failure, "read request");
  if (head == Head::TargetTooLong) co_return co_await refuse(c, 414, "414 URI Too Long", 11);
  boost::system::error_code ec = http::error::header_limit;
  if (head == Head::Ready) {
    auto [hec, n] = co_await http::async_read_header(c.stream, c.buffer, parser, kTuple);
    ec = hec;
  }
  c.stream.expires_never();
  if (ec == http::error::header_limit)
    co_return co_await refuse(c, 431, "431 Request Header Fields Too Large", 11);
  if (ec == beast::error::timeout || ec == http::error::end_of_stream ||
      ec == http::error::partial_message || ec == net::error::eof)
    co_return fail(Report::Quiet, ec, "read request");
  if (ec) co_return co_await refuse(c, 400, "400 Bad Request", 11);
  unsigned version = parser.get().version();
  if (auto length = parser.content_length(); length && *length > maxBody())
    co_return co_await refuse(c, 413, "413 Request Entity Too Large", version);
  int fault = framingFault(parser.get());
  if (fault == 400) co_return co_await refuse(c, 400, "400 Bad Request", version);
  if (fault) co_return co_await refuse(c, 501, "501 Not Implemented", version);
  co_return true;
}

}  // namespace

net::awaitable<void> session(Loop& loop, tcp::socket socket) {
  Conn c{loop, beast::tcp_stream(std::move(socket)), {}, ""};
  boost::system::error_code ec;
  auto peer = c.stream.socket().remote_endpoint(ec);
  if (!ec) c.remote = peer.address().to_string() + ":" + std::to_string(peer.port());
  c.stream.socket().set_option(tcp::no_delay(true), ec);
  for (;;) {
    if (!co_await awaitRequest(c)) break;
    Parser parser;
    if (!co_await readRequest(c, parser)) break;
    if (!co_await serveRequest(c, parser)) break;
  }
  c.stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  co_await linger(c);
  c.stream.socket().close(ec);
}

}  // namespace loam::gateway
