// Introspection: type dump globals where.
#include <string>

#include "core/args.h"
#include "core/registry.h"

namespace loam {

// The name that was looked for is appended after this prefix.
static constexpr std::string_view kSymbolNotFound = "Symbol not found: ";

// The names along the parent chain, outermost first, joined with ".": "global.demo.f".
static std::string pathOf(const Lisp* env) {
  std::string path(env->name());
  for (const Lisp* p = env->parent(); p; p = p->parent()) {
    // An environment with an empty name takes its parent's name instead of gaining a leading dot.
    if (path.empty()) {
      path = p->name();
    } else {
      // Each parent's name is put in front, so f under demo under global goes "f", then "demo.f",
      // then "global.demo.f".
      path = std::string(p->name()) + "." + path;
    }
  }
  return path;
}

static Result type(const Native&, Args& a) {
  Token v = TRY(a.eval(0));
  // The result is the kind's name as a string, not the value itself.
  return Token::MakeString(TypeName(v.type));
}

static Result dump(const Native&, Args& a) {
  Token v = TRY(a.eval(0));
  return Token::MakeString(v.String());
}

static Result globals(const Native&, Args&) {
  ListBuilder out(128);
  // The symbols come in whatever order the root environment lists its names.
  for (const Sym* name : Root()->names()) out.push(Token::MakeSymbol(name));
  return out.build();
}

// The name `where` looks for: a symbol or a string literal as written, else the printed
// form of the operand's value.
static Outcome<std::string> whereName(Args& a) {
  const Token& raw = a.raw(0);
  // A symbol or string literal is taken as written, without evaluation, so (where car) looks up
  // car rather than the built-in's value.
  if (raw.type == Type::Symbol || raw.type == Type::String) return std::string(raw.text());
  // Any other operand is evaluated, and its printed form becomes the name.
  Token v = TRY(a.eval(0));
  return v.String();
}

static Result where(const Native&, Args& a) {
  // With no operand, the result is the path of the calling environment itself.
  if (a.empty()) return Token::MakeString(pathOf(a.env()));
  std::string name = TRY(whereName(a));
  // Interning the name gives the symbol whereBound compares against; the search stops at the
  // nearest environment that binds it.
  Lisp* found = a.env()->whereBound(Sym::Intern(name));
  if (!found) return Fail(std::string(kSymbolNotFound) + name);
  return Token::MakeString(pathOf(found));
}

static const BuiltinDef kIntrospectionBuiltins[] = {
    {"type", type, Exactly(1), "(type x) -> the kind of x: \"int\", \"list\", \"native\"...",
     Doc{.args = "x: any value",
         .returns = "The name of x's kind: \"nil\", \"int\", \"float\", \"string\", \"symbol\",\n"
                    "\"list\", \"fold\", \"func\", \"native\" (built-ins, dictionaries, channels,\n"
                    "files...) or \"macro\".",
         .errors = "",
         .example = "(map type (list 1 1.5 \"s\" (quote x) car (lambda () 1)))",
         .shows = "=> (\"int\" \"float\" \"string\" \"symbol\" \"native\" \"func\")"}},
    {"dump", dump, Exactly(1), "(dump x) -> the printed form of x as a string",
     Doc{.args = "x: any value",
         .returns = "The printed form of x, as print shows it inside a list: strings keep their\n"
                    "quotes, floats show six decimals, a function shows its lambda.",
         .errors = "",
         .example = "(list (dump \"a\") (dump 2.5) (dump (lambda (x) (+ x 1))))",
         .shows = "=> (\"\"a\"\" \"2.500000\" \"(lambda (x) (+ x 1))\")"}},
    {"globals", globals, Exactly(0), "(globals) -> the names bound in the root environment",
     Doc{.args = "",
         .returns =
             "A list of symbols: every built-in and root value, in no fixed order. Each has\n"
             "an entry in this reference.",
         .errors = "",
         .example = "(> (count (globals)) 100)",
         .shows = "=> 1"}},
    {"where", where, AnyCount,
     "(where [name]) -> the path of this environment, or of the one binding name",
     Doc{.args = "name: optional, a symbol or string naming a binding (not evaluated); another "
                 "expression is evaluated and its printed form is the name",
         .returns = "The names of the scopes from the root to the current one joined with \".\"\n"
                    "(\"global.script.f\"); with a name, the path of the nearest scope binding it.",
         .errors = "\"Symbol not found: NAME\" when nothing binds name.",
         .example = "(list (where car) (catch (where no-such-name)))",
         .shows = "=> (\"global\" \"Symbol not found: no-such-name\n    (where no-such-name)\")"}},
};

void registerIntrospection() { RegisterBuiltins(kIntrospectionBuiltins); }

}  // namespace loam
