// POSIX side of console signals.
//
// The console signals are blocked in every thread, and one thread of their own takes them
// with sigwait: no thread is ever interrupted by them. That matters to the collector, which
// stops the threads that evaluate Lisp with signals of its own and waits for each to answer;
// a handler running on the collecting thread in the middle of that wait (a storm of Ctrl+C)
// makes it give up and abort. The mask is set in the main thread at start-up, before any
// other thread exists, so every thread inherits it; the signal thread is not one the
// collector knows, and touches no collected memory.
//
// One window stays open: a thread that the collector has stopped waits with SIGINT and
// SIGTERM let through, so that a stuck process can still be ended. Before any subscription
// that is what a signal landing there does; once there are subscribers, the signals are set
// to be ignored, so one landing there is dropped without waking the stopped thread (a
// handler there, even one that only passes the signal on, was seen to make the collector
// lose track of the thread and abort).
//
// Until a script subscribes, the signal thread ends the process with the signal's default
// action, as if nothing had caught it; a signal that the parent process had set to be
// ignored is dropped.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/posix/console_signals.h"
#include "platform/signals.h"

namespace loam::platform {

namespace {

constexpr int kConsoleSignals[] = {SIGINT, SIGTERM, SIGHUP};

sigset_t consoleSignalSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kConsoleSignals) sigaddset(&set, sig);
  return set;
}

class Subscriber final : public SignalSubscription {
 public:
  ConsoleSignal Wait() override {
    std::unique_lock<std::mutex> hold(mu_);
    if (!pending_) accepting_ = true;
    ready_.wait(hold, [this] { return pending_.has_value(); });
    ConsoleSignal s = *pending_;
    pending_.reset();
    accepting_ = false;
    return s;
  }

  // Hands the signal over when the owner is ready for one; drops it otherwise.
  void offer(ConsoleSignal s) {
    std::lock_guard<std::mutex> hold(mu_);
    if (!accepting_ || pending_) return;
    pending_ = s;
    accepting_ = false;
    ready_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable ready_;
  bool accepting_ = true;
  std::optional<ConsoleSignal> pending_;
};

struct Hub {
  std::mutex mu;
  std::vector<Subscriber*> subscribers;
  void (*interruptReceiver)() = nullptr;
  bool taking = false;       // the signal thread runs
  sigset_t ignoredByParent;  // dispositions found at start-up
};

Hub& hub() {
  static auto* h = [] {
    auto* made = new Hub();
    sigemptyset(&made->ignoredByParent);
    return made;
  }();
  return *h;
}

// Ends the process as the signal's default action would. The signal is blocked in this
// thread: raised here it stays pending until the block is lifted, then ends the process.
[[noreturn]] void endByDefault(int sig) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
  raise(sig);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  _exit(128 + sig);  // not reached
}

void deliver(int sig) {
  Hub& h = hub();
  std::unique_lock<std::mutex> hold(h.mu);
  if (sig == SIGINT && h.interruptReceiver) {
    h.interruptReceiver();
    return;
  }
  if (!h.subscribers.empty()) {
    ConsoleSignal s = sig == SIGINT ? ConsoleSignal::Interrupt : ConsoleSignal::Terminated;
    for (Subscriber* sub : h.subscribers) sub->offer(s);
    return;
  }
  if (sigismember(&h.ignoredByParent, sig) == 1) return;
  hold.unlock();
  endByDefault(sig);
}

void takeSignals(void*) {
  sigset_t set = consoleSignalSet();
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) == 0) deliver(sig);
  }
}

// Blocks the signals in the calling thread and starts the signal thread, once. With the
// hub's lock held. On failure the calling thread's mask is put back.
ErrorOr<void> startTaking(Hub& h) {
  if (h.taking) return {};
  sigset_t set = consoleSignalSet();
  sigset_t before;
  pthread_sigmask(SIG_BLOCK, &set, &before);
  ErrorOr<void> started = StartThread(takeSignals, nullptr);
  if (!started) {
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return SystemError::Posix("cannot start the signal thread", started.error().code());
  }
  h.taking = true;
  return {};
}

}  // namespace

void TakeConsoleSignals() {
  Hub& h = hub();
  std::lock_guard<std::mutex> hold(h.mu);
  for (int sig : kConsoleSignals) {
    struct sigaction current {};
    if (sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_IGN)
      sigaddset(&h.ignoredByParent, sig);
  }
  (void)startTaking(h);
}

ErrorOr<SignalSubscription*> SubscribeConsoleSignals() {
  Hub& h = hub();
  std::lock_guard<std::mutex> hold(h.mu);
  if (ErrorOr<void> taking = startTaking(h); !taking) return std::move(taking).error();
  // A thread that the collector has stopped waits with SIGINT and SIGTERM let through. Once
  // the signals are the subscribers', one that lands there is dropped unseen: ignored, it
  // neither ends the process nor wakes the stopped thread.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  for (int sig : kConsoleSignals) sigaction(sig, &ignore, nullptr);
  auto* sub = new Subscriber();
  h.subscribers.push_back(sub);
  return sub;
}

void UnsubscribeConsoleSignals(SignalSubscription* subscription) {
  Hub& h = hub();
  std::lock_guard<std::mutex> hold(h.mu);
  auto& subs = h.subscribers;
  subs.erase(std::remove(subs.begin(), subs.end(), subscription), subs.end());
  delete subscription;
  if (!subs.empty()) return;
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig : kConsoleSignals)
    if (sigismember(&h.ignoredByParent, sig) != 1) sigaction(sig, &dfl, nullptr);
}

void RedirectInterrupts(void (*receiver)()) {
  Hub& h = hub();
  std::lock_guard<std::mutex> hold(h.mu);
  if (receiver) (void)startTaking(h);
  h.interruptReceiver = receiver;
}

}  // namespace loam::platform
