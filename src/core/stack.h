// The stack guard: evaluation fails with an error before the machine stack runs out.
#pragma once

#include "platform/platform.h"

namespace loam {

// Whether the calling thread is close to the end of its stack. Cheap: one thread-local
// load and a comparison.
inline bool stackNearlyExhausted() {
  thread_local char* limit = platform::StackLimit();
  char probe;
  return &probe < limit;
}

// The guard for built-in calls and for evaluating a call's head. It sits a little below the
// guard for function and macro calls: runaway recursion always passes through a function or
// macro call, so it is caught at the same kind of call wherever the stack happens to start
// (its error trace is always the same), while expressions nested without any function call
// are still caught.
inline bool stackNearlyExhaustedForBuiltins() {
  thread_local char* limit = platform::StackLimit() - (32u << 10);
  char probe;
  return &probe < limit;
}

// The guard for printing values. It sits a little below the evaluation guard, so that the
// calls reporting an error found at that guard can still print their arguments in full;
// most of the margin below stays untouched.
inline bool stackNearlyExhaustedForPrinting() {
  thread_local char* limit = platform::StackLimit() - (64u << 10);
  char probe;
  return &probe < limit;
}

}  // namespace loam
