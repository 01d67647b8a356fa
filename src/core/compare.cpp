// Ordering and equality: > >= < <= == !=.
#include "core/args.h"
#include "core/registry.h"

namespace loam {

// Values that have no place in the ordering: comparing them is a type error.
static bool unordered(const Token& v) {
  return v.type == Type::Fold || v.type == Type::Func || v.type == Type::Native;
}

// Evaluates both operands, ranks the first against the second (Token.Cmp) and maps the
// outcome (1, 0 or -1) to true or false with `holds`. Kept free of wrappers: it is hot.
template <class Holds>
static Result ordered(Args& a, Holds holds,
                      std::source_location at = std::source_location::current()) {
  Result x = a.eval(0);
  if (x.err) [[unlikely]]
    return x.err;
  Result y = a.eval(1);
  if (y.err) [[unlikely]]
    return y.err;
  const Token& l = x.value;
  const Token& r = y.value;
  if (l.type == Type::Int && r.type == Type::Int) [[likely]]
    return Truth(holds(l.i > r.i ? 1 : (l.i < r.i ? -1 : 0)));
  if (unordered(l) || unordered(r)) return ErrFitType(at);
  return Truth(holds(l.Cmp(r)));
}

static Result greater(const Native&, Args& a) {
  return ordered(a, [](int c) { return c > 0; });
}
static Result greaterEqual(const Native&, Args& a) {
  return ordered(a, [](int c) { return c >= 0; });
}
static Result less(const Native&, Args& a) {
  return ordered(a, [](int c) { return c < 0; });
}
static Result lessEqual(const Native&, Args& a) {
  return ordered(a, [](int c) { return c <= 0; });
}

// Equality of two values of the same kind. No numeric promotion: an int never equals a
// float. Functions are equal when they closed over the same scope; natives when they are
// the same object. Every other kind is equal when the ordering ranks the pair equal, so
// two symbols, two nils and two NaNs are equal.
static bool sameValue(const Token& x, const Token& y) {
  if (x.type != y.type) return false;
  switch (x.type) {
    case Type::Int:
      return x.i == y.i;
    case Type::String:
      return x.text() == y.text();
    case Type::Fold:
      return x.String() == y.String();
    case Type::Func:
      return x.fn->Closure == y.fn->Closure;
    case Type::Native:
      return x.bare == y.bare && x.word == y.word;
    default:
      return x.Cmp(y) == 0;
  }
}

static Result equal(const Native&, Args& a) {
  Token x = TRY(a.eval(0));
  Token y = TRY(a.eval(1));
  return Truth(sameValue(x, y));
}

static Result notEqual(const Native& self, Args& a) {
  Token same = TRY(equal(self, a));
  return Truth(!same.Bool());
}

static const BuiltinDef kCompare[] = {
    {">", greater, Exactly(2), "(> a b) -> 1 when a ranks greater than b",
     Doc{.args = "a: int, float, string or list (nil, symbols and macros rank equal to all)\n"
                 "b: the same kinds",
         .returns =
             "1 when a ranks greater than b, else (). Numbers compare by value (an int with\n"
             "a float as doubles), strings byte by byte, lists element by element and then\n"
             "by length. Across kinds a string ranks above any number and a list above\n"
             "numbers and strings, but a number never ranks above a string or a list.",
         .errors = "\"Param type wrong\" for a fold, a function or a native.",
         .example = "(list (> 3 2.5) (> \"b\" \"abc\") (> \"a\" 99) (> '(1 2) '(1)))",
         .shows = "=> (1 1 1 1)"}},
    {">=", greaterEqual, Exactly(2), "(>= a b) -> 1 unless a ranks lower than b",
     Doc{.args = "a: int, float, string or list\nb: the same kinds",
         .returns = "1 when a ranks greater than or equal to b (see >), else ().",
         .errors = "\"Param type wrong\" for a fold, a function or a native.",
         .example = "(list (>= 1 1.0) (>= 1 2))",
         .shows = "=> (1 ())"}},
    {"<", less, Exactly(2), "(< a b) -> 1 when a ranks lower than b",
     Doc{.args = "a: int, float, string or list\nb: the same kinds",
         .returns = "1 when a ranks lower than b (see >), else ().",
         .errors = "\"Param type wrong\" for a fold, a function or a native.",
         .example = "(list (< \"ab\" \"abc\") (< '(1 2) '(1 3)) (< 1 \"a\"))",
         .shows = "=> (1 1 ())"}},
    {"<=", lessEqual, Exactly(2), "(<= a b) -> 1 unless a ranks greater than b",
     Doc{.args = "a: int, float, string or list\nb: the same kinds",
         .returns = "1 when a ranks lower than or equal to b (see >), else ().",
         .errors = "\"Param type wrong\" for a fold, a function or a native.",
         .example = "(list (<= 1 1.0) (<= 2 1))",
         .shows = "=> (1 ())"}},
    {"==", equal, Exactly(2), "(== a b) -> 1 when a and b are equal values of the same kind",
     Doc{.args = "a: any value\nb: any value",
         .returns = "1 when a and b are of the same kind and equal, else (). An int never equals\n"
                    "a float; strings compare by bytes, lists by their elements; two functions\n"
                    "are equal when they were made in the same scope; any two symbols are equal.",
         .errors = "",
         .example = "(list (== 1 1) (== 1 1.0) (== \"a\" \"a\") (== '(1 2) (list 1 2)))",
         .shows = "=> (1 () 1 1)"}},
    {"!=", notEqual, Exactly(2), "(!= a b) -> the opposite of ==",
     Doc{.args = "a: any value\nb: any value",
         .returns = "() when (== a b) is true, else 1.",
         .errors = "",
         .example = "(list (!= 1 2) (!= \"a\" \"a\"))",
         .shows = "=> (1 ())"}},
};

void registerCompare() { RegisterBuiltins(kCompare); }

}  // namespace loam
