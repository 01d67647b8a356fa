// Running a script the way the executable does.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/token.h"

namespace loam {

// The script named by the command line, or by the program's own base name up to its first
// ".", or what a leading flag asks for (runtime/command_line.h). Runs it, prints a top-level
// error report, and returns the exit status: 0, or 1 after an error with --strict, or 2 for
// an unknown flag.
int RunProgram(int argc, char** argv);

// The line a top-level error also writes to standard error, compiler-style: the place of
// the innermost expression it passed through whose place is known and the first line of
// its message ("file.lsp:3:5: Symbol not found: y"), or the script's name when no place
// is known.
std::string PlacedMessage(Error e, std::string_view script);

// The script name chosen from the command line and the program path.
std::string ScriptName(int argc, char** argv);

}  // namespace loam
