// Calling a Lisp function value from host code.
#include "core/call.h"

#include "core/stack.h"

namespace loam {

Token AsData(const Token& value) {
  bool needsQuote = value.type == Type::Symbol || value.type == Type::Fold ||
                    (value.type == Type::List && value.seq);
  if (!needsQuote) return value;
  ListBuilder quoted(2);
  quoted.push(Token::MakeSymbol(syms::quote));
  quoted.push(value);
  return quoted.build();
}

static Token spelt(const Token& value, Spelling spelling) {
  if (spelling == Spelling::AsData) return AsData(value);
  const Token quoted[] = {Token::MakeSymbol(syms::quote), value};
  return Token::MakeList(quoted);
}

// The call list the values stand for: (fn v1' v2' ...).
static Token callList(const Token& fn, std::span<const Token> values, Spelling spelling) {
  ListBuilder call(values.size() + 1);
  call.push(fn);
  for (const Token& v : values) call.push(spelt(v, spelling));
  return call.build();
}

Result ApplyValues(Lisp* env, const Token& fn, std::span<const Token> values, Spelling spelling) {
  // (quote v) evaluates to v as long as no scope has ever bound `quote`, and a function's
  // arguments are evaluated before anything else happens, so the values can be bound as
  // they are. Everything else (natives and macros see their arguments unevaluated) goes
  // through the written-out call.
  bool direct =
      fn.type == Type::Func && !syms::quote->boundBelowRoot.load(std::memory_order_relaxed);
  if (!direct) return env->Exec(callList(fn, values, spelling));
  static const Str* const noName = Str::Make("");
  if (callMustStop()) [[unlikely]]
    return CheckCallDepth();
  Result r = applyLambda(env, fn, values, noName);
  if (r.err) [[unlikely]]
    return withContext(r.err, noName, callList(fn, values, spelling).items().subspan(1));
  return r;
}

Result CallFunction(Lisp* env, const Token& fn, std::span<const Token> args) {
  return ApplyValues(env, fn, args, Spelling::AsData);
}

Result CallFunction(Lisp* env, const Token& fn, std::initializer_list<HostValue> args) {
  TokenVec values;
  values.reserve(args.size());
  for (const HostValue& a : args) values.push_back(a.token);
  return ApplyValues(env, fn, values, Spelling::AsData);
}

}  // namespace loam
