// Calling a Lisp function value from host code: callbacks and handlers.
//
// NativeEval evaluates the list (fn arg ...) in an environment, so a function's arguments
// are evaluated once more on the way in: a list would run as a call and a symbol would be
// looked up. CallFunction passes host values as data instead, wrapping lists, folds and
// symbols in (quote x); numbers, strings, natives, functions and macros evaluate to
// themselves and pass unchanged.
#pragma once

#include <initializer_list>
#include <span>

#include "core/lisp.h"

namespace loam {

// A token that evaluates to the given value: lists, folds and symbols wrapped in (quote v).
Token AsData(const Token& value);

// Calls fn (a func, native or macro) with the arguments as data, through NativeEval on env.
// The call has the empty call name, so an error comes back with a context line beginning
// "( ". Returns the function's value, or its error.
Result CallFunction(Lisp* env, const Token& fn, std::initializer_list<HostValue> args);
Result CallFunction(Lisp* env, const Token& fn, std::span<const Token> args);

// How a call written out for host values spells each argument.
enum class Spelling {
  AsData,  // as AsData does: only lists, folds and symbols quoted
  Quoted,  // every value wrapped in (quote v)
};

// Calls fn on values exactly as evaluating (fn v1' v2' ...) in env would, where each vi' is
// vi spelt as chosen. When fn is a function and `quote` has its built-in meaning, the
// values are bound directly and no call list is built; the spelling then only shapes the
// context line of an error.
Result ApplyValues(Lisp* env, const Token& fn, std::span<const Token> values, Spelling spelling);

}  // namespace loam
