// The hooks a host uses to confine scripts: the evaluation interrupt and the built-in
// filter (the fuzzing harness relies on both).
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "core/args.h"
#include "core/module_fetch.h"
#include "core/registry.h"
#include "core/stack.h"
#include "core/thread.h"

namespace loam {
namespace {

std::string outcome(const Result& r) {
  return r.err ? "error: " + std::string(r.err.text()) : r.value.String();
}

TEST(Interrupt, FailsEveryStepWhileSet) {
  Lisp* env = NewLisp("t");
  SetInterrupt(true);
  Result stopped = env->Eval("(car '(1 2))");
  SetInterrupt(false);
  EXPECT_EQ(outcome(stopped), "error: Evaluation interrupted");
  EXPECT_EQ(outcome(env->Eval("(car '(1 2))")), "1");
}

// A loop without calls in its body still stops: the check is on every evaluation step.
TEST(Interrupt, StopsARunningLoopFromAnotherThread) {
  Lisp* env = NewLisp("t");
  std::thread stopper([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    SetInterrupt(true);
  });
  Result r = env->Eval("(for 1 2)");
  stopper.join();
  SetInterrupt(false);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(std::string(r.err.text()).rfind("Evaluation interrupted", 0), 0u) << r.err.text();
}

// An interrupt aimed at one thread stops that thread's evaluation only, goes through every
// catch while it lasts, and ends a wait on a channel; EndThreadInterrupt lets it go on.
TEST(Interrupt, AimedAtOneThread) {
  Lisp* env = NewLisp("t");
  ASSERT_FALSE(env->Eval("(define c (chan))").err);
  ThreadMark main = ThisThread();
  std::thread stopper([main] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    InterruptThread(main);
  });
  Result waited = env->Eval("(catch (lambda (e) \"caught\") (c))");
  stopper.join();
  std::atomic<int64_t> meanwhile{0};  // what another thread evaluates while it lasts
  std::atomic<int64_t>* answer = &meanwhile;
  SpawnThread([answer] {
    Result r = NewLisp("u")->Eval("(+ 1 2)");
    answer->store(r.err ? -1 : r.value.i);
  });
  while (meanwhile.load() == 0) platform::SleepMillis(5);
  Result still = env->Eval("(catch (+ 1 2))");
  EndThreadInterrupt(main);
  EXPECT_EQ(outcome(waited),
            "error: Evaluation interrupted\n    (c)\n    (catch (lambda (e) \"caught\") (c))");
  EXPECT_EQ(outcome(still), "error: Evaluation interrupted");
  EXPECT_EQ(meanwhile.load(), 3);
  EXPECT_EQ(outcome(env->Eval("(catch (lambda (e) \"caught\") (+ 1 2))")), "3");
}

Result answer(const Native&, Args&) { return Token::MakeInt(42); }

bool onlyShown(std::string_view name, std::string_view groupFile) {
  return name == "hooks-test-shown" && groupFile.ends_with("host_hooks_test.cpp");
}

TEST(BuiltinFilter, LeavesRejectedNamesUnbound) {
  static const BuiltinDef kTable[] = {
      {"hooks-test-shown", answer, Exactly(0), "(hooks-test-shown)"},
      {"hooks-test-hidden", answer, Exactly(0), "(hooks-test-hidden)"}};
  SetBuiltinFilter(onlyShown);
  RegisterBuiltins(kTable);
  SetBuiltinFilter(nullptr);
  Lisp* env = NewLisp("t");
  EXPECT_EQ(outcome(env->Eval("(hooks-test-shown)")), "42");
  // The table's count is checked at the call, and reported at the group's registration.
  EXPECT_EQ(outcome(env->Eval("(hooks-test-shown 1)"))
                .rfind("error: Param number wrong @ host_hooks_test:", 0),
            0u);
  EXPECT_EQ(outcome(env->Eval("(hooks-test-hidden)")),
            "error: Symbol not found: hooks-test-hidden");
  EXPECT_EQ(BuiltinUsage("hooks-test-hidden"), "");
}

// Modules on servers come through the fetcher the host installs: none means no network,
// an error status is a failure, and a body is loaded as the module.
platform::ErrorOr<ModuleResponse> fakeServer(const ModuleRequest& request) {
  if (request.url.ends_with("/down.lsp")) return platform::SystemError::Text("", "refused");
  if (request.url.ends_with("/gone.lsp")) return ModuleResponse{404, "(this is not code"};
  return ModuleResponse{200, "(define fetched-from \"" + request.url + "\")"};
}

// The error's first line: the trace below it depends on how the test runs.
std::string firstLine(const Result& r) {
  std::string text = outcome(r);
  return text.substr(0, text.find('\n'));
}

TEST(ModuleFetcher, CarriesModulesFromServers) {
  Lisp* env = NewLisp("t");
  SetModuleFetcher(nullptr);
  EXPECT_EQ(firstLine(env->Eval("(import \"http://h/m\")")),
            "error: no HTTP client to fetch modules with: http://h/m.lsp");
  SetModuleFetcher(fakeServer);
  EXPECT_EQ(firstLine(env->Eval("(import \"http://h/down\")")), "error: refused");
  EXPECT_EQ(firstLine(env->Eval("(import \"http://h/gone\")")),
            "error: GET http://h/gone.lsp: status 404");
  Result loaded = env->Eval("(import \"https://h/lib/ok\") fetched-from");
  SetModuleFetcher(nullptr);
  EXPECT_EQ(outcome(loaded), "\"https://h/lib/ok.lsp\"");
}

}  // namespace
}  // namespace loam
