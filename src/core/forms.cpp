// The core forms: nil atom eq car cdr cons quote eval cond print println.
#include <string>

#include "core/args.h"
#include "core/registry.h"
#include "platform/platform.h"

namespace loam {

// The fixed error text for car on an empty list; for a value that is not a list, car builds its
// error from the value's printed form instead.
static constexpr std::string_view kCarEmptyList = "Car empty list";

static Result nil(const Native&, Args&) { return NilToken; }

static Result atom(const Native&, Args& a) {
  Token v = TRY(a.eval(0));
  // Only a list with a sequence counts as a non-atom: '() has no sequence and gives 1, '(1) gives
  // (), and every value that is not a list gives 1.
  return Truth(!(v.type == Type::List && v.seq));
}

static Result eq(const Native&, Args& a) {
  // Evaluated left to right: when the first argument fails, the second is never evaluated.
  Token x = TRY(a.eval(0));
  Token y = TRY(a.eval(1));
  // A native on either side is rejected before any comparison, so Eq never sees one.
  if (x.type == Type::Native || y.type == Type::Native) return ErrFitType();
  return Truth(x.Eq(y));
}

static Result car(const Native&, Args& a) {
  Token v = TRY(a.eval(0));
  // The message carries the printed form of the value, so (car 5) fails with "car: 5" and (car
  // "abc") with "car: \"abc\"".
  if (v.type != Type::List) return Fail("car: " + v.String());
  if (!v.seq) return Fail(kCarEmptyList);
  return v.items()[0];
}

static Result cdr(const Native&, Args& a) {
  Token v = TRY(a.eval(0));
  if (v.type != Type::List) return ErrFitType();
  // Covers both the empty list and a one-element list, so (cdr '()) and (cdr '(1)) both give ().
  if (v.size() <= 1) return EmptyList;
  Token rest = v;  // shares the sequence: lists are never modified
  // Advancing start by one drops the first element from the view without copying anything: for (1
  // 2 3) the result starts at 2.
  rest.start += 1;
  return rest;
}

static Result cons(const Native&, Args& a) {
  Token head = TRY(a.eval(0));
  // The head is evaluated first; a tail that is not a list fails here, before any storage is
  // claimed.
  Token tail = TRY(a.evalListToken(1));
  // The tail is never changed: the new list either claims free room in front of the
  // tail's storage or gets storage of its own (see ConsList), so consing in a loop stays
  // linear.
  return ConsList(head, tail);
}

// The operand comes back exactly as the reader built it; it is never evaluated.
static Result quote(const Native&, Args& a) { return a.raw(0); }

static Result eval(const Native&, Args& a) {
  // The first evaluation happens in the calling scope, like any argument; the second one below
  // works on its result.
  Token v = TRY(a.eval(0));
  EvalWatcher* watcher = CurrentEvalWatcher();
  // When an eval watcher is installed, it performs the second evaluation in place of EvalValue;
  // both run in the calling environment.
  return watcher ? watcher->evaluate(a.env(), v) : EvalValue(a.env(), v);
}

static Result cond(const Native&, Args& a) {
  // Each clause's shape is checked only when it is reached, so a malformed clause after the first
  // true test never raises an error.
  for (const Token& clause : a.all()) {
    if (clause.type != Type::List) return ErrFitType();
    if (clause.size() != 2) return ErrParaNum();
    Token test = TRY(a.scope()->Exec(clause.items()[0]));
    // Test and expression run in the calling scope; 0 and "" are false, so in (cond (0 "zero")
    // ("x" "text")) the first clause is skipped and "text" is returned.
    if (test.Bool()) return a.scope()->Exec(clause.items()[1]);
  }
  return NilToken;
}

// Top-level strings print as their bytes; everything else in its printed form.
static Outcome<std::string> printedArgs(Args& a) {
  std::string out;
  // Every argument is evaluated before anything is written, so an error in the third argument
  // leaves the output untouched.
  for (size_t i = 0; i < a.size(); ++i) {
    Token v = TRY(a.eval(i));
    // The separator goes before each value but the first, so there is never a trailing space.
    if (i) out += ' ';
    if (v.type == Type::String) {
      out += v.text();
    } else {
      // Non-strings take their printed form, in which strings nested inside lists keep their
      // quotes.
      v.appendTo(out);
    }
  }
  return out;
}

// Writes the text to standard output; a failed write (a full disk, a closed pipe) is the
// call's error, "write /dev/stdout: <reason>".
static Result writeOut(std::string_view text) {
  // A failed write becomes the call's error rather than being dropped.
  TRY(platform::WriteStdout(text));
  return NilToken;
}

static Result print(const Native&, Args& a) {
  std::string text = TRY(printedArgs(a));
  return writeOut(text);
}

static Result println(const Native&, Args& a) {
  std::string text = TRY(printedArgs(a));
  // The line feed joins the same buffer, so one write carries the whole line; (println) writes
  // only the line feed.
  text += '\n';
  return writeOut(text);
}

static const BuiltinDef kCoreForms[] = {
    {"nil", nil, Exactly(0), "(nil) -> nothing",
     Doc{.args = "",
         .returns = "Nothing: the nil value, which prints as no text at all. The bare symbol nil\n"
                    "is this built-in itself.",
         .errors = "",
         .example = "(list (nil) (type (nil)))",
         .shows = "=> ( \"nil\")"}},
    {"atom", atom, Exactly(1), "(atom x) -> 1 unless x is a non-empty list",
     Doc{.args = "x: any value",
         .returns = "() when x is a list with at least one element, else 1: the empty list,\n"
                    "numbers, strings, functions... are atoms.",
         .errors = "",
         .example = "(list (atom '()) (atom '(1)) (atom \"\"))",
         .shows = "=> (1 () 1)"}},
    {"eq", eq, Exactly(2), "(eq a b) -> 1 when a and b are structurally equal",
     Doc{.args = "a: any value but a native\nb: any value but a native",
         .returns = "1 when a and b are of the same kind and equal element by element, else ().\n"
                    "1 and 1.0 differ in kind; two separately made lists with equal elements are\n"
                    "equal.",
         .errors = "\"Param type wrong\" when either value is a native (a built-in, a file...).",
         .example = "(list (eq '(1 2) '(1 2)) (eq 1 1.0) (eq \"a\" \"a\"))",
         .shows = "=> (1 () 1)"}},
    {"car", car, Exactly(1), "(car list) -> the first element",
     Doc{.args = "list: list",
         .returns = "The first element of list.",
         .errors = "\"Car empty list\" for an empty list; \"car: X\" for a value X that is not a\n"
                   "list, shown in its printed form (car: 5, car: \"abc\").",
         .example = "(car '(1 2 3))",
         .shows = "=> 1"}},
    {"cdr", cdr, Exactly(1), "(cdr list) -> the elements after the first",
     Doc{.args = "list: list",
         .returns = "A list of every element after the first; () for an empty list.",
         .errors = "\"Param type wrong\" when list is not a list.",
         .example = "(list (cdr '(1 2 3)) (cdr '()))",
         .shows = "=> ((2 3) ())"}},
    {"cons", cons, Exactly(2), "(cons x list) -> a new list with x in front",
     Doc{.args = "x: any value\nlist: list",
         .returns = "A new list: x, then the elements of list. list itself is not changed.",
         .errors = "\"Param type wrong\" when list is not a list.",
         .example = "(list (cons 1 '(2 3)) (cons '(1) '()))",
         .shows = "=> ((1 2 3) ((1)))"}},
    {"quote", quote, Exactly(1), "(quote x) -> x unevaluated",
     Doc{.args = "x: any expression, not evaluated",
         .returns = "x exactly as written: a symbol stays a symbol, a list stays a list.\n"
                    "'(a b) is read as a quoted list, which evaluates to the list (a b).",
         .errors = "",
         .example = "(list (quote x) (quote (+ 1 2)))",
         .shows = "=> (x (+ 1 2))"}},
    {"eval", eval, Exactly(1), "(eval x) -> x evaluated again; a string is read first",
     Doc{.args = "x: any value; a string is read as source text",
         .returns =
             "For a string: every expression in its text evaluated in the calling scope, and\n"
             "the value of the last (nil for \"\"); \";\" does not start a comment there.\n"
             "For any other value: the value evaluated once more, so a list is called and a\n"
             "symbol is looked up.",
         .errors = "Any error of the second evaluation, unchanged.",
         .example = "(list (eval '(+ 1 2)) (eval \"(+ 1 2) (+ 3 4)\"))",
         .shows = "=> (3 7)"}},
    {"cond", cond, AtLeast(1), "(cond (test expr) ...) -> expr of the first true test",
     Doc{.args = "(test expr): clauses, each a list of two expressions, not evaluated up front",
         .returns = "The clauses are tried in order: the first whose test is true has its expr\n"
                    "evaluated and returned. nil when no test is true. False are nil, (), 0, 0.0\n"
                    "and \"\"; every other value is true.",
         .errors = "For the clause being tried: \"Param type wrong\" when it is not a list,\n"
                   "\"Param number wrong\" when it does not hold exactly two expressions. Clauses\n"
                   "after the chosen one are not looked at.",
         .example = "(cond (0 \"zero\") (\"\" \"empty\") (\"x\" \"text\"))",
         .shows = "=> \"text\""}},
    {"print", print, AnyCount, "(print x ...) -> writes the values separated by spaces",
     Doc{.args = "x: any values, evaluated in order",
         .returns = "nil. Writes the values to standard output, separated by one space, without a\n"
                    "line feed: a string as its bytes, without quotes; every other value in its\n"
                    "printed form (strings inside lists keep their quotes; floats show six\n"
                    "decimals).",
         .errors = "The first error of evaluating an argument; nothing is written then.",
         .example = "(print \"a\" 1 1.5 '(\"s\"))",
         .shows = "a 1 1.500000 (\"s\")"}},
    {"println", println, AnyCount, "(println x ...) -> print, then a line feed",
     Doc{.args = "x: any values, evaluated in order",
         .returns = "nil. Writes what print writes, then a line feed; (println) writes only the\n"
                    "line feed.",
         .errors = "The first error of evaluating an argument; nothing is written then.",
         .example = "(println \"total:\" (+ 1 2))",
         .shows = "total: 3"}},
};

void registerCoreForms() { RegisterBuiltins(kCoreForms); }

}  // namespace loam
