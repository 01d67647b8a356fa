// Winsock start-up, shared by sockets.cpp and serving.cpp.
#pragma once

#include <cstdint>
#include <string>

namespace loam::platform::win32 {

// Starts Winsock once for the whole process (later calls return at once). Returns 0 or the
// error number of the failed start.
int StartWinsock();

// The reason a socket call failed, as scripts see it: "i/o timeout" for a timed-out wait,
// the system's text otherwise.
std::string SocketReason(int err);

}  // namespace loam::platform::win32
