// Definitions and scopes: define update builtin super context present.
#include <string>

#include "core/args.h"
#include "core/registry.h"

namespace loam {

// Error text for update when the root alone binds the name; the message is kept as written.
static constexpr std::string_view kCantRedefine = "Can't redefine symbol: ";
static constexpr std::string_view kCantRemoveBuiltin = "Can't remove a back function";
static constexpr std::string_view kSymbolNotFound = "Symbol not found: ";

// Shared by update, builtin and super: the message ends with the symbol's own text, e.g. "Symbol
// not found: foo".
static Error symbolNotFound(const Sym* name) {
  return Fail(std::string(kSymbolNotFound) + std::string(name->view()));
}

static Error cantRedefine(const Sym* name) {
  return Fail(std::string(kCantRedefine) + std::string(name->view()));
}

// (define name expr) or (define (name param ...) body ...), always in this scope only.
static Result define(const Native&, Args& a) {
  Lisp* env = a.scope();  // a function defined here keeps it: see below
  const Token& target = a.raw(0);
  if (target.type == Type::Symbol) {
    // The value form takes exactly two operands, although the table allows more for the function
    // form.
    TRY(a.count(2));
    // Only this scope is checked, so an outer binding can be shadowed. The check comes before expr
    // is evaluated, so a refused define runs none of expr's side effects.
    if (env->bindsHere(target.sym)) return cantRedefine(target.sym);
    Token value = TRY(a.eval(1));
    env->bind(target.sym, value);
    return value;
  }
  // Function form: the target must be a non-empty list headed by a symbol. () fails with
  // ErrParaNum; other shapes fail with ErrFitType.
  if (target.type != Type::List) return ErrFitType();
  auto head = target.items();
  if (head.empty()) return ErrParaNum();
  if (head[0].type != Type::Symbol) return ErrFitType();
  const Sym* name = head[0].sym;
  if (env->bindsHere(name)) return cantRedefine(name);
  env->markEscaped();  // the function's closure
  // Parameters are the head after the name, and the body is every operand after the target. For
  // (define (f x) a b), the parameters are (x) and the body is a b.
  Token fn = TRY(MakeFunction(head.subspan(1), a.all().subspan(1), env));
  env->bind(name, fn);
  return fn;
}

// (update name expr) or (update (name param ...) (body ...)): rebinds where the name lives.
static Result update(const Native&, Args& a) {
  // The name comes from the symbol, or from the head of the list in the function form; that form
  // also requires the second operand to be a list.
  const Token& target = a.raw(0);
  const Sym* name = nullptr;
  if (target.type == Type::Symbol) {
    name = target.sym;
  } else {
    if (target.type != Type::List || a.raw(1).type != Type::List) return ErrFitType();
    if (target.items().empty()) return ErrParaNum();
    if (target.items()[0].type != Type::Symbol) return ErrFitType();
    name = target.items()[0].sym;
  }
  Binding* slot;
  // homeOf searches outward from the current scope. It gives the scope that binds the name and may
  // also set slot to the binding itself.
  Lisp* home = a.scope()->homeOf(name, &slot);
  if (!home) {
    // A name with no home that the root binds is refused with this error, not reported as missing.
    if (Root()->bindsHere(name)) return Fail(kCantRemoveBuiltin);
    return symbolNotFound(name);
  }
  Token value;
  // The new value is made only after the home is found, so an unknown name never evaluates expr.
  if (target.type == Type::Symbol) {
    value = TRY(a.eval(1));
  } else {
    // The body list is taken as it is: a non-empty list is used whole, () stays ().
    home->markEscaped();  // the function's closure
    // The closure is home, not the calling scope, so the new function sees the scope that owns the
    // name. The body is a one-token span holding the second operand.
    value = TRY(MakeFunction(target.items().subspan(1), {&a.raw(1), 1}, home));
  }
  // With a slot, the binding is overwritten in place; without one, home gets a fresh bind under
  // the same name.
  if (slot) {
    slot->store(value);
  } else {
    home->bind(name, value);
  }
  return value;
}

static Result builtin(const Native&, Args& a) {
  const Sym* name = TRY(a.rawSymbol(0));
  Token value;
  // Looks in the root only, so the result ignores every binding in between. (define car 5) leaves
  // (builtin car) as the root's car.
  if (!Root()->lookupHere(name, &value)) return symbolNotFound(name);
  return value;
}

// The second binding found walking out from the parent: the one a definition shadows.
static Result super(const Native&, Args& a) {
  const Sym* name = TRY(a.rawSymbol(0));
  bool skipped = false;
  // The current env's own bindings are never considered. In the println example, the scope the
  // function was defined in binds the user's println, which is skipped; the next binding outward,
  // the root's, is returned.
  for (Lisp* e = a.env()->parent(); e; e = e->parent()) {
    Token value;
    if (!e->lookupHere(name, &value)) continue;
    if (skipped) return value;
    skipped = true;
  }
  return symbolNotFound(name);
}

// Adds one symbol per name the scope binds, in the order names() gives them.
static void appendNames(const Lisp* env, ListBuilder& out) {
  for (const Sym* s : env->names()) out.push(Token::MakeSymbol(s));
}

static Result context(const Native&, Args& a) {
  ListBuilder out;
  // Walks from the current env out to the root. Names are not merged, so a shadowed name appears
  // once for each scope that binds it.
  for (Lisp* e = a.env(); e; e = e->parent()) appendNames(e, out);
  return out.build();
}

static Result present(const Native&, Args& a) {
  ListBuilder out;
  // Only the innermost env is listed, without its parents.
  appendNames(a.env(), out);
  return out.build();
}

// Each entry gives the name, the function, the operand count the registry enforces, a one-line
// usage and its Doc record.
static const BuiltinDef kDefinitions[] = {
    {"define", define, AtLeast(2),
     "(define name expr) or (define (name param ...) body ...) -> the value",
     Doc{.args = "name: a symbol, not evaluated\n"
                 "expr: the value, evaluated\n"
                 "(name param ...): a function's name and parameters, as lambda takes them\n"
                 "body: the function's body expressions",
         .returns = "The value bound, now bound to name in the current scope; in the second form\n"
                    "a new function (as lambda makes it), bound to name.",
         .errors = "\"Can't redefine symbol: NAME\" when the current scope already binds name (an\n"
                   "outer binding may be shadowed); errors of expr, or those of lambda.",
         .example = "(define (square x) (* x x))\n(define n 7)\n(square n)",
         .shows = "=> 49"}},
    {"update", update, Exactly(2),
     "(update name expr) or (update (name param ...) (body ...)) -> the value",
     Doc{.args = "name: a symbol already bound outside the root, not evaluated\n"
                 "expr: the new value, evaluated\n"
                 "(name param ...): for a new function: name and parameters\n"
                 "(body ...): the new function's body, one expression as written",
         .returns = "The new value, bound to name in the scope where name was found (searching\n"
                    "outward from the current one). It never makes a binding.",
         .errors = "\"Symbol not found: NAME\" when name is bound nowhere; \"Can't remove a back\n"
                   "function\" when only the root binds it (built-ins cannot be changed).",
         .example = "(define counter 0)\n(define (bump) (update counter (+ counter 1)))\n"
                    "(bump)\n(bump)\ncounter",
         .shows = "=> 2"}},
    {"builtin", builtin, Exactly(1), "(builtin name) -> the root binding of name",
     Doc{.args = "name: a symbol, not evaluated",
         .returns = "The value bound to name in the root, whatever the scopes in between bind.",
         .errors = "\"Symbol not found: NAME\" when the root does not bind name.",
         .example = "(define car 5)\n(list car ((builtin car) '(1 2)))",
         .shows = "=> (5 1)"}},
    {"super", super, Exactly(1), "(super name) -> the binding that the nearest definition shadows",
     Doc{.args = "name: a symbol, not evaluated",
         .returns = "Walking outward from the parent of the current scope, the second binding of\n"
                    "name: inside a function, the binding that the function's own name shadows.",
         .errors = "\"Symbol not found: NAME\" when fewer than two such bindings exist.",
         .example = "(define (println x) ((super println) \">\" x))\n(println \"hi\")",
         .shows = "> hi"}},
    {"context", context, Exactly(0), "(context) -> every visible name, scope by scope",
     Doc{.args = "",
         .returns = "A list of symbols: the names bound in the current scope, then in each outer\n"
                    "one up to the root; a name bound in several scopes is listed for each.",
         .errors = "",
         .example = "(> (count (context)) 100)",
         .shows = "=> 1"}},
    {"present", present, Exactly(0), "(present) -> the names bound in this scope",
     Doc{.args = "",
         .returns = "A list of symbols: the names bound in the current scope only, in no\n"
                    "particular order.",
         .errors = "",
         .example = "(block (define a 1) (present))",
         .shows = "=> (a)"}},
};

void registerDefinitions() { RegisterBuiltins(kDefinitions); }

}  // namespace loam
