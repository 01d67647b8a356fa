// Registration of built-ins into the root environment.
//
// Each group of built-ins ends its file with a table of {Lisp name, function, argument
// count, usage} and a register function that hands the table over in one call. The
// function is named after the Lisp name; where that is a C++ keyword it takes a trailing
// underscore (if_, and_, float_). src/builtins.cpp lists every
// group. Registration happens once at start-up, before any script runs.
#pragma once

#include <source_location>
#include <span>
#include <string_view>

#include "core/lisp.h"

namespace loam {

struct BuiltinDef {
  const char* name;   // the Lisp name
  NativeFn fn;        // the implementation
  ArgCount count;     // how many arguments it takes, checked before fn runs
  const char* usage;  // one line: how it is called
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

// Registers every group of built-ins and binds `version`; idempotent.
void RegisterAllBuiltins();

}  // namespace loam
