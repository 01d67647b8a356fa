// Finding and loading modules.
#include <string>

#include "core/args.h"
#include "core/lisp.h"
#include "core/registry.h"
#include "platform/platform.h"

namespace loam {

// Reads a file by its name, or by its name with ".lsp" appended.
Outcome<std::string> loadFromFile(const std::string& path) {
  std::string error;
  if (auto src = platform::ReadFile(path, error)) return std::move(*src);
  if (auto src = platform::ReadFile(path + ".lsp", error)) return std::move(*src);
  return Fail(error);
}

Result Lisp::Import(std::string_view module) {
  if (existsModule(module)) return NilToken;
  auto source = loadFromFile(std::string(module));
  if (source.err) return Fail("Module " + std::string(module) + " not found.");
  return LoadFromSrc(source.value, module);
}

// (import) -> the import-path function; (import name) -> loads the module once.
static Result import(const Native&, Args& a) {
  TRY(a.countBetween(0, 1));
  if (a.empty()) return a.env()->Symbol(syms::importPath);
  std::string_view module = TRY(a.evalString(0));
  return a.env()->Import(module);
}

static const BuiltinDef kLoader[] = {
    {"import", import, "(import name) -> loads a module once per scope chain"},
};

void registerLoader() { RegisterBuiltins(kLoader); }

}  // namespace loam
