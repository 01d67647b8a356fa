// Evaluation guards: the stack guard, which fails evaluation with an error before the
// machine stack runs out, and the host's interrupt.
#pragma once

#include <atomic>

#include "platform/platform.h"

namespace loam {

namespace detail {
extern std::atomic<bool> interruptRequested;
}  // namespace detail

// Asks every running evaluation to stop: while set, each evaluation step fails with
// "Evaluation interrupted". For hosts that cap a script's running time (the fuzzing
// harness); the program itself never sets it.
inline void SetInterrupt(bool on) { detail::interruptRequested.store(on); }

// Whether the host has asked evaluation to stop. Cheap: one relaxed load.
inline bool interruptRequested() {
  return detail::interruptRequested.load(std::memory_order_relaxed);
}

// Whether the calling thread is close to the end of its stack. Cheap: one thread-local
// load and a comparison. It compares the frame address, not a local's: AddressSanitizer
// may move address-taken locals to fake frames on the heap.
inline bool stackNearlyExhausted() {
  thread_local char* limit = platform::StackLimit();
  return static_cast<char*>(__builtin_frame_address(0)) < limit;
}

// The guard for built-in calls and for evaluating a call's head. It sits a little below the
// guard for function and macro calls: runaway recursion always passes through a function or
// macro call, so it is caught at the same kind of call wherever the stack happens to start
// (its error trace is always the same), while expressions nested without any function call
// are still caught.
inline bool stackNearlyExhaustedForBuiltins() {
  thread_local char* limit = platform::StackLimit() - (32u << 10);
  return static_cast<char*>(__builtin_frame_address(0)) < limit;
}

// Whether a call must not start: the host asked to stop, or the stack is nearly used up (the
// builtins' guard sits below this one, so this one covers both). The cheap test in front of
// CheckCallDepth, which says which of the two it was.
inline bool callMustStop() { return interruptRequested() || stackNearlyExhausted(); }

}  // namespace loam
