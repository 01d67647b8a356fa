// The interactive console: (repl f) calls f with two natives, config and read-line, that
// share one line editor; the editor is closed when f returns.
#include <memory>
#include <mutex>
#include <string>

#include "core/args.h"
#include "core/call.h"
#include "core/registry.h"
#include "platform/line_editor.h"
#include "platform/platform.h"
#include "runtime/entry.h"

namespace loam {

static constexpr std::string_view kReplCount =
    "repl expects exactly 1 argument (callback function)";
static constexpr std::string_view kReplNotFunction = "repl argument must be a function";
static constexpr std::string_view kConfigCount = "config expects 2 arguments";
static constexpr std::string_view kConfigKey = "config key must be a string";
static constexpr std::string_view kConfigValue = "config value must be a string";
static constexpr std::string_view kNoEditor = "read-line: no line editor yet, call config first";
static constexpr std::string_view kEditorClosed = "read-line: the line editor is closed";
static constexpr std::string_view kVimOn = "Vim mode on.\n";
static constexpr std::string_view kVimOff = "Normal edit mode.\n";

static constexpr std::string_view kDefaultPrompt = ">> ";
static constexpr std::string_view kHistoryFileName = "repl_history.tmp";
static constexpr int kPromptColour = 36;

// The editor shared by one repl call's config and read-line. Collected: the destructor
// closes an editor that is still open.
class EditorHolder : public HostObject {
 public:
  explicit EditorHolder(Lisp* env) : env(env) {}
  Lisp* const env;  // where repl was called: config evaluates its arguments there
  std::mutex lock;
  std::unique_ptr<platform::LineEditor> editor;
  bool closed = false;
};

static platform::LineEditorSettings defaultSettings() {
  platform::LineEditorSettings s;
  s.prompt = std::string(kDefaultPrompt);
  s.historyFile = platform::TempDir() + "/" + std::string(kHistoryFileName);
  s.viMode = true;
  return s;
}

static bool isOn(std::string_view v) { return v == "on" || v == "true" || v == "1"; }

static Result config(const Native& self, Args& a) {
  auto* holder = static_cast<EditorHolder*>(self.Handle);
  if (a.size() != 2) return Fail(kConfigCount);
  Token key = TRY(holder->env->Exec(a.raw(0)));
  Token value = TRY(holder->env->Exec(a.raw(1)));
  if (key.type != Type::String) return Fail(kConfigKey);
  if (value.type != Type::String) return Fail(kConfigValue);

  platform::LineEditorSettings s = defaultSettings();
  if (key.text() == "prompt") {
    s.prompt = std::string(value.text());
  } else if (key.text() == "history-file") {
    s.historyFile = std::string(value.text());
  } else if (key.text() == "vim-mode") {
    s.viMode = isOn(value.text());
    TRY(platform::WriteStdout(s.viMode ? kVimOn : kVimOff));
  }
  s.prompt = Coloured(s.prompt, kPromptColour);

  std::lock_guard<std::mutex> hold(holder->lock);
  holder->editor.reset();
  holder->editor = TRY(platform::OpenLineEditor(s));
  holder->closed = false;
  return TrueToken;
}

static Result readLine(const Native& self, Args&) {
  auto* holder = static_cast<EditorHolder*>(self.Handle);
  std::lock_guard<std::mutex> hold(holder->lock);
  if (!holder->editor) return Fail(holder->closed ? kEditorClosed : kNoEditor);
  std::string line = TRY(holder->editor->ReadLine());
  return Token::MakeString(line);
}

static Result repl(const Native&, Args& a) {
  if (a.size() != 1) return Fail(kReplCount);
  Token fn = TRY(a.eval(0));
  if (fn.type != Type::Func) return Fail(kReplNotFunction);
  auto* holder = new EditorHolder(a.env());
  Token configFn = MakeNativeValue(holder, config, "config");
  Token readLineFn = MakeNativeValue(holder, readLine, "read-line");
  Result r = a.env()->NativeEval({fn, configFn, readLineFn});
  std::lock_guard<std::mutex> hold(holder->lock);
  holder->editor.reset();
  holder->closed = true;
  return r;
}

static const BuiltinDef kConsole[] = {
    {"repl", repl, AnyCount, "(repl (lambda (config read-line) ...)) -> the function's result",
     Doc{.args = "function: a lambda of two arguments: (config key value) makes a line editor "
                 "with \"prompt\", \"history-file\" or \"vim-mode\" (\"on\" or \"off\") set and "
                 "returns 1; (read-line) reads one edited line (after a config call)",
         .returns =
             "The function's result; the line editor is closed when it returns. loam -i runs\n"
             "the console built on it.",
         .errors =
             "\"repl argument must be a function\", \"repl expects exactly 1 argument\n"
             "(callback function)\"; \"config expects 2 arguments\", \"config key must be a\n"
             "string\"; (read-line) fails with \"Interrupt\" for Ctrl-C and \"EOF\" at the end\n"
             "of input.",
         .example = "(repl (lambda (config read-line)\n  (config \"prompt\" \"name? \")\n"
                    "  (+ \"hello \" (read-line))))",
         .shows = "name? ann\n=> \"hello ann\"",
         .notRun = "reads a line from the terminal; here ann was typed"}},
};

void registerConsole() { RegisterBuiltins(kConsole); }

}  // namespace loam
