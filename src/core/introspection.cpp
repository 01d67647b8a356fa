// Introspection: type dump globals where.
#include <string>

#include "core/args.h"
#include "core/registry.h"

namespace loam {

static constexpr std::string_view kSymbolNotFound = "Symbol not found: ";

// The names along the parent chain, outermost first, joined with ".": "global.demo.f".
static std::string pathOf(const Lisp* env) {
  std::string path(env->name());
  for (const Lisp* p = env->parent(); p; p = p->parent()) {
    if (path.empty()) {
      path = p->name();
    } else {
      path = std::string(p->name()) + "." + path;
    }
  }
  return path;
}

static Result type(const Native&, Args& a) {
  Token v = TRY(a.eval(0));
  return Token::MakeString(TypeName(v.type));
}

static Result dump(const Native&, Args& a) {
  Token v = TRY(a.eval(0));
  return Token::MakeString(v.String());
}

static Result globals(const Native&, Args&) {
  ListBuilder out(128);
  for (const Sym* name : Root()->names()) out.push(Token::MakeSymbol(name));
  return out.build();
}

// The name `where` looks for: a symbol or a string literal as written, else the printed
// form of the operand's value.
static Outcome<std::string> whereName(Args& a) {
  const Token& raw = a.raw(0);
  if (raw.type == Type::Symbol || raw.type == Type::String) return std::string(raw.text());
  Token v = TRY(a.eval(0));
  return v.String();
}

static Result where(const Native&, Args& a) {
  if (a.empty()) return Token::MakeString(pathOf(a.env()));
  std::string name = TRY(whereName(a));
  Lisp* found = a.env()->whereBound(Sym::Intern(name));
  if (!found) return Fail(std::string(kSymbolNotFound) + name);
  return Token::MakeString(pathOf(found));
}

static const BuiltinDef kIntrospectionBuiltins[] = {
    {"type", type, Exactly(1), "(type x) -> the kind of x: \"int\", \"list\", \"native\"..."},
    {"dump", dump, Exactly(1), "(dump x) -> the printed form of x as a string"},
    {"globals", globals, Exactly(0), "(globals) -> the names bound in the root environment"},
    {"where", where, AnyCount,
     "(where [name]) -> the path of this environment, or of the one binding name"},
};

void registerIntrospection() { RegisterBuiltins(kIntrospectionBuiltins); }

}  // namespace loam
