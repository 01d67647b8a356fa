// Registration of built-ins into the root environment.
//
// Each group of built-ins ends its file with a table of {Lisp name, function, usage} and a
// register function that hands the table over in one call. src/builtins.cpp lists every
// group. Registration happens once at start-up, before any script runs.
#pragma once

#include <span>
#include <string_view>

#include "core/lisp.h"

namespace loam {

struct BuiltinDef {
  const char* name;   // the Lisp name
  NativeFn fn;        // the implementation
  const char* usage;  // one line: how it is called
};

// Binds every entry of the table in the root as a native named after its Lisp name.
// A name registered twice is a programming error and aborts start-up.
void RegisterBuiltins(std::span<const BuiltinDef> table);

// The usage line of a registered built-in ("" when unknown).
std::string_view BuiltinUsage(std::string_view name);

// Registers every group of built-ins and binds `version`; idempotent.
void RegisterAllBuiltins();

}  // namespace loam
