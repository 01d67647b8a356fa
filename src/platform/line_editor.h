// The console line editor: one edited line at a time, with history and vi-style editing.
//
// On a terminal the editor edits in place (cursor keys, history navigation, vi or emacs
// bindings). When standard input or output is not a terminal, or the terminal is "dumb",
// it reads plain lines instead, so scripts that read lines work in pipes. Either way the
// entered lines go to the history file.
#pragma once

#include <memory>
#include <string>

#include "platform/error_or.h"

namespace loam::platform {

struct LineEditorSettings {
  std::string prompt;       // shown before each line, already coloured if wanted
  std::string historyFile;  // loaded at creation, saved after each line; may be unusable
  bool viMode = true;
};

// The most history entries kept.
inline constexpr int kHistorySize = 500;
// The errors of ReadLine.
inline constexpr const char* kLineInterrupted = "Interrupt";
inline constexpr const char* kLineEndOfInput = "EOF";

class LineEditor {
 public:
  virtual ~LineEditor() = default;
  // Reads one line, without its line feed. Fails with kLineInterrupted (Ctrl-C),
  // kLineEndOfInput (Ctrl-D on an empty line, or the end of input), or a system error.
  virtual ErrorOr<std::string> ReadLine() = 0;
};

// Creates an editor for standard input and output. A history file that cannot be read or
// written is not an error: history is then simply not kept. Fails when the editing library
// cannot be had.
ErrorOr<std::unique_ptr<LineEditor>> OpenLineEditor(const LineEditorSettings& settings);

}  // namespace loam::platform
