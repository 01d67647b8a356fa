// The program entry.
#include "runtime/entry.h"

#include "core/lisp.h"
#include "platform/platform.h"

namespace loam {

namespace {
std::vector<std::string>& arguments() {
  static auto* args = new std::vector<std::string>();
  return *args;
}
}  // namespace

const std::vector<std::string>& ProgramArguments() { return arguments(); }

bool UseColour() {
  static const bool colour = [] {
    auto noColor = platform::GetEnv("NO_COLOR");
    if (noColor && !noColor->empty()) return false;
    auto term = platform::GetEnv("TERM");
    if (term && *term == "dumb") return false;
    return platform::StdoutIsTerminal();
  }();
  return colour;
}

std::string Coloured(std::string_view text, int sgr) {
  if (!UseColour()) return std::string(text);
  return "\x1b[" + std::to_string(sgr) + "m" + std::string(text) + "\x1b[0m";
}

std::string ScriptName(int argc, char** argv) {
  if (argc > 1) return argv[1];
  std::string_view path = argc > 0 && argv[0] ? argv[0] : "";
  size_t slash = path.find_last_of('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path.substr(0, path.find('.')));
}

int RunProgram(int argc, char** argv) {
  for (int i = 0; i < argc; ++i) arguments().emplace_back(argv[i]);
  (void)UseColour();  // decided once, at start-up
  std::string script = ScriptName(argc, argv);
  Lisp* env = NewLisp(script);
  Result r = NilToken;
  if (script == "-") {
    std::string error;
    if (auto source = platform::ReadAllStdin(error)) {
      r = env->LoadFromSrc(*source, "stdin");
    } else {
      r = Fail(error);
    }
  } else {
    r = env->Import(script);
  }
  if (r.err) {
    platform::WriteStdout("ERROR:\n    " + Coloured(r.err.text(), 31) + "\n\n");
  }
  return 0;
}

}  // namespace loam
