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
      TRY(RunNodes(nodes, body.size(), pass));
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
  uint64_t passes = 0;
  for (;;) {
    pass = NextPassEnv(pass, a.scope(), forName(), slots);
    Token test = TRY(pass->Exec(a.raw(0)));
    if (!test.Bool()) return NilToken;
    TRY(sequence(pass, body));
    if (++passes == kAnalyseAfter) break;
  }
  // The passes after run through the analysed expressions.
  const Node** nodes = analyseAll(a.all());
  return RunLoop(nodes, body.size(), a.scope(), pass, forName(), slots);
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
    {"begin", begin, AtLeast(1), "(begin expr ...) -> the value of the last expression",
     Doc{.args = "expr: one or more expressions, evaluated in order in the current scope",
         .returns = "The value of the last expression.",
         .errors = "The first error of an expression; the rest are not evaluated.",
         .example = "(begin (println \"first\") (+ 1 2))",
         .shows = "first\n=> 3"}},
    {"block", block, AtLeast(1), "(block expr ...) -> begin in a fresh scope",
     Doc{.args = "expr: one or more expressions, evaluated in order in a new scope",
         .returns = "The value of the last expression. Names defined inside stay inside.",
         .errors = "The first error of an expression.",
         .example = "(list (block (define y 1) (+ y 1)) (catch (eval (quote y))))",
         .shows = "=> (2 \"Symbol not found: y\n    (eval (quote y))\")"}},
    {"if", if_, Between(2, 3), "(if test then [else]) -> then or else by the test's truth",
     Doc{.args = "test: any expression\nthen: evaluated when test is true\n"
                 "else: optional, evaluated when test is false",
         .returns = "The value of then or of else; () when test is false and there is no else.\n"
                    "False are nil, (), 0, 0.0 and \"\"; every other value is true.",
         .errors = "The error of the test or of the chosen branch.",
         .example = "(list (if 0 \"yes\" \"no\") (if \"x\" \"yes\") (if '() \"yes\"))",
         .shows = "=> (\"no\" \"yes\" ())"}},
    {"for", for_, AtLeast(1),
     "(for name list body ...) or (for condition body ...) -> nil after the loop",
     Doc{.args = "name: a symbol: the first form iterates over list\n"
                 "list: an expression giving the list\n"
                 "condition: any expression but a symbol: the second form loops while it is true\n"
                 "body: zero or more expressions",
         .returns =
             "nil. With a name first, the body runs once per element with name bound to it.\n"
             "With an expression first, the condition is evaluated before each pass and the\n"
             "loop runs while it is true. Each pass has a scope of its own: keep loop state\n"
             "outside and change it with update.",
         .errors =
             "\"Param type wrong\" when list is not a list; the first error of the condition\n"
             "or of the body ends the loop.",
         .example = "(for x '(1 2) (println \"item\" x))\n(define i 0)\n"
                    "(for (< i 2) (println \"pass\" i) (update i (+ i 1)))",
         .shows = "item 1\nitem 2\npass 0\npass 1"}},
    {"sleep", sleep, Exactly(1), "(sleep ms) -> nil after pausing the calling thread",
     Doc{.args = "ms: int, milliseconds; 0 or less does not pause",
         .returns = "nil, after the calling thread has slept; other tasks go on.",
         .errors = "",
         .example = "(sleep 10)",
         .shows = ""}},
    {"raise", raise, Exactly(1), "(raise message) -> fails with the message",
     Doc{.args = "message: string",
         .returns = "Never returns: the call fails with message as its error text.",
         .errors = "The error message itself.",
         .example = "(catch (raise \"out of stock\"))",
         .shows = "=> \"out of stock\n    (raise \"out of stock\")\""}},
    {"catch", catch_, AnyCount,
     "(catch [handler] expr ...) -> the error as a value or the handler's",
     Doc{.args = "handler: optional, a function (or built-in) given the error text; it is taken as "
                 "the handler when the first argument is a function\n"
                 "expr: expressions evaluated in order until one fails",
         .returns = "Without a handler: nil when every expr succeeds, else the error text of the\n"
                    "first failure (its message and one line per call it passed through). With a\n"
                    "handler: the value of the last expr, or the handler's result for that text.",
         .errors = "Only an error of the handler itself.",
         .example = "(catch (lambda (e) (+ \"caught: \" e)) (raise \"no\"))",
         .shows = "=> \"caught: no\n    (raise \"no\")\""}},
};

void registerFlow() { RegisterBuiltins(kFlow); }

}  // namespace loam
