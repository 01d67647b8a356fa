// The gateway's engine. One event loop per core, each on one thread; the accepting loop
// deals connections out in turn and a connection never changes loops, so nothing of a
// connection needs a lock. A web service runs on its loop's thread; when it holds the
// thread past a few milliseconds, a monitor leaves the thread to it and starts another for
// the loop.
#include "extensions/gateway/engine.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "core/thread.h"
#include "extensions/gateway/session.h"
#include "extensions/gateway/settings.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "platform/serving.h"

namespace loam::gateway {

namespace {

using namespace std::chrono_literals;

constexpr auto kTuple = net::as_tuple(net::use_awaitable);
// Workers beyond this many leave after a minute without work.
constexpr int kSteadyWorkers = 4;
// A handler may hold its loop's thread this long before the loop gets another.
constexpr auto kHoldLimit = std::chrono::nanoseconds(2ms);
// At most this many threads are left to handlers that held their loop, unless
// LOAM_GATEWAY_WORKERS says otherwise.
constexpr int64_t kMaxWorkers = 256;

// Runs a loop until its generation moves on: the thread then belongs to a handler that held
// it, and ends when that handler's turn does.
void runLoop(Loop* loop, uint64_t generation) {
  for (;;) {
    try {
      while (loop->generation.load(std::memory_order_acquire) == generation)
        if (loop->ctx.run_one() == 0) return;
      return;
    } catch (const std::exception& ex) {
      LogLine(std::string("http: ") + ex.what());
    }
  }
}

void startLoopThread(Loop* loop, uint64_t generation) {
  // Loop threads allocate (operator new is the collector's), so the collector must know
  // them: they start as collector-registered threads.
  SpawnThread([loop, generation] { runLoop(loop, generation); });
}

// Threads left to handlers that held their loop, at most; past it, a held loop waits for
// one of them to finish.
int handOffCap() {
  static const int cap =
      static_cast<int>(std::min<int64_t>(settingOf("LOAM_GATEWAY_WORKERS", kMaxWorkers), 1 << 20));
  return cap;
}

// Gives every loop whose thread a handler has held past the limit a fresh thread.
void monitor() {
  Engine& e = engine();
  int quiet = 0;
  for (;;) {
    if (e.holding.load() == 0 && ++quiet > 100) {
      // A tenth of a second without handlers: sleep until one starts.
      std::unique_lock hold(e.monitorLock);
      e.monitorAwake = false;
      e.monitorWake.wait(hold, [&] { return e.holding.load() > 0; });
      e.monitorAwake = true;
      quiet = 0;
    }
    if (e.holding.load() > 0) quiet = 0;
    std::this_thread::sleep_for(1ms);
    int64_t now = platform::NowNanos();
    for (Loop* loop : e.loops) {
      std::lock_guard hold(loop->lock);
      if (loop->heldSince == 0 || now - loop->heldSince < kHoldLimit.count()) continue;
      if (e.handedOff.load() >= handOffCap()) continue;
      // The held thread cannot see the new generation before its handler ends, which
      // waits for this lock; the new thread must see it from its start.
      uint64_t held = loop->generation.load();
      loop->generation.store(held + 1, std::memory_order_release);
      try {
        startLoopThread(loop, held + 1);
      } catch (const std::exception& ex) {
        LogLine(std::string("http: ") + ex.what());
        loop->generation.store(held, std::memory_order_release);
        continue;
      }
      loop->heldSince = 0;
      ++e.handedOff;
    }
  }
}

net::awaitable<void> acceptLoop(tcp::acceptor acceptor) {
  for (;;) {
    Loop& loop = engine().pick();
    auto [ec, socket] = co_await acceptor.async_accept(loop.ctx, kTuple);
    if (ec) {
      // Running out of descriptors passes; anything else ends serving.
      if (ec == net::error::no_descriptors || ec == net::error::connection_aborted ||
          ec == net::error::no_buffer_space) {
        net::steady_timer pause(acceptor.get_executor(), 50ms);
        co_await pause.async_wait(kTuple);
        continue;
      }
      std::string why = ec.message();
      boost::system::error_code ignored;
      LogLine("accept tcp " + acceptor.local_endpoint(ignored).address().to_string() + ": " + why);
      platform::ExitProcess(1);
    }
    net::co_spawn(loop.ctx, session(loop, std::move(socket)), net::detached);
  }
}

// Opens the listener or ends the process.
void listen(const std::string& address) {
  size_t colon = address.rfind(':');
  std::string host = colon == std::string::npos ? address : address.substr(0, colon);
  std::string port = colon == std::string::npos ? "" : address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  auto failed = [&](const std::string& op, const boost::system::error_code& ec) {
    LogLine("无法创建监听器: listen tcp " + address + ": " + op + ec.message());
    platform::ExitProcess(1);
  };
  if (colon == std::string::npos) failed("", net::error::invalid_argument);
  boost::system::error_code ec;
  Loop& home = *engine().loops.front();
  tcp::resolver resolver(home.ctx);
  auto results = resolver.resolve(tcp::v4(), host.empty() ? "0.0.0.0" : host, port,
                                  tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec || results.empty()) failed("", ec ? ec : net::error::host_not_found);
  tcp::endpoint endpoint = results.begin()->endpoint();
  tcp::acceptor acceptor(home.ctx);
  acceptor.open(endpoint.protocol(), ec);
  if (ec) failed("socket: ", ec);
  acceptor.set_option(net::socket_base::reuse_address(true), ec);
  acceptor.bind(endpoint, ec);
  if (ec) failed("bind: ", ec);
  acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) failed("listen: ", ec);
  LogLine("Serving HTTP on " + address + " ...");
  net::co_spawn(home.ctx, acceptLoop(std::move(acceptor)), net::detached);
}

}  // namespace

Engine& engine() {
  static Engine* e = [] {
    auto* made = new Engine();
    unsigned n = std::max(2u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < n; ++i) made->loops.push_back(new Loop());
    for (Loop* loop : made->loops) {
      try {
        startLoopThread(loop, 0);
      } catch (const std::exception& ex) {
        LogLine(std::string("http: ") + ex.what());
      }
    }
    try {
      SpawnThread([] { monitor(); });
    } catch (const std::exception& ex) {
      LogLine(std::string("http: ") + ex.what());
    }
    return made;
  }();
  return *e;
}

void WorkerPool::run(std::function<void()> job) {
  std::unique_lock hold(lock_);
  jobs_.push_back(std::move(job));
  if (idle_ > static_cast<int>(jobs_.size()) - 1) {
    wake_.notify_one();
    return;
  }
  if (workers_ >= cap_) return;
  ++workers_;
  hold.unlock();
  WorkerPool* pool = this;
  try {
    SpawnThread([pool] { pool->loop(); });
  } catch (const std::exception& ex) {
    LogLine(std::string("http: ") + ex.what());
    std::lock_guard again(lock_);
    --workers_;
  }
}

void WorkerPool::loop() {
  std::unique_lock hold(lock_);
  for (;;) {
    ++idle_;
    bool got = wake_.wait_for(hold, 60s, [&] { return !jobs_.empty(); });
    --idle_;
    if (!got) {
      if (workers_ > kSteadyWorkers) break;
      continue;
    }
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    hold.unlock();
    job();
    hold.lock();
  }
  --workers_;
}

void LogLine(std::string_view message) {
  int64_t now = platform::NowNanos() / 1000000000;
  platform::LocalTime t = platform::ToLocalTime(now);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04lld/%02d/%02d %02d:%02d:%02d ",
                static_cast<long long>(t.year), t.month, t.day, t.hour, t.minute, t.second);
  std::string line(stamp);
  line += message;
  line += '\n';
  (void)platform::WriteStderr(line);  // a log line that cannot be written is dropped
}

void StartServer(const std::string& address) {
  net::post(engine().loops.front()->ctx, [address] { listen(address); });
}

}  // namespace loam::gateway
