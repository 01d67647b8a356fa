// Lists: list count list-ref for-each map filter reduce append take but-last reverse.
// Every list returned is new; operand lists are never changed.
#include <algorithm>
#include <string>

#include "core/args.h"
#include "core/call.h"
#include "core/registry.h"

namespace loam {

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
  size_t n = SIZE_MAX;
  for (size_t i = 1; i < a.size(); ++i) {
    Token l = TRY(a.eval(i));
    if (l.type != Type::List) return ErrFitType();
    lists.push_back(l);
    n = std::min(n, l.size());
  }
  expect(n);
  TokenVec row(lists.size());
  for (size_t k = 0; k < n; ++k) {
    for (size_t j = 0; j < lists.size(); ++j) row[j] = lists[j].items()[k];
    keep(TRY(callOnElements(a.env(), fn, row)));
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
    Token keep = TRY(callOnElements(a.env(), pred, {&e, 1}));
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
    const Token pair[] = {acc, e};
    acc = TRY(callOnElements(a.env(), fn, pair));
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
  if (n < 0) return Fail(negativeCount(n));
  size_t keep = std::min(items.size(), static_cast<size_t>(n));
  return Token::MakeList(items.first(keep));
}

static Result butLast(const Native&, Args& a) {
  auto items = TRY(a.evalList(0));
  if (items.empty()) return EmptyList;
  return Token::MakeList(items.first(items.size() - 1));
}

static Result reverse(const Native&, Args& a) {
  auto items = TRY(a.evalList(0));
  ListBuilder out(items.size());
  for (size_t i = items.size(); i > 0; --i) out.push(items[i - 1]);
  return out.build();
}

static const BuiltinDef kList[] = {
    {"list", list, AnyCount, "(list x ...) -> a new list of the values"},
    {"count", count, Exactly(1), "(count list) -> the number of elements"},
    {"list-ref", listRef, Exactly(2), "(list-ref list index) -> the element at a zero-based index"},
    {"for-each", forEach, AtLeast(2),
     "(for-each f list ...) -> nil, after calling f once per position"},
    {"map", map, AtLeast(2), "(map f list ...) -> the results of f, one per position"},
    {"filter", filter, Exactly(2), "(filter pred list) -> the elements for which pred is true"},
    {"reduce", reduce, Exactly(3), "(reduce f init list) -> (f (f init e1) e2) ..."},
    {"append", append, AtLeast(1), "(append list ...) -> all elements in one new list"},
    {"take", take, Exactly(2), "(take n list) -> the first n elements"},
    {"but-last", butLast, Exactly(1), "(but-last list) -> all elements but the last"},
    {"reverse", reverse, Exactly(1), "(reverse list) -> the elements in reverse order"},
};

void registerList() { RegisterBuiltins(kList); }

}  // namespace loam
