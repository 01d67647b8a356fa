// Calling a Lisp function value from host code.
#include "core/call.h"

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

Result CallFunction(Lisp* env, const Token& fn, std::span<const Token> args) {
  ListBuilder call(args.size() + 1);
  call.push(fn);
  for (const Token& a : args) call.push(AsData(a));
  return env->Exec(call.build());
}

Result CallFunction(Lisp* env, const Token& fn, std::initializer_list<HostValue> args) {
  ListBuilder call(args.size() + 1);
  call.push(fn);
  for (const HostValue& a : args) call.push(AsData(a.token));
  return env->Exec(call.build());
}

}  // namespace loam
