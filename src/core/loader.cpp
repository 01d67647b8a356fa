// Finding and loading modules.
#include <string>

#include "core/lisp.h"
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

}  // namespace loam
