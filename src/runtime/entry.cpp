// src/runtime/: the program around the interpreter: command-line flags, running a script.
//
// The program entry.
#include "runtime/entry.h"

#include "core/lisp.h"
#include "core/place.h"
#include "core/program.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "runtime/command_line.h"
#include "runtime/module_fetch.h"
#include "runtime/reference.h"

namespace loam {

std::string ScriptName(int argc, char** argv) {
  if (argc > 1) return argv[1];
  std::string_view path = argc > 0 && argv[0] ? argv[0] : "";
  size_t slash = path.find_last_of('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path.substr(0, path.find('.')));
}

// The names under which errors place the scripts that are not files.
static constexpr std::string_view kStdinSource = "<stdin>";
static constexpr std::string_view kExpressionSource = "<expression>";
static constexpr std::string_view kConsoleSource = "<console>";

// Runs the script the command line names in a new script environment.
static Result runScript(const CommandLine& line) {
  switch (line.mode) {
    case RunMode::Stdin: {
      Lisp* env = NewLisp(line.script);
      std::string source = TRY(platform::ReadAllStdin());
      return env->LoadFromSrc(source, "stdin", kStdinSource);
    }
    case RunMode::Expression:
      return NewLisp("-e")->LoadFromSrc(line.script, "-e", kExpressionSource);
    case RunMode::Console:
      return NewLisp("console")->LoadFromSrc(ConsoleSource(), "console", kConsoleSource);
    default:
      return NewLisp(line.script)->Import(line.script);
  }
}

// The name of the script the command line runs, for an error that has no place.
static std::string scriptSource(const CommandLine& line) {
  switch (line.mode) {
    case RunMode::Stdin:
      return std::string(kStdinSource);
    case RunMode::Expression:
      return std::string(kExpressionSource);
    case RunMode::Console:
      return std::string(kConsoleSource);
    default:
      return line.script;
  }
}

std::string PlacedMessage(Error e, std::string_view script) {
  std::string_view message = e.text();
  message = message.substr(0, message.find('\n'));
  std::optional<Place> at = ErrorPlace(e);
  std::string where = at ? DescribePlace(*at) : std::string(script);
  return where + ": " + std::string(message) + "\n";
}

// The exit status of a run that only writes a text: 0, or 1 when the text could not be
// written (the failure is told on standard error).
static int reportWrite(const platform::ErrorOr<void>& written) {
  if (written) return 0;
  (void)platform::WriteStderr(written.error().Message() + "\n");
  return 1;
}

// `--doc [name]`: the entry of one built-in, or the list of them. A name without an entry
// is told on standard error with the names that contain it, and the status is 1.
static int showReference(const std::string& name) {
  if (name.empty()) return reportWrite(platform::WriteStdout(ReferenceIndexText()));
  if (const BuiltinDef* def = FindBuiltin(name)) {
    return reportWrite(platform::WriteStdout(ReferenceEntryText(*def)));
  }
  std::string text = "loam: no built-in named " + name;
  std::vector<std::string_view> similar = ReferenceNamesContaining(name);
  if (!similar.empty()) {
    text += "; names containing it:";
    for (std::string_view n : similar) text += " " + std::string(n);
  }
  (void)platform::WriteStderr(text + "\n");
  return 1;
}

int RunProgram(int argc, char** argv) {
  auto strictSetting = platform::EnvValue(kStrictVariable);
  CommandLine line = ParseCommandLine(argc, argv, strictSetting ? &*strictSetting : nullptr);
  switch (line.mode) {
    case RunMode::Usage:
      // Nowhere is left to report a failed write of the usage message; the status tells.
      (void)platform::WriteStderr(UsageMessage(line.script));
      return 2;
    case RunMode::Help:
      return reportWrite(platform::WriteStdout(HelpText()));
    case RunMode::Version:
      return reportWrite(platform::WriteStdout(VersionText()));
    case RunMode::Doc:
      return showReference(line.script);
    default:
      break;
  }
  SetProgramArguments(line.arguments);
  InstallModuleFetcher();
  (void)UseColour();  // decided once, at start-up
  Result r = runScript(line);
  if (r.err) {
    // A report whose reader has gone is dropped: the reader is what asked for it.
    (void)platform::WriteStdout("ERROR:\n    " + Coloured(r.err.text(), 31) + "\n\n");
    (void)platform::WriteStderr(PlacedMessage(r.err, scriptSource(line)));
    // Status 0 whatever happened, unless asked otherwise: scripts started from links or by
    // services may rely on it.
    return line.strict ? 1 : 0;
  }
  return 0;
}

}  // namespace loam
