// The reverse proxy. A request is forwarded over a connection to the target (see
// upstream.h); its body follows as it arrives, and the answer comes back as it arrives, or
// in one write when small. Interim answers are relayed, and a switched protocol becomes a
// tunnel of raw bytes both ways. A failure on the target's side before the answer began is
// answered 502; every failure goes through the connection's one reporter.
#include "extensions/gateway/forwarder.h"

#include <boost/asio/write.hpp>
#include <boost/container/small_vector.hpp>

#include <algorithm>
#include <charconv>
#include <optional>
#include <string_view>
#include <vector>

#include "extensions/gateway/settings.h"
#include "extensions/gateway/tunnel.h"
#include "extensions/gateway/upstream.h"

namespace loam::gateway {

namespace {

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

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

// Appends a Content-Length field.
void appendLength(std::string& out, uint64_t length) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, length);
  appendField(out, "Content-Length", std::string_view(digits, static_cast<size_t>(end - digits)));
}

// The pieces that carry `n` bytes of `data` on: as they are, or as one chunk (and the last
// one after it when `last`); `frame` holds the framing.
WritePieces bodyPieces(std::string& frame, const char* data, size_t n, bool chunked, bool last) {
  frame.clear();
  if (chunked && n > 0) appendChunkSize(frame, n);
  size_t head = frame.size();
  if (chunked && n > 0) frame += "\r\n";
  if (chunked && last) frame += "0\r\n\r\n";
  return {net::buffer(frame.data(), head), net::buffer(data, n),
          net::buffer(frame.data() + head, frame.size() - head)};
}

// One forwarded request, step by step: the request for the target is built, the target
// reached, the request sent with its body, the answer's header read (interim answers
// relayed), and the answer relayed in the way its framing allows. Each step returns false
// once the connection is to end.
class Forward {
 public:
  Forward(Conn& c, Parser& parser, const ProxyHandler& h)
      : c_(c), parser_(parser), req_(parser.get()), h_(h), up_(c.loop, h) {}

  net::awaitable<bool> run(const std::string& path, const std::string& query) {
    if (h_.scheme() != "http")
      co_return co_await badGateway({}, "unsupported protocol scheme \"" + h_.scheme() + "\"");
    std::string step;
    boost::system::error_code ec = co_await up_.connect(step);
    if (ec) co_return co_await badGateway(ec, step);
    buildRequest(path, query);
    if (!co_await sendRequest()) co_return false;
    if (!co_await readAnswerHeader()) co_return false;
    co_return co_await relayAnswer();
  }

 private:
  // The request as the target gets it: the pattern's path part replaced by the target's
  // path (joined with no separator), the end-to-end headers, the client in
  // X-Forwarded-For, and the body framed as it came.
  void buildRequest(const std::string& path, const std::string& query) {
    upgrade_ =
        hasToken(req_[http::field::connection], "upgrade") && !req_[http::field::upgrade].empty();
    std::string_view patternPath = h_.pattern();
    if (!patternPath.empty() && patternPath.front() != '/')
      patternPath = patternPath.substr(std::min(patternPath.find('/'), patternPath.size()));
    std::string rest = path.size() > patternPath.size() ? path.substr(patternPath.size()) : "";
    std::string target = EscapePath(h_.path() + rest);
    if (target.empty() || target.front() != '/') target.insert(target.begin(), '/');
    if (!query.empty()) target += "?" + query;

    // The header block, in one pass into the room the connection keeps. A client waiting
    // for "100 Continue" gets it from here, once the target is reached; the target sees a
    // plain request, so its own interim answer never has to be told apart.
    hasBody_ = !parser_.is_done();
    chunkedBody_ = hasBody_ && !parser_.content_length() && parser_.chunked();
    bool expectContinue = beast::iequals(req_[http::field::expect], "100-continue");
    std::string& head = up_.block();
    head.clear();
    head += req_.method_string();
    head += ' ';
    head += target;
    head += " HTTP/1.1\r\n";
    std::string forwarded;
    forEachEndToEnd(req_, [&](std::string_view name, std::string_view value) {
      if (beast::iequals(name, "X-Forwarded-For")) {
        if (!forwarded.empty()) forwarded += ", ";
        forwarded += value;
      } else if (!(expectContinue && beast::iequals(name, "Expect"))) {
        appendField(head, name, value);
      }
    });
    if (upgrade_) {
      appendField(head, "Connection", "Upgrade");
      appendField(head, "Upgrade", req_[http::field::upgrade]);
    }
    std::string_view client = c_.remote;
    client = client.substr(0, client.rfind(':'));
    if (!client.empty() && client.front() == '[') client = client.substr(1, client.size() - 2);
    if (!forwarded.empty()) forwarded += ", ";
    forwarded += client;
    appendField(head, "X-Forwarded-For", forwarded);
    if (auto len = parser_.content_length())
      appendLength(head, *len);
    else if (parser_.chunked())
      appendField(head, "Transfer-Encoding", "chunked");
    head += "\r\n";
    expectContinue_ = expectContinue && hasBody_ && req_.version() >= 11;
  }

  // Sends the request's header, then its body as it arrives from the client.
  net::awaitable<bool> sendRequest() {
    boost::system::error_code ec = co_await up_.write(net::buffer(up_.block()));
    if (ec) co_return co_await badGateway(ec, "write");
    if (expectContinue_) {
      auto [cec, cn] = co_await net::async_write(c_.stream, net::buffer(kContinue), kTuple);
      if (cec) co_return fail(Report::Quiet, cec, "write 100 Continue");
    }
    uint64_t forwardedBytes = 0;
    std::string frame;
    while (hasBody_) {
      auto [rec, n] = co_await readBodyPiece(c_, parser_, buf_, sizeof buf_);
      if (rec) co_return fail(Report::Quiet, rec, "read body");  // gone, or stalled
      forwardedBytes += n;
      if (forwardedBytes > maxBody()) co_return co_await refuseBody();
      bool last = parser_.is_done();
      if (n == 0 && !last) continue;
      // A chunked body goes on chunked, piece by piece, and ends with the last chunk.
      ec = co_await up_.write(bodyPieces(frame, buf_, n, chunkedBody_, last));
      if (ec) co_return co_await badGateway(ec, "write");
      if (last) break;
    }
    co_return true;
  }

  // A body past the cap: the target never sees the end of this request.
  net::awaitable<bool> refuseBody() {
    fail(Report::ProxyError, {}, "request body too large");
    FileAnswer answer = ErrorAnswer(413, "413 Request Entity Too Large");
    co_await sendAnswer(c_, answer, req_.version(), false);
    co_return false;
  }

  // Reads the answer's header. Interim answers (1xx) go on to a client that can take them,
  // except "100 Continue", answered here already; the answer that follows is the one
  // relayed.
  net::awaitable<bool> readAnswerHeader() {
    for (;;) {
      answer_.emplace();
      answer_->header_limit(kHeaderBytesLimit);
      answer_->body_limit(boost::none);
      if (req_.method() == http::verb::head) answer_->skip(true);
      boost::system::error_code ec = co_await up_.readHeader(*answer_);
      if (ec == http::error::header_limit)
        co_return co_await badGateway({}, "read: answer header too large");
      if (ec) co_return co_await badGateway(ec, "read");
      unsigned code = answer_->get().result_int();
      if (code >= 200 || (code == 101 && upgrade_)) co_return true;
      if (code == 101)
        co_return co_await badGateway({}, "read: 101 Switching Protocols without an upgrade");
      if (code == 100 || req_.version() < 11) continue;
      std::string interim;
      appendStatusLine(interim, 11, code, answer_->get().reason());
      forEachEndToEnd(answer_->get(), [&](std::string_view name, std::string_view value) {
        appendField(interim, name, value);
      });
      interim += "\r\n";
      auto [iec, in] = co_await net::async_write(c_.stream, net::buffer(interim), kTuple);
      if (iec) co_return fail(Report::Quiet, iec, "write interim answer");
    }
  }

  // Relays the final answer: a switch of protocols as a tunnel, a small answer whole, any
  // other as it arrives.
  net::awaitable<bool> relayAnswer() {
    auto& rp = *answer_;
    auto& answer = rp.get();
    // The answer's header block, in one pass into the connection's room.
    std::string& head = up_.block();
    head.clear();
    appendStatusLine(head, req_.version(), answer.result_int(), answer.reason());
    forEachEndToEnd(answer, [&](std::string_view name, std::string_view value) {
      appendField(head, name, value);
    });
    if (upgrade_ && answer.result_int() == 101) {
      appendField(head, "Connection", "Upgrade");
      appendField(head, "Upgrade", answer[http::field::upgrade]);
      head += "\r\n";
      co_return co_await relaySwitch();
    }

    bool keep = req_.keep_alive();
    bool bodyExpected =
        req_.method() != http::verb::head && bodyAllowed(static_cast<int>(answer.result_int()));
    auto length = rp.content_length();
    if (length) {
      appendLength(head, *length);
    } else if (bodyExpected && !rp.is_done() && req_.version() >= 11) {
      appendField(head, "Transfer-Encoding", "chunked");
      chunked_ = true;
    } else if (bodyExpected && !rp.is_done()) {
      keep = false;
    }
    if (req_.version() >= 11 && !keep) appendField(head, "Connection", "close");
    if (req_.version() < 11 && keep) appendField(head, "Connection", "keep-alive");
    head += "\r\n";
    if (bodyExpected && length && *length <= kSmallAnswer)
      co_return co_await relayWhole(static_cast<size_t>(*length), keep);
    co_return co_await relayStreamed(keep);
  }

  // The switching answer's header goes to the client, then the bytes either side sent
  // past its header, then the tunnel. The connection ends with the tunnel.
  net::awaitable<bool> relaySwitch() {
    auto [wec, wn] = co_await net::async_write(c_.stream, net::buffer(up_.block()), kTuple);
    if (wec) co_return fail(Report::Quiet, wec, "write answer");
    if (c_.buffer.size()) {
      boost::system::error_code ec = co_await up_.write(c_.buffer.data());
      if (ec) co_return fail(Report::ProxyError, ec, "write");
      c_.buffer.consume(c_.buffer.size());
    }
    Buffer& early = up_.buffer();
    if (early.size()) {
      auto [cec, cn] = co_await net::async_write(c_.stream.socket(), early.data(), kTuple);
      if (cec) co_return fail(Report::Quiet, cec, "write answer");
      early.consume(early.size());
    }
    co_await tunnel(c_.stream.socket(), up_.socket());
    co_return false;
  }

  // A small answer is read whole, straight after its header block, and goes back in one
  // write; one cut short is answered 502 instead.
  net::awaitable<bool> relayWhole(size_t length, bool keep) {
    auto& rp = *answer_;
    std::string& whole = up_.block();
    size_t at = whole.size();
    whole.resize(at + length);
    while (!rp.is_done() && at < whole.size()) {
      rp.get().body().data = whole.data() + at;
      rp.get().body().size = whole.size() - at;
      boost::system::error_code ec;
      if (!up_.readBuffered(rp, ec)) ec = co_await up_.readSome(rp);
      if (ec) co_return co_await badGateway(ec, "read");
      at = whole.size() - rp.get().body().size;
    }
    if (!rp.is_done()) co_return co_await badGateway({}, "read: answer longer than its length");
    boost::system::error_code wec = co_await writeAll(c_.stream, {net::buffer(whole), {}, {}});
    if (wec) co_return fail(Report::Quiet, wec, "write answer");
    up_.release(rp.keep_alive());
    co_return keep;
  }

  // Any other answer goes on piece by piece as it arrives. Its status has gone out first:
  // a client learns of a cut by the connection closing before the body's end.
  net::awaitable<bool> relayStreamed(bool keep) {
    auto& rp = *answer_;
    boost::system::error_code wec =
        co_await writeAll(c_.stream, {net::buffer(up_.block()), {}, {}});
    if (wec) co_return fail(Report::Quiet, wec, "write answer");
    std::string frame;
    while (!rp.is_done()) {
      rp.get().body().data = buf_;
      rp.get().body().size = sizeof buf_;
      boost::system::error_code ec;
      if (!up_.readBuffered(rp, ec)) ec = co_await up_.readSome(rp);
      if (ec) co_return fail(Report::ProxyError, ec, "read");
      size_t n = sizeof buf_ - rp.get().body().size;
      bool last = rp.is_done();
      if (n == 0 && !(last && chunked_)) continue;
      wec = co_await writeAll(c_.stream, bodyPieces(frame, buf_, n, chunked_, last));
      if (wec) co_return fail(Report::Quiet, wec, "write answer");
    }
    up_.release(rp.keep_alive());
    co_return keep;
  }

  // The target failed before the answer began: reported, and answered 502.
  net::awaitable<bool> badGateway(boost::system::error_code ec, std::string what) {
    fail(Report::ProxyError, ec, what);
    FileAnswer a;
    a.status = 502;
    co_return co_await sendAnswer(c_, a, req_.version(), false);
  }

  Conn& c_;
  Parser& parser_;
  const Parser::value_type& req_;
  const ProxyHandler& h_;
  Upstream up_;
  bool upgrade_ = false, hasBody_ = false, chunkedBody_ = false, expectContinue_ = false;
  bool chunked_ = false;  // the answer goes to the client chunked
  std::optional<AnswerParser> answer_;
  char buf_[16384];
};

}  // namespace

net::awaitable<bool> forward(Conn& c, Parser& parser, const ProxyHandler& h,
                             const std::string& path, const std::string& query) {
  Forward f(c, parser, h);
  co_return co_await f.run(path, query);
}

Serving ProxyHandler::serve(RoutedRequest& r) {
  return {forward(r.c, r.parser, *this, r.path, r.query)};
}

}  // namespace loam::gateway
