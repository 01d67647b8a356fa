// Functions and macros: lambda, macro, defer, and applying them.
#include <string>

#include "core/args.h"
#include "core/lisp.h"
#include "core/registry.h"
#include "core/stack.h"

namespace loam {

static constexpr std::string_view kNotASymbol = "Not a Symbol: ";

// The names of a parameter list; "Not a Symbol: x" for the first element that is not one.
static Outcome<std::span<const Sym* const>> paramNames(std::span<const Token> list) {
  auto** names = static_cast<const Sym**>(gcScanned(sizeof(Sym*) * (list.size() + 1)));
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i].type != Type::Symbol) return Fail(std::string(kNotASymbol) + list[i].String());
    names[i] = list[i].sym;
  }
  return std::span<const Sym* const>(names, list.size());
}

// A rest parameter is "..." followed by at least one more byte; it binds the remaining
// arguments under the name without the dots.
static bool isRest(const Sym* p) { return p->view().size() > 3 && p->view().starts_with("..."); }

static void describeCall(Func* f);

Result MakeFunction(std::span<const Token> params, std::span<const Token> body, Lisp* closure) {
  for (const Token& p : params)
    if (p.type != Type::Symbol) return Fail(std::string(kNotASymbol) + p.String());
  auto* f = gcNew<Func>();
  f->Para = ParamList(params);
  f->Closure = closure;
  if (body.size() == 1 && body[0].type == Type::List && body[0].seq) {
    f->Body = body[0];
  } else {
    ListBuilder b(body.size() + 1);
    b.push(Token::MakeSymbol(syms::begin));
    for (const Token& t : body) b.push(t);
    f->Body = b.build();
  }
  describeCall(f);
  return Token::MakeFunc(f);
}

static Result lambda(const Native&, Args& a) {
  if (a.raw(0).type != Type::List) return ErrFitType();
  return MakeFunction(a.raw(0).items(), a.all().subspan(1), a.env());
}

static Result macro(const Native&, Args& a) {
  std::span<const Sym* const> real;
  if (a.size() == 3) {
    if (a.raw(1).type != Type::List) return ErrFitType();
    real = TRY(paramNames(a.raw(1).items()));
  }
  const Token& params = a.raw(0);
  const Token& body = a.raw(a.size() - 1);
  if (params.type != Type::List || body.type != Type::List) return ErrFitType();
  auto* m = gcNew<Syntax>();
  m->Para = TRY(paramNames(params.items()));
  m->Real = real;
  m->Body = Token::MakeList(body.items());
  return Token::MakeMacro(m);
}

// The `defer` a call environment answers with: it remembers its call, so a `defer` value
// that escapes (stored, passed on, called inside another function) still queues on the list
// of the call it came from, which has run already and never runs again, and never on the
// list of the function it is called in.
struct CallDefer : Native {
  Lisp* call = nullptr;
};

static Result deferMethod(const Native& self, Args& a) {
  TRY(a.count(1));
  static_cast<const CallDefer&>(self).call->pushDefer(a.raw(0));
  return NilToken;
}

// Works out once what every call of the function needs: the rest parameter's name,
// whether the parameters can fill the slots in order, and the inline room.
static void describeCall(Func* f) {
  f->Plain = true;
  for (size_t i = 0; i < f->Para.size(); ++i) {
    const Sym* p = f->Para[i];
    // Marked now rather than on every call: a call binds exactly these names.
    if (!p->boundBelowRoot.load(std::memory_order_relaxed))
      p->boundBelowRoot.store(true, std::memory_order_relaxed);
    if (isRest(p)) {
      f->Rest = Sym::Intern(p->view().substr(3));
      f->Plain = false;
      break;
    }
    for (size_t j = 0; j < i; ++j)
      if (f->Para[j] == p) f->Plain = false;
  }
  auto items = f->Body.items();
  bool sequence = !items.empty() && items[0].type == Type::Symbol && items[0].sym == syms::begin;
  f->Slots = static_cast<uint32_t>(f->Para.size()) +
             CountDefines(sequence ? items.subspan(1) : std::span<const Token>(&f->Body, 1));
}

// Made when `defer` is looked up, not when the call starts, so calls that never defer
// anything pay nothing for it.
Token DeferNativeOf(Lisp* call) {
  call->markEscaped();  // the value remembers its call
  auto* d = gcNew<CallDefer>();
  d->Method = deferMethod;
  d->call = call;
  return Token::MakeNative(d);
}

Token replace(const Token& t, std::span<const Sym* const> names, const Token* values) {
  if (t.type == Type::Symbol) {
    for (size_t i = 0; i < names.size(); ++i)
      if (names[i] == t.sym) return values[i];
    return t;
  }
  if (t.type != Type::List || !t.seq) return t;
  if (stackNearlyExhausted()) throw Fault("macro expansion nested too deeply");
  ListBuilder out(t.size());
  for (const Token& e : t.items()) out.push(replace(e, names, values));
  return out.build();
}

Result evalMacro(Lisp* env, const Token& mt, std::span<const Token> args) {
  const Syntax* m = mt.mac;
  if (args.size() != m->Para.size()) return ErrParaNum();
  TokenVec values(args.begin(), args.end());
  for (const Sym* r : m->Real) {
    size_t k = 0;
    while (k < m->Para.size() && m->Para[k] != r) ++k;
    if (k == m->Para.size()) return ErrFitType();
    Result v = env->Exec(args[k]);
    if (v.err) return ErrFitType();
    values[k] = v.value;
  }
  Token expansion;
  try {
    expansion = replace(m->Body, m->Para, values.data());
  } catch (const Fault& f) {
    return Fail(f.what());
  }
  return env->Exec(expansion);
}

static const BuiltinDef kLambdaBuiltins[] = {
    {"lambda", lambda, AtLeast(2),
     "(lambda (param ...) body ...) -> a function closing over this scope",
     Doc{.args = "(param ...): a list of symbols, not evaluated; a last one written ...name takes "
                 "the remaining arguments as a list\n"
                 "body: one or more expressions, not evaluated; several are run as one begin",
         .returns = "A function that remembers the scope it was made in. A call evaluates its\n"
                    "arguments in the caller's scope, binds them to the parameters in a new scope\n"
                    "under that one (a missing argument is ()), and evaluates the body there.\n"
                    "Inside a call, self is the function being called and (defer expr) queues\n"
                    "expr to run when the call ends, also after an error, the latest first.",
         .errors =
             "\"Param type wrong\" when the parameter list is not a list; \"Not a Symbol: X\"\n"
             "for a parameter X that is not a symbol.",
         .example = "((lambda (a ...rest) (list a rest)) 1 2 3)",
         .shows = "=> (1 (2 3))"}},
    {"macro", macro, Between(2, 3), "(macro (param ...) [(real ...)] (body)) -> a macro",
     Doc{.args = "(param ...): a list of symbols, not evaluated\n"
                 "(real ...): optional, the parameters whose arguments are evaluated before they "
                 "are substituted\n"
                 "(body): one expression, not evaluated",
         .returns =
             "A macro. A call replaces each parameter in body by its argument expression as\n"
             "written (or by its value, for a real parameter), then evaluates the result in\n"
             "the caller's scope.",
         .errors =
             "\"Param type wrong\" when a list is missing where one is expected, or when\n"
             "evaluating a real parameter's argument fails; \"Not a Symbol: X\" for a name X\n"
             "that is not a symbol.",
         .example = "(define swap (macro (a b) (list b a)))\n"
                    "(define twice (macro (x) (x) (list x x)))\n"
                    "(list (swap 1 -) (twice (+ 1 2)))",
         .shows = "=> ((- 1) (3 3))"}},
};

void registerLambda() { RegisterBuiltins(kLambdaBuiltins); }

}  // namespace loam
