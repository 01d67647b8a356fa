// Console signals through the operating-system seam.
//
// A subscription receives the signals a user or the system sends to end the program: an
// interrupt (Ctrl+C) and a termination request (a kill, a closed terminal, log-off). Once the
// first subscription exists these signals no longer end the process; a subscriber that wants
// to end must do so itself.
#pragma once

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

// Subscribes to the console signals. The subscription lives as long as the process: the
// returned object is never freed. Throws std::runtime_error when the signals cannot be
// caught.
SignalSubscription* SubscribeConsoleSignals();

}  // namespace loam::platform
