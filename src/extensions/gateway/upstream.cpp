#include "extensions/gateway/upstream.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <charconv>
#include <chrono>
#include <memory>
#include <optional>
#include <tuple>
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
// The most room, in bytes, an idle connection keeps for reading and for header blocks.
constexpr size_t kKeptRoom = 16384;

// Whether a connection to a target can carry another request: nothing may be waiting on
// it, which could only be part of an earlier answer, and the target must not have closed it.
bool reusable(tcp::socket& s) { return platform::SocketQuiet(s.native_handle()); }

// Parses what the buffer already holds of an answer's body into the parser's body buffer;
// false when that made no progress and the target must be read.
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

IdleTargets::IdleTargets() = default;
IdleTargets::~IdleTargets() = default;

std::unique_ptr<TargetLink> IdleTargets::take(const ProxyHandler* h) {
  std::lock_guard hold(lock_);
  auto& list = idle_[h];
  while (!list.empty()) {
    std::unique_ptr<TargetLink> link = std::move(list.back());
    list.pop_back();
    // A connection the target has closed meanwhile, or sent bytes on, is dropped.
    if (reusable(link->stream.socket())) return link;
  }
  return nullptr;
}

void IdleTargets::put(const ProxyHandler* h, std::unique_ptr<TargetLink> link) {
  std::lock_guard hold(lock_);
  auto& list = idle_[h];
  if (list.size() < kMaxIdlePerTarget) list.push_back(std::move(link));
}

Upstream::Upstream(Loop& loop, const ProxyHandler& h) : loop_(loop), h_(h) {}

net::awaitable<boost::system::error_code> Upstream::connect(std::string& step) {
  link_ = loop_.targets.take(&h_);
  if (link_) co_return boost::system::error_code();
  step = "dial tcp " + h_.host() + ":" + h_.port();
  boost::system::error_code ec;
  std::vector<tcp::endpoint> endpoints = co_await resolve(h_.host(), h_.port(), ec);
  if (ec) co_return ec;
  auto link = std::make_unique<TargetLink>(tcp::socket(loop_.ctx));
  link->stream.expires_after(kConnectLimit);
  auto [cec, ep] = co_await link->stream.async_connect(endpoints, kTuple);
  link->stream.expires_never();
  if (cec) {
    step += ": connect";
    co_return cec;
  }
  link->stream.socket().set_option(tcp::no_delay(true), ec);
  link_ = std::move(link);
  co_return boost::system::error_code();
}

net::awaitable<boost::system::error_code> Upstream::readHeader(AnswerParser& parser) {
  beast::tcp_stream& stream = link_->stream;
  Buffer& buffer = link_->buffer;
  stream.expires_after(bodyIdleLimit());
  boost::system::error_code failure;
  Head head = co_await readHead(stream, buffer, kHeaderBytesLimit, failure);
  if (head == Head::Closed) co_return failure;
  if (head != Head::Ready) co_return http::error::header_limit;
  // The whole header block is in the buffer: it is parsed where it lies.
  boost::system::error_code ec;
  size_t used = parser.put(buffer.data(), ec);
  buffer.consume(used);
  if (ec == http::error::need_more) ec = {};
  if (!ec && !parser.is_header_done())
    std::tie(ec, std::ignore) = co_await http::async_read_header(stream, buffer, parser, kTuple);
  co_return ec;
}

bool Upstream::readBuffered(AnswerParser& parser, boost::system::error_code& ec) {
  return parseBuffered(link_->buffer, parser, ec);
}

net::awaitable<boost::system::error_code> Upstream::readSome(AnswerParser& parser) {
  boost::system::error_code ec;
  link_->stream.expires_after(bodyIdleLimit());
  std::tie(ec, std::ignore) =
      co_await http::async_read_some(link_->stream, link_->buffer, parser, kTuple);
  co_return unlessBufferDone(ec);
}

tcp::socket& Upstream::socket() {
  link_->stream.expires_never();
  return link_->stream.socket();
}

void Upstream::release(bool keepAlive) {
  if (!keepAlive || link_->buffer.size() != 0) return;
  link_->stream.expires_never();
  // An idle connection keeps no more room than a small answer takes: a large one's is
  // given back.
  if (link_->buffer.capacity() > kKeptRoom) link_->buffer.shrink_to_fit();
  if (link_->block.capacity() > kKeptRoom) std::string().swap(link_->block);
  loop_.targets.put(&h_, std::move(link_));  // taking it looks again
}

}  // namespace loam::gateway
