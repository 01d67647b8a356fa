// Collector set-up and collector-registered threads.
#include "core/thread.h"

#include <stdexcept>
#include <string>

#include "platform/platform.h"

namespace loam {

void InitCollector() {
  static bool done = [] {
    GC_INIT();
    GC_allow_register_threads();
    // A small initial heap collects constantly; start with room for typical scripts.
    GC_expand_hp(64u << 20);
    GC_set_free_space_divisor(3);
    return true;
  }();
  (void)done;
}

namespace detail {
namespace {
struct Start {
  ThreadEntry entry;
  void* arg;  // points to uncollectable memory, so it stays visible to the collector
};
}  // namespace

void startThread(ThreadEntry entry, void* arg) {
  auto* start = new Start{entry, arg};
  std::string err = platform::StartThread(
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
  if (!err.empty()) {
    delete start;
    throw std::runtime_error("cannot start thread: " + err);
  }
}
}  // namespace detail

void SleepMillis(long long ms) { platform::SleepMillis(ms); }

}  // namespace loam
