// src/plainheap/: the collector replaced by plain malloc for the sanitizer builds.
//
// The collector's interface over plain malloc, for sanitizer builds (LOAM_PLAIN_HEAP).
//
// AddressSanitizer cannot see inside the collector's heap: its objects have no redzones
// and a reclaimed object is handed out again without a trace, so overflows and stale
// pointers into collected memory go unnoticed. Linked in place of the collector, these
// functions give every collected object its own malloc block, which the sanitizer guards.
// Nothing is ever reclaimed (GC_FREE excepted), so no live object can be freed early,
// finalizers never run, and a run's memory grows with everything it allocates: fine for
// tests, not for real use.
//
// Blocks are allocated with the leak checker disabled: it treats them as roots, so plain
// heap memory they own (a std::string inside a host object) is not reported, while a
// block lost from every root still is.
#define GC_THREADS
#define GC_NO_THREAD_REDIRECTS
#include <dlfcn.h>
#include <gc/gc.h>
#include <gc/gc_mark.h>
#include <malloc.h>
#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define LOAM_LEAK_CHECKER 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define LOAM_LEAK_CHECKER 1
#endif
#ifdef LOAM_LEAK_CHECKER
#include <sanitizer/lsan_interface.h>
#endif

namespace {

std::atomic<size_t> allocated{0};
std::atomic<size_t> maxHeap{0};  // 0: no limit
std::atomic<bool> initialised{false};
GC_oom_func oomHandler = nullptr;
thread_local bool registered = false;

void* allocate(size_t n) {
  size_t total = allocated.fetch_add(n, std::memory_order_relaxed) + n;
  size_t cap = maxHeap.load(std::memory_order_relaxed);
  if (cap && total > cap) {
    allocated.fetch_sub(n, std::memory_order_relaxed);
    return oomHandler ? oomHandler(n) : nullptr;
  }
#ifdef LOAM_LEAK_CHECKER
  __lsan_disable();
#endif
  void* p = std::calloc(1, n ? n : 1);  // collected memory starts zeroed
#ifdef LOAM_LEAK_CHECKER
  __lsan_enable();
#endif
  if (!p) allocated.fetch_sub(n, std::memory_order_relaxed);
  return p;
}

}  // namespace

extern "C" {

// ---- Allocation ---------------------------------------------------------------------

void* GC_malloc(size_t n) { return allocate(n); }
void* GC_malloc_atomic(size_t n) { return allocate(n); }
void* GC_malloc_uncollectable(size_t n) { return allocate(n); }
void* GC_malloc_atomic_uncollectable(size_t n) { return allocate(n); }
void* GC_malloc_ignore_off_page(size_t n) { return allocate(n); }
void* GC_malloc_atomic_ignore_off_page(size_t n) { return allocate(n); }
void* GC_malloc_stubborn(size_t n) { return allocate(n); }
// Object kinds of their own (dictionary tables use one): every kind is plain memory here.
void** GC_new_free_list() { return static_cast<void**>(allocate(sizeof(void*))); }
unsigned GC_new_kind(void**, GC_word, int, int) { return 0; }
void* GC_generic_malloc(size_t n, int) { return allocate(n); }
void* GC_memalign(size_t align, size_t n) {
  void* p = nullptr;
  return GC_posix_memalign(&p, align, n) == 0 ? p : nullptr;
}
int GC_posix_memalign(void** out, size_t align, size_t n) {
#ifdef LOAM_LEAK_CHECKER
  __lsan_disable();
#endif
  int rc = posix_memalign(out, align, n ? n : 1);
#ifdef LOAM_LEAK_CHECKER
  __lsan_enable();
#endif
  if (rc == 0) std::memset(*out, 0, n);
  return rc;
}
void* GC_realloc(void* p, size_t n) {
  if (!p) return allocate(n);
  size_t old = malloc_usable_size(p);
  void* q = allocate(n);
  if (q) std::memcpy(q, p, old < n ? old : n);
  std::free(p);
  return q;
}
char* GC_strdup(const char* s) {
  if (!s) return nullptr;
  size_t n = std::strlen(s) + 1;
  auto* p = static_cast<char*>(allocate(n));
  if (p) std::memcpy(p, s, n);
  return p;
}
char* GC_strndup(const char* s, size_t n) {
  size_t len = strnlen(s, n);
  auto* p = static_cast<char*>(allocate(len + 1));
  if (p) std::memcpy(p, s, len);
  return p;
}
void GC_free(void* p) { std::free(p); }
void GC_change_stubborn(const void*) {}
void GC_end_stubborn_change(const void*) {}
void GC_ptr_store_and_dirty(void* p, const void* q) { *static_cast<const void**>(p) = q; }

// Interior pointers cannot be mapped back to a block: every pointer reads as "not a
// collected object", which makes gc_cleanup skip registering its finalizer.
void* GC_base(void*) { return nullptr; }
int GC_is_heap_ptr(const void*) { return 0; }
size_t GC_size(const void* p) { return malloc_usable_size(const_cast<void*>(p)); }

// ---- Set-up and tuning: accepted and ignored, except the heap limit -------------------

void GC_init() { initialised = true; }
int GC_is_init_called() { return initialised ? 1 : 0; }
void GC_deinit() {}
int GC_expand_hp(size_t) { return 1; }
void GC_set_max_heap_size(GC_word n) { maxHeap = n; }
void GC_set_free_space_divisor(GC_word) {}
GC_word GC_get_free_space_divisor() { return 3; }
void GC_set_all_interior_pointers(int) {}
int GC_get_all_interior_pointers() { return 1; }
void GC_set_finalize_on_demand(int) {}
int GC_get_finalize_on_demand() { return 0; }
void GC_set_java_finalization(int) {}
void GC_set_dont_expand(int) {}
void GC_set_full_freq(int) {}
void GC_set_max_retries(GC_word) {}
void GC_set_dont_precollect(int) {}
void GC_set_time_limit(unsigned long) {}
void GC_set_pages_executable(int) {}
void GC_set_min_bytes_allocd(size_t) {}
void GC_set_handle_fork(int) {}
void GC_set_find_leak(int) {}
void GC_set_no_dls(int) {}
void GC_set_force_unmap_on_gcollect(int) {}
void GC_set_warn_proc(GC_warn_proc) {}
static void noWarning(char*, GC_word) {}
GC_warn_proc GC_get_warn_proc() { return noWarning; }
void GC_set_oom_fn(GC_oom_func fn) { oomHandler = fn; }
GC_oom_func GC_get_oom_fn() { return oomHandler; }
void GC_set_on_heap_resize(GC_on_heap_resize_proc) {}
void GC_set_on_collection_event(GC_on_collection_event_proc) {}
void GC_set_finalizer_notifier(GC_finalizer_notifier_proc) {}
void GC_set_stop_func(GC_stop_func) {}
void GC_set_disable_automatic_collection(int) {}
void GC_enable_incremental() {}
int GC_is_incremental_mode() { return 0; }
void GC_start_incremental_collection() {}
int GC_collect_a_little() { return 0; }
void GC_disable() {}
void GC_enable() {}
int GC_is_disabled() { return 1; }
void GC_start_mark_threads() {}
void GC_use_threads_discovery() {}
void GC_register_displacement(size_t) {}
void GC_add_roots(void*, void*) {}
void GC_remove_roots(void*, void*) {}
void GC_clear_roots() {}
void GC_exclude_static_roots(void*, void*) {}
void GC_atfork_prepare() {}
void GC_atfork_parent() {}
void GC_atfork_child() {}
void GC_noop1(GC_word) {}
void GC_abort_on_oom() { std::abort(); }

// ---- Collection and statistics: nothing is ever collected -----------------------------

void GC_gcollect() {}
void GC_gcollect_and_unmap() {}
int GC_try_to_collect(GC_stop_func) { return 1; }
size_t GC_get_heap_size() { return allocated; }
size_t GC_get_free_bytes() { return 0; }
size_t GC_get_unmapped_bytes() { return 0; }
size_t GC_get_bytes_since_gc() { return allocated; }
size_t GC_get_total_bytes() { return allocated; }
size_t GC_get_memory_use() { return allocated; }
size_t GC_get_obtained_from_os_bytes() { return allocated; }
GC_word GC_get_gc_no() { return 0; }
int GC_get_parallel() { return 0; }
unsigned GC_get_version() { return GC_VERSION_MAJOR << 16 | GC_VERSION_MINOR << 8; }
void GC_get_heap_usage_safe(GC_word* heap, GC_word* free, GC_word* unmapped, GC_word* since,
                            GC_word* total) {
  if (heap) *heap = allocated;
  if (free) *free = 0;
  if (unmapped) *unmapped = 0;
  if (since) *since = allocated;
  if (total) *total = allocated;
}

// ---- Finalization: finalizers never run, since nothing is reclaimed -------------------

void GC_register_finalizer(void*, GC_finalization_proc, void*, GC_finalization_proc* ofn,
                           void** ocd) {
  if (ofn) *ofn = nullptr;
  if (ocd) *ocd = nullptr;
}
void GC_register_finalizer_ignore_self(void* p, GC_finalization_proc f, void* cd,
                                       GC_finalization_proc* ofn, void** ocd) {
  GC_register_finalizer(p, f, cd, ofn, ocd);
}
void GC_register_finalizer_no_order(void* p, GC_finalization_proc f, void* cd,
                                    GC_finalization_proc* ofn, void** ocd) {
  GC_register_finalizer(p, f, cd, ofn, ocd);
}
void GC_register_finalizer_unreachable(void* p, GC_finalization_proc f, void* cd,
                                       GC_finalization_proc* ofn, void** ocd) {
  GC_register_finalizer(p, f, cd, ofn, ocd);
}
int GC_should_invoke_finalizers() { return 0; }
int GC_invoke_finalizers() { return 0; }
int GC_register_disappearing_link(void**) { return GC_SUCCESS; }
int GC_general_register_disappearing_link(void**, const void*) { return GC_SUCCESS; }
int GC_unregister_disappearing_link(void**) { return 1; }
int GC_register_long_link(void**, const void*) { return GC_SUCCESS; }
int GC_unregister_long_link(void**) { return 1; }

// ---- Threads: registration only records itself ----------------------------------------

void GC_allow_register_threads() {}
int GC_register_my_thread(const struct GC_stack_base*) {
  if (registered) return GC_DUPLICATE;
  registered = true;
  return GC_SUCCESS;
}
int GC_unregister_my_thread() {
  registered = false;
  return GC_SUCCESS;
}
int GC_thread_is_registered() { return registered ? 1 : 0; }
int GC_get_stack_base(struct GC_stack_base* sb) {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return GC_UNIMPLEMENTED;
  void* low = nullptr;
  size_t size = 0;
  pthread_attr_getstack(&attr, &low, &size);
  pthread_attr_destroy(&attr);
  sb->mem_base = static_cast<char*>(low) + size;  // the stack grows down from its top
  return GC_SUCCESS;
}
void* GC_call_with_stack_base(GC_stack_base_func fn, void* arg) {
  struct GC_stack_base sb;
  GC_get_stack_base(&sb);
  return fn(&sb, arg);
}
void* GC_do_blocking(GC_fn_type fn, void* arg) { return fn(arg); }
void* GC_call_with_gc_active(GC_fn_type fn, void* arg) { return fn(arg); }
void* GC_call_with_alloc_lock(GC_fn_type fn, void* arg) { return fn(arg); }
int GC_pthread_create(pthread_t* t, const pthread_attr_t* a, void* (*fn)(void*), void* arg) {
  return pthread_create(t, a, fn, arg);
}
int GC_pthread_join(pthread_t t, void** ret) { return pthread_join(t, ret); }
int GC_pthread_detach(pthread_t t) { return pthread_detach(t); }
int GC_pthread_cancel(pthread_t t) { return pthread_cancel(t); }
void GC_pthread_exit(void* ret) { pthread_exit(ret); }
int GC_pthread_sigmask(int how, const sigset_t* set, sigset_t* old) {
  return pthread_sigmask(how, set, old);
}
void* GC_dlopen(const char* path, int mode) { return dlopen(path, mode); }

}  // extern "C"

// The C++ interface's allocation failure (libgccpp defines it alongside its operator new,
// which the sanitizer runtime's own operator new replaces anyway).
void GC_throw_bad_alloc() { throw std::bad_alloc(); }
