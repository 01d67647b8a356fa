// Boolean logic: and or xor not. Truth is Token.Bool; false results are the empty list.
#include "core/args.h"
#include "core/registry.h"

namespace loam {

// The first false operand stops the evaluation; otherwise the last operand's value.
static Result and_(const Native&, Args& a) {
  Token last = EmptyList;
  for (size_t i = 0; i < a.size(); ++i) {
    last = TRY(a.eval(i));
    if (!last.Bool()) return EmptyList;
  }
  return last;
}

// The first true operand's value; otherwise the last operand's value unchanged.
static Result or_(const Native&, Args& a) {
  Token last = EmptyList;
  for (size_t i = 0; i < a.size(); ++i) {
    last = TRY(a.eval(i));
    if (last.Bool()) return last;
  }
  return last;
}

static Result xor_(const Native&, Args& a) {
  Token x = TRY(a.eval(0));
  Token y = TRY(a.eval(1));
  if (x.Bool() == y.Bool()) return EmptyList;
  return x.Bool() ? x : y;
}

static Result not_(const Native&, Args& a) {
  Token v = TRY(a.eval(0));
  return Truth(!v.Bool());
}

static const BuiltinDef kLogic[] = {
    {"and", and_, AnyCount, "(and x ...) -> () at the first false value, else the last value"},
    {"or", or_, AnyCount, "(or x ...) -> the first true value, else the last value"},
    {"xor", xor_, Exactly(2), "(xor a b) -> the one true operand, or ()"},
    {"not", not_, Exactly(1), "(not x) -> 1 when x is false, else ()"},
};

void registerLogic() { RegisterBuiltins(kLogic); }

}  // namespace loam
