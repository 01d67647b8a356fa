// Registration of built-in groups into the root environment.
#include "core/registry.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>

namespace loam {

namespace {
std::unordered_map<std::string_view, const char*>& usages() {
  static auto* table = new std::unordered_map<std::string_view, const char*>();
  return *table;
}
BuiltinFilter filter = nullptr;
}  // namespace

void SetBuiltinFilter(BuiltinFilter f) { filter = f; }

void RegisterBuiltins(std::span<const BuiltinDef> table, std::source_location group) {
  for (const BuiltinDef& def : table) {
    if (filter && !filter(def.name, group.file_name())) continue;
    const Sym* name = Sym::Intern(def.name);
    if (name->rootBound) {
      std::fprintf(stderr, "loam: built-in registered twice: %s\n", def.name);
      std::abort();
    }
    auto* n = new (GC_MALLOC_UNCOLLECTABLE(sizeof(Native))) Native();
    n->name = name->name;
    n->Method = def.fn;
    n->count = def.count;
    n->countAt = group;
    BindRoot(name, Token::MakeNative(n));
    usages()[name->view()] = def.usage;
  }
}

std::string_view BuiltinUsage(std::string_view name) {
  auto it = usages().find(name);
  return it == usages().end() ? std::string_view() : it->second;
}

}  // namespace loam
