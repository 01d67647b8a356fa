// Control flow and exceptions: begin block if for sleep raise catch.
#include <algorithm>
#include <chrono>
#include <string>

#include "core/args.h"
#include "core/code.h"
#include "core/registry.h"
#include "core/stack.h"
#include "core/thread.h"
#include "platform/platform.h"

namespace loam {

static constexpr std::string_view kBlockEnvName = "block_notuse";
static constexpr std::string_view kForEnvName = "for";

// Evaluates expressions in order in one environment; the value of the last, or nil.
static Result sequence(Lisp* env, std::span<const Token> body) {
  Token last = NilToken;
  for (const Token& t : body) last = TRY(env->Exec(t));
  return last;
}

static Result begin(const Native&, Args& a) { return a.evalSequence(); }

static Result block(const Native&, Args& a) {
  static const Str* const name = Str::Make(kBlockEnvName);
  return sequence(MakeEnv(a.env(), name), a.all());
}

static Result if_(const Native&, Args& a) {
  Token test = TRY(a.eval(0));
  if (test.Bool()) return a.eval(1);
  if (a.size() == 3) return a.eval(2);
  return EmptyList;
}

static const Str* forName() {
  static const Str* const name = Str::Make(kForEnvName);
  return name;
}

// A loop that has run this many passes has its expressions analysed (see code.h) for the
// passes after: short loops never pay for the analysis.
static constexpr uint64_t kAnalyseAfter = 2;

// The analysed expressions of a loop, in order; kept alive by the loop's frame.
static const Node** analyseAll(std::span<const Token> exprs) {
  auto** nodes = static_cast<const Node**>(gcScanned(sizeof(Node*) * (exprs.size() + 1)));
  for (size_t i = 0; i < exprs.size(); ++i) nodes[i] = AnalyseForScope(exprs[i]);
  return nodes;
}

// The body of one pass through its analysed nodes.
static Result runPass(const Node* const* nodes, size_t count, Lisp* pass) {
  if (interruptRequested()) [[unlikely]]
    return InterruptedError();
  for (size_t i = 0; i < count; ++i) TRY(RunNode(nodes[i], pass));
  return NilToken;
}

// (for name list body ...): one fresh environment per element.
static Result forList(Args& a) {
  TRY(a.countAtLeast(2));
  const Sym* name = a.raw(0).sym;
  Token list = TRY(a.eval(1));  // kept on the stack: the elements stay reachable
  auto items = TRY(requireList(list));
  auto body = a.all().subspan(2);
  uint32_t slots = 1 + CountDefines(body);
  Lisp* pass = nullptr;
  const Node** nodes = nullptr;
  uint64_t passes = 0;
  for (const Token& item : items) {
    pass = NextPassEnv(pass, a.scope(), forName(), slots);
    pass->bindFresh(name, item);
    if (nodes) {
      TRY(runPass(nodes, body.size(), pass));
      continue;
    }
    TRY(sequence(pass, body));
    if (++passes == kAnalyseAfter) nodes = analyseAll(body);
  }
  return NilToken;
}

// (for condition body ...): the condition and the body share one fresh environment per pass.
static Result forCondition(Args& a) {
  auto body = a.all().subspan(1);
  uint32_t slots = CountDefines(body);
  Lisp* pass = nullptr;
  const Node** nodes = nullptr;  // the condition, then the body
  uint64_t passes = 0;
  for (;;) {
    pass = NextPassEnv(pass, a.scope(), forName(), slots);
    if (nodes) {
      if (interruptRequested()) [[unlikely]]
        return InterruptedError();
      Token test = TRY(RunNode(nodes[0], pass));
      if (!test.Bool()) return NilToken;
      TRY(runPass(nodes + 1, body.size(), pass));
      continue;
    }
    Token test = TRY(pass->Exec(a.raw(0)));
    if (!test.Bool()) return NilToken;
    TRY(sequence(pass, body));
    if (++passes == kAnalyseAfter) nodes = analyseAll(a.all());
  }
}

static Result for_(const Native&, Args& a) {
  if (a.raw(0).type == Type::Symbol) return forList(a);
  return forCondition(a);
}

// Sleeps in slices, so that an interrupt ends a long pause within one slice.
static constexpr int64_t kSleepSliceMs = 50;

static Result sleep(const Native&, Args& a) {
  int64_t ms = TRY(a.evalInt(0));
  if (ms <= 0) return NilToken;
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    if (interruptRequested()) [[unlikely]]
      return InterruptedError();
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now())
            .count();
    if (left <= 0) return NilToken;
    platform::SleepMillis(std::min(left, kSleepSliceMs));
  }
}

static Result raise(const Native&, Args& a) {
  std::string_view message = TRY(a.evalString(0));
  return Fail(message);
}

// The first callable value becomes the handler. The first error goes to the handler, or
// comes back as a string when there is none; only the handler's own error escapes.
static Result catch_(const Native&, Args& a) {
  Token handler = EmptyList;
  bool hasHandler = false;
  Token result = NilToken;
  for (const Token& expr : a.all()) {
    Result r = a.scope()->Exec(expr);
    if (r.err) {
      // An interrupt is not caught while it lasts: it unwinds the whole evaluation.
      if (interruptRequested()) [[unlikely]]
        return r.err;
      Token text = Token::MakeString(r.err.raw());
      if (!hasHandler) return text;
      return a.scope()->NativeEval({handler, text});
    }
    if (!hasHandler && r.value.isCallable()) {
      handler = r.value;
      hasHandler = true;
    } else if (hasHandler) {
      result = r.value;
    }
  }
  return result;
}

static const BuiltinDef kFlow[] = {
    {"begin", begin, AtLeast(1), "(begin expr ...) -> the value of the last expression"},
    {"block", block, AtLeast(1), "(block expr ...) -> begin in a fresh scope"},
    {"if", if_, Between(2, 3), "(if test then [else]) -> then or else by the test's truth"},
    {"for", for_, AtLeast(1),
     "(for name list body ...) or (for condition body ...) -> nil after the loop"},
    {"sleep", sleep, Exactly(1), "(sleep ms) -> nil after pausing the calling thread"},
    {"raise", raise, Exactly(1), "(raise message) -> fails with the message"},
    {"catch", catch_, AnyCount,
     "(catch [handler] expr ...) -> the error as a value or the handler's"},
};

void registerFlow() { RegisterBuiltins(kFlow); }

}  // namespace loam
