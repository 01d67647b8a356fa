// Winsock start-up, shared by sockets.cpp and serving.cpp.
#pragma once

#include <cstdint>
#include <string>

#include "platform/error_or.h"

namespace loam::platform::win32 {

// Starts Winsock once for the whole process (later calls return at once). Returns 0 or the
// error number of the failed start.
int StartWinsock();

// A failed socket call, its Winsock error number in the Win32 domain: a time limit that ran
// out reads "i/o timeout", anything else the system's text.
SystemError SocketFailure(const char* op, int err);

}  // namespace loam::platform::win32
