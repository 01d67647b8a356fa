// Function calls and analysed function bodies.
//
// A function's body is analysed on its second call into a tree of nodes that the call
// machinery runs instead of the body as written: parameters are read from their slot of the
// call environment, other names remember where they were found, and the core forms and the
// int arithmetic of the root run without a lookup. Every remembered fact has a guard that is
// cheap to test, and when a guard fails the node evaluates its expression as written, so
// the nodes never change what a body does:
//
// - a form or operator of the root (if, begin, not, quote, + - * % < > <= >= == !=) is run
//   directly only while no scope has ever bound its name (Sym::boundBelowRoot never clears);
// - a parameter lives in its slot of the call environment for the whole call: a definition
//   cannot replace it and bindings are never removed;
// - any other name is looked up first among the bindings the call environment gained at run
//   time (define, eval, a macro expanding in it), then where the last walk of the closure's
//   scopes found it, for as long as no binding of that name has been made anywhere since
//   (Sym::bindEpoch).
#pragma once

#include "core/lisp.h"
#include "core/stack.h"

namespace loam {

struct Node;

// What analysing a body produced: its root node, or none when the body is run as written
// (a rest parameter, a repeated parameter name).
struct Code {
  const Node* body = nullptr;
};

// The one dispatch of a call whose head has been evaluated to `f`, for Exec and for the
// analysed bodies alike: a function runs through `callFunc(f.fn)`, a built-in gets the
// arguments as written (and their analysed nodes when `nodes` is set), a macro expands
// them; any other value fails with "Not a function: ". Each first checks the stack room
// its kind needs, and a failure gains the context line of `call`, the call as written.
template <class CallFunc>
[[gnu::always_inline]] inline Result DispatchCall(Lisp* env, const Token& f, const Token& call,
                                                  const Node* const* nodes, CallFunc callFunc) {
  Result r = NilToken;
  if (f.type == Type::Func) [[likely]] {
    if (stackNearlyExhausted()) [[unlikely]]
      return StackOverflowError();
    r = callFunc(f.fn);
  } else if (f.type == Type::Native) {
    if (stackNearlyExhaustedForBuiltins()) [[unlikely]]
      return StackOverflowError();
    r = evalNative(env, f, call.items().subspan(1), nodes);
  } else if (f.type == Type::Macro) {
    if (stackNearlyExhausted()) [[unlikely]]
      return StackOverflowError();
    r = evalMacro(env, f, call.items().subspan(1));
  } else {
    return NotAFunction(call);
  }
  if (!r) [[unlikely]]
    return CallFailed(r.err, call);
  return r;
}

// An expression analysed for running many times in scopes that have no parameters (the
// passes of a loop); RunNode (lisp.h) runs it in one.
const Node* AnalyseForScope(const Token& expr);
// Runs analysed expressions in order in env, after an interrupt check: the first error,
// else nil.
Result RunNodes(const Node* const* nodes, size_t count, Lisp* env);
// The passes of a condition loop once its expressions are analysed: nodes[0] is the
// condition, nodes[1..count] the body. Each pass starts in a scope of its own below
// `scope` (NextPassEnv from `pass`, the previous pass's scope); nil once the condition is
// false, or the first error.
Result RunLoop(const Node* const* nodes, size_t count, Lisp* scope, Lisp* pass, const Str* name,
               uint32_t slots);

}  // namespace loam
