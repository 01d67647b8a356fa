// What the two sides of the seam share inside this folder, and nothing outside it includes.
//
// The logic that does not depend on the system (path cleaning, the standard-input line
// buffer, the signal subscribers, the socket relay, waiting with a deadline) is written once
// in the portable files of this folder, over the small system-specific primitives declared
// here. Each system's folder (posix/, win32/) defines every primitive once.
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

#include "platform/error_or.h"
#include "platform/signals.h"
#include "platform/sockets.h"

namespace loam::platform {

// Milliseconds of a clock that never goes back, for deadlines.
inline long long MonotonicMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Hands a console signal to whoever takes it now: the interrupt receiver (interrupts only),
// else every subscription. False when nobody takes it, so the system's default applies.
// Called by each system's half of the signals, on the thread that takes them.
bool DeliverConsoleSignal(ConsoleSignal signal);

namespace native {

// Paths: the length of the volume a path starts with ("C:", "//server/share"; 0 where the
// system has none), whether a byte separates names, and whether two names are the same
// (letter case aside where the system ignores it).
size_t VolumeLength(std::string_view path);
bool IsSeparator(char c);
bool SameName(std::string_view a, std::string_view b);

// Signals: called after every change of who takes the console signals, with the list's lock
// held. Takes the signals while anyone wants them (`subscribed`: there are subscriptions;
// `redirected`: an interrupt receiver is set) and gives them back to the system's default
// otherwise. Fails when they cannot be taken.
ErrorOr<void> TakeSignalsFor(bool subscribed, bool redirected);

// Sockets: one wait of at most `timeoutMs` for a connected socket to have bytes to read, or
// for its peer to close or the connection to fail.
enum class WaitOutcome { Ready, TimedOut, Interrupted };
// A failure to wait counts as Ready, for the read that follows to report.
WaitOutcome WaitReadableOnce(SocketId socket, int timeoutMs);

}  // namespace native

}  // namespace loam::platform
