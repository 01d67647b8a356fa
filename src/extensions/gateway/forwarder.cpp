// The reverse proxy. A request is forwarded over a connection to the target (see
// upstream.h); its body follows as it arrives, and the answer comes back as it arrives, or
// in one write when small. Interim answers are relayed, and a switched protocol becomes a
// tunnel of raw bytes both ways. A failure on the target's side before the answer began is
// answered 502; every failure goes through the connection's one reporter.
#include "extensions/gateway/forwarder.h"

#include <boost/asio/write.hpp>

#include <algorithm>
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

// One forwarded request, step by step: the request for the target is built, the target
// reached, the request sent with its body, the answer's header read (interim answers
// relayed), and the answer relayed in the way its framing allows. Each step returns false
// once the connection is to end.
class Forward {
 public:
  Forward(Conn& c, Parser& parser, const ProxyHandler& h)
      : c_(c), parser_(parser), req_(parser.get()), h_(h), up_(c.loop, h) {}

  net::awaitable<bool> run(const std::string& path, const std::string& query) {
    buildRequest(path, query);
    if (h_.scheme() != "http")
      co_return co_await badGateway({}, "unsupported protocol scheme \"" + h_.scheme() + "\"");
    std::string step;
    boost::system::error_code ec = co_await up_.connect(step);
    if (ec) co_return co_await badGateway(ec, step);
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

    out_.method_string(req_.method_string());
    out_.target(target);
    out_.version(11);
    copyEndToEnd(req_, out_, upgrade_);
    std::string client = c_.remote.substr(0, c_.remote.rfind(':'));
    if (!client.empty() && client.front() == '[') client = client.substr(1, client.size() - 2);
    std::string forwarded;
    for (const auto& f : req_)
      if (beast::iequals(f.name_string(), "X-Forwarded-For")) {
        if (!forwarded.empty()) forwarded += ", ";
        forwarded += f.value();
      }
    out_.set("X-Forwarded-For", forwarded.empty() ? client : forwarded + ", " + client);
    hasBody_ = !parser_.is_done();
    if (auto len = parser_.content_length())
      out_.content_length(*len);
    else if (parser_.chunked())
      out_.chunked(true);
    // A client waiting for "100 Continue" gets it from here, once the target is reached; the
    // target sees a plain request, so its own interim answer never has to be told apart.
    bool expectContinue = beast::iequals(req_[http::field::expect], "100-continue");
    if (expectContinue) out_.erase(http::field::expect);
    expectContinue_ = expectContinue && hasBody_ && req_.version() >= 11;
  }

  // Sends the request's header, then its body as it arrives from the client.
  net::awaitable<bool> sendRequest() {
    RequestSerializer sr{out_};
    out_.body().data = nullptr;
    out_.body().more = hasBody_;
    boost::system::error_code ec = co_await up_.write(sr);
    if (ec) co_return co_await badGateway(ec, "write");
    if (expectContinue_) {
      auto [cec, cn] = co_await net::async_write(c_.stream, net::buffer(kContinue), kTuple);
      if (cec) co_return fail(Report::Quiet, cec, "write 100 Continue");
    }
    uint64_t forwardedBytes = 0;
    while (hasBody_ && !sr.is_done()) {
      size_t n = 0;
      if (!parser_.is_done()) {
        parser_.get().body().data = buf_;
        parser_.get().body().size = sizeof buf_;
        c_.stream.expires_after(bodyIdleLimit());
        auto [rec, rn] = co_await http::async_read_some(c_.stream, c_.buffer, parser_, kTuple);
        c_.stream.expires_never();
        rec = unlessBufferDone(rec);
        if (rec) co_return fail(Report::Quiet, rec, "read body");  // gone, or stalled
        n = sizeof buf_ - parser_.get().body().size;
        forwardedBytes += n;
        if (forwardedBytes > maxBody()) co_return co_await refuseBody();
        if (n == 0 && !parser_.is_done()) continue;
      }
      out_.body().data = n ? buf_ : nullptr;
      out_.body().size = n;
      out_.body().more = !parser_.is_done();
      ec = co_await up_.write(sr);
      if (ec) co_return co_await badGateway(ec, "write");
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
      Response<http::empty_body> interim;
      interim.result(code);
      interim.reason(answer_->get().reason());
      interim.version(11);
      copyEndToEnd(answer_->get(), interim, false);
      http::response_serializer<http::empty_body, Fields> isr{interim};
      auto [iec, in] = co_await http::async_write_header(c_.stream, isr, kTuple);
      if (iec) co_return fail(Report::Quiet, iec, "write interim answer");
    }
  }

  // Relays the final answer: a switch of protocols as a tunnel, a small answer whole, any
  // other as it arrives.
  net::awaitable<bool> relayAnswer() {
    auto& rp = *answer_;
    auto& answer = rp.get();
    back_.result(answer.result_int());
    back_.reason(answer.reason());
    back_.version(req_.version());
    bool switching = upgrade_ && answer.result_int() == 101;
    copyEndToEnd(answer, back_, switching);
    if (switching) co_return co_await relaySwitch();

    bool keep = req_.keep_alive();
    bool bodyExpected =
        req_.method() != http::verb::head && bodyAllowed(static_cast<int>(answer.result_int()));
    if (auto len = rp.content_length())
      back_.content_length(*len);
    else if (bodyExpected && !rp.is_done() && req_.version() >= 11)
      back_.chunked(true);
    else if (bodyExpected && !rp.is_done())
      keep = false;
    back_.keep_alive(keep);
    auto length = rp.content_length();
    if (bodyExpected && length && *length <= kSmallAnswer)
      co_return co_await relayWhole(static_cast<size_t>(*length), keep);
    co_return co_await relayStreamed(keep);
  }

  // The switching answer's header goes to the client, then the bytes either side sent
  // past its header, then the tunnel. The connection ends with the tunnel.
  net::awaitable<bool> relaySwitch() {
    back_.body().data = nullptr;
    back_.body().more = false;
    http::response_serializer<http::buffer_body, Fields> bsr{back_};
    auto [wec, wn] = co_await http::async_write_header(c_.stream, bsr, kTuple);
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

  // A small answer is read whole and goes back in one write with its header; one cut short
  // is answered 502 instead.
  net::awaitable<bool> relayWhole(size_t length, bool keep) {
    auto& rp = *answer_;
    std::string body(length, '\0');
    while (!rp.is_done()) {
      size_t have = body.size() - (rp.get().body().data ? rp.get().body().size : body.size());
      rp.get().body().data = body.data() + have;
      rp.get().body().size = body.size() - have;
      boost::system::error_code ec = co_await up_.readSome(rp);
      if (ec) co_return co_await badGateway(ec, "read");
    }
    Response<http::string_body> whole{std::move(back_.base())};
    whole.body() = std::move(body);
    auto [wec, wn] = co_await http::async_write(c_.stream, whole, kTuple);
    if (wec) co_return fail(Report::Quiet, wec, "write answer");
    up_.release(rp.keep_alive());
    co_return keep;
  }

  // Any other answer goes on piece by piece as it arrives. Its status has gone out first:
  // a client learns of a cut by the connection closing before the body's end.
  net::awaitable<bool> relayStreamed(bool keep) {
    auto& rp = *answer_;
    http::response_serializer<http::buffer_body, Fields> bsr{back_};
    back_.body().data = nullptr;
    back_.body().more = !rp.is_done();
    auto [wec, wn] = co_await http::async_write(c_.stream, bsr, kTuple);
    wec = unlessBufferDone(wec);
    if (wec) co_return fail(Report::Quiet, wec, "write answer");
    while (!rp.is_done()) {
      rp.get().body().data = buf_;
      rp.get().body().size = sizeof buf_;
      boost::system::error_code ec = co_await up_.readSome(rp);
      if (ec) co_return fail(Report::ProxyError, ec, "read");
      size_t n = sizeof buf_ - rp.get().body().size;
      if (n == 0 && !rp.is_done()) continue;
      back_.body().data = n ? buf_ : nullptr;
      back_.body().size = n;
      back_.body().more = !rp.is_done();
      auto [cwec, cwn] = co_await http::async_write(c_.stream, bsr, kTuple);
      cwec = unlessBufferDone(cwec);
      if (cwec) co_return fail(Report::Quiet, cwec, "write answer");
    }
    if (!bsr.is_done()) {
      back_.body().data = nullptr;
      back_.body().size = 0;
      back_.body().more = false;
      auto [fec, fn] = co_await http::async_write(c_.stream, bsr, kTuple);
      fec = unlessBufferDone(fec);
      if (fec) co_return fail(Report::Quiet, fec, "write answer");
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
  Request<http::buffer_body> out_;
  bool upgrade_ = false, hasBody_ = false, expectContinue_ = false;
  std::optional<AnswerParser> answer_;
  Response<http::buffer_body> back_;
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
