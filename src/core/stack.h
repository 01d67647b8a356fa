// Evaluation guards: the stack guard, which fails evaluation with an error before the
// machine stack runs out, and interrupts (the host's, and the console's Ctrl+C).
#pragma once

#include <atomic>

#include "platform/platform.h"

namespace loam {

namespace detail {
// Set while any interrupt is asked for: the one word every evaluation step reads.
extern std::atomic<bool> interruptRequested;
// Whether the interrupt that is asked for applies to the calling thread.
bool interruptAppliesHere();
}  // namespace detail

// Asks every running evaluation to stop: while set, each evaluation step fails with
// "Evaluation interrupted". For hosts that cap a script's running time (the fuzzing
// harness); the program itself never sets it.
void SetInterrupt(bool on);

// Whether evaluation on the calling thread must stop: the host asked every evaluation to,
// or an interrupt is aimed at this thread. Cheap: one relaxed load while none is asked for.
inline bool interruptRequested() {
  return detail::interruptRequested.load(std::memory_order_relaxed) &&
         detail::interruptAppliesHere();
}

// Interrupting one thread's evaluation from another (the console's Ctrl+C, which runs on
// the thread that takes the signals): every evaluation step on that thread fails with
// "Evaluation interrupted", and `catch` passes the error on, until EndThreadInterrupt.
// Other threads go on. One thread at a time can be the target.
using ThreadMark = const void*;
ThreadMark ThisThread();
void InterruptThread(ThreadMark thread);
// Ends the interrupt aimed at the thread, if there is one.
void EndThreadInterrupt(ThreadMark thread);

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
