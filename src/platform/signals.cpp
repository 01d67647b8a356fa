// The subscribers of the console signals, the same on every system. Each system's half
// (posix/signals.cpp, win32/signals.cpp) takes the signals while anyone wants them and hands
// each one to DeliverConsoleSignal.
#include "platform/signals.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/seam_internal.h"

namespace loam::platform {

namespace {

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

// Who takes the signals now. The system's half is told of every change with the lock held.
struct Hub {
  std::mutex mu;
  std::vector<Subscriber*> subscribers;
  InterruptReceiver interruptReceiver = nullptr;

  ErrorOr<void> changed() const {
    return native::TakeSignalsFor(!subscribers.empty(), interruptReceiver != nullptr);
  }
};

Hub& hub() {
  static auto* h = new Hub();
  return *h;
}

}  // namespace

bool DeliverConsoleSignal(ConsoleSignal signal) {
  Hub& h = hub();
  std::lock_guard<std::mutex> hold(h.mu);
  if (signal == ConsoleSignal::Interrupt && h.interruptReceiver && h.interruptReceiver())
    return true;
  if (h.subscribers.empty()) return false;
  for (Subscriber* sub : h.subscribers) sub->offer(signal);
  return true;
}

ErrorOr<SignalSubscription*> SubscribeConsoleSignals() {
  Hub& h = hub();
  std::lock_guard<std::mutex> hold(h.mu);
  auto* sub = new Subscriber();
  h.subscribers.push_back(sub);
  if (ErrorOr<void> taken = h.changed(); !taken) {
    h.subscribers.pop_back();
    delete sub;
    (void)h.changed();  // back as before
    return std::move(taken).error();
  }
  return static_cast<SignalSubscription*>(sub);
}

void UnsubscribeConsoleSignals(SignalSubscription* subscription) {
  Hub& h = hub();
  std::lock_guard<std::mutex> hold(h.mu);
  auto& subs = h.subscribers;
  subs.erase(std::remove(subs.begin(), subs.end(), subscription), subs.end());
  delete subscription;
  (void)h.changed();
}

InterruptReceiver RedirectInterrupts(InterruptReceiver receiver) {
  Hub& h = hub();
  std::lock_guard<std::mutex> hold(h.mu);
  InterruptReceiver before = h.interruptReceiver;
  h.interruptReceiver = receiver;
  (void)h.changed();  // without the signals taken, an interrupt ends the process as before
  return before;
}

}  // namespace loam::platform
