// The gateway's engine: one event loop per core, each run by one thread at a time, the
// threads left to handlers that held their loop, and the listener that deals accepted
// connections out to the loops in turn.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "extensions/gateway/server.h"
#include "platform/clock.h"

namespace loam::gateway {

namespace net = boost::asio;
using tcp = net::ip::tcp;

// A connection to a proxy target, with its read buffer (upstream.h).
struct TargetLink;

// Idle connections to proxy targets, per route, for reuse. Each loop keeps its own: a
// connection is served by the loop that opened it. (The forwarder's upstream side,
// upstream.cpp, takes and keeps them.)
class IdleTargets {
 public:
  IdleTargets();
  ~IdleTargets();
  IdleTargets(const IdleTargets&) = delete;
  IdleTargets& operator=(const IdleTargets&) = delete;

  // An idle connection to the target of `h` that can carry another request, if one is kept.
  std::unique_ptr<TargetLink> take(const ProxyHandler* h);
  // Keeps a connection for the next request to the target of `h` (up to a few per target).
  void put(const ProxyHandler* h, std::unique_ptr<TargetLink> link);

 private:
  static constexpr size_t kMaxIdlePerTarget = 64;
  std::mutex lock_;
  std::unordered_map<const ProxyHandler*, std::vector<std::unique_ptr<TargetLink>>> idle_;
};

// One event loop: a context run by one thread at a time, and the connections it serves,
// which never change loop. A web service runs on its connection's loop thread; when one
// holds the thread for long, the monitor leaves that thread to it and gives the loop a
// fresh one, so a sleeping or blocking handler never stalls the loop's other connections.
struct Loop {
  net::io_context ctx;
  net::executor_work_guard<net::io_context::executor_type> work{ctx.get_executor()};
  std::mutex lock;                       // guards the generation's changes and heldSince
  std::atomic<uint64_t> generation = 0;  // bumped whenever the loop gets a fresh thread
  int64_t heldSince = 0;  // when the handler on the loop's thread began (ns); 0: none
  IdleTargets targets;    // idle connections to proxy targets opened by this loop
};

// The loops (one per core, two at least), made on the first server start and kept for good.
struct Engine {
  std::vector<Loop*> loops;
  std::atomic<unsigned> next = 0;
  // Threads left to handlers that held their loop, still running them.
  std::atomic<int> handedOff = 0;
  // The monitor sleeps until a handler runs, then looks every millisecond while any do.
  std::mutex monitorLock;
  std::condition_variable monitorWake;
  std::atomic<int> holding = 0;
  std::atomic<bool> monitorAwake = false;

  Loop& pick() { return *loops[next.fetch_add(1, std::memory_order_relaxed) % loops.size()]; }
};

// The engine, made with its loops and their threads on first use and kept for good.
Engine& engine();

// Runs a handler on the calling loop thread, where the monitor can see it hold the loop.
// True when the loop got another thread meanwhile: the caller must then move back onto the
// loop before touching anything else of it.
template <class F>
bool holdLoop(Loop& loop, F&& job) {
  Engine& e = engine();
  uint64_t generation;
  {
    std::lock_guard hold(loop.lock);
    loop.heldSince = platform::NowNanos();
    generation = loop.generation.load();
  }
  if (e.holding.fetch_add(1) == 0 && !e.monitorAwake.load()) {
    std::lock_guard hold(e.monitorLock);
    e.monitorWake.notify_one();
  }
  job();
  --e.holding;
  std::lock_guard hold(loop.lock);
  if (loop.generation.load() == generation) {
    loop.heldSince = 0;
    return false;
  }
  --e.handedOff;  // this thread was left to the handler, and ends with its turn
  return true;
}

// Threads for work that may block for as long as it likes. The pool grows whenever a job
// finds no idle worker, up to its cap; past the cap, jobs wait in order for a worker to
// come free. Workers beyond a few leave after a minute without work.
class WorkerPool {
 public:
  explicit WorkerPool(int cap) : cap_(cap) {}

  void run(std::function<void()> job);

 private:
  void loop();

  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  int cap_, idle_ = 0, workers_ = 0;
};

}  // namespace loam::gateway
