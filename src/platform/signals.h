// Console signals through the operating-system seam.
//
// A subscription receives the signals a user or the system sends to end the program: an
// interrupt (Ctrl+C) and a termination request (a kill, a closed terminal, log-off). Once the
// first subscription exists these signals no longer end the process; a subscriber that wants
// to end must do so itself.
#pragma once

#include "platform/error_or.h"

namespace loam::platform {

enum class ConsoleSignal {
  Interrupt,   // SIGINT
  Terminated,  // SIGTERM, SIGHUP
};

// One receiver of every console signal. Like an unbuffered queue, it holds at most the one
// signal its owner is ready to take: a signal that arrives while the owner is busy between
// two calls of Wait is dropped. A new subscription counts as ready from the start, so a
// signal that comes before the first Wait is kept for it.
class SignalSubscription {
 public:
  virtual ~SignalSubscription() = default;
  // Blocks until the next signal and returns it.
  virtual ConsoleSignal Wait() = 0;
};

// Subscribes to the console signals. The subscription lives as long as the process unless
// it is ended with UnsubscribeConsoleSignals. Fails when the signals cannot be taken (the
// thread that takes them cannot be started).
ErrorOr<SignalSubscription*> SubscribeConsoleSignals();

// Ends a subscription that its owner will never wait on (the owner's task could not be
// started) and frees it. Without subscriptions left, the signals end the process again.
void UnsubscribeConsoleSignals(SignalSubscription* subscription);

// While a receiver is set, every interrupt is handed to it first, on the thread that takes
// the signals: a line editor ends the line being edited, a console interrupts the
// evaluation it started. A receiver that returns false leaves the interrupt to the
// subscriptions, or to its default action when there are none. nullptr: no receiver.
// Returns the receiver it replaces, for its owner to put back. A receiver must be quick
// and must not block.
using InterruptReceiver = bool (*)();
InterruptReceiver RedirectInterrupts(InterruptReceiver receiver);

}  // namespace loam::platform
