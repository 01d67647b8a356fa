// Threads that evaluate Lisp.
//
// The collector must know every thread that touches collected values, and a pointer held
// only in malloc'ed memory is invisible to it. SpawnThread keeps the task object in
// collected, uncollectable memory until the new thread has registered itself, and gives the
// thread a generous stack (deep recursion is caught by the stack guard, not by a crash).
#pragma once

#include <new>
#include <type_traits>
#include <utility>

#include "core/gc.h"
#include "platform/error_or.h"

namespace loam {

using ThreadEntry = void (*)(void*);

// Starts a detached thread running entry(arg) that the collector knows for its whole run.
// Every thread that allocates must be one: the collector's operator new backs all of `new`,
// and an allocation may start a collection, which aborts on a thread the collector does not
// know. arg must point to memory the collector sees (collected or from `new`).
platform::ErrorOr<void> StartCollectorThread(ThreadEntry entry, void* arg);

// Runs fn() as a blocking call: while it runs the collector neither signals nor pauses this
// thread, so a wait inside a library that does not resume after an interruption (libssh's
// blocking handshake) is never cut short, and a collection never waits for it. fn must not
// allocate (operator new is the collector's) nor store pointers to collected memory.
template <class F>
void RunBlocking(F&& fn) {
  using Fn = std::remove_reference_t<F>;
  GC_do_blocking(
      [](void* p) -> void* {
        (*static_cast<Fn*>(p))();
        return nullptr;
      },
      &fn);
}

namespace detail {
// StartCollectorThread that throws on failure.
void startThread(ThreadEntry entry, void* arg);
}  // namespace detail

// Runs task() on a new detached thread. The task's captures must be plain values, tokens
// or pointers to collected objects (no std::string or std::function inside).
template <class F>
void SpawnThread(F&& task) {
  using Task = std::decay_t<F>;
  void* mem = GC_MALLOC_UNCOLLECTABLE(sizeof(Task));
  if (!mem) throw std::bad_alloc();
  Task* held = new (mem) Task(std::forward<F>(task));
  try {
    detail::startThread(
        [](void* p) {
          Task* t = static_cast<Task*>(p);
          (*t)();
          t->~Task();
          GC_FREE(t);
        },
        held);
  } catch (...) {
    held->~Task();
    GC_FREE(held);
    throw;
  }
}

}  // namespace loam
