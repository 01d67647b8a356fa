// Concurrency: `go` starts a background task, `chan` makes a channel between tasks.
//
// Every task is its own collector-registered thread, so tasks that block on channels never
// starve one another: there is no pool to run out. A channel is a queue with a fixed
// capacity; senders that find no room wait in line with their value, and a receiver takes
// from the buffer first and then from the first waiting sender, so values arrive in the
// order the queue took them.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>

#include "core/args.h"
#include "core/registry.h"
#include "core/stack.h"
#include "core/thread.h"

namespace loam {

static constexpr std::string_view kChannelClosed = "channel has been closed";
static constexpr std::string_view kSendOnClosed = "send on closed channel";
static constexpr std::string_view kCloseClosed = "close of a closed channel";
static constexpr std::string_view kBadCapacity = "invalid channel capacity: ";

// Longer limits than this are waited without limit (and cannot overflow the clock).
static constexpr int64_t kLongestLimitMs = int64_t{1} << 40;

namespace {

using Clock = std::chrono::steady_clock;

// When a wait must give up; `unlimited` waits forever. Limits of zero or less expire at once.
struct Deadline {
  bool unlimited = true;
  Clock::time_point at{};

  static Deadline after(int64_t ms) {
    if (ms >= kLongestLimitMs) return {};
    return {false, Clock::now() + std::chrono::milliseconds(ms)};
  }
};

// Waits on cv until ready() holds or the deadline passes; returns ready(). A wakeup for any
// other reason (spurious, or a signal sent by the collector to pause the thread) resumes
// the wait with whatever time is left, since the deadline is absolute. The wait is cut in
// slices so that an interrupt aimed at this thread ends it (ready() is then false).
constexpr auto kWaitSlice = std::chrono::milliseconds(50);

template <class Pred>
bool waitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
             const Deadline& deadline, Pred ready) {
  for (;;) {
    if (ready()) return true;
    if (interruptRequested()) return false;
    auto now = Clock::now();
    if (!deadline.unlimited && now >= deadline.at) return false;
    auto until = now + kWaitSlice;
    if (!deadline.unlimited) until = std::min(until, deadline.at);
    cv.wait_until(lock, until);
  }
}

// A sender waiting in line. It lives on the sender's stack, which the collector scans.
struct WaitingSender {
  Token value;
  bool taken = false;
  std::condition_variable done;
};

class Channel : public HostObject {
 public:
  Channel(int64_t capacity, int64_t readMs, int64_t writeMs)
      : capacity_(static_cast<size_t>(capacity)), readMs_(readMs), writeMs_(writeMs) {}

  bool closable() const override { return true; }

  Error close() override {
    std::lock_guard hold(lock_);
    if (closed_) return Fail(kCloseClosed);
    closed_ = true;
    // Senders still in line fail: their values were never taken.
    for (WaitingSender* s : senders_) s->done.notify_one();
    senders_.clear();
    readable_.notify_all();
    return {};
  }

  // The next value; nil when a read limit runs out or finds the channel closed and empty.
  Result receive() {
    Deadline deadline = readMs_ ? Deadline::after(readMs_) : Deadline{};
    std::unique_lock hold(lock_);
    Token value;
    bool took = false;
    waitFor(readable_, hold, deadline, [&] {
      took = takeLocked(&value);
      return took || closed_;
    });
    if (took) return value;  // values sent before a close are still delivered
    if (interruptRequested()) return InterruptedError();
    if (closed_ && !readMs_) return Fail(kChannelClosed);
    return NilToken;
  }

  // Hands v to the queue; nil when a write limit runs out before the queue takes it.
  Result send(const Token& v) {
    Deadline deadline = writeMs_ ? Deadline::after(writeMs_) : Deadline{};
    std::unique_lock hold(lock_);
    if (closed_) return Fail(kSendOnClosed);
    if (senders_.empty() && buffer_.size() < capacity_) {
      buffer_.push_back(v);
      readable_.notify_one();
      return v;
    }
    WaitingSender me;
    me.value = v;
    senders_.push_back(&me);
    readable_.notify_one();
    waitFor(me.done, hold, deadline, [&] { return me.taken || closed_; });
    if (me.taken) return v;
    std::erase(senders_, &me);
    if (interruptRequested()) return InterruptedError();
    if (closed_) return Fail(kSendOnClosed);
    return NilToken;
  }

 private:
  // Under the lock: takes the oldest value, refilling the buffer from the waiting senders.
  bool takeLocked(Token* out) {
    if (!buffer_.empty()) {
      *out = buffer_.front();
      buffer_.pop_front();
      if (!senders_.empty()) buffer_.push_back(admitSender());
      return true;
    }
    if (senders_.empty()) return false;
    *out = admitSender();
    return true;
  }

  Token admitSender() {
    WaitingSender* s = senders_.front();
    senders_.pop_front();
    s->taken = true;
    s->done.notify_one();
    return s->value;
  }

  const size_t capacity_;
  const int64_t readMs_, writeMs_;  // 0: no limit
  std::mutex lock_;
  std::condition_variable readable_;
  std::deque<Token, gc_allocator<Token>> buffer_;
  std::deque<WaitingSender*, gc_allocator<WaitingSender*>> senders_;
  bool closed_ = false;
};

}  // namespace

static Result chanCall(const Native& self, Args& a) {
  auto* ch = static_cast<Channel*>(self.Handle);
  if (a.empty()) return ch->receive();
  Token v = TRY(a.eval(0));
  return ch->send(v);
}

static Result chan(const Native&, Args& a) {
  int64_t limits[3] = {0, 0, 0};
  for (size_t i = 0; i < a.size(); ++i) {
    int64_t v = TRY(a.evalInt(i));
    if (i < 3) limits[i] = v;
  }
  if (limits[0] < 0) return Fail(std::string(kBadCapacity) + std::to_string(limits[0]));
  return MakeNativeValue(new Channel(limits[0], limits[1], limits[2]), chanCall, {}, Between(0, 1));
}

static Result go(const Native&, Args& a) {
  Lisp* env = a.env();
  Token expr = a.raw(0);
  SpawnThread([env, expr] {
    try {
      (void)env->Exec(expr);
    } catch (...) {
      // A task's failure is never reported, whatever form it takes.
    }
  });
  return NilToken;
}

static const BuiltinDef kConcurrencyBuiltins[] = {
    {"go", go, Exactly(1), "(go expr) -> nil at once; expr is evaluated by a background task",
     Doc{.args = "expr: any expression, not evaluated by go",
         .returns =
             "nil, at once. A new task evaluates expr in the calling scope, in parallel; its\n"
             "value and any error are dropped. Tasks share the scope: hand values over with\n"
             "a channel. A script ends when its main flow ends, tasks or not.",
         .errors = "",
         .example = "(define c (chan))\n(go (c (* 12 12)))\n(c)",
         .shows = "=> 144"}},
    {"chan", chan, AnyCount,
     "(chan [capacity [read-ms [write-ms]]]) -> a channel: (c) receives, (c v) sends",
     Doc{.args = "capacity: optional int, values the channel holds before a send waits (0 by "
                 "default: a send waits for a receiver)\n"
                 "read-ms: optional int, how long (c) waits before it gives nil (0: no limit)\n"
                 "write-ms: optional int, how long (c v) waits before it gives nil (0: no limit)",
         .returns =
             "A channel c, shared by every task that holds it: (c) receives the next value,\n"
             "(c v) sends v and returns it; on a time-out either gives nil. (close c) closes\n"
             "it; values sent before are still received.",
         .errors =
             "\"Param type wrong\" for an argument that is not an int; on the channel: \"send on\n"
             "closed channel\", and \"channel has been closed\" for a receive without time\n"
             "limit once it is closed and empty.",
         .example = "(define c (chan 2 50))\n(c \"a\")\n(c \"b\")\n(list (c) (c) (c))",
         .shows = "=> (\"a\" \"b\" )"}},
};

void registerConcurrency() { RegisterBuiltins(kConcurrencyBuiltins); }

}  // namespace loam
