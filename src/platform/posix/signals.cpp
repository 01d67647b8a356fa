// POSIX side of console signals.
//
// The signal handler only writes the signal number into a pipe (the one thing it may safely
// do); a dispatcher thread reads the pipe and offers each signal to every subscription.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/signals.h"

namespace loam::platform {

namespace {

int wakeRead = -1;
int wakeWrite = -1;

void onSignal(int sig) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  // The write end does not block: when the pipe is full the signal is dropped.
  ssize_t ignored = ::write(wakeWrite, &b, 1);
  (void)ignored;
  errno = saved;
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
};

Hub& hub() {
  static auto* h = new Hub();
  return *h;
}

void dispatch(void*) {
  for (;;) {
    unsigned char b;
    ssize_t n = ::read(wakeRead, &b, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    ConsoleSignal s = b == SIGINT ? ConsoleSignal::Interrupt : ConsoleSignal::Terminated;
    std::lock_guard<std::mutex> hold(hub().mu);
    for (Subscriber* sub : hub().subscribers) sub->offer(s);
  }
}

void installOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
      throw std::runtime_error(std::string("signal pipe: ") + std::strerror(errno));
    }
    wakeRead = fds[0];
    wakeWrite = fds[1];
    fcntl(wakeWrite, F_SETFL, fcntl(wakeWrite, F_GETFL) | O_NONBLOCK);
    std::string err = StartThread(dispatch, nullptr);
    if (!err.empty()) throw std::runtime_error("signal thread: " + err);
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = onSignal;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
  });
}

}  // namespace

SignalSubscription* SubscribeConsoleSignals() {
  auto* sub = new Subscriber();
  {
    std::lock_guard<std::mutex> hold(hub().mu);
    hub().subscribers.push_back(sub);
  }
  installOnce();
  return sub;
}

}  // namespace loam::platform
