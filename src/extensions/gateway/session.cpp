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

}  // namespace

// NOTE: GCC inlines the coroutine frame's allocation (aligned_alloc inside Asio's frame
// operator new) and then takes the frame's own operator delete for a mismatch; the pair
// is Asio's and matches.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
net::awaitable<void> session(Loop& loop, tcp::socket socket) {
  Conn c{loop, beast::tcp_stream(std::move(socket)), {}, ""};
  boost::system::error_code ec;
  auto peer = c.stream.socket().remote_endpoint(ec);
  if (!ec) c.remote = peer.address().to_string() + ":" + std::to_string(peer.port());
  c.stream.socket().set_option(tcp::no_delay(true), ec);
  for (;;) {
    if (c.buffer.size() == 0) {
      c.stream.expires_after(kIdleLimit);
      auto [rec, n] = co_await c.stream.async_read_some(c.buffer.prepare(4096), kTuple);
      if (rec) break;
      c.buffer.commit(n);
    }
    Parser parser;
    parser.header_limit(kHeaderBytesLimit);
    parser.body_limit(boost::none);
    c.stream.expires_after(kHeaderReadLimit);
    boost::system::error_code failure;
    Head head = co_await readHead(c.stream, c.buffer, kHeaderBytesLimit, failure);
    if (head == Head::Closed) break;
    if (head == Head::TargetTooLong) {
      FileAnswer answer = ErrorAnswer(414, "414 URI Too Long");
      co_await sendAnswer(c, answer, 11, false);
      break;
    }
    boost::system::error_code hec = http::error::header_limit;
    if (head == Head::Ready) {
      auto [ec, hn] = co_await http::async_read_header(c.stream, c.buffer, parser, kTuple);
      hec = ec;
    }
    c.stream.expires_never();
    if (hec) {
      FileAnswer answer;
      if (hec == http::error::header_limit)
        answer = ErrorAnswer(431, "431 Request Header Fields Too Large");
      else if (hec != beast::error::timeout && hec != http::error::end_of_stream &&
               hec != http::error::partial_message && hec != net::error::eof)
        answer = ErrorAnswer(400, "400 Bad Request");
      else
        break;
      co_await sendAnswer(c, answer, 11, false);
      break;
    }
    if (auto length = parser.content_length(); length && *length > maxBody()) {
      FileAnswer answer = ErrorAnswer(413, "413 Request Entity Too Large");
      co_await sendAnswer(c, answer, parser.get().version(), false);
      break;
    }
    if (int fault = framingFault(parser.get())) {
      FileAnswer answer = fault == 400 ? ErrorAnswer(400, "400 Bad Request")
                                       : ErrorAnswer(501, "501 Not Implemented");
      co_await sendAnswer(c, answer, parser.get().version(), false);
      break;
    }
    if (!co_await serveRequest(c, parser)) break;
  }
  c.stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  co_await linger(c);
  c.stream.socket().close(ec);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace loam::gateway
