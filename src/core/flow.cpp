// Control flow and exceptions: begin block if for sleep raise catch.
#include <string>

#include "core/args.h"
#include "core/registry.h"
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

static Result begin(const Native&, Args& a) {
  TRY(a.countAtLeast(1));
  return a.evalSequence();
}

static Result block(const Native&, Args& a) {
  TRY(a.countAtLeast(1));
  static const Str* const name = Str::Make(kBlockEnvName);
  return sequence(MakeEnv(a.env(), name), a.all());
}

static Result if_(const Native&, Args& a) {
  TRY(a.countBetween(2, 3));
  Token test = TRY(a.eval(0));
  if (test.Bool()) return a.eval(1);
  if (a.size() == 3) return a.eval(2);
  return EmptyList;
}

static const Str* forName() {
  static const Str* const name = Str::Make(kForEnvName);
  return name;
}

// (for name list body ...): one fresh environment per element.
static Result forList(Args& a) {
  TRY(a.countAtLeast(2));
  const Sym* name = a.raw(0).sym;
  Token list = TRY(a.eval(1));  // kept on the stack: the elements stay reachable
  auto items = TRY(requireList(list));
  auto body = a.all().subspan(2);
  uint32_t slots = 1 + CountDefines(body);
  for (const Token& item : items) {
    Lisp* pass = MakeEnv(a.env(), forName(), slots);
    pass->bindFresh(name, item);
    TRY(sequence(pass, body));
  }
  return NilToken;
}

// (for condition body ...): the condition and the body share one fresh environment per pass.
static Result forCondition(Args& a) {
  auto body = a.all().subspan(1);
  uint32_t slots = CountDefines(body);
  for (;;) {
    Lisp* pass = MakeEnv(a.env(), forName(), slots);
    Token test = TRY(pass->Exec(a.raw(0)));
    if (!test.Bool()) return NilToken;
    TRY(sequence(pass, body));
  }
}

static Result for_(const Native&, Args& a) {
  TRY(a.countAtLeast(1));
  if (a.raw(0).type == Type::Symbol) return forList(a);
  return forCondition(a);
}

static Result sleep(const Native&, Args& a) {
  TRY(a.count(1));
  int64_t ms = TRY(a.evalInt(0));
  platform::SleepMillis(ms);
  return NilToken;
}

static Result raise(const Native&, Args& a) {
  TRY(a.count(1));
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
    Result r = a.env()->Exec(expr);
    if (r.err) {
      Token text = Token::MakeString(r.err.raw());
      if (!hasHandler) return text;
      return a.env()->NativeEval({handler, text});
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
    {"begin", begin, "(begin expr ...) -> the value of the last expression"},
    {"block", block, "(block expr ...) -> begin in a fresh scope"},
    {"if", if_, "(if test then [else]) -> then or else by the test's truth"},
    {"for", for_, "(for name list body ...) or (for condition body ...) -> nil after the loop"},
    {"sleep", sleep, "(sleep ms) -> nil after pausing the calling thread"},
    {"raise", raise, "(raise message) -> fails with the message"},
    {"catch", catch_, "(catch [handler] expr ...) -> the error as a value or the handler's"},
};

void registerFlow() { RegisterBuiltins(kFlow); }

}  // namespace loam
