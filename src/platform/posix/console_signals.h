// The start-up half of console signals on POSIX (signals.cpp).
#pragma once

namespace loam::platform {

// Blocks the console signals in the calling thread, which every thread started later
// inherits, and starts the one thread that takes them. Called by PrepareProcess, before any
// other thread exists. When that thread cannot be started, the signals are left as they
// were (their default actions end the process) and a subscription tries again.
void TakeConsoleSignals();

// Sends `sig` to the process group of every child not yet reaped (process.cpp). Used when a
// console signal ends this process, so the children it started end with it.
void SignalChildGroups(int sig);

}  // namespace loam::platform
