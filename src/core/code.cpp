// Function calls: binding the arguments in a call environment, then running the body,
// through its analysed nodes once the function has been called before (see code.h).
#include "core/code.h"

#include <array>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "core/args.h"
#include "core/stack.h"

namespace loam {

// ---- Direct access to call environments --------------------------------------------------

struct EnvAccess {
  static uint32_t capacity(const Lisp* e) { return e->inlineCap_; }
  static void setCall(Lisp* e, const Func* f) { e->callFn_ = f; }
  static void initSlot(Lisp* e, uint32_t i, const Sym* name, const Token& v) {
    e->initSlot(i, name, v);
  }
  static void publish(Lisp* e, uint32_t n) { e->inlineCount_.store(n, std::memory_order_release); }
  // A parameter of the running call. Until its environment escapes, no other task can reach
  // it, so only the thread running the call writes its slots and reads them unchecked.
  static Token slot(const Lisp* e, uint32_t i) {
    const Binding& b = e->inline_[i];
    if (e->escaped_.load(std::memory_order_relaxed)) [[unlikely]]
      return b.load();
    uint64_t w[2] = {b.words[0].load(std::memory_order_relaxed),
                     b.words[1].load(std::memory_order_relaxed)};
    Token t;
    std::memcpy(static_cast<void*>(&t), w, sizeof(Token));
    return t;
  }
  static Binding* slotBinding(Lisp* e, uint32_t i) { return &e->inline_[i]; }
  // Whether the environment has defers, module marks or a library list.
  static bool hasExtras(const Lisp* e) { return e->extras_.load(std::memory_order_acquire); }
  // Whether the call environment may have gained bindings after its parameters.
  static bool gainedAny(const Lisp* e, uint32_t params) {
    return e->inlineCount_.load(std::memory_order_acquire) > params ||
           e->table_.load(std::memory_order_acquire);
  }
  // A binding the call environment gained after its parameters, or nullptr.
  static Binding* gained(const Lisp* e, uint32_t params, const Sym* name) {
    if (e->inlineCount_.load(std::memory_order_acquire) <= params &&
        !e->table_.load(std::memory_order_acquire)) [[likely]]
      return nullptr;
    return e->findSlotHere(name);
  }
  static Binding* findHere(const Lisp* e, const Sym* name) { return e->findSlotHere(name); }
  // The binding in inline slot i of e when it is the binding of `name` (an environment
  // binds a name once), else nullptr; and the inline slot a binding of e sits in, or -1.
  static Binding* inlineSlotOf(const Lisp* e, uint32_t i, const Sym* name) {
    if (i < e->inlineCount_.load(std::memory_order_acquire) && e->inline_[i].key == name)
      return const_cast<Binding*>(&e->inline_[i]);
    return nullptr;
  }
  static int64_t inlineIndex(const Lisp* e, const Binding* b) {
    if (b < e->inline_ || b >= e->inline_ + e->inlineCap_) return -1;
    return b - e->inline_;
  }
  // Whether a loop's pass scope can serve the next pass as it is: nothing was bound in it
  // and nothing was given a pointer to it.
  static bool untouchedPass(const Lisp* e) {
    return e->inlineCount_.load(std::memory_order_relaxed) == 0 &&
           !e->table_.load(std::memory_order_relaxed) &&
           !e->escaped_.load(std::memory_order_relaxed) &&
           !e->extras_.load(std::memory_order_relaxed);
  }
  // A call environment from this thread's frame stack, and back to it once its call is over.
  static Lisp* acquire(Lisp* parent, const Str* name, uint32_t slots, uint32_t* depth);
  static Lisp* newFrame(Lisp* parent, const Str* name, uint32_t slots);
  static void release(Lisp* env, uint32_t depth);
  static void releaseSlow(Lisp* env, uint32_t depth);
};

// ---- The frame stack ---------------------------------------------------------------------

namespace {
// The call environments of this thread's running calls, one per depth of nesting: a call
// takes the frame at the current depth and gives it back, emptied, when it returns. A frame
// that something was given a pointer to (a closure, a child scope, a task, a built-in that
// kept the scope) leaves the stack with its holder, and its depth gets a new frame on next
// use. So a frame on the stack is reached only through this thread's running calls: another
// thread sees a call environment only after it has escaped, and by then it is off the stack.
//
// The stack is an uncollectable block of the collected heap, so the collector sees the
// frames as reachable and never hands their memory to anyone else. A thread that ends gives
// its block, emptied, to the pool for the next thread. Plain thread-locals: the hot path
// reads them without an initialisation check.
constexpr uint32_t kFrameDepth = 128;    // calls nested deeper get environments of their own
constexpr uint32_t kFrameMaxSlots = 64;  // functions needing more get environments of their own
// A block has one entry past the deepest frame that stays null, and a thread starts with an
// empty block, so taking a frame needs no test of the depth or of the block.
constexpr uint32_t kFrameEntries = kFrameDepth + 1;
constinit Lisp* const kNoFrames[kFrameEntries] = {};
thread_local constinit Lisp** frames = const_cast<Lisp**>(kNoFrames);
thread_local constinit uint32_t frameDepth = 0;

// Blocks given back by ended threads, chained through their first slot. Giving one back
// must not allocate: it happens in a thread-exit destructor, after the thread has left the
// collector, and an allocation there may start a collection from a thread the collector
// does not know (it aborts).
struct FramePool {
  std::mutex lock;
  Lisp** chain = nullptr;
};
FramePool& framePool() {
  static auto* p = new FramePool();
  return *p;
}

// Hands the thread's block back when the thread ends; armed when the thread takes one.
struct FrameBlockReturn {
  bool armed = false;
  ~FrameBlockReturn() {
    if (frames == kNoFrames) return;
    for (uint32_t i = 0; i < kFrameEntries; ++i) frames[i] = nullptr;
    frameDepth = 0;
    FramePool& pool = framePool();
    std::lock_guard<std::mutex> hold(pool.lock);
    frames[0] = reinterpret_cast<Lisp*>(pool.chain);
    pool.chain = frames;
    frames = const_cast<Lisp**>(kNoFrames);
  }
};
thread_local FrameBlockReturn frameBlockReturn;

Lisp** takeFrameBlock() {
  frameBlockReturn.armed = true;
  {
    FramePool& pool = framePool();
    std::lock_guard<std::mutex> hold(pool.lock);
    if (Lisp** block = pool.chain) {
      pool.chain = reinterpret_cast<Lisp**>(block[0]);
      block[0] = nullptr;
      return block;
    }
  }
  return static_cast<Lisp**>(GC_MALLOC_UNCOLLECTABLE(sizeof(Lisp*) * kFrameEntries));
}
}  // namespace

// The frame at the current depth when it has room for `slots`, else a new one; `depth` is
// the depth its release goes back to.
[[gnu::always_inline]] inline Lisp* EnvAccess::acquire(Lisp* parent, const Str* name,
                                                       uint32_t slots, uint32_t* depth) {
  uint32_t d = frameDepth;
  *depth = d;
  Lisp* env = frames[d];
  if (env && env->inlineCap_ >= slots) [[likely]] {
    frameDepth = d + 1;
    env->parent_ = parent;
    env->name_ = name;
    return env;
  }
  return newFrame(parent, name, slots);
}

// A new frame for the current depth, or past the stack's depth or room an environment
// that is never reused.
[[gnu::noinline]] Lisp* EnvAccess::newFrame(Lisp* parent, const Str* name, uint32_t slots) {
  uint32_t d = frameDepth;
  if (d >= kFrameDepth || slots > kFrameMaxSlots) return MakeEnv(parent, name, slots);
  if (frames == kNoFrames) {
    Lisp** block = takeFrameBlock();
    if (!block) return MakeEnv(parent, name, slots);
    frames = block;
  }
  Lisp* env = MakeEnv(parent, name, slots);
  frames[d] = env;
  frameDepth = d + 1;
  return env;
}

// Gives a finished call's environment back, the stack going back to `depth`. A frame is
// emptied for the next call at its depth by resetting the count of its bindings only: the
// next call overwrites the rest before anything reads it, so what the old call referred to
// stays reachable until then, at most one call's worth per depth. Nobody else can see the
// frame, so plain stores will do. An environment that was never on the stack is emptied
// the same way, which no one sees either.
[[gnu::always_inline]] inline void EnvAccess::release(Lisp* env, uint32_t depth) {
  frameDepth = depth;
  auto unusual = reinterpret_cast<uintptr_t>(env->table_.load(std::memory_order_relaxed)) |
                 reinterpret_cast<uintptr_t>(env->extras_.load(std::memory_order_relaxed)) |
                 env->escaped_.load(std::memory_order_relaxed);
  if (unusual) [[unlikely]] {
    releaseSlow(env, depth);
    return;
  }
  env->inlineCount_.store(0, std::memory_order_relaxed);
}

// An environment that escaped stays as it is with its holder, and its frame leaves the
// stack; one that gained a table, defers or module marks is emptied of them.
[[gnu::noinline]] void EnvAccess::releaseSlow(Lisp* env, uint32_t depth) {
  if (env->escaped_.load(std::memory_order_relaxed)) {
    if (depth < kFrameDepth && frames[depth] == env) frames[depth] = nullptr;
    return;
  }
  env->inlineCount_.store(0, std::memory_order_relaxed);
  env->table_.store(nullptr, std::memory_order_relaxed);
  env->extras_.store(nullptr, std::memory_order_relaxed);
}

namespace {
// A call's frame for as long as the call runs, given back however the call ends: an
// exception thrown through the evaluator too, so no later call at its depth finds it half
// used.
class CallFrame {
 public:
  [[gnu::always_inline]] CallFrame(Lisp* parent, const Str* name, uint32_t slots)
      : env_(EnvAccess::acquire(parent, name, slots, &depth_)) {}
  [[gnu::always_inline]] ~CallFrame() { EnvAccess::release(env_, depth_); }
  CallFrame(const CallFrame&) = delete;
  CallFrame& operator=(const CallFrame&) = delete;
  Lisp* env() const { return env_; }

 private:
  uint32_t depth_ = 0;
  Lisp* env_;
};
}  // namespace

Lisp* AcquireCallEnv(Lisp* parent, const Str* name, uint32_t slots) {
  uint32_t depth;
  return EnvAccess::acquire(parent, name, slots, &depth);
}

void ReleaseCallEnv(Lisp* env) {
  uint32_t d = frameDepth;
  EnvAccess::release(env, d > 0 && frames[d - 1] == env ? d - 1 : d);
}

// ---- Nodes ---------------------------------------------------------------------------------

namespace {

// What a node does. The forms and operators of the root (If to NotEqual, and Update and
// Lambda) are run directly only while their name keeps its root binding everywhere; see
// formGuarded.
enum class Op : uint8_t {
  Const,      // a value that evaluates to itself (tok); () as well
  Local,      // a parameter of the call: read from its slot
  Free,       // any other name: found through the node's cache (see freeValue)
  General,    // evaluated as written with Exec (a fold, a call whose head is no symbol, ...)
  Call,       // (name arg ...): the head's value decides; a function gets its arguments
              // through their nodes, a built-in evaluates them through their nodes
  If,         // (if test then [else])
  Begin,      // (begin expr ...)
  Not,        // (not expr)
  Quote,      // (quote x): x as written
  Update,     // (update name expr): the binding found before expr runs, as update does
  Lambda,     // (lambda (param ...) body ...): a function over the current scope
  Add,        // (+ a b), on two ints; any other operands go to the built-in
  Sub,        // (- a b), likewise
  Mul,        // (* a b), likewise
  Rem,        // (% a b), likewise; a zero divisor goes to the built-in for its error
  Less,       // (< a b), on two ints; any other operands go to the built-in
  Greater,    // (> a b), likewise
  LessEq,     // (<= a b), likewise
  GreaterEq,  // (>= a b), likewise
  Equal,      // (== a b), likewise
  NotEqual,   // (!= a b), likewise
};

// Where a free name was found walking outward from `from`: its binding, or the root when
// `slot` is null; right while the name's bindEpoch is `epoch`.
struct FreeCache {
  const Lisp* from;  // the scope the walk started from
  Binding* slot;
  uint64_t epoch;
};

// A free name stops remembering after this many changes of where it is found: a name bound
// over and over elsewhere is cheaper to look up plainly.
constexpr uint32_t kCacheRefills = 64;

}  // namespace

using Handler = Result (*)(const Node* n, Lisp* env);

// One analysed expression. The caches are filled while the node runs, by whichever
// thread gets there, so they are mutable atomics of an otherwise immutable node.
struct Node {
  Handler run = nullptr;  // runs the node in an environment
  Op op = Op::General;
  uint32_t slot = 0;          // Local: the parameter's slot; Update: the name's slot or none
  uint32_t params = 0;        // Free, Update: how many parameters the scope has
  uint32_t count = 0;         // children
  Token tok;                  // the expression as written; for Const and Quote, the value
  const Sym* sym = nullptr;   // Free: the name; a form or operator: its name; Call: the head
  const Sym* name = nullptr;  // Update: the name it rebinds
  const Node** kids = nullptr;
  mutable std::atomic<const FreeCache*> cache{nullptr};
  // Free, Update: the inline slot in which the first scope of the walk held the name last
  // time. A scope binds a name once, so when a later scope (the next call's) holds the name
  // in that slot, that is the binding the walk would find, whatever was bound elsewhere.
  mutable std::atomic<uint32_t> nearSlot{UINT32_MAX};
  mutable std::atomic<uint32_t> refills{0};  // Free, Update: cache refills; Lambda: functions made
  // Lambda: the template of the functions made here.
  mutable std::atomic<const Func*> like{nullptr};
};

namespace {

inline Result run(const Node* n, Lisp* env) { return n->run(n, env); }

Result runConst(const Node* n, Lisp*) { return n->tok; }
Result runLocal(const Node* n, Lisp* env) { return EnvAccess::slot(env, n->slot); }
Result runGeneral(const Node* n, Lisp* env) { return env->Exec(n->tok); }

// The binding of a name found walking outward from `from` (the root excluded), remembered
// in the node; nullptr when no scope below the root binds it. `s` is bound below the root.
[[gnu::always_inline]] inline Binding* outerBinding(const Node* n, const Sym* s, const Lisp* from) {
  uint64_t epoch = s->bindEpoch.load(std::memory_order_acquire);
  const FreeCache* c = n->cache.load(std::memory_order_acquire);
  if (c && c->epoch == epoch && c->from == from) [[likely]]
    return c->slot;
  if (Binding* b = EnvAccess::inlineSlotOf(from, n->nearSlot.load(std::memory_order_relaxed), s))
    return b;  // the first scope binds it: nothing can come between
  Binding* found = nullptr;
  for (const Lisp* e = from; !found && !e->isRoot(); e = e->parent())
    found = EnvAccess::findHere(e, s);
  if (int64_t i = found ? EnvAccess::inlineIndex(from, found) : -1; i >= 0)
    n->nearSlot.store(static_cast<uint32_t>(i), std::memory_order_relaxed);
  if (n->refills.load(std::memory_order_relaxed) < kCacheRefills) {
    n->refills.fetch_add(1, std::memory_order_relaxed);
    n->cache.store(gcNew<FreeCache>(FreeCache{from, found, epoch}), std::memory_order_release);
  }
  return found;
}

// The binding where a name bound below the root was found last time, when that still
// holds: the scope `env` gained no bindings since its call started and nothing has bound
// the name anywhere since. nullptr otherwise, or when the walk found none.
[[gnu::always_inline]] inline Binding* cachedBinding(const Node* n, const Sym* s, const Lisp* env) {
  if (EnvAccess::gainedAny(env, n->params)) [[unlikely]]
    return nullptr;
  uint64_t epoch = s->bindEpoch.load(std::memory_order_acquire);
  const FreeCache* c = n->cache.load(std::memory_order_acquire);
  if (c && c->epoch == epoch && c->from == env->parent()) [[likely]]
    return c->slot;
  return nullptr;
}

// The value of a free name: the scope's own bindings past the parameters, then outward.
[[gnu::noinline]] Result freeValueSlow(const Node* n, Lisp* env) {
  const Sym* s = n->sym;
  if (!s->boundBelowRoot.load(std::memory_order_relaxed)) return env->Symbol(s);
  if (Binding* b = EnvAccess::gained(env, n->params, s)) return b->load();
  if (Binding* b = outerBinding(n, s, env->parent())) return b->load();
  if (!s->rootBound) return env->Symbol(s);  // its error
  return s->rootValue();
}

// The same, inline for the common cases: a built-in no scope binds, and a name found where
// it was found last time in a scope that gained no bindings since its call started.
[[gnu::always_inline]] inline Result freeValue(const Node* n, Lisp* env) {
  const Sym* s = n->sym;
  if (!s->boundBelowRoot.load(std::memory_order_relaxed)) {
    if (s->rootBound) [[likely]]
      return s->rootValue();
  } else if (Binding* b = cachedBinding(n, s, env)) [[likely]] {
    return b->load();
  }
  return freeValueSlow(n, env);
}

Result runFree(const Node* n, Lisp* env) { return freeValue(n, env); }

// A free name as the head of a call, most often a function bound below the root: its
// cached binding is tried first (a cache is only ever made for such a name), then the rest.
[[gnu::always_inline]] inline Result headValue(const Node* n, Lisp* env) {
  if (Binding* b = cachedBinding(n, n->sym, env)) [[likely]]
    return b->load();
  return freeValue(n, env);
}

// A value as an argument token that evaluates to it: values that evaluate to something
// else (symbols, lists, folds) are wrapped in a call of a native that returns its argument.
Result givenValue(const Native&, Args& a) { return a.raw(0); }
const Native kGivenValue{nullptr, nullptr, givenValue, Exactly(1), {}};

Token spelt(const Token& v) {
  bool selfEvaluating =
      !(v.type == Type::Symbol || v.type == Type::Fold || (v.type == Type::List && v.seq));
  if (selfEvaluating) return v;
  const Token call[] = {Token::MakeNative(&kGivenValue), v};
  return Token::MakeList(call);
}

// Operands that are not both ints: the root's own built-in decides, on the values.
[[gnu::noinline]] Result applyRoot(const Node* n, Lisp* env, Token x, Token y) {
  if (stackNearlyExhaustedForBuiltins()) [[unlikely]]
    return StackOverflowError();
  const Token args[] = {spelt(x), spelt(y)};
  Result r = evalNative(env, n->sym->rootValue(), args);
  if (!r) [[unlikely]]
    return CallFailed(r.err, n->tok);
  return r;
}

// How an operand is evaluated, known when the node is made: read in place (an int
// constant known to be one), looked up inline, or run.
enum class Kind { Local, Const, Free, Any, Int };
constexpr int kKinds = 5;

// Operands read in place cannot fail: their nodes test for no error.
template <Kind K>
constexpr bool kInPlace = K == Kind::Local || K == Kind::Const || K == Kind::Int;

// Whether an operand's value is an int: known for an int constant, else tested.
template <Kind K>
[[gnu::always_inline]] inline bool isInt(const Result& v) {
  return K == Kind::Int || v.value.type == Type::Int;
}

template <Kind K>
[[gnu::always_inline]] inline Result operand(const Node* n, Lisp* env) {
  if constexpr (K == Kind::Local) return EnvAccess::slot(env, n->slot);
  if constexpr (K == Kind::Const || K == Kind::Int) return n->tok;
  if constexpr (K == Kind::Free) return freeValue(n, env);
  return run(n, env);
}

// The handler H<A, B> for the operand kinds a and b, from a table made once.
template <template <Kind, Kind> class H>
Handler forKinds(Kind a, Kind b) {
  static const auto table = [] {
    std::array<std::array<Handler, kKinds>, kKinds> t{};
    [&]<int... I>(std::integer_sequence<int, I...>) {
      ((t[I / kKinds][I % kKinds] = H<Kind(I / kKinds), Kind(I % kKinds)>::handler), ...);
    }
    (std::make_integer_sequence<int, kKinds * kKinds>());
    return t;
  }();
  return table[static_cast<int>(a)][static_cast<int>(b)];
}

// The guard of a form or operator of the root, and the check its call makes first.
[[gnu::always_inline]] inline bool rootFormHolds(const Node* n) {
  return !n->sym->boundBelowRoot.load(std::memory_order_relaxed);
}

// The one guard of the nodes of forms and operators of the root: while no scope has bound
// the form's name, its node runs directly (H); after that, the expression is evaluated as
// written. The runners below assume it has passed.
template <Handler H>
Result formGuarded(const Node* n, Lisp* env) {
  if (!rootFormHolds(n)) [[unlikely]]
    return env->Exec(n->tok);
  return H(n, env);
}

template <Op O>
[[gnu::always_inline]] inline bool intCompare(int64_t l, int64_t r) {
  if constexpr (O == Op::Less) return l < r;
  if constexpr (O == Op::Greater) return l > r;
  if constexpr (O == Op::LessEq) return l <= r;
  if constexpr (O == Op::GreaterEq) return l >= r;
  if constexpr (O == Op::Equal) return l == r;
  if constexpr (O == Op::NotEqual) return l != r;
}

template <Op O>
[[gnu::always_inline]] inline Token intOp(int64_t l, int64_t r) {
  auto u = [](int64_t v) { return static_cast<uint64_t>(v); };
  if constexpr (O == Op::Add) return Token::MakeInt(static_cast<int64_t>(u(l) + u(r)));
  if constexpr (O == Op::Sub) return Token::MakeInt(static_cast<int64_t>(u(l) - u(r)));
  if constexpr (O == Op::Mul) return Token::MakeInt(static_cast<int64_t>(u(l) * u(r)));
  if constexpr (O == Op::Rem) return Token::MakeInt(r == -1 ? 0 : l % r);  // r != 0
  if constexpr (O != Op::Add && O != Op::Sub && O != Op::Mul && O != Op::Rem)
    return Truth(intCompare<O>(l, r));
}

template <Op O, Kind A, Kind B>
[[gnu::always_inline]] inline Result runBinary(const Node* n, Lisp* env) {
  Result x = operand<A>(n->kids[0], env);
  if (!kInPlace<A> && !x) [[unlikely]]
    return CallFailed(x.err, n->tok);
  Result y = operand<B>(n->kids[1], env);
  if (!kInPlace<B> && !y) [[unlikely]]
    return CallFailed(y.err, n->tok);
  if (!isInt<A>(x) || !isInt<B>(y)) [[unlikely]]
    return applyRoot(n, env, x.value, y.value);
  if constexpr (O == Op::Rem) {
    if (y.value.i == 0) [[unlikely]]
      return applyRoot(n, env, x.value, y.value);  // its error
  }
  return intOp<O>(x.value.i, y.value.i);
}

template <Op O>
struct Binary {
  template <Kind A, Kind B>
  struct With {
    static constexpr Handler handler = formGuarded<runBinary<O, A, B>>;
  };
};

template <Op O>
Handler binaryFor(Kind a, Kind b) {
  return forKinds<Binary<O>::template With>(a, b);
}

// An argument of a call: parameters and constants read in place, anything else run.
[[gnu::always_inline]] inline Result argValue(const Node* k, Lisp* env) {
  static_assert(Op::Const < Op::General && Op::Local < Op::General && Op::Free < Op::General);
  if (k->op >= Op::General) return run(k, env);
  if (k->op == Op::Local) return EnvAccess::slot(env, k->slot);
  if (k->op == Op::Const) return k->tok;
  if (k->op == Op::Free) return freeValue(k, env);
  return run(k, env);
}

// The branch an if takes on its test's truth; () when there is no else branch.
[[gnu::always_inline]] inline Result runBranch(const Node* n, Lisp* env, bool truth) {
  const Node* branch = truth ? n->kids[1] : (n->count == 3 ? n->kids[2] : nullptr);
  if (!branch) return EmptyList;
  Result r = run(branch, env);
  if (!r) [[unlikely]]
    return CallFailed(r.err, n->tok);
  return r;
}

Result runIf(const Node* n, Lisp* env) {
  Result test = run(n->kids[0], env);
  if (!test) [[unlikely]]
    return CallFailed(test.err, n->tok);
  return runBranch(n, env, test.value.Bool());
}

// (if (cmp a b) ...) and (if (not (cmp a b)) ...) with a comparison of the root: on two
// ints the branch is chosen without making the test's value. Errors gain the context lines
// of every form they pass, as when each form runs on its own.
template <bool Negated>
[[gnu::cold, gnu::noinline]] Error ifTestFailed(const Node* n, Error e) {
  if (Negated) e = CallFailed(e, n->kids[0]->tok);
  return CallFailed(e, n->tok);
}

template <Op O, bool Negated, Kind A, Kind B>
[[gnu::always_inline]] inline Result runIfCompare(const Node* n, Lisp* env) {
  const Node* test = n->kids[0];
  const Node* cmp = Negated ? test->kids[0] : test;
  if ((Negated && !rootFormHolds(test)) || !rootFormHolds(cmp)) [[unlikely]]
    return runIf(n, env);
  Result x = operand<A>(cmp->kids[0], env);
  if (!kInPlace<A> && !x) [[unlikely]]
    return ifTestFailed<Negated>(n, CallFailed(x.err, cmp->tok));
  Result y = operand<B>(cmp->kids[1], env);
  if (!kInPlace<B> && !y) [[unlikely]]
    return ifTestFailed<Negated>(n, CallFailed(y.err, cmp->tok));
  bool truth;
  if (isInt<A>(x) && isInt<B>(y)) [[likely]] {
    truth = intCompare<O>(x.value.i, y.value.i);
  } else {
    Result t = applyRoot(cmp, env, x.value, y.value);
    if (!t) [[unlikely]]
      return ifTestFailed<Negated>(n, t.err);
    truth = t.value.Bool();
  }
  return runBranch(n, env, Negated ? !truth : truth);
}

template <Op O, bool Negated>
struct IfCompare {
  template <Kind A, Kind B>
  struct With {
    static constexpr Handler handler = formGuarded<runIfCompare<O, Negated, A, B>>;
  };
};

template <Op O, bool Negated>
Handler ifCompareFor(Kind a, Kind b) {
  return forKinds<IfCompare<O, Negated>::template With>(a, b);
}

template <bool Negated>
Handler ifCompareFor(Op o, Kind a, Kind b) {
  switch (o) {
    case Op::Less:
      return ifCompareFor<Op::Less, Negated>(a, b);
    case Op::Greater:
      return ifCompareFor<Op::Greater, Negated>(a, b);
    case Op::LessEq:
      return ifCompareFor<Op::LessEq, Negated>(a, b);
    case Op::GreaterEq:
      return ifCompareFor<Op::GreaterEq, Negated>(a, b);
    case Op::Equal:
      return ifCompareFor<Op::Equal, Negated>(a, b);
    case Op::NotEqual:
      return ifCompareFor<Op::NotEqual, Negated>(a, b);
    default:
      return formGuarded<runIf>;
  }
}

[[gnu::always_inline]] inline Result runBegin(const Node* n, Lisp* env) {
  Token last = NilToken;
  for (uint32_t i = 0; i < n->count; ++i) {
    Result r = run(n->kids[i], env);
    if (!r) [[unlikely]]
      return CallFailed(r.err, n->tok);
    last = r.value;
  }
  return last;
}

[[gnu::always_inline]] inline Result runNot(const Node* n, Lisp* env) {
  Result v = run(n->kids[0], env);
  if (!v) [[unlikely]]
    return CallFailed(v.err, n->tok);
  return Truth(!v.value.Bool());
}

[[gnu::always_inline]] inline Result runQuote(const Node* n, Lisp*) { return n->tok.items()[1]; }

// The binding (update name expr) rebinds, found before the expression runs, as update
// does; nullptr when none below the root binds the name.
[[gnu::always_inline]] inline Binding* updateHome(const Node* n, const Sym* s, Lisp* env) {
  if (n->slot != UINT32_MAX) return EnvAccess::slotBinding(env, n->slot);
  if (Binding* home = cachedBinding(n, s, env)) [[likely]]
    return home;
  if (Binding* home = EnvAccess::findHere(env, s)) return home;
  return outerBinding(n, s, env->parent());
}

// (update name expr): with no binding below the root the built-in reports the error.
[[gnu::always_inline]] inline Result runUpdate(const Node* n, Lisp* env) {
  if (interruptRequested()) [[unlikely]]
    return InterruptedError();
  const Sym* s = n->name;
  if (!s->boundBelowRoot.load(std::memory_order_relaxed)) return env->Exec(n->tok);
  Binding* home = updateHome(n, s, env);
  if (!home) [[unlikely]]
    return env->Exec(n->tok);
  Result v = run(n->kids[0], env);
  if (!v) [[unlikely]]
    return CallFailed(v.err, n->tok);
  home->store(v.value);
  return v;
}

// (update name (+ name expr)) and the same with -: the operand `name` is read right after
// update has found its binding, with nothing run in between, so it reads that binding.
// The step reads it there once instead of looking the name up again; expr runs after it
// as written, and anything but two ints goes to the root's built-in with the same errors.
template <Op O, Kind B>
[[gnu::always_inline]] inline Result runUpdateStep(const Node* n, Lisp* env) {
  const Node* step = n->kids[0];
  const Sym* s = n->name;
  if (!s->boundBelowRoot.load(std::memory_order_relaxed) || !rootFormHolds(step)) [[unlikely]]
    return runUpdate(n, env);
  if (interruptRequested()) [[unlikely]]
    return InterruptedError();
  Binding* home = updateHome(n, s, env);
  if (!home) [[unlikely]]
    return env->Exec(n->tok);
  Token x = home->load();
  Result y = operand<B>(step->kids[1], env);
  if (!y) [[unlikely]]
    return CallFailed(CallFailed(y.err, step->tok), n->tok);
  Result v = NilToken;
  if (x.type == Type::Int && isInt<B>(y)) [[likely]] {
    v = intOp<O>(x.i, y.value.i);
  } else {
    v = applyRoot(step, env, x, y.value);
    if (!v) [[unlikely]]
      return CallFailed(v.err, n->tok);
  }
  home->store(v.value);
  return v;
}

template <Op O>
struct UpdateStep {
  template <Kind B>
  struct With {
    static constexpr Handler handler = formGuarded<runUpdateStep<O, B>>;
  };
};

template <Op O>
Handler updateStepFor(Kind b) {
  switch (b) {
    case Kind::Local:
      return UpdateStep<O>::template With<Kind::Local>::handler;
    case Kind::Const:
      return UpdateStep<O>::template With<Kind::Const>::handler;
    case Kind::Int:
      return UpdateStep<O>::template With<Kind::Int>::handler;
    case Kind::Free:
      return UpdateStep<O>::template With<Kind::Free>::handler;
    case Kind::Any:
      break;
  }
  return UpdateStep<O>::template With<Kind::Any>::handler;
}

Result callWithNodes(Lisp* env, const Func* f, const Node* const* args, size_t n,
                     const Str* callName);
const Code* analyse(const Func* f);

// (lambda (param ...) body ...): the function is made as `lambda` makes it. What a function
// made here needs besides its closure (the parameters, the body, their description and
// the analysis) is the same every time, so from the second function on the node keeps it
// in a template without a closure and later functions are copies of that.
Func* copyOf(const Func* from, Lisp* closure, const Code* code) {
  auto* f = gcNew<Func>();
  f->Para = from->Para;
  f->Body = from->Body;
  f->Closure = closure;
  f->Rest = from->Rest;
  f->Plain = from->Plain;
  f->Slots = from->Slots;
  f->code.store(code, std::memory_order_relaxed);
  return f;
}

[[gnu::always_inline]] inline Result runLambdaForm(const Node* n, Lisp* env) {
  if (interruptRequested()) [[unlikely]]
    return InterruptedError();
  if (stackNearlyExhaustedForBuiltins()) [[unlikely]]
    return StackOverflowError();
  auto items = n->tok.items();
  const Func* like = n->like.load(std::memory_order_acquire);
  Result made = NilToken;
  try {
    env->markEscaped();  // the function's closure
    if (like) [[likely]]
      return Token::MakeFunc(copyOf(like, env, like->code.load(std::memory_order_acquire)));
    made = MakeFunction(items[1].items(), items.subspan(2), env);
    if (made && n->refills.fetch_add(1, std::memory_order_relaxed) > 0) {
      const Func* f = made.value.fn;
      n->like.store(copyOf(f, nullptr, analyse(f)), std::memory_order_release);
    }
  } catch (const std::bad_alloc&) {
    made = Fail("out of memory");
  }
  if (!made) [[unlikely]]
    return CallFailed(made.err, n->tok);
  return made;
}

Result runCall(const Node* n, Lisp* env) {
  if (interruptRequested()) [[unlikely]]
    return InterruptedError();
  const Node* headNode = n->kids[0];
  Result head = headNode->op == Op::Free ? freeValue(headNode, env) : run(headNode, env);
  if (!head) [[unlikely]]
    return HeadFailed(head.err, n->tok);
  const Token& f = head.value;
  return DispatchCall(env, f, n->tok, n->kids + 1, [&](const Func* fn) {
    return callWithNodes(env, fn, n->kids + 1, n->count - 1, n->sym->name);
  });
}

// A call of a function of N plain parameters with N arguments, the common case, as
// runCall does it: the arguments are evaluated in order first, each error gaining the
// call's context line, then bound in a frame taken only once they are all there, so an
// argument that fails leaves no frame to give back. Any other head goes the general way.
Result runBody(Lisp* call, const Func* f);

template <uint32_t N>
Result runCallFixed(const Node* n, Lisp* env) {
  if (interruptRequested()) [[unlikely]]
    return InterruptedError();
  const Node* headNode = n->kids[0];
  Result head = headNode->op == Op::Free ? headValue(headNode, env) : run(headNode, env);
  if (!head) [[unlikely]]
    return HeadFailed(head.err, n->tok);
  const Token& fv = head.value;
  if (fv.type != Type::Func || !fv.fn->Plain || fv.fn->Para.size() != N) [[unlikely]]
    return DispatchCall(env, fv, n->tok, n->kids + 1, [&](const Func* fn) {
      return callWithNodes(env, fn, n->kids + 1, N, n->sym->name);
    });
  if (stackNearlyExhausted()) [[unlikely]]
    return StackOverflowError();
  const Func* f = fv.fn;
  union Arg {
    Arg() {}  // left unset: each is set before it is read
    Token value;
  } args[N];
  for (uint32_t i = 0; i < N; ++i) {
    Result a = argValue(n->kids[1 + i], env);
    if (!a) [[unlikely]]
      return CallFailed(a.err, n->tok);
    args[i].value = a.value;
  }
  CallFrame frame(f->Closure, n->sym->name, f->Slots);
  Lisp* call = frame.env();
  EnvAccess::setCall(call, f);
  for (uint32_t i = 0; i < N; ++i) EnvAccess::initSlot(call, i, f->Para[i], args[i].value);
  EnvAccess::publish(call, N);
  Result r = runBody(call, f);
  if (EnvAccess::hasExtras(call)) [[unlikely]]
    call->runDefers();
  if (!r) [[unlikely]]
    return CallFailed(r.err, n->tok);
  return r;
}

// ---- Analysis --------------------------------------------------------------------------

// Nesting deeper than this is run as written. The nodes of one body check no stack room
// themselves: every call they make checks it, and a body nested at most this deep uses
// far less stack than the margin below the built-ins' guard.
constexpr int kMaxDepth = 400;

struct FormName {
  const Sym* name;
  Op op;
  uint32_t minArgs, maxArgs;
};

const FormName* formNamed(const Sym* s) {
  static const FormName forms[] = {
      {Sym::Intern("if"), Op::If, 2, 3},     {syms::begin, Op::Begin, 1, UINT32_MAX},
      {Sym::Intern("not"), Op::Not, 1, 1},   {syms::quote, Op::Quote, 1, 1},
      {Sym::Intern("+"), Op::Add, 2, 2},     {Sym::Intern("-"), Op::Sub, 2, 2},
      {Sym::Intern("*"), Op::Mul, 2, 2},     {Sym::Intern("%"), Op::Rem, 2, 2},
      {Sym::Intern("<"), Op::Less, 2, 2},    {Sym::Intern(">"), Op::Greater, 2, 2},
      {Sym::Intern("<="), Op::LessEq, 2, 2}, {Sym::Intern(">="), Op::GreaterEq, 2, 2},
      {Sym::Intern("=="), Op::Equal, 2, 2},  {Sym::Intern("!="), Op::NotEqual, 2, 2},
  };
  for (const FormName& f : forms)
    if (f.name == s) return &f;
  return nullptr;
}

class Analyser {
 public:
  explicit Analyser(ParamList params) : params_(params) {}

  const Node* node(const Token& t, int depth) {
    auto* n = gcNew<Node>();
    n->tok = t;
    if (depth <= kMaxDepth && !stackNearlyExhausted()) {
      switch (t.type) {
        case Type::Symbol:
          symbol(n, t.sym);
          break;
        case Type::Fold:
          break;  // General: made into a list each time
        case Type::List:
          list(n, t, depth);
          break;
        default:
          n->op = Op::Const;
          break;
      }
    }
    n->run = handlerFor(n);
    return n;
  }

 private:
  int paramSlot(const Sym* s) const {
    for (size_t i = 0; i < params_.size(); ++i)
      if (params_[i] == s) return static_cast<int>(i);
    return -1;
  }

  void symbol(Node* n, const Sym* s) {
    if (int slot = paramSlot(s); slot >= 0) {
      n->op = Op::Local;
      n->slot = static_cast<uint32_t>(slot);
      return;
    }
    if (s == syms::self || s == syms::defer) return;  // General: the call answers them
    n->op = Op::Free;
    n->sym = s;
    n->params = static_cast<uint32_t>(params_.size());
  }

  void list(Node* n, const Token& t, int depth) {
    if (!t.seq) {
      n->op = Op::Const;
      n->tok = EmptyList;
      return;
    }
    auto items = t.items();
    if (items[0].type != Type::Symbol) return;  // General
    const Sym* head = items[0].sym;
    auto args = items.subspan(1);
    const FormName* form = paramSlot(head) < 0 ? formNamed(head) : nullptr;
    if (head == syms::lambda && paramSlot(head) < 0 && head->rootBound && args.size() >= 2 &&
        args[0].type == Type::List) {
      n->op = Op::Lambda;
      n->sym = head;
      return;
    }
    static const Sym* const update = Sym::Intern("update");
    if (head == update && paramSlot(head) < 0 && update->rootBound && args.size() == 2 &&
        args[0].type == Type::Symbol && args[0].sym != syms::self && args[0].sym != syms::defer) {
      n->op = Op::Update;
      n->sym = head;
      n->name = args[0].sym;
      int slot = paramSlot(args[0].sym);
      n->slot = slot >= 0 ? static_cast<uint32_t>(slot) : UINT32_MAX;
      n->params = static_cast<uint32_t>(params_.size());
      kids(n, args.subspan(1), depth);
      return;
    }
    if (form && form->name->rootBound && args.size() >= form->minArgs &&
        args.size() <= form->maxArgs) {
      n->op = form->op;
      n->sym = head;
      if (form->op == Op::Quote) return;
      kids(n, args, depth);
      return;
    }
    n->op = Op::Call;
    n->sym = head;
    kids(n, items, depth);
  }

  void kids(Node* n, std::span<const Token> items, int depth) {
    auto** k = static_cast<const Node**>(gcScanned(sizeof(Node*) * items.size()));
    for (size_t i = 0; i < items.size(); ++i) k[i] = node(items[i], depth + 1);
    n->kids = k;
    n->count = static_cast<uint32_t>(items.size());
  }

  static Kind kindOf(const Node* n) {
    if (n->op == Op::Local) return Kind::Local;
    if (n->op == Op::Const) return n->tok.type == Type::Int ? Kind::Int : Kind::Const;
    if (n->op == Op::Free) return Kind::Free;
    return Kind::Any;
  }

  static bool isComparison(const Node* n) {
    return n->op == Op::Less || n->op == Op::Greater || n->op == Op::LessEq ||
           n->op == Op::GreaterEq || n->op == Op::Equal || n->op == Op::NotEqual;
  }

  // An `if` whose test is a comparison, or `not` of one, decides without the test's value.
  static Handler ifHandler(const Node* n) {
    const Node* test = n->kids[0];
    bool negated = test->op == Op::Not;
    const Node* cmp = negated ? test->kids[0] : test;
    if (!isComparison(cmp)) return formGuarded<runIf>;
    Kind a = kindOf(cmp->kids[0]);
    Kind b = kindOf(cmp->kids[1]);
    return negated ? ifCompareFor<true>(cmp->op, a, b) : ifCompareFor<false>(cmp->op, a, b);
  }

  // (update name (+ name expr)) and (update name (- name expr)) step the binding in one
  // node; any other update runs its expression's node.
  static Handler updateHandler(const Node* n) {
    const Node* e = n->kids[0];
    if (e->op != Op::Add && e->op != Op::Sub) return formGuarded<runUpdate>;
    const Node* x = e->kids[0];
    bool same = n->slot != UINT32_MAX ? x->op == Op::Local && x->slot == n->slot
                                      : x->op == Op::Free && x->sym == n->name;
    if (!same) return formGuarded<runUpdate>;
    Kind b = kindOf(e->kids[1]);
    return e->op == Op::Add ? updateStepFor<Op::Add>(b) : updateStepFor<Op::Sub>(b);
  }

  static Handler handlerFor(const Node* n) {
    Kind a = n->count > 0 ? kindOf(n->kids[0]) : Kind::Any;
    Kind b = n->count > 1 ? kindOf(n->kids[1]) : Kind::Any;
    switch (n->op) {
      case Op::Const:
        return runConst;
      case Op::Local:
        return runLocal;
      case Op::Free:
        return runFree;
      case Op::General:
        return runGeneral;
      case Op::Call:
        switch (n->count) {
          case 2:
            return runCallFixed<1>;
          case 3:
            return runCallFixed<2>;
          case 4:
            return runCallFixed<3>;
          default:
            return runCall;
        }
      case Op::If:
        return ifHandler(n);
      case Op::Begin:
        return formGuarded<runBegin>;
      case Op::Not:
        return formGuarded<runNot>;
      case Op::Quote:
        return formGuarded<runQuote>;
      case Op::Update:
        return updateHandler(n);
      case Op::Lambda:
        return formGuarded<runLambdaForm>;
      case Op::Add:
        return binaryFor<Op::Add>(a, b);
      case Op::Sub:
        return binaryFor<Op::Sub>(a, b);
      case Op::Mul:
        return binaryFor<Op::Mul>(a, b);
      case Op::Rem:
        return binaryFor<Op::Rem>(a, b);
      case Op::Less:
        return binaryFor<Op::Less>(a, b);
      case Op::Greater:
        return binaryFor<Op::Greater>(a, b);
      case Op::LessEq:
        return binaryFor<Op::LessEq>(a, b);
      case Op::GreaterEq:
        return binaryFor<Op::GreaterEq>(a, b);
      case Op::Equal:
        return binaryFor<Op::Equal>(a, b);
      case Op::NotEqual:
        return binaryFor<Op::NotEqual>(a, b);
    }
    return runGeneral;
  }

  ParamList params_;
};

[[gnu::noinline]] const Code* analyse(const Func* f) {
  auto* code = gcNew<Code>();
  if (f->Plain && f->Para.size() <= UINT16_MAX) code->body = Analyser(f->Para).node(f->Body, 0);
  const Code* expected = nullptr;
  if (!f->code.compare_exchange_strong(expected, code, std::memory_order_acq_rel))
    return expected;  // another thread analysed it first
  return code;
}

// The body of f in its call environment: the analysed nodes from the second call on.
[[gnu::always_inline]] inline Result runBody(Lisp* call, const Func* f) {
  const Code* code = f->code.load(std::memory_order_acquire);
  if (!code) [[unlikely]] {
    if (f->calls.load(std::memory_order_relaxed) == 0) {
      f->calls.store(1, std::memory_order_relaxed);
      return call->Exec(f->Body);
    }
    code = analyse(f);
  }
  if (code->body) [[likely]]
    return run(code->body, call);
  return call->Exec(f->Body);
}

bool isRest(const Sym* p) { return p->view().size() > 3 && p->view().starts_with("..."); }

// Runs a call of a function: the arguments (argAt(i), evaluated in the caller's
// environment or given as values already) are bound in a fresh call environment, then the
// body runs there and the call's deferred expressions after it.
template <class ArgAt>
[[gnu::always_inline]] inline Result runLambda(const Func* f, size_t nargs, ArgAt argAt,
                                               const Str* callName) {
  const auto params = f->Para;
  CallFrame frame(f->Closure, callName, f->Slots);
  Lisp* call = frame.env();
  EnvAccess::setCall(call, f);

  // All arguments are evaluated before the body runs, and the call environment is not
  // visible to them, so each value can go straight into its slot.
  if (f->Plain && params.size() <= EnvAccess::capacity(call)) [[likely]] {
    size_t i = 0;
    for (; i < nargs; ++i) {
      Result value = argAt(i);
      if (!value) [[unlikely]]
        return value;
      if (i < params.size())
        EnvAccess::initSlot(call, static_cast<uint32_t>(i), params[i], value.value);
    }
    for (; i < params.size(); ++i)
      EnvAccess::initSlot(call, static_cast<uint32_t>(i), params[i], EmptyList);
    EnvAccess::publish(call, static_cast<uint32_t>(params.size()));
  } else {
    TokenVec values(nargs);
    for (size_t i = 0; i < nargs; ++i) {
      Result value = argAt(i);
      if (!value) [[unlikely]]
        return value;
      values[i] = value.value;
    }
    for (size_t i = 0; i < params.size(); ++i) {
      if (f->Rest && isRest(params[i])) {
        Token rest = i < nargs ? Token::MakeList({values.data() + i, nargs - i}) : EmptyList;
        call->bindFresh(f->Rest, rest);
        break;
      }
      call->bindFresh(params[i], i < nargs ? values[i] : EmptyList);
    }
  }

  Result r = runBody(call, f);
  if (EnvAccess::hasExtras(call)) [[unlikely]]
    call->runDefers();
  return r;
}

Result callWithNodes(Lisp* env, const Func* f, const Node* const* args, size_t n,
                     const Str* callName) {
  return runLambda(
      f, n, [&](size_t i) { return argValue(args[i], env); }, callName);
}

}  // namespace

const Node* AnalyseForScope(const Token& expr) { return Analyser(ParamList()).node(expr, 0); }

Result RunNode(const Node* node, Lisp* env) { return run(node, env); }

Result RunLoop(const Node* const* nodes, size_t count, Lisp* scope, Lisp* pass, const Str* name,
               uint32_t slots) {
  for (;;) {
    if (!EnvAccess::untouchedPass(pass)) [[unlikely]]
      pass = NextPassEnv(pass, scope, name, slots);
    if (interruptRequested()) [[unlikely]]
      return InterruptedError();
    Result test = run(nodes[0], pass);
    if (!test) [[unlikely]]
      return test;
    if (!test.value.Bool()) return NilToken;
    for (size_t i = 1; i <= count; ++i) {
      Result r = run(nodes[i], pass);
      if (!r) [[unlikely]]
        return r;
    }
  }
}

Result RunNodes(const Node* const* nodes, size_t count, Lisp* env) {
  if (interruptRequested()) [[unlikely]]
    return InterruptedError();
  for (size_t i = 0; i < count; ++i) {
    Result r = run(nodes[i], env);
    if (!r) [[unlikely]]
      return r;
  }
  return NilToken;
}

Result evalLambda(Lisp* env, const Token& fn, std::span<const Token> args, const Str* callName) {
  return runLambda(
      fn.fn, args.size(), [&](size_t i) { return env->Exec(args[i]); }, callName);
}

Result applyLambda(Lisp*, const Token& fn, std::span<const Token> values, const Str* callName) {
  return runLambda(
      fn.fn, values.size(), [&](size_t i) -> Result { return values[i]; }, callName);
}

}  // namespace loam
