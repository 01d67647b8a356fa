// The program's command-line arguments as UTF-8 text.
#pragma once

#include <string>
#include <vector>

namespace loam::platform {

// The arguments the program was started with, the program's own name first. POSIX hands
// them over as bytes already; on Windows the C runtime's narrow copy is in the ANSI code
// page, so the wide command line is split again and converted.
std::vector<std::string> ProgramArguments(int argc, char** argv);

}  // namespace loam::platform
