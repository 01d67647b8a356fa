// Environments shared between threads: bindings are added while other threads add and
// look up their own, so the inline slots overflow into a table that grows under readers.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "core/lisp.h"
#include "core/thread.h"
#include "platform/platform.h"

namespace loam {
namespace {

TEST(EnvThreads, BindingsAddedConcurrentlyStayVisible) {
  Lisp* env = NewLisp("t");
  constexpr int kThreads = 4, kNames = 300;
  std::atomic<int> done{0};
  std::atomic<int> lost{0};
  for (int t = 0; t < kThreads; ++t) {
    SpawnThread([env, t, &done, &lost] {
      for (int i = 0; i < kNames; ++i) {
        const Sym* name = Sym::Intern("v" + std::to_string(t) + "-" + std::to_string(i));
        env->bind(name, Token::MakeInt(i));
        env->bind(Sym::Intern("shared"), Token::MakeInt(t));
        // Every name this thread bound so far must still be found, whatever the others do.
        const Sym* earlier = Sym::Intern("v" + std::to_string(t) + "-" + std::to_string(i / 2));
        Result r = env->Symbol(earlier);
        if (r.err || r.value.type != Type::Int || r.value.i != i / 2) lost.fetch_add(1);
      }
      done.fetch_add(1);
    });
  }
  while (done.load() < kThreads) platform::SleepMillis(5);
  EXPECT_EQ(lost.load(), 0);
  for (int t = 0; t < kThreads; ++t) {
    Result r = env->Symbol("v" + std::to_string(t) + "-" + std::to_string(kNames - 1));
    ASSERT_FALSE(r.err) << r.err.text();
    EXPECT_EQ(r.value.i, kNames - 1);
  }
  Result shared = env->Symbol("shared");
  ASSERT_FALSE(shared.err);
  EXPECT_GE(shared.value.i, 0);
  EXPECT_LT(shared.value.i, kThreads);
}

// Writers store tokens of two kinds into one binding while readers read it: a read gives
// one whole token, never the kind of one with the payload of the other.
TEST(EnvThreads, BindingReadsNeverMixTwoStores) {
  Lisp* env = NewLisp("t");
  const Sym* name = Sym::Intern("mixed");
  env->bind(name, Token::MakeInt(7));
  Binding* b = nullptr;
  ASSERT_NE(env->homeOf(name, &b), nullptr);
  ASSERT_NE(b, nullptr);
  const Token kinds[] = {Token::MakeInt(7), Token::MakeFloat(2.5)};
  constexpr int kWriters = 2, kReaders = 2, kRounds = 200000;
  std::atomic<int> done{0};
  std::atomic<int> mixed{0};
  for (int t = 0; t < kWriters; ++t) {
    SpawnThread([b, t, &kinds, &done] {
      for (int i = 0; i < kRounds; ++i) b->store(kinds[(i + t) % 2]);
      done.fetch_add(1);
    });
  }
  for (int t = 0; t < kReaders; ++t) {
    SpawnThread([b, &done, &mixed] {
      for (int i = 0; i < kRounds; ++i) {
        Token v = b->load();
        bool whole = (v.type == Type::Int && v.i == 7) || (v.type == Type::Float && v.f == 2.5);
        if (!whole) mixed.fetch_add(1);
      }
      done.fetch_add(1);
    });
  }
  while (done.load() < kWriters + kReaders) platform::SleepMillis(5);
  EXPECT_EQ(mixed.load(), 0);
}

}  // namespace
}  // namespace loam
