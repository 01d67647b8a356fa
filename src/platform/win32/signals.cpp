// Win32 side of console signals: a console control handler.
//
// The system calls the handler on a thread of its own for each console event, so no thread
// of ours is ever interrupted; the handler touches no collected memory. The handler is in
// place only while someone takes the signals (a subscription or an interrupt receiver):
// otherwise the system's default ends the process, as if nothing had caught the event.
#include <windows.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/signals.h"
#include "platform/win32/text.h"

namespace loam::platform {

namespace {

// How long a close, log-off or shutdown event waits for the subscribers' handlers before
// the system ends the process (it allows about five seconds).
constexpr DWORD kTerminationGraceMs = 4000;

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
  bool installed = false;
};

Hub& hub() {
  static auto* h = new Hub();
  return *h;
}

BOOL WINAPI onConsoleEvent(DWORD event) {
  bool interrupt = event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT;
  Hub& h = hub();
  {
    std::lock_guard<std::mutex> hold(h.mu);
    if (interrupt && h.interruptReceiver) {
      h.interruptReceiver();
      return TRUE;
    }
    if (h.subscribers.empty()) return FALSE;  // the system's default: end the process
    ConsoleSignal s = interrupt ? ConsoleSignal::Interrupt : ConsoleSignal::Terminated;
    for (Subscriber* sub : h.subscribers) sub->offer(s);
  }
  // The process ends as soon as the handler returns from these events: give the
  // subscribers' handlers their time (one that calls exit ends the wait).
  if (!interrupt) ::Sleep(kTerminationGraceMs);
  return TRUE;
}

// With the hub's lock held.
void updateHandler(Hub& h) {
  bool wanted = !h.subscribers.empty() || h.interruptReceiver != nullptr;
  if (wanted == h.installed) return;
  if (::SetConsoleCtrlHandler(onConsoleEvent, wanted ? TRUE : FALSE)) h.installed = wanted;
}

}  // namespace

ErrorOr<SignalSubscription*> SubscribeConsoleSignals() {
  Hub& h = hub();
  std::lock_guard<std::mutex> hold(h.mu);
  auto* sub = new Subscriber();
  h.subscribers.push_back(sub);
  updateHandler(h);
  if (!h.installed) {
    DWORD err = ::GetLastError();
    h.subscribers.pop_back();
    delete sub;
    return win32::Failure("cannot take the console signals", err);
  }
  return static_cast<SignalSubscription*>(sub);
}

void UnsubscribeConsoleSignals(SignalSubscription* subscription) {
  Hub& h = hub();
  std::lock_guard<std::mutex> hold(h.mu);
  auto& subs = h.subscribers;
  subs.erase(std::remove(subs.begin(), subs.end(), subscription), subs.end());
  delete subscription;
  updateHandler(h);
}

void RedirectInterrupts(void (*receiver)()) {
  Hub& h = hub();
  std::lock_guard<std::mutex> hold(h.mu);
  h.interruptReceiver = receiver;
  updateHandler(h);
}

}  // namespace loam::platform
