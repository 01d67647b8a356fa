// Channel waits under collections: the collector pauses every thread with a signal, and a
// wait that a pause interrupts must go on with the time it has left.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "core/gc.h"
#include "core/lisp.h"
#include "core/thread.h"
#include "platform/platform.h"

namespace loam {
namespace {

// Runs full collections on another thread until stopped.
class Collections {
 public:
  Collections() {
    std::atomic<bool>* stop = &stop_;
    std::atomic<int>* ran = &ran_;
    SpawnThread([stop, ran] {
      while (!stop->load()) {
        GC_gcollect();
        ran->fetch_add(1);
        platform::SleepMillis(1);
      }
      ran->store(-1);
    });
  }
  ~Collections() {
    stop_.store(true);
    while (ran_.load() != -1) platform::SleepMillis(1);
  }
  int count() const { return ran_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> ran_{0};
};

long long millisSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t)
      .count();
}

TEST(Channel, TimedWaitsLastTheirFullLimitThroughCollections) {
  Lisp* env = NewLisp("t");
  Collections gc;
  auto start = std::chrono::steady_clock::now();
  Result r = env->Eval("((chan 0 300))");
  long long waited = millisSince(start);
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.value.type, Type::Nil);
  EXPECT_GE(waited, 300);
  EXPECT_LT(waited, 10000);
  EXPECT_GT(gc.count(), 3);  // the wait really was interrupted
}

TEST(Channel, UntimedWaitsSurviveCollections) {
  Lisp* env = NewLisp("t");
  ASSERT_FALSE(env->Eval("(define c (chan))").err);
  Collections gc;
  Result r = env->Eval("(begin (go (begin (sleep 200) (c (list 1 2 3)))) (c))");
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.value.String(), "(1 2 3)");
}

}  // namespace
}  // namespace loam
