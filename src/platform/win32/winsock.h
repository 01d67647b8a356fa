// Winsock start-up and the one-shot send, shared by sockets.cpp and serving.cpp.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error_or.h"
#include "platform/sockets.h"

namespace loam::platform::win32 {

// Starts Winsock once for the whole process (later calls return at once). Returns 0 or the
// error number of the failed start.
int StartWinsock();

// A failed socket call, its Winsock error number in the Win32 domain: a time limit that ran
// out reads "i/o timeout", anything else the system's text.
SystemError SocketFailure(const char* op, int err);

// One send on a socket as its caller left it (blocking or not): the count it took, or
// wouldBlock when a non-blocking socket had no room. Failures read "<op>: <reason>".
ErrorOr<Transfer> SendOnce(SocketId socket, std::string_view bytes, const char* op);

}  // namespace loam::platform::win32
