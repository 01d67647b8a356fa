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
// action, as if nothing had caught it, after passing it on to the children it started (each
// leads a process group of its own, which the terminal does not signal); a signal that the
// parent process had set to be ignored is dropped.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <mutex>

#include "platform/platform.h"
#include "platform/posix/console_signals.h"
#include "platform/seam_internal.h"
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

// Whether the signal thread runs, and the dispositions found at start-up.
struct Taking {
  std::mutex mu;
  bool running = false;
  sigset_t ignoredByParent;
};

Taking& taking() {
  static auto* t = [] {
    auto* made = new Taking();
    sigemptyset(&made->ignoredByParent);
    return made;
  }();
  return *t;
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
  if (DeliverConsoleSignal(sig == SIGINT ? ConsoleSignal::Interrupt : ConsoleSignal::Terminated))
    return;
  Taking& t = taking();
  {
    std::lock_guard<std::mutex> hold(t.mu);
    if (sigismember(&t.ignoredByParent, sig) == 1) return;
  }
  SignalChildGroups(sig);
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
// lock of `t` held. On failure the calling thread's mask is put back.
ErrorOr<void> startTaking(Taking& t) {
  if (t.running) return {};
  sigset_t set = consoleSignalSet();
  sigset_t before;
  pthread_sigmask(SIG_BLOCK, &set, &before);
  ErrorOr<void> started = StartThread(takeSignals, nullptr);
  if (!started) {
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return SystemError::Posix("cannot start the signal thread", started.error().code());
  }
  t.running = true;
  return {};
}

}  // namespace

void TakeConsoleSignals() {
  Taking& t = taking();
  std::lock_guard<std::mutex> hold(t.mu);
  for (int sig : kConsoleSignals) {
    struct sigaction current {};
    if (sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_IGN)
      sigaddset(&t.ignoredByParent, sig);
  }
  (void)startTaking(t);
}

namespace native {

ErrorOr<void> TakeSignalsFor(bool subscribed, bool redirected) {
  Taking& t = taking();
  std::lock_guard<std::mutex> hold(t.mu);
  if (subscribed || redirected) {
    if (ErrorOr<void> started = startTaking(t); !started) return started;
  }
  // A thread that the collector has stopped waits with SIGINT and SIGTERM let through. While
  // the signals are taken (by subscribers, or by a receiver such as the console that runs an
  // evaluation the collector may stop at any time), one that lands there is dropped unseen:
  // ignored, it neither ends the process nor wakes the stopped thread. Otherwise the
  // default actions are back, except where the parent had the signal ignored.
  bool taken = subscribed || redirected;
  struct sigaction action {};
  action.sa_handler = taken ? SIG_IGN : SIG_DFL;
  sigemptyset(&action.sa_mask);
  for (int sig : kConsoleSignals)
    if (taken || sigismember(&t.ignoredByParent, sig) != 1) sigaction(sig, &action, nullptr);
  return {};
}

}  // namespace native

}  // namespace loam::platform
