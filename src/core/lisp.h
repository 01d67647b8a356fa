// src/core/: values, environments, the evaluator, the argument layer, registration and
// the core built-ins (one file per group); core/text/ the formatter and character tables.
//
// Environments and evaluation.
//
// A Lisp is one scope: a parent, a name, and bindings that many threads may read and write
// at once. Every single lookup and store is atomic; nothing locks across a lookup and a
// store that depends on it. The root environment holds the built-ins; its bindings live in
// the interned symbols themselves and are written only at start-up.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <source_location>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/gc.h"
#include "core/token.h"

namespace loam {

class Args;

// The one signature of every built-in: the native being called (so values that carry a
// handle can reach it) and the call's unevaluated arguments with the calling environment.
using NativeFn = Result (*)(const Native& self, Args& args);

// How many arguments a native takes. The call boundary checks it before the method runs,
// so a method never checks its own count unless the count depends on what it evaluates.
struct ArgCount {
  uint32_t min = 0;
  uint32_t max = UINT32_MAX;  // UINT32_MAX: no upper limit
};
constexpr ArgCount Exactly(uint32_t n) { return {n, n}; }
constexpr ArgCount Between(uint32_t lo, uint32_t hi) { return {lo, hi}; }
constexpr ArgCount AtLeast(uint32_t n) { return {n, UINT32_MAX}; }
// Any number: the method checks what it needs itself.
inline constexpr ArgCount AnyCount{};

// A built-in function or a host value that can be called.
struct Native {
  const Str* name = nullptr;     // a built-in's Lisp name; printed when set
  HostObject* Handle = nullptr;  // the host object the value stands for, if any
  NativeFn Method = nullptr;     // nullptr for a value that is only a handle
  ArgCount count;                // checked at the call boundary before Method runs
  std::source_location countAt;  // where a wrong count is reported (ErrParaNum)

  // Closes the host object the value stands for: runs the handle's own close and returns
  // its error; ErrFitType when there is no handle that can be closed (a built-in, a
  // dictionary).
  Error Close() const;
};

// Makes a native token around a host object with a method that takes `count` arguments;
// a wrong count is reported at the line that makes the value.
Token MakeNativeValue(HostObject* handle, NativeFn method, std::string_view name = {},
                      ArgCount count = AnyCount,
                      std::source_location at = std::source_location::current());

// The two argument errors of every built-in; the location is where the check is written.
Error ErrParaNum(std::source_location where = std::source_location::current());
Error ErrFitType(std::source_location where = std::source_location::current());
// "file:line" for a source location: base file name without extension, then the line.
std::string getLocation(std::source_location where);

// A fault inside a built-in (bad index, wrong kind, missing object). Thrown by checked
// accessors and turned into an error at the native-call boundary.
class Fault : public std::runtime_error {
 public:
  explicit Fault(const std::string& what,
                 std::source_location where = std::source_location::current())
      : std::runtime_error(what), where_(where) {}
  const std::source_location& where() const { return where_; }

 private:
  std::source_location where_;
};

// A host value handed to NativeEval: a number, a token, bytes or an opaque host object.
struct HostValue {
  Token token;
  HostValue(double v) : token(Token::MakeFloat(v)) {}               // NOLINT
  HostValue(int64_t v) : token(Token::MakeInt(v)) {}                // NOLINT
  HostValue(int v) : token(Token::MakeInt(v)) {}                    // NOLINT
  HostValue(const Token& t) : token(t) {}                           // NOLINT
  HostValue(std::string_view s) : token(Token::MakeString(s)) {}    // NOLINT
  HostValue(const std::string& s) : token(Token::MakeString(s)) {}  // NOLINT
  HostValue(const char* s) : token(Token::MakeString(s)) {}         // NOLINT
  HostValue(HostObject* h) : token(Token::MakeHost(h)) {}           // NOLINT
};

// Whether an aligned pair of words is read and written as one access here: on x86-64
// processors with AVX, an aligned 16-byte vector move is a single access (both vendors
// guarantee it). Set once at start-up, while only one thread runs; the sanitizer builds
// keep to the counted protocol, whose accesses they can follow.
#if defined(__x86_64__) && !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
inline constexpr bool kPairAccessPossible = true;
#else
inline constexpr bool kPairAccessPossible = false;
#endif
extern bool wholePairAccess;

// One binding slot. Readers never see half of an update and never block: where the
// processor moves the token's two words as one (wholePairAccess), a read and a write are one
// access each; elsewhere the token is guarded by a sequence counter that writers take.
struct Binding {
  const Sym* key = nullptr;
  std::atomic<uint32_t> seq{0};
  alignas(16) std::atomic<uint64_t> words[2]{};

  // Inline: every variable read and write comes here. Under the counter, a reader that
  // meets a writer in progress waits for it out of line.
  [[gnu::always_inline]] Token load() const {
    if (kPairAccessPossible && wholePairAccess) [[likely]]
      return loadPair();
    return loadCounted();
  }
  [[gnu::always_inline]] void store(const Token& t) {
    if (kPairAccessPossible && wholePairAccess) [[likely]] {
      storePair(t);
      return;
    }
    storeCounted(t);
  }

 private:
  Token loadCounted() const;
  Token loadSlow() const;
  void storeCounted(const Token& t);
#if defined(__x86_64__)
  // One aligned 16-byte move; the clobber keeps the compiler from moving other accesses
  // across it, and the processor orders it as any load or store (acquire, release). The
  // words go between the vector and general registers directly: a 16-byte load of two
  // 8-byte stores just made (a token on the stack) would wait for both to land.
  using Pair = long long __attribute__((vector_size(16)));
  Token loadPair() const {
    Pair v;
    uint64_t w[2];
    asm volatile(
        "movdqa (%[p]), %[v]\n\t"
        "movq %[v], %[lo]\n\t"
        "punpckhqdq %[v], %[v]\n\t"
        "movq %[v], %[hi]"
        : [v] "=&x"(v), [lo] "=r"(w[0]), [hi] "=r"(w[1])
        : [p] "r"(words)
        : "memory");
    Token t;
    std::memcpy(static_cast<void*>(&t), w, sizeof(Token));
    return t;
  }
  void storePair(const Token& t) {
    uint64_t w[2];
    std::memcpy(w, &t, sizeof(Token));
    Pair v, high;
    asm volatile(
        "movq %[lo], %[v]\n\t"
        "movq %[hi], %[high]\n\t"
        "punpcklqdq %[high], %[v]\n\t"
        "movdqa %[v], (%[p])"
        : [v] "=&x"(v), [high] "=&x"(high)
        : [lo] "r"(w[0]), [hi] "r"(w[1]), [p] "r"(words)
        : "memory");
  }
#else
  Token loadPair() const { return loadSlow(); }
  void storePair(const Token& t) { storeCounted(t); }
#endif
};
static_assert(sizeof(Token) == 16 && offsetof(Binding, words) % 16 == 0);

struct BindingTable;
struct DeferNode;
struct EnvExtras;

class Lisp {
 public:
  // A new environment below `parent` (nullptr only for the root) with room for `slots`
  // bindings inline; more spill into a table. Use MakeEnv, which sizes the allocation.
  Lisp(Lisp* parent, const Str* name, uint32_t slots = 1);

  Lisp* parent() const { return parent_; }
  std::string_view name() const { return viewOf(name_); }
  bool isRoot() const { return parent_ == nullptr; }

  // The value bound to a name here or in the nearest ancestor; "Symbol not found: name".
  Result Symbol(const Sym* name) const {
    // A built-in no scope has ever shadowed: one load.
    if (!name->boundBelowRoot.load(std::memory_order_relaxed) && name->rootBound) [[likely]]
      return name->rootValue();
    return walkSymbol(name);
  }
  Result Symbol(std::string_view name) const { return Symbol(Sym::Intern(name)); }
  // Evaluates one token in this environment.
  Result Exec(const Token& t);
  // Reads a text and evaluates its top-level expressions; comments are not removed.
  Result Eval(std::string_view source);
  // Evaluates a module source line by line and records its module mark on success. The
  // lists read keep their places in the source named `file` (the module name when empty),
  // and a failure is placed there too (core/place.h).
  Result LoadFromSrc(std::string_view source, std::string_view module, std::string_view file = {});
  // Calls values[0] with the rest as arguments, as if the list were evaluated here.
  Result NativeEval(std::initializer_list<HostValue> values);
  Result NativeEval(std::span<const Token> values);
  // Finds and loads a module once per scope chain: a file, one on the library search list,
  // or an http(s) URL.
  Result Import(std::string_view module);

  // Bindings of this environment alone.
  bool lookupHere(const Sym* name, Token* out) const;
  bool bindsHere(const Sym* name) const;
  // Creates or replaces the binding in this environment.
  void bind(const Sym* name, const Token& value);
  // The nearest environment from here outward that binds the name (root included).
  Lisp* whereBound(const Sym* name);
  // The nearest environment below the root that binds the name, or nullptr, with the
  // binding's slot when it has one (`self` and `defer` of a call have none). Bindings are
  // never removed, so the slot stays the name's binding there.
  Lisp* homeOf(const Sym* name, Binding** slot);
  // Every name bound in this environment (the root lists the built-ins).
  std::vector<const Sym*> names() const;

  // Module marks: the names of the modules loaded into this environment.
  bool existsModule(std::string_view module) const;
  void markModule(std::string_view module);

  // The library search list of this environment (not guarded; see import-path). Made on
  // first use: most environments never have one.
  std::vector<const Str*, GcAllocator<const Str*>>& libs();

  // Binds a name in an environment that no other thread can see yet (a call environment
  // being set up): no synchronisation needed.
  void bindFresh(const Sym* name, const Token& value);

  // A call environment belongs to one function call: it answers `self` (the function) and
  // `defer` (the native that queues an expression for the end of the call) without slots of
  // its own, unless the body binds those names itself. Only call environments have defers.
  bool isCall() const { return callFn_ != nullptr; }
  void pushDefer(const Token& expr);
  void runDefers();

  // Records that a pointer to this environment has been handed out beyond the evaluator
  // (to a built-in, a closure, a child scope, a `defer` value): it may outlive its call.
  // A call environment never handed out is reused by a later call on the same thread.
  // A scope that escapes keeps its parents reachable too, so they are marked with it.
  void markEscaped() {
    for (Lisp* e = this; e && !e->escaped_.load(std::memory_order_relaxed); e = e->parent_)
      e->escaped_.store(true, std::memory_order_relaxed);
  }

 private:
  // The call machinery (code.cpp) fills and reads call environments directly.
  friend struct EnvAccess;

  // A binding here or nullptr; `name` is known to be bound below the root somewhere.
  Binding* findSlotHere(const Sym* name) const;
  Binding* findSlot(const Sym* name) const {
    if (!name->boundBelowRoot.load(std::memory_order_relaxed)) return nullptr;
    return findSlotHere(name);
  }
  Binding* addSlot(const Sym* name);
  Result walkSymbol(const Sym* name) const;
  // The value of `self` or `defer` in a call environment that has no slot of that name.
  bool callBinding(const Sym* name, Token* out) const;
  // Fills inline slot i of an environment nobody else can see yet; evalLambda publishes
  // the count once every parameter is in place.
  void initSlot(uint32_t i, const Sym* name, const Token& value) {
    uint64_t w[2];
    std::memcpy(w, &value, sizeof(Token));
    inline_[i].key = name;
    inline_[i].words[0].store(w[0], std::memory_order_relaxed);
    inline_[i].words[1].store(w[1], std::memory_order_relaxed);
  }

  EnvExtras* extras();
  EnvExtras* extrasIfAny() const { return extras_.load(std::memory_order_acquire); }

  Lisp* parent_;
  const Str* name_;
  std::atomic<BindingTable*> table_{nullptr};  // set once the inline slots overflow
  const Func* callFn_ = nullptr;               // the function of a call environment
  std::atomic<EnvExtras*> extras_{nullptr};    // defers, module marks, library list
  std::atomic<uint32_t> inlineCount_{0};
  uint16_t inlineCap_;
  std::atomic<uint8_t> writeLock_{0};
  std::atomic<bool> escaped_{false};
  Binding inline_[1];  // really inlineCap_ slots: the allocation is sized by MakeEnv

  friend Lisp* MakeEnv(Lisp* parent, const Str* name, uint32_t slots);
  friend Lisp* AcquireCallEnv(Lisp* parent, const Str* name, uint32_t slots);
  friend void ReleaseCallEnv(Lisp* env);
  friend Lisp* NextPassEnv(Lisp* previous, Lisp* parent, const Str* name, uint32_t slots);
};

// The root environment, which holds every built-in.
Lisp* Root();
// Binds a name in the root; allowed only at start-up.
void BindRoot(const Sym* name, const Token& value);
// A new script environment under the root; its library list comes from LISPLIB.
Lisp* NewLisp(std::string_view scriptName);

// Makes a new environment (call, block, loop) on the collected heap, with inline room for
// `slots` bindings (a call environment knows how many it will hold).
Lisp* MakeEnv(Lisp* parent, const Str* name, uint32_t slots = 2);
// A call environment: this thread's frame for the current depth of calls when it has the
// room, else a new one. ReleaseCallEnv hands it back once its call is over; it is kept for
// the next call at that depth only when nothing was given a pointer to it (see markEscaped).
Lisp* AcquireCallEnv(Lisp* parent, const Str* name, uint32_t slots);
void ReleaseCallEnv(Lisp* env);
// The scope of a loop's next pass: the previous pass's scope emptied when nothing was
// given a pointer to it (see markEscaped), else a new one below `parent`.
Lisp* NextPassEnv(Lisp* previous, Lisp* parent, const Str* name, uint32_t slots);
// How many of the expressions are (define ...) forms: the inline room a scope running them
// is likely to need. Only a size hint; more bindings go to the overflow table.
uint32_t CountDefines(std::span<const Token> body);

// An expression analysed for running many times (core/code.h); its layout is the
// evaluator's own. RunNode runs one in an environment: the value and error evaluating the
// expression there gives.
struct Node;
Result RunNode(const Node* node, Lisp* env);

// The call boundary of built-ins: runs the native's method and turns faults into errors.
Result evalNative(Lisp* env, const Token& native, std::span<const Token> args);
// The same for a call in an analysed body, whose arguments are evaluated through their
// analysed nodes (see Args).
Result evalNative(Lisp* env, const Token& native, std::span<const Token> args,
                  const Node* const* nodes);
// The errors a call can end with before it runs, and the context line of a failed call (the
// call as written); shared by Exec and the analysed bodies of code.cpp.
Error StackOverflowError();
Error InterruptedError();
Error NotAFunction(const Token& call);
Error CallFailed(Error inner, const Token& call);
// What `eval` does with its evaluated argument: a string is read and evaluated, any other
// value is evaluated, in env.
Result EvalValue(Lisp* env, const Token& value);

// A thread's watcher sees every `eval` on that thread and runs it (with EvalValue): the
// console uses it to tell the evaluation of an input from its own code. Set by the thread
// itself, for as long as it wants; nullptr: none.
class EvalWatcher {
 public:
  virtual ~EvalWatcher() = default;
  virtual Result evaluate(Lisp* env, const Token& value) = 0;
};
EvalWatcher* CurrentEvalWatcher();
// Sets the calling thread's watcher; returns the one it replaces.
EvalWatcher* SetEvalWatcher(EvalWatcher* watcher);

// A call whose head could not be evaluated: its error comes back unchanged (no context
// line), placed at the call when it has no place from inside.
Error HeadFailed(Error inner, const Token& call);
// Applies a function (defined with the core language) and a macro.
Result evalLambda(Lisp* env, const Token& fn, std::span<const Token> args, const Str* callName);
Result evalMacro(Lisp* env, const Token& mac, std::span<const Token> args);
// The checks every call makes before it runs: an interrupt request, and room left on the
// stack. An error when the call must not run.
Error CheckCallDepth();
// Applies a function to argument values that need no evaluation.
Result applyLambda(Lisp* env, const Token& fn, std::span<const Token> values, const Str* callName);

// Makes a function as `lambda` does: parameter tokens (symbols, else "Not a Symbol: x")
// and body expressions; a single non-empty list body is used as is, otherwise the body is
// wrapped in (begin ...).
Result MakeFunction(std::span<const Token> params, std::span<const Token> body, Lisp* closure);
// Substitutes tokens for symbols throughout a list (not inside folds or strings).
Token replace(const Token& t, std::span<const Sym* const> names, const Token* values);

// The `defer` native of a call environment: it queues expressions on that call's list.
Token DeferNativeOf(Lisp* call);

// The error for a failed call, extended with its context line.
Error withContext(Error inner, const Str* callName, std::span<const Token> args);

// Interned symbols the core refers to.
namespace syms {
extern const Sym* lambda;
extern const Sym* begin;
extern const Sym* self;
extern const Sym* defer;
extern const Sym* quote;
extern const Sym* importPath;
}  // namespace syms

}  // namespace loam
