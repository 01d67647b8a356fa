// Dropped host objects are destroyed by the collector's finalizer thread, which starts only
// when the first of them is ready to go.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/gc.h"
#include "core/thread.h"
#include "core/token.h"
#include "platform/platform.h"

namespace loam {
namespace {

std::atomic<int> destroyed{0};
std::atomic<bool> destroyedOnCaller{false};
std::thread::id caller;

struct Counted : HostObject {
  ~Counted() override {
    if (std::this_thread::get_id() == caller) destroyedOnCaller = true;
    destroyed.fetch_add(1);
  }
};

// Many objects, so a stale copy of one pointer on the stack cannot keep them all alive.
[[gnu::noinline]] void dropSome() {
  for (int i = 0; i < 100; ++i) (void)new Counted();
}

TEST(Finalizers, RunOnTheirOwnThreadForDroppedHostObjects) {
  // The sanitizer builds' plain heap (LOAM_PLAIN_HEAP) never collects.
  if (GC_is_disabled()) GTEST_SKIP() << "this heap never reclaims objects";
  caller = std::this_thread::get_id();
  dropSome();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (destroyed.load() == 0 && std::chrono::steady_clock::now() < deadline) {
    GC_gcollect();
    platform::SleepMillis(10);
  }
  EXPECT_GT(destroyed.load(), 0);
  EXPECT_FALSE(destroyedOnCaller.load());
}

}  // namespace
}  // namespace loam
