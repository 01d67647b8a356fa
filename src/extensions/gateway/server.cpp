// The gateway's HTTP engine on Asio and Beast.
//
// One event loop per core, each on one thread; the accepting loop deals connections out in
// turn and a connection never changes loops, so nothing of a connection needs a lock. Each
// connection is one coroutine: it waits for a request (an idle connection is dropped after
// two minutes), reads the headers (thirty seconds and 1 MiB at most, so a slow or hostile
// client cannot hold a connection or memory), and serves the request through the route
// table. A request body that stops arriving for two minutes fails its read and closes the
// connection, whoever reads it. A web service runs on the loop's thread with blocking reads
// and writes; when it holds the thread past a few milliseconds, a monitor leaves the thread
// to it and starts another for the loop.
#include "extensions/gateway/server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <optional>
#include <thread>
#include <unordered_map>

#include "core/thread.h"
#include "extensions/gateway/static_files.h"
#include "net/http_headers.h"
#include "net/mime.h"
#include "platform/clock.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "platform/serving.h"

namespace loam::gateway {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

// Plain malloc memory for what the gateway allocates per request and message: header
// fields and byte buffers hold no pointers, so the collector need neither hand them out
// (under its one allocation lock) nor scan them.
template <class T>
struct PlainAllocator {
  using value_type = T;
  PlainAllocator() = default;
  template <class U>
  PlainAllocator(const PlainAllocator<U>&) {}  // NOLINT(google-explicit-constructor)
  T* allocate(size_t n) {
    if (void* p = std::malloc(n * sizeof(T))) return static_cast<T*>(p);
    throw std::bad_alloc();
  }
  void deallocate(T* p, size_t) { std::free(p); }
  template <class U>
  bool operator==(const PlainAllocator<U>&) const {
    return true;
  }
};
using Fields = http::basic_fields<PlainAllocator<char>>;
using Buffer = beast::basic_flat_buffer<PlainAllocator<char>>;
using Parser = http::request_parser<http::buffer_body, PlainAllocator<char>>;
using AnswerParser = http::response_parser<http::buffer_body, PlainAllocator<char>>;
template <class Body>
using Request = http::request<Body, Fields>;
template <class Body>
using Response = http::response<Body, Fields>;

// The texts of the failures a web service's body reads and writes report.
constexpr std::string_view kTimeoutText = "i/o timeout";
constexpr std::string_view kCutBodyText = "unexpected EOF";
constexpr std::string_view kBodyTooLargeText = "http: request body too large";

constexpr auto kTuple = net::as_tuple(net::use_awaitable);
constexpr auto kIdleLimit = 120s;
constexpr auto kHeaderReadLimit = 30s;
constexpr uint32_t kHeaderBytesLimit = 1 << 20;
// When the server ends a connection, what the client goes on sending is dropped for this
// long, or this many bytes, before it closes.
constexpr auto kLingerLimit = 2s;
constexpr size_t kLingerBytes = 4 << 20;
// One header field (or the request line) at most: the message model holds no more.
constexpr size_t kFieldBytesLimit = 65000;
// A body nobody read is skipped up to this size to keep the connection; past it, the
// connection is closed instead.
constexpr uint64_t kDrainLimit = 256 * 1024;
// A request body may go this long without a byte, and so may a client taking a web
// service's answer, a target answering a forwarded request (or taking its body) and a
// relayed upgrade in either direction; LOAM_GATEWAY_BODY_IDLE_MS changes it.
constexpr auto kBodyIdleLimit = std::chrono::milliseconds(kIdleLimit);
// Resolver threads beyond this many leave after a minute without work.
constexpr int kSteadyWorkers = 4;
// A handler may hold its loop's thread this long before the loop gets another.
constexpr auto kHoldLimit = std::chrono::nanoseconds(2ms);
// Request bodies larger than this are refused with 413 unless LOAM_GATEWAY_MAX_BODY says
// otherwise.
constexpr int64_t kMaxBodyBytes = int64_t{1} << 30;
// At most this many threads are left to handlers that held their loop, unless
// LOAM_GATEWAY_WORKERS says otherwise.
constexpr int64_t kMaxWorkers = 256;
// Connecting to a target may take this long.
constexpr auto kConnectLimit = 30s;
// Threads that resolve target names, at most.
constexpr int kResolverThreads = 4;
// Forwarded answers up to this size are relayed in one piece rather than streamed.
constexpr uint64_t kSmallAnswer = 64 * 1024;

// Whether a connection to a target can carry another request: nothing may be waiting on
// it, which could only be part of an earlier answer, and the target must not have closed it.
bool reusable(tcp::socket& s) {
  boost::system::error_code ec;
  size_t waiting = s.available(ec);
  return !ec && waiting == 0 && !platform::PeerHungUp(s.native_handle());
}

// Idle connections to proxy targets, per route, for reuse. Each loop keeps its own: a
// connection is served by the loop that opened it.
class IdleTargets {
 public:
  std::optional<tcp::socket> take(const ProxyHandler* h) {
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
  void put(const ProxyHandler* h, tcp::socket s) {
    std::lock_guard hold(lock_);
    auto& list = idle_[h];
    if (list.size() < kMaxIdlePerTarget) list.push_back(std::move(s));
  }

 private:
  static constexpr size_t kMaxIdlePerTarget = 64;
  std::mutex lock_;
  std::unordered_map<const ProxyHandler*, std::vector<tcp::socket>> idle_;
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

void monitor();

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

// Threads for web services, which may block for as long as their handler likes. The pool
// grows whenever a request finds no idle worker, up to its cap; past the cap, requests
// wait in order for a worker to come free.
class WorkerPool {
 public:
  explicit WorkerPool(int cap) : cap_(cap) {}

  void run(std::function<void()> job) {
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

 private:
  void loop() {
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

  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  int cap_, idle_ = 0, workers_ = 0;
};

// A positive whole number from the environment, or `fallback`.
int64_t settingOf(const char* name, int64_t fallback) {
  std::optional<std::string> setting = platform::EnvValue(name);
  int64_t value = 0;
  if (setting) {
    const char* end = setting->data() + setting->size();
    auto [at, ec] = std::from_chars(setting->data(), end, value);
    if (ec == std::errc() && at == end && value > 0) return value;
  }
  return fallback;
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

struct Conn {
  Loop& loop;
  beast::tcp_stream stream;
  Buffer buffer;
  std::string remote;
};

std::string protocolOf(unsigned version) {
  return "HTTP/" + std::to_string(version / 10) + "." + std::to_string(version % 10);
}

// The largest request body taken, in bytes.
uint64_t maxBody() {
  static const uint64_t limit =
      static_cast<uint64_t>(settingOf("LOAM_GATEWAY_MAX_BODY", kMaxBodyBytes));
  return limit;
}

std::chrono::milliseconds bodyIdleLimit() {
  static const std::chrono::milliseconds limit(
      settingOf("LOAM_GATEWAY_BODY_IDLE_MS", kBodyIdleLimit.count()));
  return limit;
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

// An error's text for a log line or a script: a time limit that ran out is "i/o timeout".
std::string errorText(const boost::system::error_code& ec) {
  return ec == beast::error::timeout ? std::string(kTimeoutText) : ec.message();
}

bool bodyAllowed(int status) { return !(status < 200 || status == 204 || status == 304); }

// Appends a response's status line and header block as they go on the wire.
void appendHead(std::string& out, const http::response_header<Fields>& head) {
  unsigned version = head.version();
  out += "HTTP/";
  out += static_cast<char>('0' + version / 10);
  out += '.';
  out += static_cast<char>('0' + version % 10);
  out += ' ';
  char code[8];
  auto [end, ec] = std::to_chars(code, code + sizeof code, head.result_int());
  out.append(code, end);
  out += ' ';
  std::string_view reason = head.reason();
  if (reason.empty()) reason = http::obsolete_reason(head.result());
  out += reason;
  out += "\r\n";
  for (const auto& f : head) {
    out += f.name_string();
    out += ": ";
    out += f.value();
    out += "\r\n";
  }
  out += "\r\n";
}

// Appends the line that opens a piece of a chunked body of `size` bytes.
void appendChunkSize(std::string& out, size_t size) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, size, 16);
  out.append(digits, end);
  out += "\r\n";
}

// How reading a header block ended.
enum class Head { Ready, Closed, TooLarge, LineTooLong, TargetTooLong };

// Reads until `buffer` holds a whole header block (up to its blank line), at most `limit`
// bytes, with no line longer than one field may be: the message model keeps a field in
// 64 KiB and throws past it. The stream's own time limit applies to each read.
template <class Stream>
net::awaitable<Head> readHead(Stream& stream, Buffer& buffer, size_t limit,
                              boost::system::error_code& failure) {
  size_t pos = 0, lineStart = 0, fieldBytes = 0;
  bool started = false;
  for (;;) {
    std::string_view data(static_cast<const char*>(buffer.data().data()), buffer.size());
    while (pos < data.size()) {
      size_t nl = data.find('\n', pos);
      if (nl == std::string_view::npos) {
        pos = data.size();
        break;
      }
      std::string_view line = data.substr(lineStart, nl - lineStart);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      pos = lineStart = nl + 1;
      if (line.empty()) {
        if (started) co_return Head::Ready;
        continue;  // empty lines before a message are skipped by the parser
      }
      bool folded = started && (line.front() == ' ' || line.front() == '\t');
      fieldBytes = folded ? fieldBytes + line.size() : line.size();
      if (fieldBytes > kFieldBytesLimit)
        co_return started ? Head::LineTooLong : Head::TargetTooLong;
      started = true;
    }
    if (data.size() - lineStart > kFieldBytesLimit)
      co_return started ? Head::LineTooLong : Head::TargetTooLong;
    if (data.size() >= limit) co_return Head::TooLarge;
    size_t room = std::min<size_t>(limit - data.size(), 16384);
    auto [ec, n] = co_await stream.async_read_some(buffer.prepare(room), kTuple);
    if (ec) {
      failure = ec;
      co_return Head::Closed;
    }
    buffer.commit(n);
  }
}

// Calls `each` with every item of a comma-separated header value, blanks around it dropped;
// empty items are skipped.
template <class F>
void forEachListItem(std::string_view list, F&& each) {
  size_t i = 0;
  while (i <= list.size()) {
    size_t j = std::min(list.find(',', i), list.size());
    std::string_view item = list.substr(i, j - i);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (!item.empty()) each(item);
    i = j + 1;
  }
}

// A body read or write that stopped because its buffer was used up, or filled: no failure.
boost::system::error_code unlessBufferDone(boost::system::error_code ec) {
  return ec == http::error::need_buffer ? boost::system::error_code() : ec;
}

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

// Sends a whole answer: headers and small bodies in one write, file ranges zero-copy.
net::awaitable<bool> sendAnswer(Conn& c, FileAnswer& a, unsigned version, bool keep) {
  Response<http::empty_body> res;
  res.result(static_cast<unsigned>(a.status));
  res.version(version);
  for (const auto& [name, value] : a.headers) res.set(name, value);
  if (bodyAllowed(a.status)) res.content_length(static_cast<uint64_t>(a.contentLength()));
  res.keep_alive(keep);
  bool inMemory =
      std::all_of(a.body.begin(), a.body.end(), [](const BodyPiece& p) { return p.length < 0; });
  std::string out;
  appendHead(out, res.base());
  if (a.headOnly || !bodyAllowed(a.status) || inMemory) {
    if (!a.headOnly && bodyAllowed(a.status))
      for (const BodyPiece& p : a.body) out += p.bytes;
    auto [ec, n] = co_await net::async_write(c.stream, net::buffer(out), kTuple);
    co_return !ec && keep;
  }
  auto [ec, n] = co_await net::async_write(c.stream, net::buffer(out), kTuple);
  if (ec) co_return false;
  auto& sock = c.stream.socket();
  for (const BodyPiece& p : a.body) {
    if (p.length < 0) {
      auto [wec, wn] = co_await net::async_write(c.stream, net::buffer(p.bytes), kTuple);
      if (wec) co_return false;
      continue;
    }
    boost::system::error_code bec;
    sock.non_blocking(true, bec);
    int64_t offset = p.offset, left = p.length;
    while (left > 0) {
      platform::ErrorOr<platform::Transfer> sent =
          platform::SendFileRange(sock.native_handle(), a.file, offset,
                                  static_cast<size_t>(std::min<int64_t>(left, 1 << 20)));
      if (!sent || (!sent->wouldBlock && sent->count == 0)) co_return false;
      const platform::Transfer& r = *sent;
      if (r.wouldBlock) {
        auto [wec] = co_await sock.async_wait(tcp::socket::wait_write, kTuple);
        if (wec) co_return false;
        continue;
      }
      offset += static_cast<int64_t>(r.count);
      left -= static_cast<int64_t>(r.count);
    }
    sock.non_blocking(false, bec);
  }
  co_return keep;
}

// Reads and drops what is left of a request body; false when the connection should close.
net::awaitable<bool> drainBody(Conn& c, Parser& parser) {
  char scratch[8192];
  uint64_t total = 0;
  while (!parser.is_done()) {
    parser.get().body().data = scratch;
    parser.get().body().size = sizeof scratch;
    c.stream.expires_after(bodyIdleLimit());
    auto [ec, n] = co_await http::async_read_some(c.stream, c.buffer, parser, kTuple);
    c.stream.expires_never();
    ec = unlessBufferDone(ec);
    if (ec) co_return false;
    total += sizeof scratch - parser.get().body().size;
    if (total > kDrainLimit) co_return false;
  }
  co_return true;
}

std::string_view hostWithoutPort(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    return close == std::string_view::npos ? host : host.substr(0, close + 1);
  }
  size_t colon = host.rfind(':');
  return colon == std::string_view::npos ? host : host.substr(0, colon);
}

FileAnswer redirectAnswer(const std::string& path, std::string_view query, bool get) {
  std::string location = EscapePath(path);
  if (!query.empty()) location += "?" + std::string(query);
  FileAnswer a;
  a.status = 301;
  a.set("Location", location);
  if (get) {
    a.set("Content-Type", "text/html; charset=utf-8");
    a.body.push_back(
        {"<a href=\"" + HtmlEscape(location) + "\">Moved Permanently</a>.\n\n", 0, -1});
  }
  return a;
}

FileAnswer staticAnswer(const StaticHandler& h, const Parser::value_type& req,
                        const std::string& path, std::string_view query) {
  std::string origin(req[http::field::origin]);
  std::string_view method = req.method_string();
  auto withCors = [&](FileAnswer a) {
    if (h.cors() && !origin.empty()) {
      a.set("Access-Control-Allow-Origin", origin);
      a.set("Access-Control-Allow-Methods", "POST, GET, OPTIONS, PUT, DELETE");
      a.set("Access-Control-Allow-Headers",
            "Accept, Content-Type, Content-Length, Accept-Encoding, X-CSRF-Token, Authorization");
    }
    return a;
  };
  if (h.cors() && method == "OPTIONS") return withCors(FileAnswer());
  std::string lookup = path;
  if (!h.strip().empty()) {
    if (path.compare(0, h.strip().size(), h.strip()) != 0)
      return ErrorAnswer(404, "404 page not found");
    lookup = path.substr(h.strip().size());
    if (lookup.empty() || lookup.front() != '/') lookup.insert(0, "/");
  }
  FileRequest fr;
  fr.method = method;
  fr.urlPath = path;
  fr.rawQuery = query;
  fr.lookup = lookup;
  fr.ifModifiedSince = req[http::field::if_modified_since];
  fr.ifUnmodifiedSince = req[http::field::if_unmodified_since];
  fr.ifNoneMatch = req[http::field::if_none_match];
  fr.ifMatch = req[http::field::if_match];
  fr.range = req[http::field::range];
  fr.ifRange = req[http::field::if_range];
  return withCors(ServeFile(h.dir(), fr));
}

// A web service's view of the connection, used from a worker thread with blocking calls.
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
    if (ec) return fail(ec);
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
      if (boost::system::error_code ec = sendAll(net::buffer(out))) fail(ec);
      return;
    }
    if (chunked_) {
      static constexpr std::string_view kLastChunk = "0\r\n\r\n";
      if (boost::system::error_code ec = sendAll(net::buffer(kLastChunk))) fail(ec);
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

  std::string fail(const boost::system::error_code& ec) {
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
    (void)sendAll(net::buffer(kContinue.data(), kContinue.size()));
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
      if (cec) co_return false;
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
      handler.serve(ex);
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

// ---- Forwarding -----------------------------------------------------------------------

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

// Keeps a connection to a target for the next request when its answer was read to the end
// and nothing more came with it.
void giveBack(Loop& loop, const ProxyHandler& h, beast::tcp_stream& up, const Buffer& pending,
              bool keepAlive) {
  if (!keepAlive || pending.size() != 0) return;
  up.expires_never();
  tcp::socket s = up.release_socket();
  loop.targets.put(&h, std::move(s));  // taking it looks again
}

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

// Relays both ways until both directions have ended or the tunnel falls idle.
net::awaitable<void> tunnel(tcp::socket& client, tcp::socket& target) {
  auto executor = co_await net::this_coro::executor;
  auto t = std::make_shared<Tunnel>(Tunnel{net::steady_timer(executor)});
  net::co_spawn(executor, watchTunnel(t, client, target), net::detached);
  using namespace net::experimental::awaitable_operators;
  co_await (pump(client, target, *t) && pump(target, client, *t));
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

net::awaitable<std::optional<tcp::socket>> dial(const ProxyHandler& h, std::string& error) {
  std::string where = "dial tcp " + h.host() + ":" + h.port() + ": ";
  boost::system::error_code ec;
  std::vector<tcp::endpoint> endpoints = co_await resolve(h.host(), h.port(), ec);
  if (ec) {
    error = where + ec.message();
    co_return std::nullopt;
  }
  beast::tcp_stream s(co_await net::this_coro::executor);
  s.expires_after(kConnectLimit);
  auto [cec, ep] = co_await s.async_connect(endpoints, kTuple);
  if (cec) {
    error = where + "connect: " + errorText(cec);
    co_return std::nullopt;
  }
  s.expires_never();
  tcp::socket sock = s.release_socket();
  sock.set_option(tcp::no_delay(true), ec);
  co_return std::optional<tcp::socket>(std::move(sock));
}

net::awaitable<bool> proxyFailed(Conn& c, const std::string& error, unsigned version) {
  LogLine("http: proxy error: " + error);
  FileAnswer a;
  a.status = 502;
  co_return co_await sendAnswer(c, a, version, false);
}

net::awaitable<bool> forward(Conn& c, Parser& parser, const ProxyHandler& h,
                             const std::string& path, const std::string& query) {
  auto& req = parser.get();
  bool upgrade =
      hasToken(req[http::field::connection], "upgrade") && !req[http::field::upgrade].empty();
  // The pattern's path part is replaced by the target's path, joined with no separator.
  std::string_view patternPath = h.pattern();
  if (!patternPath.empty() && patternPath.front() != '/')
    patternPath = patternPath.substr(std::min(patternPath.find('/'), patternPath.size()));
  std::string rest = path.size() > patternPath.size() ? path.substr(patternPath.size()) : "";
  std::string target = EscapePath(h.path() + rest);
  if (target.empty() || target.front() != '/') target.insert(0, "/");
  if (!query.empty()) target += "?" + query;

  Request<http::buffer_body> out;
  out.method_string(req.method_string());
  out.target(target);
  out.version(11);
  copyEndToEnd(req, out, upgrade);
  std::string client = c.remote.substr(0, c.remote.rfind(':'));
  if (!client.empty() && client.front() == '[') client = client.substr(1, client.size() - 2);
  std::string forwarded;
  for (const auto& f : req)
    if (beast::iequals(f.name_string(), "X-Forwarded-For")) {
      if (!forwarded.empty()) forwarded += ", ";
      forwarded += f.value();
    }
  out.set("X-Forwarded-For", forwarded.empty() ? client : forwarded + ", " + client);
  bool hasBody = !parser.is_done();
  if (auto len = parser.content_length())
    out.content_length(*len);
  else if (parser.chunked())
    out.chunked(true);
  // A client waiting for "100 Continue" gets it from here, once the target is reached; the
  // target sees a plain request, so its own interim answer never has to be told apart.
  bool expectContinue = beast::iequals(req[http::field::expect], "100-continue");
  if (expectContinue) out.erase(http::field::expect);
  expectContinue = expectContinue && hasBody && req.version() >= 11;

  std::string error;
  if (h.scheme() != "http")
    co_return co_await proxyFailed(c, "unsupported protocol scheme \"" + h.scheme() + "\"",
                                   req.version());
  std::optional<tcp::socket> dialed = c.loop.targets.take(&h);
  if (!dialed) dialed = co_await dial(h, error);
  if (!dialed) co_return co_await proxyFailed(c, error, req.version());
  beast::tcp_stream up(std::move(*dialed));

  // The request: headers, then the body as it arrives.
  http::request_serializer<http::buffer_body, Fields> sr{out};
  out.body().data = nullptr;
  out.body().more = hasBody;
  up.expires_after(bodyIdleLimit());
  auto [hec, hn] = co_await http::async_write(up, sr, kTuple);
  hec = unlessBufferDone(hec);
  if (hec) co_return co_await proxyFailed(c, "write: " + errorText(hec), req.version());
  if (expectContinue) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    auto [cec, cn] = co_await net::async_write(c.stream, net::buffer(kContinue), kTuple);
    if (cec) co_return false;
  }
  char buf[16384];
  uint64_t forwardedBytes = 0;
  while (hasBody && !sr.is_done()) {
    size_t n = 0;
    if (!parser.is_done()) {
      parser.get().body().data = buf;
      parser.get().body().size = sizeof buf;
      c.stream.expires_after(bodyIdleLimit());
      auto [rec, rn] = co_await http::async_read_some(c.stream, c.buffer, parser, kTuple);
      c.stream.expires_never();
      rec = unlessBufferDone(rec);
      if (rec) co_return false;  // the client went away or stalled mid-body
      n = sizeof buf - parser.get().body().size;
      forwardedBytes += n;
      if (forwardedBytes > maxBody()) {
        // Past the cap: the target never sees the end of this request.
        LogLine("http: proxy error: request body too large");
        FileAnswer answer = ErrorAnswer(413, "413 Request Entity Too Large");
        co_await sendAnswer(c, answer, req.version(), false);
        co_return false;
      }
      if (n == 0 && !parser.is_done()) continue;
    }
    out.body().data = n ? buf : nullptr;
    out.body().size = n;
    out.body().more = !parser.is_done();
    up.expires_after(bodyIdleLimit());
    auto [wec, wn] = co_await http::async_write(up, sr, kTuple);
    wec = unlessBufferDone(wec);
    if (wec) co_return co_await proxyFailed(c, "write: " + errorText(wec), req.version());
  }

  // The answer. Interim answers (1xx) go on to a client that can take them, except the
  // "100 Continue" answered above; the answer that follows is the one relayed.
  Buffer upBuffer;
  std::optional<AnswerParser> parsed;
  for (;;) {
    parsed.emplace();
    parsed->header_limit(kHeaderBytesLimit);
    parsed->body_limit(boost::none);
    if (req.method() == http::verb::head) parsed->skip(true);
    up.expires_after(bodyIdleLimit());
    boost::system::error_code rec;
    Head head = co_await readHead(up, upBuffer, kHeaderBytesLimit, rec);
    if (head == Head::Closed)
      co_return co_await proxyFailed(c, "read: " + errorText(rec), req.version());
    if (head != Head::Ready)
      co_return co_await proxyFailed(c, "read: answer header too large", req.version());
    std::tie(rec, std::ignore) = co_await http::async_read_header(up, upBuffer, *parsed, kTuple);
    if (rec) co_return co_await proxyFailed(c, "read: " + errorText(rec), req.version());
    unsigned code = parsed->get().result_int();
    if (code >= 200 || (code == 101 && upgrade)) break;
    if (code == 101)
      co_return co_await proxyFailed(c, "read: 101 Switching Protocols without an upgrade",
                                     req.version());
    if (code == 100 || req.version() < 11) continue;
    Response<http::empty_body> interim;
    interim.result(code);
    interim.reason(parsed->get().reason());
    interim.version(11);
    copyEndToEnd(parsed->get(), interim, false);
    http::response_serializer<http::empty_body, Fields> isr{interim};
    auto [iec, in] = co_await http::async_write_header(c.stream, isr, kTuple);
    if (iec) co_return false;
  }
  auto& rp = *parsed;
  auto& answer = rp.get();

  Response<http::buffer_body> back;
  back.result(answer.result_int());
  back.reason(answer.reason());
  back.version(req.version());
  bool switching = upgrade && answer.result_int() == 101;
  copyEndToEnd(answer, back, switching);
  if (switching) {
    up.expires_never();
    back.body().data = nullptr;
    back.body().more = false;
    http::response_serializer<http::buffer_body, Fields> bsr{back};
    auto [wec, wn] = co_await http::async_write_header(c.stream, bsr, kTuple);
    if (wec) co_return false;
    tcp::socket& upSocket = up.socket();
    // Bytes already read past either side's headers go first.
    if (c.buffer.size()) {
      (void)co_await net::async_write(upSocket, c.buffer.data(), kTuple);
      c.buffer.consume(c.buffer.size());
    }
    if (upBuffer.size()) {
      (void)co_await net::async_write(c.stream.socket(), upBuffer.data(), kTuple);
      upBuffer.consume(upBuffer.size());
    }
    co_await tunnel(c.stream.socket(), upSocket);
    co_return false;
  }

  bool keep = req.keep_alive();
  bool bodyExpected =
      req.method() != http::verb::head && bodyAllowed(static_cast<int>(answer.result_int()));
  if (auto len = rp.content_length())
    back.content_length(*len);
  else if (bodyExpected && !rp.is_done() && req.version() >= 11)
    back.chunked(true);
  else if (bodyExpected && !rp.is_done())
    keep = false;
  back.keep_alive(keep);
  auto length = rp.content_length();
  if (bodyExpected && length && *length <= kSmallAnswer) {
    // A small answer is read whole and goes back in one write with its headers; one cut
    // short is answered 502 instead.
    std::string body(static_cast<size_t>(*length), '\0');
    while (!rp.is_done()) {
      size_t have = body.size() - (rp.get().body().data ? rp.get().body().size : body.size());
      rp.get().body().data = body.data() + have;
      rp.get().body().size = body.size() - have;
      up.expires_after(bodyIdleLimit());
      auto [bec, bn] = co_await http::async_read_some(up, upBuffer, rp, kTuple);
      bec = unlessBufferDone(bec);
      if (bec) co_return co_await proxyFailed(c, "read: " + errorText(bec), req.version());
    }
    Response<http::string_body> whole{std::move(back.base())};
    whole.body() = std::move(body);
    auto [wec, wn] = co_await http::async_write(c.stream, whole, kTuple);
    if (wec) co_return false;
    giveBack(c.loop, h, up, upBuffer, rp.keep_alive());
    co_return keep;
  }
  http::response_serializer<http::buffer_body, Fields> bsr{back};
  back.body().data = nullptr;
  back.body().more = !rp.is_done();
  auto [wec, wn] = co_await http::async_write(c.stream, bsr, kTuple);
  wec = unlessBufferDone(wec);
  if (wec) co_return false;
  while (!rp.is_done()) {
    rp.get().body().data = buf;
    rp.get().body().size = sizeof buf;
    up.expires_after(bodyIdleLimit());
    auto [bec, bn] = co_await http::async_read_some(up, upBuffer, rp, kTuple);
    bec = unlessBufferDone(bec);
    if (bec) {
      // The status has gone out: the client learns of the cut by the connection closing
      // before the body's end.
      LogLine("http: proxy error: read: " + errorText(bec));
      co_return false;
    }
    size_t n = sizeof buf - rp.get().body().size;
    if (n == 0 && !rp.is_done()) continue;
    back.body().data = n ? buf : nullptr;
    back.body().size = n;
    back.body().more = !rp.is_done();
    auto [cwec, cwn] = co_await http::async_write(c.stream, bsr, kTuple);
    cwec = unlessBufferDone(cwec);
    if (cwec) co_return false;
  }
  if (!bsr.is_done()) {
    back.body().data = nullptr;
    back.body().size = 0;
    back.body().more = false;
    auto [fec, fn] = co_await http::async_write(c.stream, bsr, kTuple);
    fec = unlessBufferDone(fec);
    if (fec) co_return false;
  }
  giveBack(c.loop, h, up, upBuffer, rp.keep_alive());
  co_return keep;
}

net::awaitable<bool> serveRequest(Conn& c, Parser& parser) {
  auto& req = parser.get();
  std::string_view target = req.target();
  std::string host(req[http::field::host]);
  for (std::string_view scheme : {"http://", "https://"}) {
    if (target.substr(0, scheme.size()) == scheme) {
      target.remove_prefix(scheme.size());
      size_t slash = target.find('/');
      host = std::string(target.substr(0, slash));
      target = slash == std::string_view::npos ? "/" : target.substr(slash);
    }
  }
  size_t q = target.find('?');
  std::string_view rawPath = target.substr(0, q);
  std::string query(q == std::string_view::npos ? "" : target.substr(q + 1));
  std::string path;
  bool keep = req.keep_alive();
  FileAnswer answer;
  if (rawPath.empty() || rawPath.front() != '/' || !UnescapePath(rawPath, path)) {
    answer = ErrorAnswer(400, "400 Bad Request");
    keep = false;
  } else {
    RouteMatch m = Routes().match(hostWithoutPort(host), path);
    if (!m.redirect.empty()) {
      answer = redirectAnswer(m.redirect, query, req.method() == http::verb::get);
    } else if (!m.handler) {
      answer = ErrorAnswer(404, "404 page not found");
    } else if (auto* s = dynamic_cast<StaticHandler*>(m.handler)) {
      answer = staticAnswer(*s, req, path, query);
    } else if (auto* p = dynamic_cast<ProxyHandler*>(m.handler)) {
      co_return co_await forward(c, parser, *p, path, query);
    } else if (auto* w = dynamic_cast<WebHandler*>(m.handler)) {
      co_return co_await runWeb(c, parser, *w, std::move(path), std::move(query), std::move(host));
    }
  }
  if (!co_await drainBody(c, parser)) keep = false;
  co_return co_await sendAnswer(c, answer, req.version(), keep);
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
