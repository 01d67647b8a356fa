// Collector set-up and collector-registered threads.
#include "core/thread.h"

#include <condition_variable>
#include <mutex>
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
