// Handles: close, for any value that stands for a host object that can be closed.
#include "core/args.h"
#include "core/registry.h"

namespace loam {

Error Native::Close() const {
  if (Handle && Handle->closable()) return Handle->close();
  return ErrFitType();
}

static Result close(const Native&, Args& a) {
  Token v = TRY(a.eval(0));
  if (v.type != Type::Native) return ErrFitType();
  if (const Native* n = v.native()) {
    TRY(n->Close());
    return NilToken;
  }
  if (!v.host || !v.host->closable()) return ErrFitType();
  TRY(v.host->close());
  return NilToken;
}

static const BuiltinDef kHandles[] = {
    {"close", close, Exactly(1), "(close handle) -> nil; closes a file, channel, connection..."},
};

void registerHandles() { RegisterBuiltins(kHandles); }

}  // namespace loam
