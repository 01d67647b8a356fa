// Win32 side of console signals: a console control handler.
//
// The system calls the handler on a thread of its own for each console event, so no thread
// of ours is ever interrupted; the handler touches no collected memory. The handler is in
// place only while someone takes the signals (a subscription or an interrupt receiver):
// otherwise the system's default ends the process, as if nothing had caught the event.
#include <windows.h>

#include "platform/seam_internal.h"
#include "platform/signals.h"
#include "platform/win32/text.h"

namespace loam::platform {

namespace {

// How long a close, log-off or shutdown event waits for the subscribers' handlers before
// the system ends the process (it allows about five seconds).
constexpr DWORD kTerminationGraceMs = 4000;

// Whether the handler is in place; changed only with the subscribers' lock held.
bool installed = false;

BOOL WINAPI onConsoleEvent(DWORD event) {
  bool interrupt = event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT;
  if (!DeliverConsoleSignal(interrupt ? ConsoleSignal::Interrupt : ConsoleSignal::Terminated))
    return FALSE;  // the system's default: end the process
  // The process ends as soon as the handler returns from these events: give the
  // subscribers' handlers their time (one that calls exit ends the wait).
  if (!interrupt) ::Sleep(kTerminationGraceMs);
  return TRUE;
}

}  // namespace

namespace native {

ErrorOr<void> TakeSignalsFor(bool subscribed, bool redirected) {
  bool wanted = subscribed || redirected;
  if (wanted == installed) return {};
  if (!::SetConsoleCtrlHandler(onConsoleEvent, wanted ? TRUE : FALSE))
    return win32::Failure("cannot take the console signals", ::GetLastError());
  installed = wanted;
  return {};
}

}  // namespace native

}  // namespace loam::platform
