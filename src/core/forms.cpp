// The core forms: nil atom eq car cdr cons quote eval cond print println.
#include <string>

#include "core/args.h"
#include "core/registry.h"
#include "platform/platform.h"

namespace loam {

static constexpr std::string_view kCarEmptyList = "Car empty list";

static Result nil(const Native&, Args&) { return NilToken; }

static Result atom(const Native&, Args& a) {
  Token v = TRY(a.eval(0));
  return Truth(!(v.type == Type::List && v.seq));
}

static Result eq(const Native&, Args& a) {
  Token x = TRY(a.eval(0));
  Token y = TRY(a.eval(1));
  if (x.type == Type::Native || y.type == Type::Native) return ErrFitType();
  return Truth(x.Eq(y));
}

static Result car(const Native&, Args& a) {
  Token v = TRY(a.eval(0));
  if (v.type != Type::List) return Fail("car: " + v.String());
  if (!v.seq) return Fail(kCarEmptyList);
  return v.items()[0];
}

static Result cdr(const Native&, Args& a) {
  Token v = TRY(a.eval(0));
  if (v.type != Type::List) return ErrFitType();
  if (v.size() <= 1) return EmptyList;
  Token rest = v;  // shares the sequence: lists are never modified
  rest.start += 1;
  return rest;
}

static Result cons(const Native&, Args& a) {
  Token head = TRY(a.eval(0));
  Token tail = TRY(a.evalListToken(1));
  // The tail is never changed: the new list either claims free room in front of the
  // tail's storage or gets storage of its own (see ConsList), so consing in a loop stays
  // linear.
  return ConsList(head, tail);
}

static Result quote(const Native&, Args& a) { return a.raw(0); }

static Result eval(const Native&, Args& a) {
  Token v = TRY(a.eval(0));
  EvalWatcher* watcher = CurrentEvalWatcher();
  return watcher ? watcher->evaluate(a.env(), v) : EvalValue(a.env(), v);
}

static Result cond(const Native&, Args& a) {
  for (const Token& clause : a.all()) {
    if (clause.type != Type::List) return ErrFitType();
    if (clause.size() != 2) return ErrParaNum();
    Token test = TRY(a.scope()->Exec(clause.items()[0]));
    if (test.Bool()) return a.scope()->Exec(clause.items()[1]);
  }
  return NilToken;
}

// Top-level strings print as their bytes; everything else in its printed form.
static Outcome<std::string> printedArgs(Args& a) {
  std::string out;
  for (size_t i = 0; i < a.size(); ++i) {
    Token v = TRY(a.eval(i));
    if (i) out += ' ';
    if (v.type == Type::String) {
      out += v.text();
    } else {
      v.appendTo(out);
    }
  }
  return out;
}

// Writes the text to standard output; a failed write (a full disk, a closed pipe) is the
// call's error, "write /dev/stdout: <reason>".
static Result writeOut(std::string_view text) {
  TRY(platform::WriteStdout(text));
  return NilToken;
}

static Result print(const Native&, Args& a) {
  std::string text = TRY(printedArgs(a));
  return writeOut(text);
}

static Result println(const Native&, Args& a) {
  std::string text = TRY(printedArgs(a));
  text += '\n';
  return writeOut(text);
}

static const BuiltinDef kCoreForms[] = {
    {"nil", nil, Exactly(0), "(nil) -> nothing"},
    {"atom", atom, Exactly(1), "(atom x) -> 1 unless x is a non-empty list"},
    {"eq", eq, Exactly(2), "(eq a b) -> 1 when a and b are structurally equal"},
    {"car", car, Exactly(1), "(car list) -> the first element"},
    {"cdr", cdr, Exactly(1), "(cdr list) -> the elements after the first"},
    {"cons", cons, Exactly(2), "(cons x list) -> a new list with x in front"},
    {"quote", quote, Exactly(1), "(quote x) -> x unevaluated"},
    {"eval", eval, Exactly(1), "(eval x) -> x evaluated again; a string is read first"},
    {"cond", cond, AtLeast(1), "(cond (test expr) ...) -> expr of the first true test"},
    {"print", print, AnyCount, "(print x ...) -> writes the values separated by spaces"},
    {"println", println, AnyCount, "(println x ...) -> print, then a line feed"},
};

void registerCoreForms() { RegisterBuiltins(kCoreForms); }

}  // namespace loam
