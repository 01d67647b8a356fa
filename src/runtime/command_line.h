// The flags the executable understands in front of the script name.
//
// A flag is recognised only as the first argument (after an optional --strict): a script
// path never starts with "-", except the "-" that reads the script from standard input.
// Everything after the script, the expression or -i is left for the script.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace loam {

enum class RunMode {
  Script,      // run a script by name (a file, a library module or a URL)
  Stdin,       // "-": read the script from standard input
  Expression,  // "-e text": the text is the script
  Console,     // "-i": the interactive console
  Version,     // "--version"
  Help,        // "--help"
  Doc,         // "--doc [name]": the reference of one built-in, or the list of them
  Usage,       // an unknown flag, or -e without its text
};

struct CommandLine {
  RunMode mode = RunMode::Script;
  // With status 1 instead of 0 when an error reaches the top level (--strict or LOAM_STRICT).
  bool strict = false;
  // Script: the script name; Expression: the expression text; Usage: the offending flag;
  // Doc: the built-in asked about ("" for the list).
  std::string script;
  // The argument vector the script sees: the program path, the script name (or "-", "-e",
  // "-i"), then the script's own arguments. --strict and the expression text are left out.
  std::vector<std::string> arguments;
};

// The environment setting that acts like --strict when set to anything but "" or "0".
inline constexpr const char* kStrictVariable = "LOAM_STRICT";

// Reads the flags. `strictSetting` is the value of LOAM_STRICT, if set.
CommandLine ParseCommandLine(int argc, char** argv, const std::string* strictSetting);

// The one line written to standard error for an unknown flag (ends with a line feed).
std::string UsageMessage(std::string_view flag);
// The text of --help: usage, flags, the environment settings read, where the manual is.
std::string HelpText();
// The text of --version: the `version` string, then the libraries in use with their
// versions; a library opened on first use that cannot be opened is shown as missing.
std::string VersionText();

// The source of the interactive console (examples/repl.lsp, built into the executable).
std::string_view ConsoleSource();

}  // namespace loam
