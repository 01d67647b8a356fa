// Registration of built-ins into the root environment.
//
// Each group of built-ins ends its file with a table of {Lisp name, function, argument
// count, usage, reference entry} and a register function that hands the table over in one
// call. The reference entry sits beside the registration so that a built-in added without
// one is seen in review; the reference test and the build of the manual fail without it. The
// function is named after the Lisp name; where that is a C++ keyword it takes a trailing
// underscore (if_, and_, float_). src/builtins.cpp lists every
// group. Registration happens once at start-up, before any script runs.
#pragma once

#include <source_location>
#include <span>
#include <string_view>
#include <vector>

#include "core/lisp.h"

namespace loam {

// A built-in's entry in the reference (`loam --doc NAME`, loam-builtins(7), the HTML
// page). Every field is plain text; lines are separated by "\n".
struct Doc {
  // One line per argument: "name: kind, meaning". An optional argument says "optional"
  // and what holds without it, and is in brackets in the usage line. "" when it takes none.
  const char* args = nullptr;
  // What a successful call returns, and what it does besides.
  const char* returns = nullptr;
  // The failures it reports itself, with their texts ("" when it has none of its own). The
  // argument errors "Param number wrong" and "Param type wrong", and errors of evaluating an
  // argument, apply to every built-in and are not repeated.
  const char* errors = nullptr;
  // A script that shows the built-in at work.
  const char* example = nullptr;
  // What the example shows: its standard output, then "=> " and the printed value of its
  // last expression unless that value is nil. The reference test checks it.
  const char* shows = nullptr;
  // Why the reference test does not run the example (it needs a server, a network, a
  // display...); nullptr for every example that can run anywhere.
  const char* notRun = nullptr;
};

struct BuiltinDef {
  const char* name;   // the Lisp name
  NativeFn fn;        // the implementation
  ArgCount count;     // how many arguments it takes, checked before fn runs
  const char* usage;  // one line: how it is called, "(name arg [optional] ...) -> result"
  Doc doc{};          // its reference entry
};

// Binds every entry of the table in the root as a native named after its Lisp name.
// A name registered twice is a programming error and aborts start-up. `group` records the
// file of the group that registers (see SetBuiltinFilter); a call with a wrong argument
// count fails with ErrParaNum naming that file and the line of the registration.
void RegisterBuiltins(std::span<const BuiltinDef> table,
                      std::source_location group = std::source_location::current());

// Decides which built-ins get bound: called at registration with the Lisp name and the
// source file of its group, it returns false to leave the name unbound. A host that must
// keep scripts away from the outside world (the fuzzing harness) sets it before
// RegisterAllBuiltins; the program never does.
using BuiltinFilter = bool (*)(std::string_view name, std::string_view groupFile);
void SetBuiltinFilter(BuiltinFilter filter);

// The usage line of a registered built-in ("" when unknown).
std::string_view BuiltinUsage(std::string_view name);

// The registration entry of a bound built-in, or of a documented value such as `version`;
// nullptr when unknown.
const BuiltinDef* FindBuiltin(std::string_view name);

// The built-ins of one group, as its file registered them, in table order.
struct BuiltinGroup {
  std::string_view file;  // the group's source file, as the compiler named it
  std::vector<const BuiltinDef*> entries;
};
// Every group, in registration order.
const std::vector<BuiltinGroup>& BuiltinGroups();

// Records the reference entries of values bound in the root that are not functions
// (`version`); fn is nullptr in such an entry and nothing is bound.
void DocumentValues(std::span<const BuiltinDef> table,
                    std::source_location group = std::source_location::current());

// Registers every group of built-ins and binds `version`; idempotent.
void RegisterAllBuiltins();

}  // namespace loam
