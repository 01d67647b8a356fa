// Message boxes through the operating-system seam.
#pragma once

#include <cstdint>
#include <string_view>

namespace loam::platform {

// Shows a modal message box with the text, the caption and the style number of the Windows
// API (its low four bits choose the buttons, the next four the icon), waits for the user,
// and returns the pressed button's number: 1 OK, 2 Cancel, 3 Abort, 4 Retry, 5 Ignore,
// 6 Yes, 7 No, 10 Try Again, 11 Continue; 0 when no box can be shown. Never fails otherwise.
// The texts must not contain zero bytes.
//
// Windows shows the system's box, owned by the foreground window. Elsewhere a graphical
// dialog is shown when there is a display and the dialog program is installed; else, when
// the process has a terminal, the buttons are offered there; else the answer is 0 at once,
// so a process without a user never waits.
int ShowMessageBox(std::string_view text, std::string_view caption, uint32_t style);

}  // namespace loam::platform
