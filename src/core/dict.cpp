// Dictionaries: `dict`, the call protocol of a dictionary value, and the host helpers.
//
// The map is an open-addressing hash table whose slots (key word, value token) live in one
// block on the collected heap: the collector marks one object per dictionary however many
// entries it holds, and scans the tokens in it. A probe starts at the key's home slot and
// walks on in steps driven by the hash; removal leaves a tombstone that later stores reuse,
// and a table whose entries and tombstones fill three quarters of it is rebuilt at the
// size its entries need, which doubles it while it grows.
//
// Dictionaries are shared between tasks. One sequence counter guards each: a writer makes it
// odd while it changes the table (winning that change is the writers' lock), and readers
// take no lock at all: they read, then check that the counter has not moved, and read again
// if it has. Slot words are read and written whole (atomically), and a reader checks the
// counter before it follows a pointer it read, so it never acts on a half-written slot. A
// table replaced by a rebuild is never written again, and the collector keeps it alive
// while a reader still holds it.
#include "core/dict.h"

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include <gc/gc_mark.h>

#include "core/args.h"
#include "core/registry.h"
#include "platform/platform.h"

namespace loam {

static constexpr std::string_view kInvalidDictSyntax = "invalid dict syntax";
static constexpr std::string_view kInvalidDictKey = "invalid dict key of type ";

namespace {

// A token as its two machine words: kind and list fields, then the payload.
struct Words {
  uint64_t head;
  uint64_t word;
};
static_assert(sizeof(Words) == sizeof(Token) && offsetof(Token, word) == 8);

uint64_t load(const uint64_t& w) {
  return std::atomic_ref<uint64_t>(const_cast<uint64_t&>(w)).load(std::memory_order_acquire);
}
void store(uint64_t& w, uint64_t v) {
  std::atomic_ref<uint64_t>(w).store(v, std::memory_order_release);
}

// One slot: the key's payload and the value token's two words. A value never uses its
// token's `unused` field, so the slot keeps a tag there: the key's kind, the slot's state
// and ten bits of the key's hash. A probe compares tags in one word before it looks at the
// key. An empty slot is all zero, as collected memory starts; a removed entry leaves a
// tombstone, which lookups walk past and stores reuse.
struct Slot {
  uint64_t head;  // the value's first word, with the tag in its unused field
  uint64_t keyWord;
  uint64_t valueWord;
};
constexpr int kTagShift = 16;
constexpr uint64_t kTagBits = uint64_t{0xffff} << kTagShift;
constexpr uint64_t kFull = uint64_t{1} << (kTagShift + 4);
constexpr uint64_t kTombstone = uint64_t{2} << (kTagShift + 4);
static_assert(offsetof(Token, unused) == 2 && sizeof(Token::unused) == 2);
static_assert(static_cast<int>(Type::Operator) < 16, "a kind fits the tag's four bits");

bool isFull(uint64_t head) { return head & kFull; }
Type keyType(uint64_t head) { return static_cast<Type>((head >> kTagShift) & 0xf); }
// The tag of a key: kind, the full state, and the top ten bits of the hash (the low ones
// pick the home slot, so keys on one probe walk tend to share them).
uint64_t tagOf(Type type, uint32_t hash) {
  return (static_cast<uint64_t>(type) | uint64_t{hash >> 22} << 6) << kTagShift | kFull;
}

// Tables this large are allocated uncleared and cleared by handing their pages back to the
// system, which zeroes a page when it is first touched: the collector's clearing would
// fault in every page of a fresh block at once, in small pages, while a table asks for
// large pages and often leaves its far end untouched for a long time.
constexpr size_t kLargeTable = size_t{4} << 20;

// A block for a table: collected and scanned like any other, and all zero.
void* allocateTable(size_t bytes) {
  if (bytes < kLargeTable) return gcScanned(bytes);
  // Scanned whole (a length descriptor adjusted to the object's size), never cleared.
  static const unsigned unclearedKind = GC_new_kind(GC_new_free_list(), GC_DS_LENGTH, 1, 0);
  void* p = GC_generic_malloc(bytes, static_cast<int>(unclearedKind));
  if (!p) throw std::bad_alloc();
  platform::AdviseLargeBlock(p, bytes);
  platform::ZeroLargeBlock(p, bytes);
  return p;
}

// The slots of a dictionary, in one collected block. A table is never written again once
// a rebuilt one replaces it.
struct Table {
  uint64_t mask;  // the capacity (a power of two) less one
  Slot slots[1];  // really mask + 1 slots

  static Table* Make(uint64_t capacity) {
    auto* t = static_cast<Table*>(allocateTable(offsetof(Table, slots) + capacity * sizeof(Slot)));
    t->mask = capacity - 1;
    return t;
  }
  uint64_t capacity() const { return mask + 1; }
};

constexpr uint64_t kFirstCapacity = 8;
// Slots in use (entries and tombstones) a table of the given capacity allows before it is
// rebuilt: three quarters, so at least a quarter of the slots stay empty and every probe
// ends.
constexpr uint64_t limitOf(uint64_t capacity) { return capacity / 4 * 3; }
// The capacity a table holding `count` entries is rebuilt to: at most half full.
uint64_t capacityFor(uint64_t count) { return std::bit_ceil(std::max(kFirstCapacity, count * 2)); }

// The slots a key may occupy, in the order every probe tries them: the home slot (the hash
// modulo the capacity), then a walk driven by the hash's higher bits, so keys that share a
// home part after a step or two instead of piling into one run; once those bits are used
// up, the walk is a full-period sequence that visits every slot.
struct Probe {
  uint64_t at;
  uint64_t mask;
  uint32_t perturb;
  Probe(uint32_t hash, uint64_t mask) : at(hash & mask), mask(mask), perturb(hash) {}
  void next() {
    perturb >>= 5;
    at = (at * 5 + perturb + 1) & mask;
  }
};

uint64_t mix(uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  return x ^ (x >> 32);
}

// The hash of an int key: nearly the number itself, so consecutive keys get consecutive
// home slots, which keeps the common run of small counters in cache; the walk spreads
// collisions.
uint32_t intHash(uint64_t word) {
  return static_cast<uint32_t>(word) + static_cast<uint32_t>(word >> 32) * 0x9e3779b1u;
}

// The hash of a key of any other kind, given as kind and slot word.
[[gnu::noinline]] uint32_t otherHash(Type type, uint64_t word) {
  switch (type) {
    case Type::Int:
      return intHash(word);
    case Type::Float: {
      double v = std::bit_cast<double>(word);
      return static_cast<uint32_t>(mix(std::bit_cast<uint64_t>(v == 0.0 ? 0.0 : v)));  // ±0
    }
    case Type::String: {
      uint64_t h = std::hash<std::string_view>()(viewOf(std::bit_cast<const Str*>(word)));
      return static_cast<uint32_t>(h ^ (h >> 32));
    }
    case Type::Operator:
    case Type::Nil:
      return static_cast<uint32_t>(word);
    default:  // symbols (interned), functions and macros: by identity
      return static_cast<uint32_t>(mix(word));
  }
}

// The hash of a key given as kind and slot word; ints, the common keys, inline.
[[gnu::always_inline]] inline uint32_t hashOf(Type type, uint64_t word) {
  if (type == Type::Int) [[likely]]
    return intHash(word);
  return otherHash(type, word);
}

// A key prepared for probing: its payload in the form slots keep (operators and nil
// normalised, so equal keys have equal words), its hash and the tag its entry has.
struct Key {
  Type type;
  uint64_t word;
  uint32_t hash;
  uint64_t tag;

  explicit Key(const Token& k)
      : type(k.type),
        word(k.type == Type::Operator ? static_cast<unsigned char>(k.op)
             : k.type == Type::Nil    ? 0
                                      : k.word),
        hash(hashOf(type, word)),
        tag(tagOf(type, hash)) {}
};

bool sameText(uint64_t a, uint64_t b) {
  return viewOf(std::bit_cast<const Str*>(a)) == viewOf(std::bit_cast<const Str*>(b));
}

// Whether a slot whose tag equals k's holds k itself, given the slot's key word. Follows
// the word when it names another string.
bool sameKey(const Key& k, uint64_t word) {
  switch (k.type) {
    case Type::Float:  // a NaN key matches nothing, not even itself
      return std::bit_cast<double>(word) == std::bit_cast<double>(k.word);
    case Type::String:
      return word == k.word || sameText(word, k.word);
    default:
      return word == k.word;
  }
}

Token keyToken(uint64_t head, uint64_t word) {
  Token t;
  t.type = keyType(head);
  t.word = word;
  return t;
}

Token valueToken(uint64_t head, uint64_t word) {
  return std::bit_cast<Token>(Words{head & ~kTagBits, word});
}

constexpr uint64_t kMissing = ~uint64_t{0};
constexpr uint64_t kTorn = ~uint64_t{1};

// The storage of one dictionary. Every read, store, removal and key listing is atomic with
// respect to the others.
class DictStore {
 public:
  bool get(const Key& k, Token* out) const;
  void put(const Key& k, const Token& value);
  bool take(const Key& k, Token* out);
  Token keys() const;
  void entries(TokenVec& out) const;

 private:
  // Holds the writers' lock for a scope; the counter is odd meanwhile.
  class Writing {
   public:
    explicit Writing(const DictStore& d);
    ~Writing() { d_.seq_.store(seen_ + 2, std::memory_order_release); }

   private:
    const DictStore& d_;
    uint64_t seen_;
  };

  // Where the entry under k is in t: its slot, kMissing, or (for a reader whose view moved
  // under it) kTorn.
  template <bool kLocked>
  uint64_t find(const Table* t, const Key& k, uint64_t seen) const;
  bool unchanged(uint64_t seen) const { return seq_.load(std::memory_order_acquire) == seen; }
  // An even counter to read under: waits out a writer.
  uint64_t readStart() const;
  // Replaces the table with one sized for the entries plus one, without tombstones.
  Table* rebuild(const Table* t);
  template <bool kLocked>
  bool collectKeys(ListBuilder& out, uint64_t seen) const;
  template <bool kLocked>
  bool collectEntries(TokenVec& out, uint64_t seen) const;

  mutable std::atomic<uint64_t> seq_{0};  // 64 bits: a reader never sees it wrap
  std::atomic<Table*> table_{nullptr};
  std::atomic<uint64_t> count_{0};  // entries; read unlocked only to size a key list
  uint64_t used_ = 0;               // entries and tombstones; only writers touch it
};

// A reader that keeps seeing writes retries this often before it takes the lock instead.
constexpr int kOptimisticTries = 8;

void backOff(unsigned& spins) {
  if (++spins > 64) std::this_thread::yield();
}

DictStore::Writing::Writing(const DictStore& d) : d_(d) {
  for (unsigned spins = 0;; backOff(spins)) {
    seen_ = d.seq_.load(std::memory_order_relaxed);
    if (!(seen_ & 1) && d.seq_.compare_exchange_weak(seen_, seen_ + 1, std::memory_order_acquire,
                                                     std::memory_order_relaxed))
      return;
  }
}

uint64_t DictStore::readStart() const {
  for (unsigned spins = 0;; backOff(spins)) {
    uint64_t seen = seq_.load(std::memory_order_acquire);
    if (!(seen & 1)) return seen;
  }
}

template <bool kLocked>
uint64_t DictStore::find(const Table* t, const Key& k, uint64_t seen) const {
  Probe p(k.hash, t->mask);
  // A walk in a consistent table meets an empty slot; a reader whose table changed under
  // it may not, and gives up after visiting every slot once.
  for (uint64_t steps = 0; steps <= t->mask + 8; ++steps, p.next()) {
    const Slot& s = t->slots[p.at];
    uint64_t head = load(s.head);
    if (head == 0) return kMissing;
    if ((head & kTagBits) != k.tag) continue;
    uint64_t word = load(s.keyWord);
    // Another string's word is followed only if no writer has touched the table since.
    if (!kLocked && k.type == Type::String && word != k.word && !unchanged(seen)) return kTorn;
    if (sameKey(k, word)) return p.at;
  }
  return kLocked ? kMissing : kTorn;
}

bool DictStore::get(const Key& k, Token* out) const {
  for (int tries = 0; tries < kOptimisticTries; ++tries) {
    uint64_t seen = readStart();
    const Table* t = table_.load(std::memory_order_acquire);
    if (!t) return false;
    uint64_t i = find<false>(t, k, seen);
    if (i == kTorn) continue;
    uint64_t head = 0, word = 0;
    if (i != kMissing) {
      head = load(t->slots[i].head);
      word = load(t->slots[i].valueWord);
    }
    if (!unchanged(seen)) continue;
    if (i == kMissing) return false;
    *out = valueToken(head, word);
    return true;
  }
  Writing hold(*this);
  const Table* t = table_.load(std::memory_order_relaxed);
  uint64_t i = t ? find<true>(t, k, 0) : kMissing;
  if (i == kMissing) return false;
  *out = valueToken(t->slots[i].head, t->slots[i].valueWord);
  return true;
}

// The new table is private until it is published, so it is filled with plain stores; the
// old one is left as it was for readers still walking it.
Table* DictStore::rebuild(const Table* t) {
  uint64_t count = count_.load(std::memory_order_relaxed);
  Table* fresh = Table::Make(capacityFor(count + 1));
  if (t) {
    for (const Slot& s : std::span(t->slots, t->capacity())) {
      if (!isFull(s.head)) continue;
      Probe p(hashOf(keyType(s.head), s.keyWord), fresh->mask);
      while (fresh->slots[p.at].head != 0) p.next();
      fresh->slots[p.at] = s;
    }
  }
  used_ = count;
  table_.store(fresh, std::memory_order_release);
  return fresh;
}

void DictStore::put(const Key& k, const Token& value) {
  Words v = std::bit_cast<Words>(value);
  uint64_t head = (v.head & ~kTagBits) | k.tag;
  Writing hold(*this);
  Table* t = table_.load(std::memory_order_relaxed);
  uint64_t at = kMissing;  // the slot to write: the entry, else the first tombstone passed
  if (t) {
    Probe p(k.hash, t->mask);
    for (;; p.next()) {
      const Slot& s = t->slots[p.at];
      if (s.head == 0) break;
      if (s.head == kTombstone) {
        if (at == kMissing) at = p.at;
      } else if ((s.head & kTagBits) == k.tag && sameKey(k, s.keyWord)) {
        store(t->slots[p.at].head, head);
        store(t->slots[p.at].valueWord, v.word);
        return;
      }
    }
    if (at == kMissing) at = p.at;
  }
  bool reused = t && t->slots[at].head == kTombstone;
  if (!reused && (!t || used_ + 1 > limitOf(t->capacity()))) {
    t = rebuild(t);
    Probe p(k.hash, t->mask);
    while (t->slots[p.at].head != 0) p.next();
    at = p.at;
  }
  Slot& s = t->slots[at];
  store(s.keyWord, k.word);
  store(s.valueWord, v.word);
  store(s.head, head);
  count_.store(count_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  if (!reused) ++used_;
}

bool DictStore::take(const Key& k, Token* out) {
  Writing hold(*this);
  Table* t = table_.load(std::memory_order_relaxed);
  uint64_t i = t ? find<true>(t, k, 0) : kMissing;
  if (i == kMissing) return false;
  Slot& s = t->slots[i];
  *out = valueToken(s.head, s.valueWord);
  // The tombstone keeps the probe walks through this slot going; the words are cleared so
  // the collector can reclaim what the entry held.
  store(s.head, kTombstone);
  store(s.keyWord, 0);
  store(s.valueWord, 0);
  count_.store(count_.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
  return true;
}

template <bool kLocked>
bool DictStore::collectKeys(ListBuilder& out, uint64_t seen) const {
  const Table* t = table_.load(std::memory_order_acquire);
  if (!t) return true;
  for (const Slot& s : std::span(t->slots, t->capacity())) {
    uint64_t head = load(s.head);
    if (isFull(head)) out.push(keyToken(head, load(s.keyWord)));
  }
  return kLocked || unchanged(seen);
}

Token DictStore::keys() const {
  for (int tries = 0; tries < kOptimisticTries; ++tries) {
    uint64_t seen = readStart();
    ListBuilder out(std::max<uint64_t>(count_.load(std::memory_order_relaxed), 16));
    if (collectKeys<false>(out, seen)) return out.build();
  }
  ListBuilder out(std::max<uint64_t>(count_.load(std::memory_order_relaxed), 16));
  Writing hold(*this);
  collectKeys<true>(out, 0);
  return out.build();
}

template <bool kLocked>
bool DictStore::collectEntries(TokenVec& out, uint64_t seen) const {
  const Table* t = table_.load(std::memory_order_acquire);
  if (!t) return true;
  for (const Slot& s : std::span(t->slots, t->capacity())) {
    uint64_t head = load(s.head);
    if (!isFull(head)) continue;
    out.push_back(keyToken(head, load(s.keyWord)));
    out.push_back(valueToken(head, load(s.valueWord)));
  }
  return kLocked || unchanged(seen);
}

void DictStore::entries(TokenVec& out) const {
  size_t base = out.size();
  out.reserve(base + 2 * count_.load(std::memory_order_relaxed));
  for (int tries = 0; tries < kOptimisticTries; ++tries) {
    uint64_t seen = readStart();
    if (collectEntries<false>(out, seen)) return;
    out.resize(base);
  }
  Writing hold(*this);
  collectEntries<true>(out, 0);
}

// A dictionary's Native record carries its storage directly: the value has no handle,
// and nothing but the method ever reaches the storage.
struct DictNative : Native {
  mutable DictStore store;
};

}  // namespace

// Lists and natives cannot be keys (folds are lists too). The test is inline: every
// dictionary call makes it, and only a failure builds an error.
static bool validKey(const Token& key) {
  return key.type != Type::List && key.type != Type::Fold && key.type != Type::Native;
}
[[gnu::noinline]] static Error keyError(const Token& key) {
  return Fail(std::string(kInvalidDictKey) + std::string(TypeName(key.type)));
}
static Error checkKey(const Token& key) {
  if (!validKey(key)) [[unlikely]]
    return keyError(key);
  return {};
}

static bool isAbsence(const Token& v) {
  return v.type == Type::Nil || (v.type == Type::List && v.items().empty());
}

// (d), (d k) and (d k v), the operands evaluated in order by `operand(i)` before anything
// is checked.
template <class Operand>
[[gnu::always_inline]] static inline Result callDict(const Native& self, size_t n,
                                                     Operand operand) {
  DictStore& store = static_cast<const DictNative&>(self).store;
  if (n == 0) return store.keys();
  Token key = TRY(operand(0));
  if (n == 1) {
    if (!validKey(key)) [[unlikely]]
      return keyError(key);
    Token found;
    return store.get(Key(key), &found) ? found : EmptyList;
  }
  Token value = TRY(operand(1));
  for (size_t i = 2; i < n; ++i) TRY(operand(i));
  if (n > 2) return ErrParaNum();
  if (!validKey(key)) [[unlikely]]
    return keyError(key);
  if (isAbsence(value)) {
    Token found;
    return store.take(Key(key), &found) ? found : value;
  }
  store.put(Key(key), value);
  return value;
}

Result DictCall(const Native& self, Args& a) {
  return callDict(self, a.size(), [&](size_t i) { return a.eval(i); });
}

Result DictCallNodes(const Native& self, Lisp* env, const Node* const* nodes, size_t n) {
  return callDict(self, n, [&](size_t i) { return RunNode(nodes[i], env); });
}

static DictNative* newDict() {
  auto* d = gcNew<DictNative>();
  d->Method = DictCall;
  return d;
}

Token MakeDict() { return Token::MakeNative(newDict()); }

bool IsDict(const Token& value) {
  const Native* n = value.native();
  return n && n->Method == DictCall;
}

bool DictEntries(const Token& value, TokenVec& out) {
  if (!IsDict(value)) return false;
  static_cast<const DictNative*>(value.native())->store.entries(out);
  return true;
}

Result createDict(const Native&, Args& a) {
  DictNative* d = newDict();
  for (const Token& pair : a.all()) {
    if (pair.type != Type::List || pair.size() != 2) return Fail(kInvalidDictSyntax);
    Token key = TRY(a.scope()->Exec(pair.items()[0]));
    Token value = TRY(a.scope()->Exec(pair.items()[1]));
    TRY(checkKey(key));
    if (value.type == Type::List && value.items().empty()) continue;
    d->store.put(Key(key), value);
  }
  return Token::MakeNative(d);
}

// A value as an operand that evaluates back to itself.
static Token quoted(const Token& v) {
  if (v.type != Type::Symbol && v.type != Type::List && v.type != Type::Fold) return v;
  Token form[2] = {Token::MakeSymbol(syms::quote), v};
  return Token::MakeList(form);
}

Result DictSet(Lisp* env, const Token& dict, const Token& key, const Token& value) {
  Token call[3] = {dict, quoted(key), quoted(value)};
  return env->NativeEval(call);
}

Result DictGet(Lisp* env, const Token& dict, const Token& key) {
  Token call[2] = {dict, quoted(key)};
  return env->NativeEval(call);
}

Result DictKeys(Lisp* env, const Token& dict) {
  Token call[1] = {dict};
  return env->NativeEval(call);
}

Result BuildDict(Lisp* env, std::span<const Token> pairs) {
  static const Sym* const dictSym = Sym::Intern("dict");
  ListBuilder form(pairs.size() / 2 + 1);
  form.push(Token::MakeSymbol(dictSym));
  for (size_t i = 0; i + 1 < pairs.size(); i += 2) {
    Token quote[2] = {Token::MakeSymbol(syms::quote), pairs[i + 1]};
    Token pair[2] = {quoted(pairs[i]), Token::MakeList(quote)};
    form.push(Token::MakeList(pair));
  }
  return env->Exec(form.build());
}

static const BuiltinDef kDictBuiltins[] = {
    {"dict", createDict, AnyCount,
     "(dict (key value) ...) -> a new dictionary; call it to read or write",
     Doc{.args = "(key value): pairs written as literal two-element lists; key and value are "
                 "evaluated (a pair whose value is () is left out)",
         .returns =
             "A new dictionary d, a function that many tasks may call at once:\n"
             "(d) gives a list of the keys, in no fixed order; (d k) the value stored under\n"
             "k, or () when there is none; (d k v) stores v under k and returns v, or, when\n"
             "v is nil or (), removes the entry and returns the removed value. Keys are\n"
             "compared by value: 1, 1.0 and \"1\" are three keys.",
         .errors =
             "\"invalid dict syntax\" for an operand that is not a literal (key value) list;\n"
             "calling d with three or more arguments: \"Param number wrong\". A list or a\n"
             "native cannot be a key.",
         .example = "(define d (dict (\"apples\" 3)))\n(d \"pears\" 5)\n(d \"apples\" '())\n"
                    "(list (d \"pears\") (d \"apples\") (d))",
         .shows = "=> (5 () (\"pears\"))"}},
};

void registerDict() { RegisterBuiltins(kDictBuiltins); }

}  // namespace loam
