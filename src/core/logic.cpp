// Boolean logic: and or xor not. Truth is Token.Bool; false results are the empty list.
#include "core/args.h"
#include "core/registry.h"

namespace loam {

// The first false operand stops the evaluation; otherwise the last operand's value.
static Result and_(const Native&, Args& a) {
  // Starting from () makes (and) with no operands return ().
  Token last = EmptyList;
  for (size_t i = 0; i < a.size(); ++i) {
    last = TRY(a.eval(i));
    // A false value yields () rather than that value, and the remaining operands are never
    // evaluated, so (and 1 0 (no-such-function)) gives () without an error.
    if (!last.Bool()) return EmptyList;
  }
  return last;
}

// The first true operand's value; otherwise the last operand's value unchanged.
static Result or_(const Native&, Args& a) {
  // Starting from () makes (or) with no operands return ().
  Token last = EmptyList;
  for (size_t i = 0; i < a.size(); ++i) {
    last = TRY(a.eval(i));
    if (last.Bool()) return last;
  }
  // No operand was true, so this is the last operand's false value as it stands, e.g. "" for (or 0
  // "").
  return last;
}

// Both operands are always evaluated, since the result depends on each of them.
static Result xor_(const Native&, Args& a) {
  Token x = TRY(a.eval(0));
  Token y = TRY(a.eval(1));
  if (x.Bool() == y.Bool()) return EmptyList;
  // Exactly one operand is true here, and its own value is returned rather than 1, so (xor 0 "x")
  // gives "x".
  return x.Bool() ? x : y;
}

static Result not_(const Native&, Args& a) {
  Token v = TRY(a.eval(0));
  // Truth turns the negated flag into a value; the table below documents it as 1 for a false x and
  // () otherwise.
  return Truth(!v.Bool());
}

static const BuiltinDef kLogic[] = {
    {"and", and_, AnyCount, "(and x ...) -> () at the first false value, else the last value",
     Doc{.args = "x: any expressions, evaluated from the left while they are true",
         .returns =
             "() as soon as one value is false (the rest are not evaluated), else the value\n"
             "of the last; () with no argument. False are nil, (), 0, 0.0 and \"\".",
         .errors = "",
         .example = "(list (and 1 2) (and 1 0 (no-such-function)) (and))",
         .shows = "=> (2 () ())"}},
    {"or", or_, AnyCount, "(or x ...) -> the first true value, else the last value",
     Doc{.args = "x: any expressions, evaluated from the left until one is true",
         .returns = "The first true value (the rest are not evaluated); when none is true, the\n"
                    "last value as it is; () with no argument.",
         .errors = "",
         .example = "(list (or 0 \"\" 3) (or 0 \"\"))",
         .shows = "=> (3 \"\")"}},
    {"xor", xor_, Exactly(2), "(xor a b) -> the one true operand, or ()",
     Doc{.args = "a: any value\nb: any value",
         .returns = "The operand that is true when exactly one is, else ().",
         .errors = "",
         .example = "(list (xor 1 0) (xor 0 \"x\") (xor 1 2))",
         .shows = "=> (1 \"x\" ())"}},
    {"not", not_, Exactly(1), "(not x) -> 1 when x is false, else ()",
     Doc{.args = "x: any value",
         .returns = "1 when x is false (nil, (), 0, 0.0 or \"\"), else ().",
         .errors = "",
         .example = "(list (not '()) (not 0.0) (not \"0\"))",
         .shows = "=> (1 1 ())"}},
};

void registerLogic() { RegisterBuiltins(kLogic); }

}  // namespace loam
