// Collector set-up and collector-registered threads.
#include "core/thread.h"

#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "platform/platform.h"
#include "platform/process.h"

namespace loam {

namespace {
// Destructors of collected host objects run on one thread of their own, never in the middle
// of whichever allocation happened to trigger a collection (that thread may hold locks the
// destructor needs).
// The thread starts when the first finalizers are ready, so a script that never drops a
// host object does not pay for it at start-up (nor have it stopped at every collection).
// Never destroyed: the finalizer thread waits on them until the process ends.
struct FinalizerQueue {
  std::mutex lock;
  std::condition_variable wake;
  bool pending = false;
  bool started = false;  // a failed start is tried again at the next notification
};
FinalizerQueue& finalizerQueue() {
  static auto* queue = new FinalizerQueue();
  return *queue;
}

void finalizerLoop(void*) {
  for (;;) {
    FinalizerQueue& q = finalizerQueue();
    {
      std::unique_lock<std::mutex> hold(q.lock);
      q.wake.wait(hold, [&] { return q.pending; });
      q.pending = false;
    }
    GC_invoke_finalizers();
  }
}

void notifyFinalizers() {
  FinalizerQueue& q = finalizerQueue();
  {
    std::lock_guard<std::mutex> hold(q.lock);
    q.pending = true;
    if (!q.started) q.started = StartCollectorThread(finalizerLoop, nullptr).ok();
  }
  q.wake.notify_one();
}

// The stress setting LOAM_GC_STRESS: a thread of its own forces a full collection every
// that many milliseconds (1 when the value is not a positive number; off for "0" or an
// empty value), so the tests meet the collector in every state of every thread, not only
// when a script happens to allocate enough. A thread that cannot be stopped ends the
// process at the first such collection.
void stressLoop(void* arg) {
  long long everyMs = reinterpret_cast<intptr_t>(arg);
  for (;;) {
    platform::SleepMillis(everyMs);
    GC_gcollect();
  }
}

void startStress() {
  std::optional<std::string> setting = platform::EnvValue("LOAM_GC_STRESS");
  // "0" (or nothing) turns it off, so a test can start a child without it.
  if (!setting || setting->empty() || *setting == "0") return;
  long long everyMs = std::atoll(setting->c_str());
  if (everyMs <= 0) everyMs = 1;
  (void)StartCollectorThread(stressLoop, reinterpret_cast<void*>(static_cast<intptr_t>(everyMs)));
}
}  // namespace

// The collector's warnings ("Repeated allocation of very large block"...) are diagnostics
// for whoever tunes the heap, not output of the script: they go nowhere unless the debug
// setting LOAM_GC_WARNINGS is set.
static void dropWarning(char*, GC_word) {}

void InitCollector() {
  static bool done = [] {
    GC_set_finalize_on_demand(1);
    GC_INIT();
    if (!platform::EnvValue("LOAM_GC_WARNINGS")) GC_set_warn_proc(dropWarning);
    GC_allow_register_threads();
    GC_set_finalizer_notifier(notifyFinalizers);
    // Measured with bench/run: a 4 MiB initial heap keeps peak memory near the live data
    // and the young objects of a call-heavy loop in cache; a larger one (64 MiB) cost more
    // time in page faults than it saved in collections. The heap grows as the live data
    // does, keeping a third of it free between collections.
    GC_expand_hp(4u << 20);
    GC_set_free_space_divisor(3);
    startStress();
    return true;
  }();
  (void)done;
}

namespace {
struct Start {
  ThreadEntry entry;
  void* arg;  // points to memory the collector sees
};
}  // namespace

platform::ErrorOr<void> StartCollectorThread(ThreadEntry entry, void* arg) {
  auto* start = new Start{entry, arg};
  platform::ErrorOr<void> started = platform::StartThread(
      [](void* p) {
        Start s = *static_cast<Start*>(p);
        delete static_cast<Start*>(p);
        GC_stack_base base;
        GC_get_stack_base(&base);
        GC_register_my_thread(&base);
        s.entry(s.arg);
        GC_unregister_my_thread();
      },
      start);
  if (!started) delete start;
  return started;
}

namespace detail {
void startThread(ThreadEntry entry, void* arg) {
  platform::ErrorOr<void> started = StartCollectorThread(entry, arg);
  if (!started) throw std::runtime_error("cannot start thread: " + started.error().Reason());
}
}  // namespace detail

}  // namespace loam
