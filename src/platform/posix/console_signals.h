// The start-up half of console signals on POSIX (signals.cpp).
#pragma once

namespace loam::platform {

// Blocks the console signals in the calling thread, which every thread started later
// inherits, and starts the one thread that takes them. Called by PrepareProcess, before any
// other thread exists. When that thread cannot be started, the signals are left as they
// were (their default actions end the process) and a subscription tries again.
void TakeConsoleSignals();

}  // namespace loam::platform
