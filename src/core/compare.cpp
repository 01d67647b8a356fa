// Ordering and equality: > >= < <= == !=.
#include "core/args.h"
#include "core/registry.h"

namespace loam {

// Values that have no place in the ordering: comparing them is a type error.
static bool unordered(const Token& v) {
  return v.type == Type::Fold || v.type == Type::Func || v.type == Type::Native;
}

// Evaluates both operands and ranks the first against the second (Token.Cmp).
static Outcome<int> rank(Args& a, std::source_location at = std::source_location::current()) {
  TRY(a.count(2, at));
  Token x = TRY(a.eval(0));
  Token y = TRY(a.eval(1));
  if (x.type == Type::Int && y.type == Type::Int) return x.i > y.i ? 1 : (x.i < y.i ? -1 : 0);
  if (unordered(x) || unordered(y)) return ErrFitType(at);
  return x.Cmp(y);
}

static Result greater(const Native&, Args& a) { return Truth(TRY(rank(a)) > 0); }
static Result greaterEqual(const Native&, Args& a) { return Truth(TRY(rank(a)) >= 0); }
static Result less(const Native&, Args& a) { return Truth(TRY(rank(a)) < 0); }
static Result lessEqual(const Native&, Args& a) { return Truth(TRY(rank(a)) <= 0); }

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
  TRY(a.count(2));
  Token x = TRY(a.eval(0));
  Token y = TRY(a.eval(1));
  return Truth(sameValue(x, y));
}

static Result notEqual(const Native& self, Args& a) {
  Token same = TRY(equal(self, a));
  return Truth(!same.Bool());
}

static const BuiltinDef kCompare[] = {
    {">", greater, "(> a b) -> 1 when a ranks greater than b"},
    {">=", greaterEqual, "(>= a b) -> 1 unless a ranks lower than b"},
    {"<", less, "(< a b) -> 1 when a ranks lower than b"},
    {"<=", lessEqual, "(<= a b) -> 1 unless a ranks greater than b"},
    {"==", equal, "(== a b) -> 1 when a and b are equal values of the same kind"},
    {"!=", notEqual, "(!= a b) -> the opposite of =="},
};

void registerCompare() { RegisterBuiltins(kCompare); }

}  // namespace loam
