// The parts of the gateway's system calls that do not depend on the system.
#include "platform/serving.h"

#include <algorithm>
#include <chrono>
#include <climits>

#include "platform/seam_internal.h"

namespace loam::platform {

bool WaitReadable(SocketId socket, int64_t timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left < 0) left = 0;
    switch (native::WaitReadableOnce(socket, static_cast<int>(std::min<int64_t>(left, INT_MAX)))) {
      case native::WaitOutcome::Ready:
        return true;
      case native::WaitOutcome::TimedOut:
        return false;
      case native::WaitOutcome::Interrupted:
        break;  // a signal does not end the wait
    }
  }
}

}  // namespace loam::platform
