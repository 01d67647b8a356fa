// Events from outside the script: handle-signal and handle-filesystem.
#include <string>

#include "core/args.h"
#include "core/registry.h"
#include "core/thread.h"
#include "platform/platform.h"
#include "platform/signals.h"
#include "platform/watch.h"

namespace loam {

namespace {

// Events the watcher reads ahead of a busy callback.
constexpr size_t kWatchQueue = 50;

std::string_view signalName(platform::ConsoleSignal s) {
  return s == platform::ConsoleSignal::Interrupt ? "interrupt" : "terminated";
}

// The kinds of one change joined with "|" in a fixed order.
std::string operationName(unsigned ops) {
  static constexpr std::pair<unsigned, std::string_view> kNames[] = {
      {platform::kWatchCreate, "CREATE"}, {platform::kWatchRemove, "REMOVE"},
      {platform::kWatchWrite, "WRITE"},   {platform::kWatchRename, "RENAME"},
      {platform::kWatchChmod, "CHMOD"},
  };
  std::string out;
  for (const auto& [bit, name] : kNames) {
    if (!(ops & bit)) continue;
    if (!out.empty()) out += '|';
    out += name;
  }
  return out.empty() ? "[no events]" : out;
}

// Calls the callback with each signal, forever. Failures go to standard error (a failure
// to write there has nowhere left to go).
void deliverSignals(Lisp* env, Token callback, platform::SignalSubscription* sub) {
  for (;;) {
    platform::ConsoleSignal s = sub->Wait();
    Result r = env->NativeEval({callback, signalName(s)});
    if (r.err) (void)platform::WriteStderr(r.err.text());
  }
}

// Calls the callback with each change until it returns a true value or nothing more can
// come. Failures of the callback and of the watcher go to standard error.
void deliverChanges(Lisp* env, Token callback, platform::Watcher* watcher) {
  for (;;) {
    platform::ErrorOr<std::optional<platform::WatchEvent>> next = watcher->Wait();
    if (!next) {
      (void)platform::WriteStderr(next.error().Message());
      continue;
    }
    if (!next->has_value()) {
      delete watcher;
      return;
    }
    const platform::WatchEvent& event = **next;
    Result r = env->NativeEval({callback, operationName(event.ops), event.path});
    if (r.err) {
      (void)platform::WriteStderr(r.err.text());
    } else if (r.value.Bool()) {
      delete watcher;
      return;
    }
  }
}

}  // namespace

static Result handleSignal(const Native&, Args& a) {
  Token callback = TRY(a.evalCallable(0));
  platform::SignalSubscription* sub = TRY(platform::SubscribeConsoleSignals());
  Lisp* env = a.env();
  try {
    SpawnThread([env, callback, sub] { deliverSignals(env, callback, sub); });
  } catch (...) {
    platform::UnsubscribeConsoleSignals(sub);  // nobody would take its signals
    throw;
  }
  return NilToken;
}

static Result handleFilesystem(const Native&, Args& a) {
  std::string path(TRY(a.evalString(0)));
  Token callback = TRY(a.evalCallable(1));
  std::unique_ptr<platform::Watcher> watcher = TRY(platform::MakeWatcher(kWatchQueue));
  TRY(watcher->Add(path));
  Lisp* env = a.env();
  platform::Watcher* w = watcher.get();
  SpawnThread([env, callback, w] { deliverChanges(env, callback, w); });
  (void)watcher.release();  // the watch task owns it now
  return NilToken;
}

static const BuiltinDef kEvents[] = {
    {"handle-signal", handleSignal, AtLeast(1),
     "(handle-signal f) -> calls (f \"interrupt\") or (f \"terminated\") for each signal",
     Doc{.args = "f: a function of one argument",
         .returns =
             "nil. From then on a task calls f with \"interrupt\" (Ctrl+C) or \"terminated\"\n"
             "(SIGTERM, a closed console) for every such signal, instead of ending the\n"
             "process; f decides, for instance by calling exit.",
         .errors = "Errors of f are written to standard error; the task goes on.",
         .example =
             "(handle-signal (lambda (name) (println \"got\" name) (exit 0)))\n(sleep 60000)",
         .shows = "got interrupt",
         .notRun = "needs a signal: here Ctrl+C was pressed"}},
    {"handle-filesystem", handleFilesystem, Exactly(2),
     "(handle-filesystem path f) -> calls (f op path) for changes until f returns true",
     Doc{.args = "path: string, a directory (its entries are watched, not deeper) or a file\n"
                 "f: a function of two arguments",
         .returns =
             "nil. A task calls f with the kind of change (\"CREATE\", \"REMOVE\", \"WRITE\",\n"
             "\"RENAME\", \"CHMOD\", joined with | when several) and the path, until f\n"
             "returns a true value.",
         .errors = "The system's message when path cannot be watched (it does not exist). Errors\n"
                   "of f are written to standard error.",
         .example = "(define seen (chan 10))\n"
                    "(handle-filesystem \".\" (lambda (op path) (seen (list op path)) 1))\n"
                    "(close (open \"new.txt\" \"c\"))\n(seen)",
         .shows = "=> (\"CREATE\" \"new.txt\")"}},
};

void registerEvents() { RegisterBuiltins(kEvents); }

}  // namespace loam
