// Facts about open files, shared by files.cpp and serving.cpp.
#pragma once

#include <cstdint>

#include "platform/files.h"

namespace loam::platform::win32 {

// Fills `info` (size, mode, modification time) from an open handle; `linkItself` marks an
// entry opened as a link rather than through it. Returns 0 or the system's error number.
uint32_t InfoOfHandle(void* handle, bool linkItself, FileInfo& info);

// File-mode bits for the attributes of an entry: 0666 or 0444 for read-only, 0777 or 0555
// for directories, plus the kind flags.
uint32_t ModeOfAttributes(uint32_t attributes, bool isLink);

// A file time (100-nanosecond ticks since 1601) as nanoseconds since 1970.
int64_t UnixNanosOf(uint32_t low, uint32_t high);

}  // namespace loam::platform::win32
