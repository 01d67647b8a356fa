// A web service's side of a request. The handler runs on its connection's loop thread with
// blocking reads and writes, each waiting through the platform within the idle limit, so
// neither a client that stops sending nor one that stops reading holds the thread for
// longer; a handler that holds the thread past a few milliseconds gets it to itself and
// the loop gets another (see the engine).
#include "extensions/gateway/web_exchange.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "extensions/gateway/settings.h"
#include "net/http_headers.h"
#include "net/mime.h"
#include "platform/serving.h"

namespace loam::gateway {

namespace {

std::string protocolOf(unsigned version) {
  return "HTTP/" + std::to_string(version / 10) + "." + std::to_string(version % 10);
}

// The connection's socket as a worker sees it: each read or write may wait for the
// socket for the idle limit and then fails with a timeout, so neither a client that stops
// sending nor one that stops reading holds a worker for longer. The socket itself does not
// block; the waits are the platform's.
struct IdleLimitedSocket {
  tcp::socket& socket;

  template <class Buffers>
  size_t read_some(const Buffers& buffers, boost::system::error_code& ec) {
    for (;;) {
      if (!platform::WaitReadable(socket.native_handle(), bodyIdleLimit().count())) {
        ec = beast::error::timeout;
        return 0;
      }
      size_t n = socket.read_some(buffers, ec);
      if (ec != net::error::would_block && ec != net::error::interrupted) return n;
    }
  }
  template <class Buffers>
  size_t read_some(const Buffers& buffers) {
    boost::system::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  template <class Buffers>
  size_t write_some(const Buffers& buffers, boost::system::error_code& ec) {
    for (;;) {
      size_t n = socket.write_some(buffers, ec);
      if (ec != net::error::would_block && ec != net::error::interrupted) return n;
      if (ec == net::error::would_block && !waitWritable()) {
        ec = beast::error::timeout;
        return 0;
      }
    }
  }
  template <class Buffers>
  size_t write_some(const Buffers& buffers) {
    boost::system::error_code ec;
    size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  bool waitWritable() {
    auto deadline = std::chrono::steady_clock::now() + bodyIdleLimit();
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      platform::PollEntry entry;
      entry.socket = socket.native_handle();
      entry.wantWrite = true;
      platform::PollEntry entries[1] = {entry};
      if (!platform::PollSockets(entries,
                                 static_cast<int>(std::min<int64_t>(left.count(), 1 << 30))))
        return true;  // the write that follows reports the failure
      if (entries[0].writable) return true;
    }
  }
};

// A web service's view of the connection, used from its loop thread with blocking calls.
class Exchange final : public WebExchange {
 public:
  Exchange(Conn& c, Parser& p, std::string path, std::string query, std::string host)
      : c_(c), p_(p), path_(std::move(path)), query_(std::move(query)), host_(std::move(host)) {
    head_ = p_.get().method() == http::verb::head;
  }

  std::string_view method() const override { return p_.get().method_string(); }
  std::string_view path() const override { return path_; }
  std::string_view rawQuery() const override { return query_; }
  std::string protocol() const override { return protocolOf(p_.get().version()); }
  std::string_view host() const override { return host_; }
  std::string remoteAddress() const override { return c_.remote; }
  std::string header(std::string_view name) const override {
    for (const auto& f : p_.get())
      if (beast::iequals(f.name_string(), name)) return std::string(f.value());
    return "";
  }
  std::vector<std::string> headerNames() const override {
    std::vector<std::string> out;
    for (const auto& f : p_.get()) {
      std::string n = loam::net::CanonicalHeaderName(f.name_string());
      if (std::find(out.begin(), out.end(), n) == out.end()) out.push_back(n);
    }
    return out;
  }

  platform::ErrorOr<size_t> readBody(char* buf, size_t n) override {
    if (!readFailure_.empty()) return bodyFailure();
    if (p_.is_done() || n == 0) return size_t{0};
    sendContinue();
    IdleLimitedSocket reader{c_.stream.socket()};
    for (;;) {
      p_.get().body().data = buf;
      p_.get().body().size = n;
      boost::system::error_code ec;
      http::read_some(reader, c_.buffer, p_, ec);
      ec = unlessBufferDone(ec);
      if (ec == net::error::interrupted) ec = {};
      size_t got = n - p_.get().body().size;
      bodyRead_ += got;
      if (bodyRead_ > maxBody()) {
        refuseBody();
        return bodyFailure();
      }
      if (got > 0) return got;
      if (ec) {
        bool cut = ec == http::error::partial_message || ec == net::error::eof ||
                   ec == http::error::end_of_stream;
        if (ec == beast::error::timeout)
          readFailure_ = "read tcp " + c_.remote + ": " + std::string(kTimeoutText);
        else
          readFailure_ = cut ? std::string(kCutBodyText) : ec.message();
        // The rest of the body is lost, so the connection cannot carry another request.
        closeAfter_ = true;
        return bodyFailure();
      }
      if (p_.is_done()) return size_t{0};
    }
  }

  std::optional<uint64_t> bodyLeft() const override {
    if (p_.is_done()) return 0;
    if (p_.chunked()) return std::nullopt;
    auto left = p_.content_length_remaining();
    if (!left) return std::nullopt;
    return static_cast<uint64_t>(*left);
  }

  void setHeader(std::string_view name, std::string_view value) override {
    std::string canon = loam::net::CanonicalHeaderName(name);
    for (auto& h : headers_) {
      if (h.first == canon) {
        h.second = value;
        return;
      }
    }
    headers_.emplace_back(std::move(canon), value);
  }
  std::string responseHeader(std::string_view name) const override {
    std::string canon = loam::net::CanonicalHeaderName(name);
    for (const auto& h : headers_)
      if (h.first == canon) return h.second;
    return "";
  }
  void setStatus(int code) override {
    if (status_ || sent_) return;
    status_ = code;
    frozen_ = headers_;
  }
  std::string write(std::string_view bytes) override {
    if (!failure_.empty()) return failure_;
    // The first piece goes out with the header block, in one write.
    std::string out;
    if (!sent_) headBlock(out, bytes, false);
    bool body = !bytes.empty() && !head_ && bodyAllowed(status());
    if (!body && out.empty()) return "";
    net::const_buffer piece(bytes.data(), bytes.size());
    boost::system::error_code ec;
    if (!body) {
      ec = sendAll(net::buffer(out));
    } else if (bytes.size() <= kSmallAnswer) {
      if (chunked_) appendChunkSize(out, bytes.size());
      out += bytes;
      if (chunked_) out += "\r\n";
      ec = sendAll(net::buffer(out));
    } else {
      if (chunked_) appendChunkSize(out, bytes.size());
      std::string_view close = chunked_ ? "\r\n" : "";
      ec = sendAll(std::array<net::const_buffer, 3>{net::buffer(out), piece, net::buffer(close)});
    }
    if (ec) return writeFailed(ec);
    if (body) written_ += bytes.size();
    return "";
  }
  bool peerGone() override {
    return !failure_.empty() || platform::ConnectionBroken(c_.stream.socket().native_handle());
  }

  // Completes the response after the handler returned.
  void finish() {
    if (!failure_.empty()) return;
    if (!sent_) {
      std::string out;
      headBlock(out, "", true);
      if (boost::system::error_code ec = sendAll(net::buffer(out))) writeFailed(ec);
      return;
    }
    if (chunked_) {
      static constexpr std::string_view kLastChunk = "0\r\n\r\n";
      if (boost::system::error_code ec = sendAll(net::buffer(kLastChunk))) writeFailed(ec);
    } else if (declaredLength_ >= 0 && static_cast<int64_t>(written_) != declaredLength_) {
      closeAfter_ = true;
    }
  }
  bool keepAlive() const { return failure_.empty() && !closeAfter_ && p_.get().keep_alive(); }
  // The client's body never began within the idle limit: reads fail as a stalled body's.
  void bodyStalled() {
    readFailure_ = "read tcp " + c_.remote + ": " + std::string(kTimeoutText);
    closeAfter_ = true;
  }
  // "100 Continue" went out before the exchange began.
  void continueAnswered() { continueSent_ = true; }

 private:
  int status() const { return status_ ? status_ : 200; }
  platform::SystemError bodyFailure() const {
    return platform::SystemError::Text("", readFailure_);
  }

  // Writes every byte, each piece within the idle limit. The collector pauses this thread
  // with a signal now and then, which can interrupt a wait: that is no failure.
  template <class Buffers>
  boost::system::error_code sendAll(const Buffers& buffers) {
    IdleLimitedSocket out{c_.stream.socket()};
    boost::system::error_code ec;
    net::write(out, buffers, ec);
    return ec;
  }

  std::string writeFailed(const boost::system::error_code& ec) {
    failure_ = "write tcp " + c_.remote + ": " + errorText(ec);
    return failure_;
  }

  // A body past the size cap: answered 413 unless the answer has begun, and no more is
  // read or written.
  void refuseBody() {
    static constexpr std::string_view kText = "413 Request Entity Too Large\n";
    readFailure_ = std::string(kBodyTooLargeText);
    closeAfter_ = true;
    if (!sent_ && failure_.empty()) {
      headers_.clear();
      setHeader("Content-Type", "text/plain; charset=utf-8");
      setHeader("X-Content-Type-Options", "nosniff");
      setHeader("Content-Length", std::to_string(kText.size()));
      status_ = 0;
      setStatus(413);
      (void)write(kText);
    }
    if (failure_.empty()) failure_ = readFailure_;
  }

  void sendContinue() {
    if (continueSent_ || sent_) return;
    continueSent_ = true;
    if (!beast::iequals(p_.get()[http::field::expect], "100-continue")) return;
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    if (boost::system::error_code ec = sendAll(net::buffer(kContinue.data(), kContinue.size())))
      writeFailed(ec);
  }

  // The status line and headers, appended to `out`; the body's framing follows from them.
  void headBlock(std::string& out, std::string_view firstBytes, bool final) {
    sent_ = true;
    Response<http::empty_body> res;
    res.result(static_cast<unsigned>(status()));
    res.version(p_.get().version());
    const auto& hdrs = status_ ? frozen_ : headers_;
    bool hasType = false;
    for (const auto& [name, value] : hdrs) {
      res.set(name, value);
      if (name == "Content-Type") hasType = true;
      if (name == "Content-Length") {
        try {
          declaredLength_ = std::stoll(value);
        } catch (...) {
          declaredLength_ = -1;
        }
      }
    }
    bool allowed = bodyAllowed(status());
    if (!hasType && allowed && !firstBytes.empty())
      res.set(http::field::content_type, loam::net::SniffContentType(firstBytes));
    if (allowed && declaredLength_ < 0) {
      if (final)
        res.content_length(0);
      else if (head_)
        ;
      else if (p_.get().version() >= 11)
        res.chunked(true);
      else
        closeAfter_ = true;
    }
    if (final && declaredLength_ > 0 && !head_) closeAfter_ = true;
    chunked_ = res.chunked();
    res.keep_alive(p_.get().keep_alive() && !closeAfter_);
    appendHead(out, res.base());
  }

  Conn& c_;
  Parser& p_;
  std::string path_, query_, host_;
  std::vector<std::pair<std::string, std::string>> headers_, frozen_;
  int status_ = 0;
  bool head_ = false, sent_ = false, chunked_ = false, closeAfter_ = false, continueSent_ = false;
  int64_t declaredLength_ = -1;
  uint64_t written_ = 0, bodyRead_ = 0;
  std::string failure_, readFailure_;
};

}  // namespace

net::awaitable<bool> runWeb(Conn& c, Parser& parser, WebHandler& handler, std::string path,
                            std::string query, std::string host) {
  Exchange ex(c, parser, std::move(path), std::move(query), std::move(host));
  if (!parser.is_done() && c.buffer.size() == 0) {
    // None of the body has come yet: a worker is taken only once some has (or the client
    // has been waiting for the idle limit), so clients that send headers and stall hold
    // no threads. A client that waits for "100 Continue" first gets it now.
    auto& req = parser.get();
    if (req.version() >= 11 && beast::iequals(req[http::field::expect], "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      auto [cec, cn] = co_await net::async_write(c.stream, net::buffer(kContinue), kTuple);
      if (cec) co_return fail(Report::Quiet, cec, "write 100 Continue");
      ex.continueAnswered();
    }
    net::steady_timer limit(c.stream.get_executor(), bodyIdleLimit());
    using namespace net::experimental::awaitable_operators;
    auto first = co_await (c.stream.socket().async_wait(tcp::socket::wait_read, kTuple) ||
                           limit.async_wait(kTuple));
    if (first.index() == 1) ex.bodyStalled();
  }
  // The handler's reads and writes wait through the platform with time limits, on a socket
  // that never blocks. It stays so for the connection: asynchronous operations do not mind.
  boost::system::error_code ec;
  if (!c.stream.socket().non_blocking()) c.stream.socket().non_blocking(true, ec);
  bool left = holdLoop(c.loop, [&] {
    try {
      handler.handle(ex);
    } catch (const std::exception& e) {
      LogLine(std::string("http: ") + e.what());
    }
    ex.finish();
  });
  // A thread left to the handler ends here; the connection goes on on the loop's own.
  if (left) co_await net::post(c.stream.get_executor(), net::use_awaitable);
  if (!ex.keepAlive()) co_return false;
  co_return co_await drainBody(c, parser);
}

Serving WebHandler::serve(RoutedRequest& r) {
  return {runWeb(r.c, r.parser, *this, std::move(r.path), std::move(r.query), std::move(r.host))};
}

}  // namespace loam::gateway
