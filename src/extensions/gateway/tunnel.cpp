#include "extensions/gateway/tunnel.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <memory>

#include "extensions/gateway/settings.h"

namespace loam::gateway {

namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;

constexpr auto kTuple = net::as_tuple(net::use_awaitable);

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

}  // namespace

net::awaitable<void> tunnel(tcp::socket& client, tcp::socket& target) {
  auto executor = co_await net::this_coro::executor;
  auto t = std::make_shared<Tunnel>(Tunnel{net::steady_timer(executor)});
  net::co_spawn(executor, watchTunnel(t, client, target), net::detached);
  using namespace net::experimental::awaitable_operators;
  co_await (pump(client, target, *t) && pump(target, client, *t));
}

}  // namespace loam::gateway
