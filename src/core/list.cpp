// Lists: list count list-ref for-each map filter reduce append take but-last reverse.
// Every list returned is new; operand lists are never changed.
#include <algorithm>
#include <string>

#include "core/args.h"
#include "core/call.h"
#include "core/registry.h"

namespace loam {

// Implements the core list built-ins. Each native reads its operands through Args (eval, evalList,
// evalInt) and returns through TRY, so the first failing argument or callback ends the call with
// that error. Results are built fresh with ListBuilder, or with Token::MakeList over a leading
// span of the operand. The higher-order natives (for-each, map, filter, reduce) call their
// function value through callOnElements, which passes each element quoted in the caller's scope.
// kList pairs each native with its Lisp name, the ArgCount the call boundary checks before it
// runs, and its documentation, and registerList hands that table to RegisterBuiltins.
static std::string indexOutOfBounds(int64_t index, size_t length) {
  return "index out of bounds: " + std::to_string(index) + ", length: " + std::to_string(length);
}
static std::string negativeCount(int64_t n) {
  return "n must be non-negative, got " + std::to_string(n);
}

// Calls a function value on elements the way a script would write it: the list
// (f (quote e1) (quote e2) ...) evaluated in the caller's environment, so each element
// reaches the callee exactly as stored and `quote` means whatever it means there.
static Result callOnElements(Lisp* env, const Token& fn, std::span<const Token> elements) {
  return ApplyValues(env, fn, elements, Spelling::Quoted);
}

static Result list(const Native&, Args& a) {
  // list makes one element per argument, so the builder is sized to the argument count. Arguments
  // are evaluated left to right, and the first error stops the rest from being evaluated.
  ListBuilder out(a.size());
  for (size_t i = 0; i < a.size(); ++i) out.push(TRY(a.eval(i)));
  return out.build();
}

static Result count(const Native&, Args& a) {
  auto items = TRY(a.evalList(0));
  return Token::MakeInt(static_cast<int64_t>(items.size()));
}

static Result listRef(const Native&, Args& a) {
  auto items = TRY(a.evalList(0));
  int64_t index = TRY(a.evalInt(1));
  // The negative test comes first, so the cast to unsigned only ever sees non-negative values;
  // negative indices are rejected rather than counted from the end. For example, index 3 on a
  // 3-element list fails because 3 >= 3.
  if (index < 0 || static_cast<uint64_t>(index) >= items.size())
    return Fail(indexOutOfBounds(index, items.size()));
  return items[static_cast<size_t>(index)];
}

// The routine behind for-each and map: the function, then one or more lists; one call per
// position up to the shortest list. `keep` receives each call's result.
template <class Keep, class Expect>
static Error applyToLists(Args& a, Keep keep, Expect expect) {
  Token fn = TRY(a.eval(0));
  TokenVec lists;
  // n starts at SIZE_MAX so the first list sets it, and each later list can only lower it. The
  // AtLeast(2) counts of for-each and map guarantee at least one list, so n always ends up as a
  // real length.
  size_t n = SIZE_MAX;
  for (size_t i = 1; i < a.size(); ++i) {
    Token l = TRY(a.eval(i));
    // Every list is evaluated and type-checked before f is called at all, so a non-list in any
    // position fails without running f once.
    if (l.type != Type::List) return ErrFitType();
    lists.push_back(l);
    n = std::min(n, l.size());
  }
  // The shortest length is known before the first call, which lets map reserve room for exactly n
  // results.
  expect(n);
  // One row buffer is reused for every position and holds element k of each list. For (map + '(1
  // 2) '(10 20 30)), n is 2 and the rows are (1 10) and then (2 20), giving (11 22).
  TokenVec row(lists.size());
  for (size_t k = 0; k < n; ++k) {
    for (size_t j = 0; j < lists.size(); ++j) row[j] = lists[j].items()[k];
    // TRY returns on the first failing call, so no later positions are visited and keep never sees
    // a failed result.
    keep(TRY(callOnElements(a.scope(), fn, row)));
  }
  return {};
}

static Result forEach(const Native&, Args& a) {
  TRY(applyToLists(
      a, [](const Token&) {}, [](size_t) {}));
  return NilToken;
}

static Result map(const Native&, Args& a) {
  ListBuilder out;
  TRY(applyToLists(
      a, [&out](const Token& r) { out.push(r); }, [&out](size_t n) { out.reserve(n); }));
  return out.build();
}

static Result filter(const Native&, Args& a) {
  Token pred = TRY(a.eval(0));
  auto items = TRY(a.evalList(1));
  ListBuilder out;
  for (const Token& e : items) {
    // The predicate gets a one-element span, and its result is judged by Bool(). The element
    // itself, not the predicate's value, is what gets kept.
    Token keep = TRY(callOnElements(a.scope(), pred, {&e, 1}));
    if (keep.Bool()) out.push(e);
  }
  return out.build();
}

// A left fold: the accumulator is always the first argument.
static Result reduce(const Native&, Args& a) {
  Token fn = TRY(a.eval(0));
  Token acc = TRY(a.eval(1));
  auto items = TRY(a.evalList(2));
  for (const Token& e : items) {
    // The accumulator always comes first and the element second. For (reduce + 0 '(1 2 3 4)), acc
    // goes 1, 3, 6, 10. An empty list returns init without ever calling fn.
    const Token pair[] = {acc, e};
    acc = TRY(callOnElements(a.scope(), fn, pair));
  }
  return acc;
}

static Result append(const Native&, Args& a) {
  ListBuilder out;
  for (size_t i = 0; i < a.size(); ++i)
    for (const Token& t : TRY(a.evalList(i))) out.push(t);
  return out.build();
}

static Result take(const Native&, Args& a) {
  int64_t n = TRY(a.evalInt(0));
  auto items = TRY(a.evalList(1));
  // Both arguments are evaluated before this check, so an error in the list argument is reported
  // ahead of a negative n. Once n is known to be non-negative, the cast is exact, and min caps it
  // at the length: (take 5 '(a b c)) keeps 3.
  if (n < 0) return Fail(negativeCount(n));
  size_t keep = std::min(items.size(), static_cast<size_t>(n));
  return Token::MakeList(items.first(keep));
}

static Result butLast(const Native&, Args& a) {
  auto items = TRY(a.evalList(0));
  // An empty list returns early so that size() - 1 cannot wrap around to a huge unsigned count.
  if (items.empty()) return EmptyList;
  return Token::MakeList(items.first(items.size() - 1));
}

static Result reverse(const Native&, Args& a) {
  auto items = TRY(a.evalList(0));
  ListBuilder out(items.size());
  // The index counts down from size and reads i - 1, so the loop stops at 0 without an unsigned
  // index ever going below zero.
  for (size_t i = items.size(); i > 0; --i) out.push(items[i - 1]);
  return out.build();
}

// Each entry gives the Lisp name, the method, the ArgCount enforced before the method runs, a
// one-line signature, and the Doc fields with an example and its printed result.
static const BuiltinDef kList[] = {
    {"list", list, AnyCount, "(list x ...) -> a new list of the values",
     Doc{.args = "x: any values, evaluated in order",
         .returns = "A new list of the values; (list) is ().",
         .errors = "",
         .example = "(list 1 \"two\" (+ 1 2))",
         .shows = "=> (1 \"two\" 3)"}},
    {"count", count, Exactly(1), "(count list) -> the number of elements",
     Doc{.args = "list: list",
         .returns = "The number of elements of list, an int.",
         .errors = "\"Param type wrong\" when list is not a list (use length for strings).",
         .example = "(count '(a b c))",
         .shows = "=> 3"}},
    {"list-ref", listRef, Exactly(2), "(list-ref list index) -> the element at a zero-based index",
     Doc{.args =
             "list: list\nindex: int, counted from 0; negative indices do not count from the end",
         .returns = "The element at index.",
         .errors = "\"index out of bounds: I, length: N\" when index is not within the list.",
         .example = "(list (list-ref '(a b c) 1) (catch (list-ref '(a b c) 3)))",
         .shows = "=> (b \"index out of bounds: 3, length: 3\n    (list-ref '(a b c) 3)\")"}},
    {"for-each", forEach, AtLeast(2),
     "(for-each f list ...) -> nil, after calling f once per position",
     Doc{.args = "f: a function (or built-in) taking one argument per list\n"
                 "list ...: one or more lists",
         .returns = "nil, after calling f with the first elements of every list, then the second\n"
                    "ones, and so on up to the end of the shortest list.",
         .errors = "The first error of a call of f; the calls after it are not made.",
         .example = "(for-each (lambda (name n) (println name n)) '(\"a\" \"b\") '(1 2))",
         .shows = "a 1\nb 2"}},
    {"map", map, AtLeast(2), "(map f list ...) -> the results of f, one per position",
     Doc{.args = "f: a function (or built-in) taking one argument per list\n"
                 "list ...: one or more lists",
         .returns = "A new list of the results of f called with the k-th elements of every list,\n"
                    "up to the end of the shortest list.",
         .errors = "The first error of a call of f.",
         .example = "(list (map (lambda (x) (* x x)) '(1 2 3)) (map + '(1 2) '(10 20 30)))",
         .shows = "=> ((1 4 9) (11 22))"}},
    {"filter", filter, Exactly(2), "(filter pred list) -> the elements for which pred is true",
     Doc{.args = "pred: a function of one argument\nlist: list",
         .returns = "A new list of the elements for which pred returns a true value, in order.",
         .errors = "The first error of a call of pred.",
         .example = "(filter (lambda (x) (> x 2)) '(1 5 2 7))",
         .shows = "=> (5 7)"}},
    {"reduce", reduce, Exactly(3), "(reduce f init list) -> (f (f init e1) e2) ...",
     Doc{.args = "f: a function of two arguments: the value so far, then an element\n"
                 "init: the starting value\nlist: list",
         .returns = "The value after calling f for every element from the left; init for an empty\n"
                    "list.",
         .errors = "The first error of a call of f.",
         .example =
             "(list (reduce + 0 '(1 2 3 4)) (reduce (lambda (acc x) (cons x acc)) '() '(1 2 3)))",
         .shows = "=> (10 (3 2 1))"}},
    {"append", append, AtLeast(1), "(append list ...) -> all elements in one new list",
     Doc{.args = "list ...: one or more lists",
         .returns = "A new list of the elements of every list, in order.",
         .errors = "\"Param type wrong\" for a value that is not a list.",
         .example = "(append '(1 2) '() '(3))",
         .shows = "=> (1 2 3)"}},
    {"take", take, Exactly(2), "(take n list) -> the first n elements",
     Doc{.args = "n: int, 0 or more\nlist: list",
         .returns = "A new list of the first n elements, or of all when the list is shorter.",
         .errors = "\"n must be non-negative, got N\" for a negative n.",
         .example = "(list (take 2 '(a b c)) (take 5 '(a b c)))",
         .shows = "=> ((a b) (a b c))"}},
    {"but-last", butLast, Exactly(1), "(but-last list) -> all elements but the last",
     Doc{.args = "list: list",
         .returns = "A new list without the last element; () for ().",
         .errors = "",
         .example = "(but-last '(1 2 3))",
         .shows = "=> (1 2)"}},
    {"reverse", reverse, Exactly(1), "(reverse list) -> the elements in reverse order",
     Doc{.args = "list: list",
         .returns = "A new list of the same elements, last first.",
         .errors = "",
         .example = "(reverse '(1 2 3))",
         .shows = "=> (3 2 1)"}},
};

void registerList() { RegisterBuiltins(kList); }

}  // namespace loam
