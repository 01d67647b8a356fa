// Allocation on the collected heap.
//
// Every value the interpreter shares (strings, list sequences, function records,
// environments, host objects) lives on the tracing collector's heap, so cycles between
// environments and the functions they bind are reclaimed. Pointers to collected objects
// must be reachable from a root: a stack, a register, static data or another collected
// object. Memory from malloc is not scanned; `new` is the collector's own (uncollectable
// blocks, scanned, freed by delete), so every thread that allocates must be registered.
#pragma once

#include <gc/gc.h>
#include <gc/gc_allocator.h>
#include <gc/gc_cpp.h>

#include <cstddef>
#include <new>
#include <utility>

namespace loam {

// Allocates and constructs a T that may hold pointers to other collected objects.
// T's destructor never runs; T must not own malloc'ed memory.
template <class T, class... A>
T* gcNew(A&&... args) {
  void* p = GC_MALLOC(sizeof(T));
  if (!p) throw std::bad_alloc();
  return new (p) T(std::forward<A>(args)...);
}

// Raw memory for pointer-free data (string bytes): the collector does not scan it.
inline void* gcAtomic(size_t n) {
  void* p = GC_MALLOC_ATOMIC(n);
  if (!p) throw std::bad_alloc();
  return p;
}

// Raw memory that may hold pointers to collected objects.
inline void* gcScanned(size_t n) {
  void* p = GC_MALLOC(n);
  if (!p) throw std::bad_alloc();
  return p;
}

// A std::allocator replacement for containers that live inside collected objects:
// their storage is scanned and reclaimed with them.
template <class T>
using GcAllocator = gc_allocator<T>;

// Starts the collector; called once by the program entry (and by test mains).
void InitCollector();

}  // namespace loam
