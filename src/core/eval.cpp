// Evaluation: Exec, the call boundary of built-ins, Eval and LoadFromSrc.
#include <cstdio>
#include <mutex>
#include <string>

#include "core/args.h"
#include "core/code.h"
#include "core/dict.h"
#include "core/lisp.h"
#include "core/place.h"
#include "core/stack.h"
#include "parser/parse.h"

namespace loam {

namespace syms {
// Interned once at start-up. These names are then compared by pointer.
const Sym* lambda = Sym::Intern("lambda");
const Sym* begin = Sym::Intern("begin");
const Sym* self = Sym::Intern("self");
const Sym* defer = Sym::Intern("defer");
const Sym* quote = Sym::Intern("quote");
const Sym* importPath = Sym::Intern("import-path");
}  // namespace syms

static constexpr std::string_view kStackOverflow =
    "Stack overflow: expressions nested or recursion too deep";
static constexpr std::string_view kInterrupted = "Evaluation interrupted";
// Maximum number of characters of call text in one trace line.
static constexpr size_t kContextLimit = 56;
// A trace stops growing past this size: each failed call copies the text so far, so a
// runaway recursion tens of thousands of calls deep would otherwise spend minutes copying
// a trace nobody reads. The innermost calls are kept, then one line of "...".
static constexpr size_t kTraceLimit = 64 * 1024;
// Appended once when a trace passes kTraceLimit. withContext checks for it with ends_with, so it
// is never added twice.
static constexpr std::string_view kTraceCut = "\n    ...";

// ---- Interrupts --------------------------------------------------------------------------

std::atomic<bool> detail::interruptRequested{false};

namespace {

// One flag interrupts every thread (host), and target names at most one thread by its mark.
struct Interrupts {
  std::mutex lock;  // orders the writers; evaluation only reads the atomics
  std::atomic<bool> host{false};
  std::atomic<ThreadMark> target{nullptr};

  // With the lock held.
  void publish() { detail::interruptRequested.store(host.load() || target.load() != nullptr); }
};

// Constant-initialised: the thread that takes the console signals may be the first to use
// it, and that thread must not allocate.
Interrupts interruptState;

Interrupts& interrupts() { return interruptState; }

// Only this variable's address is used, as a per-thread identity.
thread_local char threadMark;
thread_local EvalWatcher* evalWatcher = nullptr;

}  // namespace

bool detail::interruptAppliesHere() {
  Interrupts& i = interrupts();
  return i.host.load() || i.target.load() == &threadMark;
}

void SetInterrupt(bool on) {
  Interrupts& i = interrupts();
  std::lock_guard<std::mutex> hold(i.lock);
  i.host.store(on);
  i.publish();
}

ThreadMark ThisThread() { return &threadMark; }

// Only one thread can be targeted at a time. A new target replaces the previous one.
void InterruptThread(ThreadMark thread) {
  Interrupts& i = interrupts();
  std::lock_guard<std::mutex> hold(i.lock);
  i.target.store(thread);
  i.publish();
}

void EndThreadInterrupt(ThreadMark thread) {
  Interrupts& i = interrupts();
  std::lock_guard<std::mutex> hold(i.lock);
  // Only clears the target if it is still this thread, so ending a stale interrupt does not cancel
  // one later aimed at another thread.
  if (i.target.load() != thread) return;
  i.target.store(nullptr);
  i.publish();
}

EvalWatcher* CurrentEvalWatcher() { return evalWatcher; }

// Returns the watcher it replaces, so a caller can restore it afterwards.
EvalWatcher* SetEvalWatcher(EvalWatcher* watcher) {
  EvalWatcher* before = evalWatcher;
  evalWatcher = watcher;
  return before;
}

// A string is parsed as source and run; any other value is executed as an expression.
Result EvalValue(Lisp* env, const Token& value) {
  if (value.type == Type::String) return env->Eval(value.text());
  return env->Exec(value);
}

std::string getLocation(std::source_location where) {
  std::string_view file = where.file_name();
  size_t slash = file.find_last_of("/\\");
  if (slash != std::string_view::npos) file.remove_prefix(slash + 1);
  size_t dot = file.find('.');
  if (dot != std::string_view::npos) file = file.substr(0, dot);
  return std::string(file) + ":" + std::to_string(where.line());
}

Error ErrParaNum(std::source_location where) {
  return Fail(std::string(argtext::kWrongCount) + getLocation(where));
}
Error ErrFitType(std::source_location where) {
  return Fail(std::string(argtext::kWrongType) + getLocation(where));
}

// An empty name is stored as null rather than as an empty string.
Token MakeNativeValue(HostObject* handle, NativeFn method, std::string_view name, ArgCount count,
                      std::source_location at) {
  auto* n = gcNew<Native>();
  n->name = name.empty() ? nullptr : Str::Make(name);
  n->Handle = handle;
  n->Method = method;
  n->count = count;
  n->countAt = at;
  return Token::MakeNative(n);
}

// Adds one line "(name arg ...)" per failed call as the error travels outward. Past kTraceLimit it
// stops adding lines and appends kTraceCut once. Each new error keeps the inner error's place.
Error withContext(Error inner, const Str* callName, std::span<const Token> args) {
  if (inner.text().size() > kTraceLimit) {
    if (inner.text().ends_with(kTraceCut)) return inner;
    Error cut = Fail(std::string(inner.text()) + std::string(kTraceCut));
    CarryPlace(inner, cut);
    return cut;
  }
  std::string context(viewOf(callName));
  for (const Token& a : args) {
    context += ' ';
    // Each argument is printed with a cap of one character over the limit, so a huge argument is
    // never printed whole, yet the overflow check below still triggers.
    a.appendTo(context, kContextLimit + 1);
    if (context.size() > kContextLimit) {
      // Cuts the context to 56 characters and marks the cut with " ...", dropping the remaining
      // arguments.
      context.resize(kContextLimit);
      context += " ...";
      break;
    }
  }
  std::string text(inner.text());
  text += "\n    (";
  text += context;
  text += ')';
  Error made = Fail(text);
  CarryPlace(inner, made);
  return made;
}

// The call name: a symbol's name, "lambda" plus the printed parameter list for an inline
// lambda, the printed form of any other list, else empty.
static const Str* callNameOf(const Token& head) {
  static const Str* const empty = Str::Make("");
  static const Str* const bareLambda = Str::Make("lambda");
  if (head.type == Type::Symbol) return head.sym->name;
  if (head.type != Type::List) return empty;
  auto items = head.items();
  if (!items.empty() && items[0].type == Type::Symbol && items[0].sym == syms::lambda) {
    if (items.size() < 2) return bareLambda;
    // Prints the parameter list after "lambda". For example, (lambda (x y) ...) gives "lambda(x
    // y)".
    return Str::Make("lambda" + items[1].String());
  }
  return Str::Make(head.String());
}

[[gnu::cold, gnu::noinline]] static Error wrongCount(const Native* n) {
  return ErrParaNum(n->countAt);
}

// Runs a built-in's method and turns faults into errors: the call boundary of built-ins.
// The argument count is checked here, before the method evaluates anything.
static inline Result callNative(Lisp* env, const Native* n, std::span<const Token> args,
                                const Node* const* nodes = nullptr) {
  try {
    // A native with no method table means a host object, which cannot be called.
    if (!n) throw Fault("native value is a host object, not a function");
    if (!n->Method) throw Fault("native value has no method");
    // A dictionary takes any number of operands, so it has no count to check; from an
    // analysed node its operands run straight from their nodes.
    if (nodes && n->Method == DictCall) return DictCallNodes(*n, env, nodes, args.size());
    // The count is checked before the method runs, so no argument is evaluated for a call with the
    // wrong arity.
    if (args.size() < n->count.min || args.size() > n->count.max) [[unlikely]]
      return wrongCount(n);
    Args a(args, env, nodes);
    return n->Method(*n, a);
  } catch (const Fault& f) {
    // The fault's message is followed by the location where it was thrown, in getLocation's
    // "file:line" form.
    return Fail(std::string(f.what()) + "\n    " + getLocation(f.where()));
  } catch (const std::bad_alloc&) {
    return Fail("out of memory");
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
}

[[gnu::cold, gnu::noinline]] Error NotAFunction(const Token& call) {
  Error e = Fail("Not a function: " + call.String());
  PlaceError(e, PlaceOf(call));
  return e;
}

// A failed call's error gains the call's context line, and the call's place when the error
// has none from a call inside.
[[gnu::cold, gnu::noinline]] Error CallFailed(Error inner, const Token& call) {
  auto items = call.items();
  Error e = withContext(inner, callNameOf(items[0]), items.subspan(1));
  PlaceError(e, PlaceOf(call));
  return e;
}
[[gnu::cold, gnu::noinline]] Error HeadFailed(Error inner, const Token& call) {
  PlaceError(inner, PlaceOf(call));
  return inner;
}

[[gnu::cold, gnu::noinline]] Error StackOverflowError() { return Fail(kStackOverflow); }
[[gnu::cold, gnu::noinline]] Error InterruptedError() { return Fail(kInterrupted); }

// A symbol head is looked up directly. Any other head is evaluated first, behind a stack check.
// DispatchCall then runs the callee, with the callback evaluating lambdas under the call's name.
[[gnu::always_inline]] static inline Result callList(Lisp* env, const Token& call) {
  auto items = call.items();
  const Token& head = items[0];
  Token f;
  if (head.type == Type::Symbol) [[likely]] {
    Result found = env->Symbol(head.sym);
    if (!found) [[unlikely]]
      return HeadFailed(found.err, call);
    f = found.value;
  } else {
    // Evaluating a list head recurses into Exec, so forms like ((((f)))) need the stack guard
    // here.
    if (stackNearlyExhaustedForBuiltins()) [[unlikely]]
      return StackOverflowError();
    f = TRY(env->Exec(head));
  }
  return DispatchCall(env, f, call, nullptr, [&](const Func*) {
    return evalLambda(env, f, items.subspan(1),
                      head.type == Type::Symbol ? head.sym->name : callNameOf(head));
  });
}

// Every evaluation step polls the interrupt flag first, so a long computation stops within one
// step.
Result Lisp::Exec(const Token& t) {
  if (interruptRequested()) [[unlikely]]
    return Fail(kInterrupted);
  switch (t.type) {
    case Type::Symbol:
      return Symbol(t.sym);
    case Type::Fold: {
      // A Fold evaluates to the same sequence as a plain List value, without being called.
      Token list = t;
      list.type = Type::List;
      return list;
    }
    case Type::List:
      // A list with no sequence is the empty list and evaluates to EmptyList instead of a call.
      if (!t.seq) return EmptyList;
      return callList(this, t);
    default:
      // Every other type evaluates to itself.
      return t;
  }
}

// An empty Error means the caller may go deeper.
Error CheckCallDepth() {
  if (interruptRequested()) [[unlikely]]
    return Fail(kInterrupted);
  if (stackNearlyExhausted()) [[unlikely]]  // the builtins' guard sits below this one
    return Fail(kStackOverflow);
  return {};
}

Result evalNative(Lisp* env, const Token& nt, std::span<const Token> args) {
  return callNative(env, nt.native(), args);
}

Result evalNative(Lisp* env, const Token& nt, std::span<const Token> args,
                  const Node* const* nodes) {
  return callNative(env, nt.native(), args, nodes);
}

// The values form a call whose first element is the callee. Operands are evaluated again, which is
// why DictSet quotes symbols and lists.
Result Lisp::NativeEval(std::span<const Token> values) { return Exec(Token::MakeList(values)); }

Result Lisp::NativeEval(std::initializer_list<HostValue> values) {
  ListBuilder call(values.size());
  for (const HostValue& v : values) call.push(v.token);
  return Exec(call.build());
}

// Runs each top-level form in order and returns the last value. Empty source gives nil, and the
// first error stops the run.
Result Lisp::Eval(std::string_view source) {
  TokenVec flat = TRY(Scan(source));
  TokenVec tree = TRY(Tree(flat));
  Token last = NilToken;
  for (const Token& t : tree) last = TRY(Exec(t));
  return last;
}

// A failure to read a source, placed at the parenthesis (or literal) it is about.
[[gnu::cold, gnu::noinline]] static Error unreadable(Error e, uint32_t source, SourcePoint at) {
  if (at.line) PlaceError(e, {source, at.line, at.column});
  return e;
}

Result Lisp::LoadFromSrc(std::string_view source, std::string_view module, std::string_view file) {
  // The file name is registered when given, otherwise the module name.
  uint32_t sourceNumber = RegisterSource(file.empty() ? module : file);
  Section section;
  bool first = true;
  while (!source.empty()) {
    size_t nl = source.find('\n');
    size_t len = nl == std::string_view::npos ? source.size() : nl + 1;
    std::string_view line = source.substr(0, len);
    source.remove_prefix(len);
    if (first && line.starts_with("#!")) {
      first = false;
      section.startAtLine(2);
      continue;
    }
    first = false;
    if (Error e = section.feed(line)) return unreadable(e, sourceNumber, section.problem());
  }
  // Source that ends inside an unfinished form fails with kQuoteIsUnfold, placed at the problem
  // point.
  if (!section.complete()) return unreadable(Fail(kQuoteIsUnfold), sourceNumber, section.problem());
  std::vector<Place> tops;
  Place failure;
  // tops receives the place of each top-level expression, indexed like tree.value.
  auto tree = ReadPlaced(section, sourceNumber, &tops, &failure);
  if (tree.err) {
    PlaceError(tree.err, failure);
    return tree.err;
  }
  Token value = NilToken;
  for (size_t i = 0; i < tree.value.size(); ++i) {
    Result r = Exec(tree.value[i]);
    if (r.err) [[unlikely]] {
      PlaceError(r.err, tops[i]);  // a top-level expression that is no call: a symbol
      return r.err;
    }
    value = r.value;
  }
  // The module is marked only after every expression succeeded, so a failed load leaves
  // existsModule false for it.
  markModule(module);
  return value;
}

// ---- Checked arguments ---------------------------------------------------------------

Outcome<int64_t> requireInt(const Token& v, std::source_location at) {
  // No coercion is done: a Float fails the Int check.
  if (v.type != Type::Int) return ErrFitType(at);
  return v.i;
}

Outcome<std::string_view> requireString(const Token& v, std::source_location at) {
  if (v.type != Type::String) return ErrFitType(at);
  return v.text();
}

Outcome<std::span<const Token>> requireList(const Token& v, std::source_location at) {
  if (v.type != Type::List) return ErrFitType(at);
  return v.items();
}

Outcome<int64_t> Args::evalInt(size_t i, std::source_location at) {
  Token v = TRY(eval(i));
  return requireInt(v, at);
}

Outcome<double> Args::evalFloat(size_t i, std::source_location at) {
  Token v = TRY(eval(i));
  if (v.type != Type::Float) return ErrFitType(at);
  return v.f;
}

Outcome<double> Args::evalNumber(size_t i, std::source_location at) {
  Token v = TRY(eval(i));
  if (v.type == Type::Float) return v.f;
  // Integers become doubles; magnitudes above 2^53 can lose precision.
  if (v.type == Type::Int) return static_cast<double>(v.i);
  return ErrFitType(at);
}

Outcome<std::string_view> Args::evalString(size_t i, std::source_location at) {
  Token v = TRY(eval(i));
  return requireString(v, at);
}

Outcome<std::span<const Token>> Args::evalList(size_t i, std::source_location at) {
  Token v = TRY(eval(i));
  return requireList(v, at);
}

Result Args::evalListToken(size_t i, std::source_location at) {
  Token v = TRY(eval(i));
  if (v.type != Type::List) return ErrFitType(at);
  return v;
}

// Checks the operand as written, without evaluating it.
Outcome<const Sym*> Args::rawSymbol(size_t i, std::source_location at) const {
  if (raw_[i].type != Type::Symbol) return ErrFitType(at);
  return raw_[i].sym;
}

Result Args::evalCallable(size_t i, std::source_location at) {
  Token v = TRY(eval(i));
  if (!v.isCallable()) return ErrFitType(at);
  return v;
}

const Token& elementAt(std::span<const Token> items, int64_t index, std::source_location at) {
  // A negative index, or one at or past the size, throws a Fault. For example, index 3 of 3 items
  // fails, and callNative turns the Fault into an error.
  if (index < 0 || static_cast<uint64_t>(index) >= items.size())
    throw Fault(argtext::IndexOutOfRange(index, items.size()), at);
  return items[static_cast<size_t>(index)];
}

}  // namespace loam
