/*
 * Keeps the program's arguments in a process-wide vector that is never freed, and decides once
 * whether output gets terminal colour escape sequences.
 */
#include "core/program.h"

#include "platform/platform.h"
#include "platform/process.h"

namespace loam {

namespace {
std::vector<std::string>& arguments() {
  static auto* args = new std::vector<std::string>();
  return *args;
}
}  // namespace

const std::vector<std::string>& ProgramArguments() { return arguments(); }

void SetProgramArguments(std::vector<std::string> args) { arguments() = std::move(args); }

bool UseColour() {
  // Evaluated once, at the first call, so later changes to the environment have no effect;
  // NO_COLOR counts only when it is non-empty.
  static const bool colour = [] {
    auto noColor = platform::EnvValue("NO_COLOR");
    if (noColor && !noColor->empty()) return false;
    auto term = platform::EnvValue("TERM");
    if (term && *term == "dumb") return false;
    return platform::StdoutIsTerminal();
  }();
  return colour;
}

std::string Coloured(std::string_view text, int sgr) {
  if (!UseColour()) return std::string(text);
  return "\x1b[" + std::to_string(sgr) + "m" + std::string(text) + "\x1b[0m";
}

}  // namespace loam
