#include "extensions/gateway/upstream.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <charconv>
#include <chrono>
#include <optional>
#include <vector>

#include "extensions/gateway/settings.h"
#include "platform/serving.h"

namespace loam::gateway {

namespace {

using namespace std::chrono_literals;

// Connecting to a target may take this long.
constexpr auto kConnectLimit = 30s;
// Threads that resolve target names, at most.
constexpr int kResolverThreads = 4;

// Whether a connection to a target can carry another request: nothing may be waiting on
// it, which could only be part of an earlier answer, and the target must not have closed it.
bool reusable(tcp::socket& s) {
  boost::system::error_code ec;
  size_t waiting = s.available(ec);
  return !ec && waiting == 0 && !platform::PeerHungUp(s.native_handle());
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

}  // namespace

std::optional<tcp::socket> IdleTargets::take(const ProxyHandler* h) {
  std::lock_guard hold(lock_);
  auto& list = idle_[h];
  while (!list.empty()) {
    tcp::socket s = std::move(list.back());
    list.pop_back();
    // A connection the target has closed meanwhile, or sent bytes on, is dropped.
    if (reusable(s)) return s;
    boost::system::error_code ec;
    s.close(ec);
  }
  return std::nullopt;
}

void IdleTargets::put(const ProxyHandler* h, tcp::socket s) {
  std::lock_guard hold(lock_);
  auto& list = idle_[h];
  if (list.size() < kMaxIdlePerTarget) list.push_back(std::move(s));
}

Upstream::Upstream(Loop& loop, const ProxyHandler& h)
    : loop_(loop), h_(h), stream_(loop.ctx.get_executor()) {}

net::awaitable<boost::system::error_code> Upstream::connect(std::string& step) {
  if (std::optional<tcp::socket> idle = loop_.targets.take(&h_)) {
    stream_.socket() = std::move(*idle);
    co_return boost::system::error_code();
  }
  step = "dial tcp " + h_.host() + ":" + h_.port();
  boost::system::error_code ec;
  std::vector<tcp::endpoint> endpoints = co_await resolve(h_.host(), h_.port(), ec);
  if (ec) co_return ec;
  stream_.expires_after(kConnectLimit);
  auto [cec, ep] = co_await stream_.async_connect(endpoints, kTuple);
  stream_.expires_never();
  if (cec) {
    step += ": connect";
    co_return cec;
  }
  stream_.socket().set_option(tcp::no_delay(true), ec);
  co_return boost::system::error_code();
}

net::awaitable<boost::system::error_code> Upstream::write(RequestSerializer& sr) {
  stream_.expires_after(bodyIdleLimit());
  auto [ec, n] = co_await http::async_write(stream_, sr, kTuple);
  co_return unlessBufferDone(ec);
}

net::awaitable<boost::system::error_code> Upstream::write(net::const_buffer bytes) {
  stream_.expires_after(bodyIdleLimit());
  auto [ec, n] = co_await net::async_write(stream_, bytes, kTuple);
  co_return ec;
}

net::awaitable<boost::system::error_code> Upstream::readHeader(AnswerParser& parser) {
  stream_.expires_after(bodyIdleLimit());
  boost::system::error_code failure;
  Head head = co_await readHead(stream_, buffer_, kHeaderBytesLimit, failure);
  if (head == Head::Closed) co_return failure;
  if (head != Head::Ready) co_return http::error::header_limit;
  auto [ec, n] = co_await http::async_read_header(stream_, buffer_, parser, kTuple);
  co_return ec;
}

net::awaitable<boost::system::error_code> Upstream::readSome(AnswerParser& parser) {
  stream_.expires_after(bodyIdleLimit());
  auto [ec, n] = co_await http::async_read_some(stream_, buffer_, parser, kTuple);
  co_return unlessBufferDone(ec);
}

tcp::socket& Upstream::socket() {
  stream_.expires_never();
  return stream_.socket();
}

void Upstream::release(bool keepAlive) {
  if (!keepAlive || buffer_.size() != 0) return;
  stream_.expires_never();
  loop_.targets.put(&h_, stream_.release_socket());  // taking it looks again
}

}  // namespace loam::gateway
