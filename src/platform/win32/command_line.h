// Command lines and program lookup for starting processes on Windows, as pure functions.
//
// A Windows child receives one command-line text and splits it into arguments itself; the
// C runtime's rules (the ones CommandLineToArgvW follows) are the common ground, so each
// argument is quoted for them.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace loam::platform::win32 {

// One argument quoted so that the runtime's splitter gives it back unchanged: bare when it
// is not empty and holds no blank, tab, line break or quote; otherwise in double quotes,
// with each quote escaped and the backslashes before a quote (or before the closing quote)
// doubled.
std::string QuoteArgument(std::string_view arg);

// The whole command line: the program (quoted when needed) followed by each argument.
std::string BuildCommandLine(std::string_view program, const std::vector<std::string>& args);

// Whether cmd.exe would read the argument differently from the runtime's splitter
// (a batch file's arguments go through cmd.exe, where these characters run commands or
// expand variables), so that it cannot be passed to a batch file unchanged.
bool UnsafeForBatch(std::string_view arg);

// The arguments of cmd.exe that run a batch file with the given arguments (already checked
// with UnsafeForBatch): "/d /s /c" and the quoted command, so cmd.exe neither runs its
// AutoRun commands nor strips quotes other than the outer pair. The batch file's path is
// quoted whatever it holds.
std::string BatchCommandLine(std::string_view cmd, std::string_view batch,
                             const std::vector<std::string>& args);

// Whether a program file is a batch file that runs through cmd.exe (".bat" or ".cmd").
bool IsBatchFile(std::string_view program);

// Finds the file a program name stands for. A name with a directory part is tried as it
// is, then with each extension of `pathext` (";"-separated, ".COM;.EXE;.BAT;.CMD" when
// empty) unless it already has an extension; a bare name is tried so in each directory of
// `path` (";"-separated) in turn. The current directory is not searched unless `path` names
// it. `isFile` tells whether a candidate exists as a file.
std::optional<std::string> FindProgram(std::string_view program, std::string_view path,
                                       std::string_view pathext,
                                       const std::function<bool(const std::string&)>& isFile);

}  // namespace loam::platform::win32
