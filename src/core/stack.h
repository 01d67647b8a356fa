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

}  // namespace loam
