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
// Every registered entry by name, and the groups in registration order. Written only at
// start-up; the tables they point into are static.
std::unordered_map<std::string_view, const BuiltinDef*>& entries() {
  // Allocated once and never deleted, so the map is never destroyed and stays readable while the
  // program exits. Its keys view the tables' own names.
  static auto* table = new std::unordered_map<std::string_view, const BuiltinDef*>();
  return *table;
}
std::vector<BuiltinGroup>& groups() {
  static auto* list = new std::vector<BuiltinGroup>();
  return *list;
}
BuiltinFilter filter = nullptr;

// A name recorded again replaces the earlier entry. A group is one run of consecutive calls from
// the same file: entries from file A, then B, then A again make three groups.
void record(const BuiltinDef& def, std::string_view file) {
  entries()[def.name] = &def;
  std::vector<BuiltinGroup>& all = groups();
  if (all.empty() || all.back().file != file) all.push_back({file, {}});
  all.back().entries.push_back(&def);
}
}  // namespace

void SetBuiltinFilter(BuiltinFilter f) { filter = f; }

void RegisterBuiltins(std::span<const BuiltinDef> table, std::source_location group) {
  for (const BuiltinDef& def : table) {
    // A filtered name is neither bound nor recorded, so FindBuiltin and BuiltinGroups do not know
    // it either.
    if (filter && !filter(def.name, group.file_name())) continue;
    const Sym* name = Sym::Intern(def.name);
    if (name->rootBound) {
      std::fprintf(stderr, "loam: built-in registered twice: %s\n", def.name);
      std::abort();
    }
    // The native lives in memory the collector never frees but still scans, since the root binding
    // refers to it.
    auto* n = new (GC_MALLOC_UNCOLLECTABLE(sizeof(Native))) Native();
    n->name = name->name;
    n->Method = def.fn;
    n->count = def.count;
    n->countAt = group;
    BindRoot(name, Token::MakeNative(n));
    record(def, group.file_name());
  }
}

// Nothing is bound here, and neither the filter nor the duplicate check applies; the entries only
// become findable and listed.
void DocumentValues(std::span<const BuiltinDef> table, std::source_location group) {
  for (const BuiltinDef& def : table) record(def, group.file_name());
}

std::string_view BuiltinUsage(std::string_view name) {
  const BuiltinDef* def = FindBuiltin(name);
  return def ? def->usage : std::string_view();
}

const BuiltinDef* FindBuiltin(std::string_view name) {
  auto it = entries().find(name);
  return it == entries().end() ? nullptr : it->second;
}

const std::vector<BuiltinGroup>& BuiltinGroups() { return groups(); }

}  // namespace loam
