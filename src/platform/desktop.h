// Desktop integration through the operating-system seam: making this program the handler of
// a URI scheme for the current user, and knowing where the program itself lives.
//
// On Windows the per-user class registration in the registry is the whole mechanism, so
// the handler functions there have nothing left to do. Elsewhere the desktop learns of a
// handler from files of its own conventions, which these functions write and remove.
#pragma once

#include <string>
#include <string_view>

#include "platform/error_or.h"

namespace loam::platform::desktop {

// The running program's file as an absolute path. Fails when the system cannot tell.
ErrorOr<std::string> ExecutablePath();

// A handler of links of one scheme: the program, the text of the arguments that come
// before the link (split into arguments the way the Windows command line is), and the
// name the desktop shows for it.
struct UriHandler {
  std::string scheme;  // already checked: ASCII letters, digits, "+", "-", "."
  std::string program;
  std::string arguments;
  std::string name;
};

// Makes the handler the current user's default for links of its scheme. Writes only what
// differs from what is already in place. Nothing the texts contain can add a command or a
// setting to what the desktop runs: each argument arrives in the program unchanged. Fails
// with the first failure.
ErrorOr<void> RegisterUriHandler(const UriHandler& handler);

// Removes what RegisterUriHandler made for a scheme; a default that names another program
// stays. Succeeds also when nothing was registered.
ErrorOr<void> UnregisterUriHandler(std::string_view scheme);

}  // namespace loam::platform::desktop
