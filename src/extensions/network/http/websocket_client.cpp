// The WebSocket client over Boost.Beast: one io_context and one I/O thread per connection.
//
// Callers post their operation to the I/O thread and wait for its Completion. On that
// thread the stream has at most one read and one write in flight (Beast's rule); further
// sends and receives wait in queues. Beast answers pings and close frames itself while a
// read is in progress, from the same thread, so its control frames cannot interleave with
// a message being written either.
#include "extensions/network/http/websocket_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "core/thread.h"

namespace loam::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using platform::SystemError;

namespace {

SystemError clientError(std::string text) { return SystemError::Text("", std::move(text)); }

// Connecting and the opening handshake give up after this long; the closing handshake,
// which every connection goes through when its function returns, sooner. After the server's
// close frame, the server has kCloseTimeout to end the TCP connection before we drop it.
constexpr auto kHandshakeTimeout = std::chrono::seconds(30);
constexpr auto kCloseTimeout = std::chrono::seconds(5);

// What a waiting caller gets back from the I/O thread.
class Completion {
 public:
  void finish(const error_code& ec, std::string data = {}) {
    settle(ec ? describe(ec) : std::string(), std::move(data));
  }
  // Ends the operation with an error text of our own.
  void fail(std::string error) { settle(std::move(error), {}); }
  // Waits for the result: the data, or the error's text when the operation failed.
  ErrorOr<std::string> wait() {
    std::unique_lock<std::mutex> hold(lock_);
    wake_.wait(hold, [&] { return done_; });
    if (!error_.empty()) return clientError(error_);
    return std::move(data_);
  }

  static std::string describe(const error_code& ec) {
    if (ec == websocket::error::closed || ec == asio::error::eof) return kEndOfStream;
    return ec.message();
  }

 private:
  void settle(std::string error, std::string data) {
    {
      std::lock_guard<std::mutex> hold(lock_);
      if (done_) return;
      error_ = std::move(error);
      data_ = std::move(data);
      done_ = true;
    }
    wake_.notify_all();
  }

  std::mutex lock_;
  std::condition_variable wake_;
  bool done_ = false;
  std::string error_;
  std::string data_;
};

// Whether the I/O thread has ended. Shared with that thread, so that the thread's last
// signal never touches a connection that its owner has already destroyed.
struct IoLife {
  std::mutex lock;
  std::condition_variable ended;
  bool stopped = false;
};

using CompletionPtr = std::shared_ptr<Completion>;

}  // namespace

class WebSocketConnection::Impl {
 public:
  Impl() : work_(asio::make_work_guard(ioc_)) {}

  // Starts the I/O thread. Throws when no thread can be had.
  void start() {
    asio::io_context* ioc = &ioc_;
    std::shared_ptr<IoLife> life = life_;
    SpawnThread([ioc, life] { runIo(*ioc, *life); });
  }

  // Runs `step` on the I/O thread unless the connection is shut down; then waits.
  ErrorOr<std::string> call(const std::function<void(const CompletionPtr&)>& step) {
    auto done = std::make_shared<Completion>();
    {
      std::lock_guard<std::mutex> hold(lifeLock_);
      if (shutDown_) return clientError(kConnectionShutDown);
      asio::post(ioc_, [step, done] { step(done); });
    }
    return done->wait();
  }

  void open(const WebSocketAddress& address, const std::string& origin, const CompletionPtr& done) {
    address_ = address;
    origin_ = origin;
    // Resolved here, on the connection's own thread: the resolver's asynchronous form runs
    // on a thread of Asio's own, which the collector does not know, and allocating there
    // (the results) may start a collection, which aborts on an unknown thread.
    tcp::resolver resolver(ioc_);
    error_code ec;
    tcp::resolver::results_type found = resolver.resolve(address_.host, address_.port, ec);
    if (ec) return done->finish(ec);
    connect(found, done);
  }

  void receive(const CompletionPtr& done) {
    if (ended_) return done->finish(websocket::error::closed);
    readers_.push_back(done);
    if (readers_.size() == 1) readNext();
  }

  void send(std::string text, const CompletionPtr& done) {
    writes_.emplace_back(std::move(text), done);
    if (writes_.size() == 1) writeNext();
  }

  void close(const CompletionPtr& done) {
    if (closer_) return done->finish(asio::error::operation_aborted);
    // The server has closed already and Beast answers its close frame: the closing handshake
    // is done, and waiting for the server to end TCP is the deadline's business.
    if (closeSeen_) return done->finish({});
    closer_ = done;
    ws_.async_close(websocket::close_code::normal,
                    [done](const error_code& ec) { done->finish(ec); });
  }

  // Shuts the connection down from a caller's thread and waits for the I/O thread to end.
  // Whoever still waits on an operation is told the connection is gone.
  void shutdown() {
    {
      std::lock_guard<std::mutex> hold(lifeLock_);
      if (shutDown_) return;
      shutDown_ = true;
      asio::post(ioc_, [this] {
        error_code ignored;
        beast::get_lowest_layer(ws_).socket().close(ignored);
        for (const CompletionPtr& waiting : readers_) waiting->fail(kConnectionShutDown);
        for (const auto& write : writes_) write.second->fail(kConnectionShutDown);
        if (closer_) closer_->fail(kConnectionShutDown);
        ioc_.stop();  // handlers still queued are dropped: their callers were answered
      });
    }
    std::unique_lock<std::mutex> hold(life_->lock);
    life_->ended.wait(hold, [&] { return life_->stopped; });
  }

 private:
  static void runIo(asio::io_context& ioc, IoLife& life) {
    for (;;) {
      try {
        ioc.run();
        break;
      } catch (const std::exception&) {
        // A handler threw (out of memory): keep serving the others.
      }
    }
    std::lock_guard<std::mutex> hold(life.lock);
    life.stopped = true;
    life.ended.notify_all();
  }

  void connect(const tcp::resolver::results_type& found, const CompletionPtr& done) {
    auto& socket = beast::get_lowest_layer(ws_);
    socket.expires_after(kHandshakeTimeout);
    socket.async_connect(found, [this, done](const error_code& ec, const tcp::endpoint&) {
      if (ec) return done->finish(ec);
      handshake(done);
    });
  }

  void handshake(const CompletionPtr& done) {
    beast::get_lowest_layer(ws_).expires_never();  // the stream keeps its own time limits
    websocket::stream_base::timeout limits{};
    limits.handshake_timeout = kHandshakeTimeout;
    limits.idle_timeout = websocket::stream_base::none();
    limits.keep_alive_pings = false;
    ws_.set_option(limits);
    std::string origin = origin_;
    ws_.set_option(websocket::stream_base::decorator([origin](websocket::request_type& request) {
      request.set(beast::http::field::origin, origin);
    }));
    ws_.async_handshake(address_.authority, address_.target, [this, done](const error_code& ec) {
      if (!ec) {
        websocket::stream_base::timeout closing{};
        closing.handshake_timeout = kCloseTimeout;
        closing.idle_timeout = websocket::stream_base::none();
        closing.keep_alive_pings = false;
        ws_.set_option(closing);
        ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
          if (kind == websocket::frame_type::close) closeReceived();
        });
      }
      done->finish(ec);
    });
  }

  // The server's close frame has arrived, in the middle of a read: the stream has ended for
  // whoever receives, now, whatever the server does with the TCP connection next. Beast
  // answers the frame and waits for the server to close TCP; that wait gets a deadline, so
  // a server that keeps the connection open cannot hold it for ever.
  void closeReceived() {
    ended_ = true;
    closeSeen_ = true;
    for (const CompletionPtr& waiting : readers_) waiting->finish(websocket::error::closed);
    readers_.clear();
    closeDeadline_.expires_after(kCloseTimeout);
    closeDeadline_.async_wait([this](const error_code& ec) {
      if (ec) return;  // cancelled: the closing handshake ended in time
      error_code ignored;
      beast::get_lowest_layer(ws_).socket().close(ignored);
    });
  }

  void readNext() {
    ws_.async_read(readBuffer_, [this](const error_code& ec, size_t) {
      if (ec == websocket::error::closed || ec == asio::error::eof) ended_ = true;
      if (ended_) closeDeadline_.cancel();
      if (!readers_.empty()) {  // empty when a close frame has answered everyone already
        CompletionPtr done = readers_.front();
        readers_.pop_front();
        if (ec) {
          done->finish(ec);
        } else {
          done->finish(ec, beast::buffers_to_string(readBuffer_.data()));
        }
      }
      readBuffer_.consume(readBuffer_.size());
      if (ended_) {  // everyone still waiting gets the end of the stream too
        for (const CompletionPtr& waiting : readers_) waiting->finish(websocket::error::closed);
        readers_.clear();
      }
      if (!readers_.empty()) readNext();
    });
  }

  void writeNext() {
    ws_.text(true);
    ws_.async_write(asio::buffer(writes_.front().first), [this](const error_code& ec, size_t) {
      CompletionPtr done = writes_.front().second;
      writes_.pop_front();
      done->finish(ec);
      if (!writes_.empty()) writeNext();
    });
  }

  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  websocket::stream<beast::tcp_stream> ws_{ioc_};
  WebSocketAddress address_;
  std::string origin_;
  beast::flat_buffer readBuffer_;
  asio::steady_timer closeDeadline_{ioc_};
  // Only the I/O thread touches these.
  std::deque<CompletionPtr> readers_;
  std::deque<std::pair<std::string, CompletionPtr>> writes_;
  CompletionPtr closer_;
  bool ended_ = false;
  bool closeSeen_ = false;  // the server's close frame has arrived
  // Shared between callers and the I/O thread.
  std::mutex lifeLock_;
  bool shutDown_ = false;
  std::shared_ptr<IoLife> life_ = std::make_shared<IoLife>();
};

ErrorOr<WebSocketAddress> ParseWebSocketUrl(std::string_view url) {
  // The URL goes into the request line and the Origin header as written: a line break would
  // start headers of the script's making, a space or a tab would end the request target.
  for (char c : url) {
    auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b == 0x7f) return clientError(kUrlHasBlank);
  }
  std::string_view rest = url.substr(url.find("://") + 3);
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view target = end == std::string_view::npos ? "" : rest.substr(end);
  target = target.substr(0, target.find('#'));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos)
    authority.remove_prefix(at + 1);
  std::string_view host = authority;
  std::string_view port;
  if (authority.starts_with('[')) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return clientError(kBadIpv6Url);
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (after.starts_with(':')) port = after.substr(1);
  } else if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return clientError(kUrlWithoutHost);
  WebSocketAddress out;
  out.host = std::string(host);
  out.port = port.empty() ? "80" : std::string(port);
  out.authority = std::string(authority);
  out.target = target.empty()
                   ? "/"
                   : (target.front() == '?' ? "/" + std::string(target) : std::string(target));
  return out;
}

WebSocketConnection::WebSocketConnection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

WebSocketConnection::~WebSocketConnection() {
  try {
    Shutdown();
  } catch (const std::exception&) {
    // Only a lock or an allocation can fail here; there is nobody left to tell.
  }
}

std::shared_ptr<WebSocketConnection::Impl> WebSocketConnection::live() {
  std::lock_guard<std::mutex> hold(implLock_);
  return impl_;
}

ErrorOr<std::shared_ptr<WebSocketConnection>> WebSocketConnection::Open(
    const WebSocketAddress& address, const std::string& origin) {
  auto impl = std::make_shared<Impl>();
  try {
    impl->start();
  } catch (const std::exception& e) {
    return clientError(e.what());
  }
  Impl* io = impl.get();
  std::shared_ptr<WebSocketConnection> connection(new WebSocketConnection(std::move(impl)));
  ErrorOr<std::string> opened =
      io->call([&](const CompletionPtr& done) { io->open(address, origin, done); });
  if (!opened) {
    connection->Shutdown();
    return std::move(opened).error();
  }
  return connection;
}

// Runs `step` on the I/O thread of a connection that is still open, holding it meanwhile;
// fails with kConnectionShutDown once it has been shut down.
template <class Step>
static ErrorOr<std::string> callLive(const std::shared_ptr<WebSocketConnection::Impl>& io,
                                     Step step) {
  if (!io) return clientError(kConnectionShutDown);
  WebSocketConnection::Impl* raw = io.get();
  return raw->call([raw, step](const CompletionPtr& done) { step(*raw, done); });
}

// The success of an operation that gives no data.
static ErrorOr<void> withoutData(ErrorOr<std::string> done) {
  if (!done) return std::move(done).error();
  return {};
}

ErrorOr<std::string> WebSocketConnection::Receive() {
  return callLive(live(), [](Impl& io, const CompletionPtr& done) { io.receive(done); });
}

ErrorOr<void> WebSocketConnection::Send(std::string_view text) {
  return withoutData(
      callLive(live(), [message = std::string(text)](Impl& io, const CompletionPtr& done) {
        io.send(message, done);
      }));
}

ErrorOr<void> WebSocketConnection::Close() {
  return withoutData(callLive(live(), [](Impl& io, const CompletionPtr& done) { io.close(done); }));
}

void WebSocketConnection::Shutdown() {
  std::shared_ptr<Impl> io;
  {
    std::lock_guard<std::mutex> hold(implLock_);
    io.swap(impl_);
  }
  if (io) io->shutdown();
}

}  // namespace loam::net
