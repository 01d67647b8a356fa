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

namespace loam {

struct Node;

// What analysing a body produced: its root node, or none when the body is run as written
// (a rest parameter, a repeated parameter name).
struct Code {
  const Node* body = nullptr;
};

// An expression analysed for running many times in scopes that have no parameters (the
// passes of a loop), and running it in one: the value and error evaluating it there gives.
const Node* AnalyseForScope(const Token& expr);
Result RunNode(const Node* node, Lisp* env);

}  // namespace loam
