// Tokens: construction, printing, truth, equality and ordering.
#include "core/token.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>

#include "core/gc.h"
#include "core/lisp.h"
#include "core/walk.h"

namespace loam {

const Token NilToken{};
const Token EmptyList = [] {
  Token t;
  t.type = Type::List;
  return t;
}();
const Token TrueToken = Token::MakeInt(1);

std::string_view TypeName(Type t) {
  static constexpr std::string_view names[] = {"nil",    "int",   "float",   "string",
                                               "symbol", "list",  "fold",    "func",
                                               "native", "macro", "operator"};
  auto i = static_cast<int>(t);
  if (i < 0 || i > 10) return "unknown";
  return names[i];
}

const Str* Str::Make(std::string_view bytes) {
  auto* s = static_cast<Str*>(gcAtomic(sizeof(Str) + bytes.size()));
  s->size = bytes.size();
  if (!bytes.empty()) std::memcpy(s->data, bytes.data(), bytes.size());
  s->data[bytes.size()] = '\0';
  return s;
}

namespace {
struct SymbolTable {
  std::mutex lock;
  std::unordered_map<std::string_view, const Sym*> byName;
};
SymbolTable& symbolTable() {
  static auto* table = new SymbolTable();  // never destroyed: symbols live forever
  return *table;
}
}  // namespace

const Sym* Sym::Intern(std::string_view name) {
  auto& table = symbolTable();
  std::lock_guard<std::mutex> hold(table.lock);
  auto it = table.byName.find(name);
  if (it != table.byName.end()) return it->second;
  // Symbols are never collected: the table (malloc'ed) refers to them.
  auto* nameStr = static_cast<Str*>(GC_MALLOC_ATOMIC_UNCOLLECTABLE(sizeof(Str) + name.size()));
  nameStr->size = name.size();
  std::memcpy(nameStr->data, name.data(), name.size());
  nameStr->data[name.size()] = '\0';
  auto* sym = static_cast<Sym*>(GC_MALLOC_UNCOLLECTABLE(sizeof(Sym)));
  sym->name = nameStr;
  sym->rootWords[0] = sym->rootWords[1] = 0;
  sym->rootBound = false;
  new (&sym->boundBelowRoot) std::atomic<bool>(false);
  new (&sym->bindEpoch) std::atomic<uint64_t>(0);
  table.byName.emplace(nameStr->view(), sym);
  return sym;
}

Error Fail(std::string_view message) { return Error(Str::Make(message)); }

Token Token::MakeString(std::string_view bytes) { return MakeString(Str::Make(bytes)); }

Seq* Seq::Allocate(uint32_t n) {
  size_t bytes = sizeof(Seq) + (n > 0 ? (n - 1) : 0) * sizeof(Token);
  auto* s = static_cast<Seq*>(gcScanned(bytes));
  s->size = n;
  return s;
}

Token ConsList(const Token& head, const Token& tail) {
  Token t;
  t.type = Type::List;
  if (tail.seq && tail.start > 0) {
    uint32_t expected = tail.start;
    Seq* shared = const_cast<Seq*>(tail.seq);
    if (shared->front.compare_exchange_strong(expected, tail.start - 1,
                                              std::memory_order_relaxed)) {
      shared->items[tail.start - 1] = head;
      t.seq = shared;
      t.start = tail.start - 1;
      return t;
    }
  }
  auto rest = tail.items();
  uint64_t room = std::max<uint64_t>(rest.size(), 3);
  uint64_t total = room + 1 + rest.size();
  if (total > UINT32_MAX) {  // no room in front for a list this long
    room = 0;
    total = 1 + rest.size();
  }
  Seq* s = Seq::Allocate(static_cast<uint32_t>(total));
  if (!rest.empty())
    std::memcpy(static_cast<void*>(s->items + room + 1), rest.data(), rest.size() * sizeof(Token));
  s->items[room] = head;
  s->front.store(static_cast<uint32_t>(room), std::memory_order_relaxed);
  t.seq = s;
  t.start = static_cast<uint32_t>(room);
  return t;
}

Token Token::MakeList(std::span<const Token> items, Type kind) {
  Token t;
  t.type = kind;
  if (items.empty()) return t;
  Seq* s = Seq::Allocate(static_cast<uint32_t>(items.size()));
  std::memcpy(static_cast<void*>(s->items), items.data(), items.size() * sizeof(Token));
  t.seq = s;
  return t;
}

ListBuilder::ListBuilder(size_t reserve)
    : seq_(Seq::Allocate(static_cast<uint32_t>(reserve ? reserve : 1))),
      cap_(static_cast<uint32_t>(reserve ? reserve : 1)) {}

void ListBuilder::reserve(size_t n) {
  if (n <= cap_) return;
  if (n > UINT32_MAX) throw std::bad_alloc();
  Seq* bigger = Seq::Allocate(static_cast<uint32_t>(n));
  if (size_) std::memcpy(static_cast<void*>(bigger->items), seq_->items, size_ * sizeof(Token));
  seq_ = bigger;
  cap_ = static_cast<uint32_t>(n);
}

void ListBuilder::grow() { reserve(cap_ ? size_t{cap_} * 2 : 4); }

Token ListBuilder::build(Type kind) {
  Token t;
  t.type = kind;
  if (size_ == 0) return t;
  seq_->size = size_;
  t.seq = seq_;
  // The builder must not write into a sequence that tokens now share: the next push
  // starts new storage.
  seq_ = nullptr;
  cap_ = 0;
  size_ = 0;
  return t;
}

std::string_view Token::text() const {
  if (type == Type::String) return viewOf(str);
  if (type == Type::Symbol) return sym->view();
  return {};
}

HostObject* Token::hostObject() const {
  if (type != Type::Native) return nullptr;
  if (bare) return host;
  return nat ? nat->Handle : nullptr;
}

static void appendFloat(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
  } else if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
  } else {
    char buf[400];
    int n = std::snprintf(buf, sizeof buf, "%.6f", v);
    out.append(buf, static_cast<size_t>(n));
  }
}

template <class Names>
static void appendNames(std::string& out, const Names& names) {
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ' ';
    out += names[i]->view();
  }
}

// Whether a token's printed form, equality or ordering involves tokens inside it: lists
// and folds hold elements, functions and macros a body. Only these are walked.
static bool holdsTokens(Type t) {
  return t == Type::List || t == Type::Fold || t == Type::Func || t == Type::Macro;
}

// The printed form of a token that holds no tokens.
static void appendLeaf(std::string& out, const Token& t) {
  switch (t.type) {
    case Type::Nil:
      return;
    case Type::Int: {
      char buf[24];
      int n = std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(t.i));
      out.append(buf, static_cast<size_t>(n));
      return;
    }
    case Type::Float:
      appendFloat(out, t.f);
      return;
    case Type::String:
      out += '"';
      out += viewOf(t.str);
      out += '"';
      return;
    case Type::Symbol:
      out += t.sym->view();
      return;
    case Type::Native:
      if (!t.bare && t.nat && t.nat->name) {
        out += t.nat->name->view();
      } else {
        out += "'native";
      }
      return;
    default:
      out += "unknown_token";
      return;
  }
}

namespace {
// A token being printed: the tokens inside it still to print. Each is followed by ")".
struct PrintFrame {
  const Token* next;
  const Token* end;
  bool first;
};
}  // namespace

// Writes what comes before the tokens inside `t` and returns them: a list's or fold's
// elements, or the one body list of a function or macro.
static PrintFrame openForPrinting(std::string& out, const Token& t) {
  switch (t.type) {
    case Type::Func:
      out += "(lambda (";
      appendNames(out, t.fn->Para);
      out += ") ";
      return {&t.fn->Body, &t.fn->Body + 1, true};
    case Type::Macro:
      out += "(macro (";
      appendNames(out, t.mac->Para);
      out += ")(";
      appendNames(out, t.mac->Real);
      out += ") ";
      return {&t.mac->Body, &t.mac->Body + 1, true};
    default: {
      out += t.type == Type::Fold ? "'(" : "(";
      auto items = t.items();
      return {items.data(), items.data() + items.size(), true};
    }
  }
}

void Token::appendTo(std::string& out) const { appendTo(out, SIZE_MAX); }

void Token::appendTo(std::string& out, size_t stopAt) const {
  if (!holdsTokens(type)) {
    appendLeaf(out, *this);
    return;
  }
  WalkStack<PrintFrame> open;
  open.push(openForPrinting(out, *this));
  while (!open.empty() && out.size() < stopAt) {
    PrintFrame& top = open.back();
    if (top.next == top.end) {
      out += ')';
      open.pop();
      continue;
    }
    const Token& t = *top.next++;
    if (!top.first) out += ' ';
    top.first = false;
    if (holdsTokens(t.type)) {
      open.push(openForPrinting(out, t));
    } else {
      appendLeaf(out, t);
    }
  }
}

std::string Token::String() const {
  std::string out;
  appendTo(out);
  return out;
}

template <class Names>
static bool sameNames(const Names& a, const Names& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i]) return false;
  return true;
}

// Equality of two tokens of the same kind that hold no tokens.
static bool sameLeaf(const Token& a, const Token& b) {
  switch (a.type) {
    case Type::Nil:
    case Type::Operator:
      return true;
    case Type::Int:
      return a.i == b.i;
    case Type::Float:
      return a.f == b.f;
    case Type::String:
      return a.text() == b.text();
    case Type::Symbol:
      return a.sym == b.sym;
    default:
      return false;  // natives are never equal
  }
}

namespace {
// Two tokens being compared for equality: the pairs of tokens inside them still to compare.
struct EqFrame {
  const Token* a;
  const Token* aEnd;
  const Token* b;
};
}  // namespace

// Compares what two tokens of the same kind hold besides the tokens inside them; when that
// matches, pushes those tokens for comparison and returns true.
static bool openForEq(const Token& a, const Token& b, WalkStack<EqFrame>& open) {
  switch (a.type) {
    case Type::Func:
      if (a.fn->Closure != b.fn->Closure || !sameNames(a.fn->Para, b.fn->Para)) return false;
      open.push({&a.fn->Body, &a.fn->Body + 1, &b.fn->Body});
      return true;
    case Type::Macro:
      if (!sameNames(a.mac->Para, b.mac->Para)) return false;
      open.push({&a.mac->Body, &a.mac->Body + 1, &b.mac->Body});
      return true;
    default: {
      auto x = a.items(), y = b.items();
      if (x.size() != y.size()) return false;
      if (!x.empty()) open.push({x.data(), x.data() + x.size(), y.data()});
      return true;
    }
  }
}

bool Token::Eq(const Token& o) const {
  if (type != o.type) return false;
  if (!holdsTokens(type)) return sameLeaf(*this, o);
  WalkStack<EqFrame> open;
  if (!openForEq(*this, o, open)) return false;
  while (!open.empty()) {
    EqFrame& top = open.back();
    if (top.a == top.aEnd) {
      open.pop();
      continue;
    }
    const Token& x = *top.a++;
    const Token& y = *top.b++;
    if (x.type != y.type) return false;
    if (holdsTokens(x.type) ? !openForEq(x, y, open) : !sameLeaf(x, y)) return false;
  }
  return true;
}

static int cmpNumbers(double a, double b) {
  if (a > b) return 1;
  if (a < b) return -1;
  return 0;  // equal, or either is not a number
}

// The ordering of two tokens, except two lists, which are ranked element by element.
static int cmpLeaf(const Token& a, const Token& o) {
  switch (a.type) {
    case Type::Int:
      if (o.type == Type::Int) return a.i > o.i ? 1 : (a.i < o.i ? -1 : 0);
      if (o.type == Type::Float) return cmpNumbers(static_cast<double>(a.i), o.f);
      return 0;
    case Type::Float:
      if (o.type == Type::Int) return cmpNumbers(a.f, static_cast<double>(o.i));
      if (o.type == Type::Float) return cmpNumbers(a.f, o.f);
      return 0;
    case Type::String:
      if (o.type == Type::Int || o.type == Type::Float) return 1;
      if (o.type == Type::String) {
        int c = a.text().compare(o.text());
        return c > 0 ? 1 : (c < 0 ? -1 : 0);
      }
      return 0;
    case Type::List:
      return o.type == Type::Int || o.type == Type::Float || o.type == Type::String ? 1 : 0;
    default:
      return 0;
  }
}

namespace {
// Two lists being ranked: the elements of each still to compare.
struct CmpFrame {
  const Token* a;
  const Token* aEnd;
  const Token* b;
  const Token* bEnd;
};
}  // namespace

static CmpFrame openForCmp(const Token& a, const Token& b) {
  auto x = a.items(), y = b.items();
  return {x.data(), x.data() + x.size(), y.data(), y.data() + y.size()};
}

int Token::Cmp(const Token& o) const {
  if (type != Type::List || o.type != Type::List) return cmpLeaf(*this, o);
  WalkStack<CmpFrame> open;
  open.push(openForCmp(*this, o));
  while (!open.empty()) {
    CmpFrame& top = open.back();
    if (top.a == top.aEnd || top.b == top.bEnd) {
      // Every pair so far ranked equal: the list with elements left is greater.
      auto aLeft = top.aEnd - top.a, bLeft = top.bEnd - top.b;
      if (aLeft != bLeft) return aLeft > bLeft ? 1 : -1;
      open.pop();
      continue;
    }
    const Token& x = *top.a++;
    const Token& y = *top.b++;
    if (x.type == Type::List && y.type == Type::List) {
      open.push(openForCmp(x, y));
    } else if (int c = cmpLeaf(x, y)) {
      return c;
    }
  }
  return 0;
}

}  // namespace loam
