// Processes: shell and subprocess-native.
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/args.h"
#include "core/registry.h"
#include "core/thread.h"
#include "platform/files.h"
#include "platform/process.h"

namespace loam {

namespace {

// The largest piece of output one handler call receives.
constexpr size_t kPieceSize = 32768;

// A program argument: strings pass unchanged, other values as their printed form.
std::string argumentText(const Token& v) {
  return v.type == Type::String ? std::string(v.text()) : v.String();
}

// NAME=VALUE with a name of upper-case letters, digits and "_" not starting with a digit,
// and a value that is not empty.
bool isAssignment(std::string_view s) {
  size_t eq = s.find('=');
  if (eq == std::string_view::npos || eq == 0 || eq + 1 == s.size()) return false;
  if (s[0] >= '0' && s[0] <= '9') return false;
  for (char c : s.substr(0, eq)) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Keeps the last entry of each name, in the order of those last entries.
std::vector<std::string> lastEntryWins(const std::vector<std::string>& env) {
  std::map<std::string_view, size_t> last;
  for (size_t i = 0; i < env.size(); ++i)
    last[std::string_view(env[i]).substr(0, env[i].find('='))] = i;
  std::vector<std::string> out;
  for (size_t i = 0; i < env.size(); ++i) {
    if (last[std::string_view(env[i]).substr(0, env[i].find('='))] == i) out.push_back(env[i]);
  }
  return out;
}

// A running subprocess-native child: what the killer and the output tasks share.
class ChildTask final : public HostObject {
 public:
  ChildTask(std::shared_ptr<platform::ChildProcess> child, Lisp* env, Token out, Token err)
      : child(std::move(child)), env(env), outHandler(out), errHandler(err) {}

  std::shared_ptr<platform::ChildProcess> child;
  Lisp* env;
  Token outHandler;  // NilToken when the stream goes to the interpreter's own
  Token errHandler;

  void addReader() {
    std::lock_guard<std::mutex> hold(mu_);
    ++readers_;
  }
  void readerDone() {
    std::lock_guard<std::mutex> hold(mu_);
    if (--readers_ == 0) allRead_.notify_all();
  }
  void awaitReaders() {
    std::unique_lock<std::mutex> hold(mu_);
    allRead_.wait(hold, [this] { return readers_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable allRead_;
  int readers_ = 0;
};

// The write end of a child's standard input, behind the input writer.
class InputPipe final : public HostObject {
 public:
  explicit InputPipe(platform::FileId fd) : fd_(fd) {}
  ~InputPipe() override {
    if (!closed_) (void)platform::CloseFile(fd_);
  }
  bool closable() const override { return true; }

  // Closes once; later calls report the first close's outcome again.
  Error close() override {
    std::lock_guard<std::mutex> hold(mu_);
    if (!closed_) {
      closed_ = true;
      platform::ErrorOr<void> closed = platform::CloseFile(fd_);
      if (!closed) closeError_ = Fail(closed.error().About("stdin pipe"));
    }
    return closeError_;
  }

  Outcome<size_t> write(std::string_view bytes) {
    std::lock_guard<std::mutex> hold(mu_);
    if (closed_) return Fail("write stdin pipe: file already closed");
    platform::ErrorOr<void> written = platform::WriteAll(fd_, bytes);
    if (!written) return Fail(written.error().About("stdin pipe"));
    return bytes.size();
  }

 private:
  std::mutex mu_;
  platform::FileId fd_;
  bool closed_ = false;
  Error closeError_;
};

// Hands one output stream to its handler piece by piece. A failing handler ends the delivery
// and closes the pipe, so the child's further writes to that stream fail.
void pump(ChildTask* task, platform::FileId fd, bool isErr) {
  std::string buf(kPieceSize, '\0');
  Token handler = isErr ? task->errHandler : task->outHandler;
  for (;;) {
    // A failed read ends the stream as its end would: the child's exit code tells the rest.
    platform::ErrorOr<size_t> got = platform::ReadSome(fd, buf.data(), buf.size());
    if (!got || *got == 0) break;
    Result called = task->env->NativeEval({handler, std::string_view(buf.data(), *got)});
    if (called.err) break;
  }
  (void)platform::CloseFile(fd);
  task->readerDone();
}

// Waits for the child, then for all its output, then tells the stderr handler it is over.
void awaitEnd(ChildTask* task) {
  // Nobody asks for the exit code: a failed wait ends the task the same way.
  (void)task->child->Wait();
  task->awaitReaders();
  if (task->errHandler.type != Type::Nil) {
    (void)task->env->NativeEval({task->errHandler, std::string_view()});
  }
}

Result inputWriter(const Native& self, Args& a) {
  auto* pipe = static_cast<InputPipe*>(self.Handle);
  if (a.empty()) {
    TRY(pipe->close());
    return NilToken;
  }
  std::string_view bytes = TRY(a.evalString(0));
  size_t n = TRY(pipe->write(bytes));
  return Token::MakeInt(static_cast<int64_t>(n));
}

Result killer(const Native& self, Args&) {
  auto* task = static_cast<ChildTask*>(self.Handle);
  TRY(task->child->Kill());
  return NilToken;
}

}  // namespace

static Result shell(const Native&, Args& a) {
  platform::SpawnRequest req;
  std::vector<std::string> env = platform::Environment();
  size_t i = 0;
  for (; i < a.size(); ++i) {
    Token v = TRY(a.eval(i));
    if (v.type == Type::String && isAssignment(v.text())) {
      env.emplace_back(v.text());
      continue;
    }
    req.program = argumentText(v);
    ++i;
    break;
  }
  for (; i < a.size(); ++i) req.args.push_back(argumentText(TRY(a.eval(i))));
  if (req.program.empty()) return ErrParaNum();
  req.environment = lastEntryWins(env);

  platform::ErrorOr<platform::Completed> done = platform::RunCollecting(std::move(req));
  ListBuilder out(3);
  if (!done) {
    out.push(Token::MakeInt(-1));
    out.push(Token::MakeString(""));
    out.push(Token::MakeString(done.error().Message()));
    return out.build();
  }
  out.push(Token::MakeInt(done->exitCode));
  out.push(Token::MakeString(done->out));
  out.push(Token::MakeString(done->err));
  return out.build();
}

static Result subprocessNative(const Native&, Args& a) {
  platform::SpawnRequest req;
  Token name = TRY(a.eval(0));
  if (name.type != Type::String) return ErrFitType();
  req.program = std::string(name.text());
  Token outHandler = TRY(a.eval(a.size() - 2));
  Token errHandler = TRY(a.eval(a.size() - 1));
  for (size_t i = 1; i + 2 < a.size(); ++i) req.args.push_back(argumentText(TRY(a.eval(i))));
  if (!outHandler.Bool()) outHandler = NilToken;
  if (!errHandler.Bool()) errHandler = NilToken;
  req.in = platform::ChildStream::Pipe;
  req.out =
      outHandler.type == Type::Nil ? platform::ChildStream::Inherit : platform::ChildStream::Pipe;
  req.err =
      errHandler.type == Type::Nil ? platform::ChildStream::Inherit : platform::ChildStream::Pipe;

  platform::Spawned spawned = TRY(platform::Spawn(req));
  int64_t pid = spawned.child->id();
  auto* task = new ChildTask(spawned.child, a.env(), outHandler, errHandler);
  auto* input = new InputPipe(spawned.in);
  for (auto [fd, isErr] : {std::pair{spawned.out, false}, std::pair{spawned.err, true}}) {
    if (fd == platform::kNoFile) continue;
    task->addReader();
    SpawnThread([task, fd, isErr] { pump(task, fd, isErr); });
  }
  SpawnThread([task] { awaitEnd(task); });

  ListBuilder out(3);
  out.push(MakeNativeValue(input, inputWriter, {}, Between(0, 1)));
  out.push(MakeNativeValue(task, killer));
  out.push(Token::MakeInt(pid));
  return out.build();
}

static const BuiltinDef kProcess[] = {
    {"shell", shell, AtLeast(1),
     "(shell [NAME=VALUE ...] command arg ...) -> (exit-code stdout stderr)",
     Doc{.args = "NAME=VALUE: optional strings setting environment variables for the child (NAME "
                 "of upper-case letters, digits and _, VALUE not empty)\n"
                 "command: string, a program, looked up along PATH; no shell is involved\n"
                 "arg: the program's arguments, each passed as one argument (a value that is "
                 "not a string passes its printed form)",
         .returns =
             "After the child has ended: (exit-code stdout stderr), the two texts being the\n"
             "bytes it wrote. What the child left running (its process group on Linux, its\n"
             "job on Windows) is ended with it. A program that cannot be started gives\n"
             "(-1 \"\" message).",
         .errors = "\"Param number wrong\" when no command follows the assignments.",
         .example = "(list (shell \"echo\" \"hi\") (shell \"GREETING=hello\" \"sh\" \"-c\" \"echo "
                    "$GREETING; exit 3\"))",
         .shows = "=> ((0 \"hi\n\" \"\") (3 \"hello\n\" \"\"))"}},
    {"subprocess-native", subprocessNative, AtLeast(3),
     "(subprocess-native program arg ... on-stdout on-stderr) -> (input-writer killer pid)",
     Doc{.args = "program: string, looked up along PATH\narg: strings, the program's arguments\n"
                 "on-stdout: a function called with each piece of standard output, or nil to "
                 "pass it through\n"
                 "on-stderr: the same for standard error; it is called with \"\" once the child "
                 "has ended",
         .returns =
             "As soon as the child has started: a list of an input writer w ((w text) writes\n"
             "to the child's standard input, (close w) closes it), a killer k ((k) ends the\n"
             "child and every process it started) and the process id. The handlers run in\n"
             "tasks of their own.",
         .errors = "The system's message when the program cannot be started; writing to or\n"
                   "killing a child that has ended fails.",
         .example = "(define out (chan 10))\n"
                    "(define p (subprocess-native \"cat\" (lambda (s) (out s))\n"
                    "  (lambda (s) (if (== s \"\") (out \"ended\")))))\n"
                    "(define w (car p))\n(w \"hello\")\n(close w)\n(list (out) (out))",
         .shows = "=> (\"hello\" \"ended\")"}},
};

void registerProcess() { RegisterBuiltins(kProcess); }

}  // namespace loam
