// Definitions and scopes: define update builtin super context present.
#include <string>

#include "core/args.h"
#include "core/registry.h"

namespace loam {

static constexpr std::string_view kCantRedefine = "Can't redefine symbol: ";
static constexpr std::string_view kCantRemoveBuiltin = "Can't remove a back function";
static constexpr std::string_view kSymbolNotFound = "Symbol not found: ";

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
    TRY(a.count(2));
    if (env->bindsHere(target.sym)) return cantRedefine(target.sym);
    Token value = TRY(a.eval(1));
    env->bind(target.sym, value);
    return value;
  }
  if (target.type != Type::List) return ErrFitType();
  auto head = target.items();
  if (head.empty()) return ErrParaNum();
  if (head[0].type != Type::Symbol) return ErrFitType();
  const Sym* name = head[0].sym;
  if (env->bindsHere(name)) return cantRedefine(name);
  env->markEscaped();  // the function's closure
  Token fn = TRY(MakeFunction(head.subspan(1), a.all().subspan(1), env));
  env->bind(name, fn);
  return fn;
}

// (update name expr) or (update (name param ...) (body ...)): rebinds where the name lives.
static Result update(const Native&, Args& a) {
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
  Lisp* home = a.scope()->homeOf(name, &slot);
  if (!home) {
    if (Root()->bindsHere(name)) return Fail(kCantRemoveBuiltin);
    return symbolNotFound(name);
  }
  Token value;
  if (target.type == Type::Symbol) {
    value = TRY(a.eval(1));
  } else {
    // The body list is taken as it is: a non-empty list is used whole, () stays ().
    home->markEscaped();  // the function's closure
    value = TRY(MakeFunction(target.items().subspan(1), {&a.raw(1), 1}, home));
  }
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
  if (!Root()->lookupHere(name, &value)) return symbolNotFound(name);
  return value;
}

// The second binding found walking out from the parent: the one a definition shadows.
static Result super(const Native&, Args& a) {
  const Sym* name = TRY(a.rawSymbol(0));
  bool skipped = false;
  for (Lisp* e = a.env()->parent(); e; e = e->parent()) {
    Token value;
    if (!e->lookupHere(name, &value)) continue;
    if (skipped) return value;
    skipped = true;
  }
  return symbolNotFound(name);
}

static void appendNames(const Lisp* env, ListBuilder& out) {
  for (const Sym* s : env->names()) out.push(Token::MakeSymbol(s));
}

static Result context(const Native&, Args& a) {
  ListBuilder out;
  for (Lisp* e = a.env(); e; e = e->parent()) appendNames(e, out);
  return out.build();
}

static Result present(const Native&, Args& a) {
  ListBuilder out;
  appendNames(a.env(), out);
  return out.build();
}

static const BuiltinDef kDefinitions[] = {
    {"define", define, AtLeast(2), "(define name expr) or (define (name param ...) body ...)"},
    {"update", update, Exactly(2), "(update name expr) or (update (name param ...) (body ...))"},
    {"builtin", builtin, Exactly(1), "(builtin name) -> the root binding of name"},
    {"super", super, Exactly(1), "(super name) -> the binding that the nearest definition shadows"},
    {"context", context, Exactly(0), "(context) -> every visible name, scope by scope"},
    {"present", present, Exactly(0), "(present) -> the names bound in this scope"},
};

void registerDefinitions() { RegisterBuiltins(kDefinitions); }

}  // namespace loam
