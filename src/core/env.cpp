// Environments: concurrent bindings, the root, script environments and module marks.

#include <cstring>
#include <mutex>

#include "core/lisp.h"
#include "platform/platform.h"
#include "platform/process.h"

namespace loam {

// ---- One binding: a pair of words, moved whole or sequence-counted ---------------------

static bool pairAccessSupported() {
#if defined(__x86_64__)
  if constexpr (kPairAccessPossible) {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx");
  }
#endif
  return false;
}
bool wholePairAccess = pairAccessSupported();

// Copies the Token's bytes into the two 64-bit words that a binding stores, so a value can be
// written or read as a pair of plain words.
static void toWords(const Token& t, uint64_t w[2]) { std::memcpy(w, &t, sizeof(Token)); }
static Token fromWords(const uint64_t w[2]) {
  Token t;
  std::memcpy(static_cast<void*>(&t), w, sizeof(Token));
  return t;
}

// Sequence-counted read. An even count means no writer is active. Both words are read, then the
// count is checked again. If it has not changed, no store overlapped the read and the pair belongs
// to one value; otherwise loadSlow retries.
Token Binding::loadCounted() const {
  uint32_t before = seq.load(std::memory_order_acquire);
  if (!(before & 1)) [[likely]] {
    uint64_t w[2] = {words[0].load(std::memory_order_relaxed),
                     words[1].load(std::memory_order_relaxed)};
    // Keeps the two word loads ordered before the second count load. Without it, the recheck could
    // pass while a word still came from a store in progress.
    std::atomic_thread_fence(std::memory_order_acquire);
    if (seq.load(std::memory_order_relaxed) == before) [[likely]]
      return fromWords(w);
  }
  // An odd count, or a count that changed during the read, means the words may be torn.
  return loadSlow();
}

// Loops until one read sees the same even count before and after. It spins while the count is odd,
// because a writer is between its two word stores.
Token Binding::loadSlow() const {
  for (;;) {
    uint32_t before = seq.load(std::memory_order_acquire);
    if (before & 1) {
      platform::SpinPause();
      continue;
    }
    uint64_t w[2] = {words[0].load(std::memory_order_relaxed),
                     words[1].load(std::memory_order_relaxed)};
    std::atomic_thread_fence(std::memory_order_acquire);
    if (seq.load(std::memory_order_relaxed) == before) return fromWords(w);
  }
}

// Writer side of the sequence count. The compare-exchange moves the count from even to odd, so it
// also keeps out other writers. Then the words are written and the count is released at the next
// even value. Example: 4 becomes 5 during the write and 6 after it.
void Binding::storeCounted(const Token& t) {
  uint64_t w[2];
  toWords(t, w);
  uint32_t s = seq.load(std::memory_order_relaxed);
  for (;;) {
    if (s & 1) {
      platform::SpinPause();
      s = seq.load(std::memory_order_relaxed);
    } else if (seq.compare_exchange_weak(s, s + 1, std::memory_order_relaxed)) {
      break;
    }
  }
  // Orders the odd count before the word stores, so a reader that observes any new word also
  // observes a count change and rejects its read.
  std::atomic_thread_fence(std::memory_order_release);
  words[0].store(w[0], std::memory_order_relaxed);
  words[1].store(w[1], std::memory_order_relaxed);
  // s was even and the count is now s + 1, so s + 2 is the next even value. The release makes both
  // words visible before the count says the pair is stable.
  seq.store(s + 2, std::memory_order_release);
}

// ---- Overflow table: open addressing over stable binding slots --------------------------

struct BindingTable {
  // Capacity minus one. Make is only given powers of two (16, then doubling), so the mask wraps
  // probe indices.
  uint32_t mask;
  // Occupied entries. Only insert raises it, and insert runs under the environment's write lock.
  uint32_t count;
  std::atomic<Binding*> entries[1];  // really mask + 1

  static BindingTable* Make(uint32_t capacity) {
    // sizeof(BindingTable) already holds one entry, hence capacity - 1 extra.
    size_t bytes = sizeof(BindingTable) + (capacity - 1) * sizeof(std::atomic<Binding*>);
    // A null entry ends every probe chain in find and insert, so the zeroed memory gives an empty
    // table.
    auto* t = static_cast<BindingTable*>(gcScanned(bytes));  // zeroed by the collector
    t->mask = capacity - 1;
    t->count = 0;
    return t;
  }
  static uint32_t hash(const Sym* s) {
    auto v = reinterpret_cast<uintptr_t>(s);
    // Drops the low pointer bits, which alignment keeps constant, and folds in higher bits.
    // Distinct symbols then spread across the mask.
    return static_cast<uint32_t>((v >> 4) ^ (v >> 13));
  }
  Binding* find(const Sym* key) const {
    // Linear probing that stops at the first empty entry. addSlot grows the table before it is
    // three quarters full, so an empty entry always exists.
    for (uint32_t i = hash(key) & mask;; i = (i + 1) & mask) {
      // Acquire pairs with insert's release store, so a found binding's key and value are visible.
      Binding* b = entries[i].load(std::memory_order_acquire);
      if (!b) return nullptr;
      if (b->key == key) return b;
    }
  }
  // Only under the environment's write lock, with room guaranteed.
  void insert(Binding* b) {
    // Entries are never removed, so the first empty entry along the chain is the place for a new
    // one.
    uint32_t i = hash(b->key) & mask;
    while (entries[i].load(std::memory_order_relaxed)) i = (i + 1) & mask;
    entries[i].store(b, std::memory_order_release);
    ++count;
  }
};

namespace {
// Spin lock on one byte. exchange returns the previous value, so the loop repeats while another
// holder had already set it to 1. It is not reentrant.
class WriteGuard {
 public:
  explicit WriteGuard(std::atomic<uint8_t>& lock) : lock_(lock) {
    while (lock_.exchange(1, std::memory_order_acquire)) platform::SpinPause();
  }
  ~WriteGuard() { lock_.store(0, std::memory_order_release); }

 private:
  std::atomic<uint8_t>& lock_;
};
}  // namespace

// inlineCap_ is the number of inline bindings that were allocated with the environment. MakeEnv
// clamps it to fit 16 bits.
Lisp::Lisp(Lisp* parent, const Str* name, uint32_t slots)
    : parent_(parent), name_(name), inlineCap_(static_cast<uint16_t>(slots)) {}

// Marks a name as bound somewhere below the root, before the binding is published.
static void noteBoundBelowRoot(const Sym* name) {
  // Loads before storing, so a name that is already marked does not write a shared cache line on
  // every binding. Nothing here resets the mark.
  if (!name->boundBelowRoot.load(std::memory_order_relaxed))
    name->boundBelowRoot.store(true, std::memory_order_relaxed);
}

// Once a table exists it holds every binding, the inline ones included (addSlot moves them in), so
// the inline array is not scanned.
Binding* Lisp::findSlotHere(const Sym* name) const {
  if (BindingTable* t = table_.load(std::memory_order_acquire)) return t->find(name);
  // Newest first: a later binding of a repeated name wins.
  for (uint32_t i = inlineCount_.load(std::memory_order_acquire); i-- > 0;)
    if (inline_[i].key == name) return const_cast<Binding*>(&inline_[i]);
  return nullptr;
}

// A call environment answers self with its callFn_ as a function value, and defer with its defer
// native. Neither is stored as a binding.
bool Lisp::callBinding(const Sym* name, Token* out) const {
  if (!callFn_) return false;
  if (name == syms::self) {
    *out = Token::MakeFunc(callFn_);
    return true;
  }
  if (name == syms::defer) {
    // Queuing a deferred expression changes the call's defer list, not its bindings.
    *out = DeferNativeOf(const_cast<Lisp*>(this));
    return true;
  }
  return false;
}

// Under the write lock. The new slot is published with its key only; callers store the value.
Binding* Lisp::addSlot(const Sym* name) {
  noteBoundBelowRoot(name);
  BindingTable* t = table_.load(std::memory_order_relaxed);
  // The first bindings go to the inline array. Lookups only see the new slot after bind raises
  // inlineCount_.
  if (!t) {
    uint32_t n = inlineCount_.load(std::memory_order_relaxed);
    if (n < inlineCap_) {
      inline_[n].key = name;
      return &inline_[n];  // published by the caller via inlineCount_
    }
    // First overflow: the capacity starts at 16 and doubles until it is at least twice the inline
    // count. For example, 40 inline bindings give 16, 32, 64.
    uint32_t capacity = 16;
    while (capacity < n * 2) capacity *= 2;
    t = BindingTable::Make(capacity);
    // The inline bindings go in by address, so slots that readers already hold stay valid and keep
    // their values.
    for (uint32_t i = 0; i < n; ++i) t->insert(&inline_[i]);
    table_.store(t, std::memory_order_release);
  }
  // Grows once the new count would pass three quarters. At capacity 16 the 13th binding triggers
  // it, since 13 × 4 = 52 > 48.
  if ((t->count + 1) * 4 > (t->mask + 1) * 3) {
    BindingTable* bigger = BindingTable::Make((t->mask + 1) * 2);
    // Only pointers are copied into the doubled table. The old table is left to the collector, so
    // a reader still probing it stays within valid memory.
    for (uint32_t i = 0; i <= t->mask; ++i)
      if (Binding* b = t->entries[i].load(std::memory_order_relaxed)) bigger->insert(b);
    table_.store(bigger, std::memory_order_release);
    t = bigger;
  }
  // With a table in use, each new binding is allocated on its own. bind inserts it only after
  // storing its value.
  auto* b = gcNew<Binding>();
  b->key = name;
  return b;
}

// Root bindings live in the symbols themselves (BindRoot). Elsewhere an existing slot is first
// sought without the lock, and the lock is taken only to add one.
void Lisp::bind(const Sym* name, const Token& value) {
  if (isRoot()) {
    BindRoot(name, value);
    return;
  }
  if (Binding* b = findSlot(name)) {
    b->store(value);
    return;
  }
  WriteGuard hold(writeLock_);
  // Rechecked under the lock, because another task may have added the name between the first
  // lookup and taking the lock. Without this check the name would get two slots.
  if (Binding* b = findSlot(name)) {
    b->store(value);
    return;
  }
  Binding* b = addSlot(name);
  // The value is stored before the slot is published by insert or by the count, so no reader finds
  // the key without its value.
  b->store(value);
  if (BindingTable* t = table_.load(std::memory_order_relaxed)) {
    // A binding outside the inline array is a heap binding and goes into the table. An inline one
    // becomes visible through inlineCount_.
    if (b < inline_ || b >= inline_ + inlineCap_) t->insert(b);
  } else {
    // The release pairs with the acquire loads of inlineCount_ in findSlotHere and names,
    // publishing the new slot's key and value.
    inlineCount_.store(inlineCount_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
  }
  // Counted once the binding is visible: a lookup remembered under the old count is then
  // known stale, and one that starts after this sees the binding.
  name->bindEpoch.fetch_add(1, std::memory_order_acq_rel);
}

// Writes with relaxed stores and no write lock, sequence count or bindEpoch increment. Once a
// table exists, or the inline array is full, it falls back to bind.
void Lisp::bindFresh(const Sym* name, const Token& value) {
  uint32_t n = inlineCount_.load(std::memory_order_relaxed);
  noteBoundBelowRoot(name);
  if (!table_.load(std::memory_order_relaxed)) {
    // A name already in the inline array is overwritten in place rather than bound a second time.
    for (uint32_t i = 0; i < n; ++i) {
      if (inline_[i].key == name) {
        uint64_t w[2];
        toWords(value, w);
        inline_[i].words[0].store(w[0], std::memory_order_relaxed);
        inline_[i].words[1].store(w[1], std::memory_order_relaxed);
        return;
      }
    }
    if (n < inlineCap_) {
      uint64_t w[2];
      toWords(value, w);
      inline_[n].key = name;
      inline_[n].words[0].store(w[0], std::memory_order_relaxed);
      inline_[n].words[1].store(w[1], std::memory_order_relaxed);
      inlineCount_.store(n + 1, std::memory_order_release);
      return;
    }
  }
  bind(name, value);
}

// Root values are kept in the symbol (rootBound, rootWords), not in the root environment.
bool Lisp::lookupHere(const Sym* name, Token* out) const {
  if (isRoot()) {
    if (!name->rootBound) return false;
    *out = fromWords(name->rootWords);
    return true;
  }
  if (Binding* b = findSlot(name)) {
    *out = b->load();
    return true;
  }
  return callBinding(name, out);
}

bool Lisp::bindsHere(const Sym* name) const {
  if (isRoot()) return name->rootBound;
  // Answers the same question as lookupHere without reading the value.
  return findSlot(name) != nullptr || (callFn_ && (name == syms::self || name == syms::defer));
}

// Kept out of line so that lookups that succeed pay nothing for building the message.
[[gnu::cold, gnu::noinline]] static Error symbolNotFound(const Sym* name) {
  std::string msg = "Symbol not found: ";
  msg += name->view();
  return Fail(msg);
}

// A name never bound below the root skips the scope walk and goes straight to the symbol's root
// value.
Result Lisp::walkSymbol(const Sym* name) const {
  if (name->boundBelowRoot.load(std::memory_order_relaxed)) {
    for (const Lisp* e = this; !e->isRoot(); e = e->parent_) {
      if (Binding* b = e->findSlotHere(name)) return b->load();
      // self and defer are tried after the scope's own bindings, so a stored binding of either
      // name in a call scope wins.
      if (e->callFn_) [[unlikely]] {
        if (name == syms::self) return Token::MakeFunc(e->callFn_);
        if (name == syms::defer) return DeferNativeOf(const_cast<Lisp*>(e));
      }
    }
  }
  if (name->rootBound) return name->rootValue();
  return symbolNotFound(name);
}

// Finds the environment below the root that holds name. It returns null for names bound only at
// the root, or not at all. For self and defer answered by a call, the slot stays null.
Lisp* Lisp::homeOf(const Sym* name, Binding** slot) {
  *slot = nullptr;
  if (!name->boundBelowRoot.load(std::memory_order_relaxed)) return nullptr;
  for (Lisp* e = this; !e->isRoot(); e = e->parent_) {
    if (Binding* b = e->findSlotHere(name)) {
      *slot = b;
      return e;
    }
    if (e->callFn_ && (name == syms::self || name == syms::defer)) return e;
  }
  return nullptr;
}

// Unlike homeOf, this includes the root and does not use the boundBelowRoot shortcut.
Lisp* Lisp::whereBound(const Sym* name) {
  for (Lisp* e = this; e; e = e->parent_)
    if (e->bindsHere(name)) return e;
  return nullptr;
}

// ---- The root ------------------------------------------------------------------------

namespace {
struct RootNames {
  std::mutex lock;
  // Root names in first-binding order, returned by names() on the root.
  std::vector<const Sym*> names;  // symbols are never collected
};
RootNames& rootNames() {
  // Allocated once and never deleted, so it is still usable while static destructors run.
  static auto* r = new RootNames();
  return *r;
}
}  // namespace

Lisp* Root() {
  static Lisp* root = [] {
    // Every call environment answers these two names, so lookups must walk the scopes.
    noteBoundBelowRoot(Sym::Intern("self"));
    noteBoundBelowRoot(Sym::Intern("defer"));
    // Boehm's uncollectable allocation is never reclaimed and is scanned for pointers, so what the
    // root reaches stays alive.
    void* mem = GC_MALLOC_UNCOLLECTABLE(sizeof(Lisp));
    return new (mem) Lisp(nullptr, Str::Make("global"));
  }();
  return root;
}

void BindRoot(const Sym* name, const Token& value) {
  auto* s = const_cast<Sym*>(name);
  std::lock_guard<std::mutex> hold(rootNames().lock);
  // Only the first binding of a name appends it, so rebinding does not list the name twice.
  if (!s->rootBound) rootNames().names.push_back(s);
  toWords(value, s->rootWords);
  s->rootBound = true;
  // As in bind, the epoch bump marks lookups remembered under the old count as stale.
  s->bindEpoch.fetch_add(1, std::memory_order_acq_rel);
}

std::vector<const Sym*> Lisp::names() const {
  if (isRoot()) {
    // The root's list is copied under its mutex, so a concurrent BindRoot cannot change the result
    // while it is being returned.
    std::lock_guard<std::mutex> hold(rootNames().lock);
    return rootNames().names;
  }
  std::vector<const Sym*> out;
  // Linear de-duplication keeps self and defer from appearing twice when the call scope also
  // stores them.
  auto add = [&out](const Sym* s) {
    for (const Sym* seen : out)
      if (seen == s) return;
    out.push_back(s);
  };
  if (callFn_) {
    out.push_back(syms::self);
    out.push_back(syms::defer);
  }
  if (BindingTable* t = table_.load(std::memory_order_acquire)) {
    for (uint32_t i = 0; i <= t->mask; ++i)
      if (Binding* b = t->entries[i].load(std::memory_order_acquire)) add(b->key);
    // The table already includes the inline bindings.
    return out;
  }
  uint32_t n = inlineCount_.load(std::memory_order_acquire);
  for (uint32_t i = 0; i < n; ++i) add(inline_[i].key);
  return out;
}

Lisp* MakeEnv(Lisp* parent, const Str* name, uint32_t slots) {
  // The Lisp struct holds one inline binding itself, so at least one slot exists. The count is
  // clamped because inlineCap_ is 16 bits.
  if (slots == 0) slots = 1;
  if (slots > UINT16_MAX) slots = UINT16_MAX;  // the rest go to the overflow table
  void* mem = gcScanned(sizeof(Lisp) + (slots - 1) * sizeof(Binding));
  auto* env = new (mem) Lisp(parent, name, slots);
  // Slot 0 was built with the Lisp object, so construction starts at 1.
  for (uint32_t i = 1; i < slots; ++i) new (&env->inline_[i]) Binding();
  return env;
}

// Reuses the previous pass's scope only when it never escaped and never made extras (defers,
// marks, libs). It then clears that scope's bindings; otherwise a new environment is made.
Lisp* NextPassEnv(Lisp* previous, Lisp* parent, const Str* name, uint32_t slots) {
  if (!previous || previous->escaped_.load(std::memory_order_relaxed) ||
      previous->extras_.load(std::memory_order_relaxed))
    return MakeEnv(parent, name, slots);
  // Nobody was given a pointer to the last pass's scope: it starts the next pass empty.
  uint32_t n = previous->inlineCount_.load(std::memory_order_relaxed);
  if (n > previous->inlineCap_) n = previous->inlineCap_;
  for (uint32_t i = 0; i < n; ++i) {
    previous->inline_[i].key = nullptr;
    previous->inline_[i].words[0].store(0, std::memory_order_relaxed);
    previous->inline_[i].words[1].store(0, std::memory_order_relaxed);
  }
  previous->inlineCount_.store(0, std::memory_order_relaxed);
  // Dropping the table detaches any heap bindings. The inline ones were cleared just above.
  previous->table_.store(nullptr, std::memory_order_relaxed);
  return previous;
}

// Counts only top-level (define ...) forms. For example, ((define a 1) (print a) (define b 2))
// gives 2, and a define nested inside another form is not counted.
uint32_t CountDefines(std::span<const Token> body) {
  static const Sym* const define = Sym::Intern("define");
  uint32_t n = 0;
  for (const Token& t : body) {
    auto items = t.type == Type::List ? t.items() : std::span<const Token>();
    if (!items.empty() && items[0].type == Type::Symbol && items[0].sym == define) ++n;
  }
  return n;
}

Lisp* NewLisp(std::string_view scriptName) {
  Lisp* env = MakeEnv(Root(), Str::Make(scriptName));
  if (auto lib = platform::EnvValue("LISPLIB"); lib && !lib->empty()) {
    std::string_view rest = *lib;
    for (;;) {
      // LISPLIB is split on ':'. "a:b" gives a and b; "a::b" gives a, an empty entry and b; a
      // trailing colon gives an empty last entry.
      size_t colon = rest.find(':');
      env->libs().push_back(Str::Make(rest.substr(0, colon)));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  return env;
}

// ---- Module marks --------------------------------------------------------------------

// What only some environments need: module marks and a library list.
struct EnvExtras {
  // Head of a singly linked stack of deferred expressions, pushed with compare-exchange.
  std::atomic<struct DeferNode*> defers{nullptr};
  std::atomic<uint8_t> lock{0};  // guards marks
  std::vector<const Str*, GcAllocator<const Str*>> marks;
  std::vector<const Str*, GcAllocator<const Str*>> libs;
};

// Extras are created on first need. When two threads race, the compare-exchange keeps one object,
// and the loser's allocation is left to the collector.
EnvExtras* Lisp::extras() {
  EnvExtras* x = extras_.load(std::memory_order_acquire);
  if (x) return x;
  auto* fresh = gcNew<EnvExtras>();
  if (extras_.compare_exchange_strong(x, fresh, std::memory_order_acq_rel)) return fresh;
  return x;  // another thread made it first
}

std::vector<const Str*, GcAllocator<const Str*>>& Lisp::libs() { return extras()->libs; }

// Searches this environment and every ancestor, taking each one's marks lock while scanning.
bool Lisp::existsModule(std::string_view module) const {
  for (const Lisp* e = this; e; e = e->parent_) {
    EnvExtras* x = e->extrasIfAny();
    if (!x) continue;
    WriteGuard hold(x->lock);
    for (const Str* n : x->marks)
      if (n->view() == module) return true;
  }
  return false;
}

void Lisp::markModule(std::string_view module) {
  EnvExtras* x = extras();
  WriteGuard hold(x->lock);
  x->marks.push_back(Str::Make(module));
}

// ---- Defer lists ---------------------------------------------------------------------

struct DeferNode {
  Token expr;
  DeferNode* next;
};

void Lisp::pushDefer(const Token& expr) {
  std::atomic<DeferNode*>& defers = extras()->defers;
  // New nodes go to the front, so the list is newest first.
  auto* node = gcNew<DeferNode>(DeferNode{expr, defers.load(std::memory_order_relaxed)});
  // A failed compare-exchange writes the current head into node->next, so the retry links onto the
  // latest list.
  while (!defers.compare_exchange_weak(node->next, node, std::memory_order_release,
                                       std::memory_order_relaxed)) {
  }
}

// Runs the list newest first, and each result, including an error, is discarded.
void Lisp::runDefers() {
  EnvExtras* x = extrasIfAny();
  if (!x || !x->defers.load(std::memory_order_acquire)) return;  // the common case
  // The exchange takes the whole list at once. Expressions deferred while these run start a new
  // list and are not run by this call.
  DeferNode* node = x->defers.exchange(nullptr, std::memory_order_acquire);
  for (; node; node = node->next) (void)Exec(node->expr);
}

}  // namespace loam
