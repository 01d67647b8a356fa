// The interactive console: (repl f) calls f with two natives, config and read-line, that
// share one line editor; the editor is closed when f returns.
//
// While f runs, Ctrl+C interrupts the input being evaluated instead of ending the process:
// the `eval` that f begins after reading a line (the outermost `eval` since the last
// read-line, on f's thread) fails with "Evaluation interrupted", every `catch` inside it
// passing the error on, and f goes on with its next line, its definitions kept. Evaluation
// on other threads is not touched. At any other moment (f's own code between two inputs)
// Ctrl+C does what it does without a console.
#include <memory>
#include <mutex>
#include <string>

#include "core/args.h"
#include "core/call.h"
#include "core/program.h"
#include "core/registry.h"
#include "core/stack.h"
#include "platform/line_editor.h"
#include "platform/platform.h"
#include "platform/signals.h"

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
class ConsoleInterrupts;

class EditorHolder : public HostObject {
 public:
  explicit EditorHolder(Lisp* env) : env(env) {}
  Lisp* const env;  // where repl was called: config evaluates its arguments there
  ConsoleInterrupts* interrupts = nullptr;  // while the repl call runs
  std::mutex lock;
  std::unique_ptr<platform::LineEditor> editor;
  bool closed = false;
};

// Normal editing (arrows, backspace, Ctrl-A/E...) unless vi mode is asked for: a console
// that starts in vi's command-less insert mode surprises everyone who does not expect it.
static platform::LineEditorSettings defaultSettings() {
  platform::LineEditorSettings s;
  s.prompt = std::string(kDefaultPrompt);
  s.historyFile = platform::TempDir() + "/" + std::string(kHistoryFileName);
  s.viMode = false;
  return s;
}

// ---- Ctrl+C during an evaluation ------------------------------------------------------
//
// One per repl call, on the caller's stack: it watches the `eval` calls of the repl's
// thread, and the signal thread asks it to interrupt. The signal thread touches no
// collected memory and allocates nothing.
class ConsoleInterrupts final : public EvalWatcher {
 public:
  ConsoleInterrupts() : thread_(ThisThread()) {}

  // On the repl's thread: the next `eval` at this depth evaluates the line just read.
  void lineRead() {
    if (ThisThread() == thread_) boundaryDepth_ = depth_ + 1;
  }

  // Only the repl's thread has this watcher.
  Result evaluate(Lisp* env, const Token& value) override {
    Depth level(*this);
    if (depth_ != boundaryDepth_) return EvalValue(env, value);
    Evaluating input(*this);
    return EvalValue(env, value);
  }

  // On the signal thread: interrupts the input being evaluated, if one is.
  bool interrupt() {
    std::lock_guard<std::mutex> hold(lock_);
    if (!evaluating_) return false;
    InterruptThread(thread_);
    return true;
  }

 private:
  struct Depth {
    explicit Depth(ConsoleInterrupts& c) : c(c) { ++c.depth_; }
    ~Depth() { --c.depth_; }
    Depth(const Depth&) = delete;
    Depth& operator=(const Depth&) = delete;
    ConsoleInterrupts& c;
  };
  // While an input is evaluated; when it ends, so does an interrupt of it.
  struct Evaluating {
    explicit Evaluating(ConsoleInterrupts& c) : c(c) {
      std::lock_guard<std::mutex> hold(c.lock_);
      c.evaluating_ = true;
    }
    ~Evaluating() {
      std::lock_guard<std::mutex> hold(c.lock_);
      c.evaluating_ = false;
      EndThreadInterrupt(c.thread_);
    }
    Evaluating(const Evaluating&) = delete;
    Evaluating& operator=(const Evaluating&) = delete;
    ConsoleInterrupts& c;
  };

  const ThreadMark thread_;
  int depth_ = 0;          // `eval` calls running on the repl's thread
  int boundaryDepth_ = 1;  // the depth of the `eval` that evaluates an input
  std::mutex lock_;
  bool evaluating_ = false;
};

// The console whose function runs innermost, for the signal thread. Constant-initialised.
static std::mutex activeConsoleLock;
static ConsoleInterrupts* activeConsole = nullptr;

static bool interruptActiveConsole() {
  std::lock_guard<std::mutex> hold(activeConsoleLock);
  return activeConsole && activeConsole->interrupt();
}

// For as long as a repl call's function runs: interrupts reach its console, `eval` on its
// thread reports to it. Everything is put back as it was when the call ends.
class ConsoleScope {
 public:
  explicit ConsoleScope(ConsoleInterrupts& console) {
    {
      std::lock_guard<std::mutex> hold(activeConsoleLock);
      outerConsole_ = activeConsole;
      activeConsole = &console;
    }
    outerWatcher_ = SetEvalWatcher(&console);
    outerReceiver_ = platform::RedirectInterrupts(interruptActiveConsole);
  }
  ~ConsoleScope() {
    platform::RedirectInterrupts(outerReceiver_);
    SetEvalWatcher(outerWatcher_);
    std::lock_guard<std::mutex> hold(activeConsoleLock);
    activeConsole = outerConsole_;
  }
  ConsoleScope(const ConsoleScope&) = delete;
  ConsoleScope& operator=(const ConsoleScope&) = delete;

 private:
  ConsoleInterrupts* outerConsole_;
  EvalWatcher* outerWatcher_;
  platform::InterruptReceiver outerReceiver_;
};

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
  if (holder->interrupts) holder->interrupts->lineRead();
  return Token::MakeString(line);
}

static Result repl(const Native&, Args& a) {
  if (a.size() != 1) return Fail(kReplCount);
  Token fn = TRY(a.eval(0));
  if (fn.type != Type::Func) return Fail(kReplNotFunction);
  auto* holder = new EditorHolder(a.env());
  Token configFn = MakeNativeValue(holder, config, "config");
  Token readLineFn = MakeNativeValue(holder, readLine, "read-line");
  ConsoleInterrupts interrupts;
  Result r = NilToken;
  {
    holder->interrupts = &interrupts;
    ConsoleScope scope(interrupts);
    r = a.env()->NativeEval({fn, configFn, readLineFn});
  }
  std::lock_guard<std::mutex> hold(holder->lock);
  holder->interrupts = nullptr;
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
