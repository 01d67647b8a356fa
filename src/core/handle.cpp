// Handles: close, for any value that stands for a host object that can be closed.
#include "core/args.h"
#include "core/registry.h"

namespace loam {

// Only a handle that exists and reports itself closable is closed; every other native is a type
// error.
Error Native::Close() const {
  if (Handle && Handle->closable()) return Handle->close();
  return ErrFitType();
}

static Result close(const Native&, Args& a) {
  Token v = TRY(a.eval(0));
  // Only native values can be closed; a number or list fails at once.
  if (v.type != Type::Native) return ErrFitType();
  // A value carrying a native record closes through it; otherwise the token's host object is
  // tried.
  if (const Native* n = v.native()) {
    TRY(n->Close());
    return NilToken;
  }
  if (!v.host || !v.host->closable()) return ErrFitType();
  // The host's own close error, such as closing a channel twice, is passed back unchanged.
  TRY(v.host->close());
  return NilToken;
}

static const BuiltinDef kHandles[] = {
    {"close", close, Exactly(1), "(close handle) -> nil; closes a file, channel, connection...",
     Doc{.args = "handle: a file, a channel, a database connection or another closable handle",
         .returns = "nil, once the handle is closed.",
         .errors =
             "The close operation's own error (\"close of a closed channel\" for a channel\n"
             "closed twice); \"Param type wrong\" for a value that cannot be closed (a number,\n"
             "a dictionary, a built-in).",
         .example = "(define c (chan 1))\n(close c)\n(catch (close c))",
         .shows = "=> \"close of a closed channel\n    (close c)\""}},
};

void registerHandles() { RegisterBuiltins(kHandles); }

}  // namespace loam
