// What the program around the interpreter tells the built-ins: the arguments it was started
// with, and whether its output is coloured. The runtime sets them at start-up; built-ins
// read them from here, never from the runtime itself.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace loam {

// The command-line arguments the program was started with (for scripts to read); empty
// until the program sets them.
const std::vector<std::string>& ProgramArguments();
// Sets them, once, before any script runs.
void SetProgramArguments(std::vector<std::string> arguments);

// Whether error reports and prompts are coloured: NO_COLOR unset or empty, TERM not
// "dumb", and standard output a terminal, as seen at the first call.
bool UseColour();

// Wraps text in the terminal's colour sequence when colouring is on (31 red, 36 cyan).
std::string Coloured(std::string_view text, int sgr);

}  // namespace loam
