// Tokens: construction, printing, truth, equality and ordering.
#include "core/token.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>

#include "core/gc.h"
#include "core/lisp.h"
#include "core/stack.h"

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

void ListBuilder::push(const Token& t) {
  if (size_ == cap_) reserve(cap_ ? size_t{cap_} * 2 : 4);
  seq_->items[size_++] = t;
}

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

static void appendItems(std::string& out, std::span<const Token> items) {
  out += '(';
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ' ';
    items[i].appendTo(out);
  }
  out += ')';
}

template <class Names>
static void appendNames(std::string& out, const Names& names) {
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ' ';
    out += names[i]->view();
  }
}

void Token::appendTo(std::string& out) const {
  // Values nested deeper than the stack allows print as "..." rather than crash.
  if ((type == Type::List || type == Type::Fold) && stackNearlyExhaustedForPrinting()) {
    out += "...";
    return;
  }
  switch (type) {
    case Type::Nil:
      return;
    case Type::Int: {
      char buf[24];
      int n = std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(i));
      out.append(buf, static_cast<size_t>(n));
      return;
    }
    case Type::Float:
      appendFloat(out, f);
      return;
    case Type::String:
      out += '"';
      out += viewOf(str);
      out += '"';
      return;
    case Type::Symbol:
      out += sym->view();
      return;
    case Type::List:
      appendItems(out, items());
      return;
    case Type::Fold:
      out += '\'';
      appendItems(out, items());
      return;
    case Type::Func:
      out += "(lambda (";
      appendNames(out, fn->Para);
      out += ") ";
      fn->Body.appendTo(out);
      out += ')';
      return;
    case Type::Native:
      if (!bare && nat && nat->name) {
        out += nat->name->view();
      } else {
        out += "'native";
      }
      return;
    case Type::Macro:
      out += "(macro (";
      appendNames(out, mac->Para);
      out += ")(";
      appendNames(out, mac->Real);
      out += ") ";
      mac->Body.appendTo(out);
      out += ')';
      return;
    default:
      out += "unknown_token";
      return;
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

static bool sameItems(std::span<const Token> a, std::span<const Token> b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (!a[i].Eq(b[i])) return false;
  return true;
}

bool Token::Eq(const Token& o) const {
  if (type != o.type) return false;
  switch (type) {
    case Type::Nil:
    case Type::Operator:
      return true;
    case Type::Int:
      return i == o.i;
    case Type::Float:
      return f == o.f;
    case Type::String:
      return text() == o.text();
    case Type::Symbol:
      return sym == o.sym;
    case Type::List:
    case Type::Fold:
      // Too deep to compare within the stack: treated as different.
      if (stackNearlyExhausted()) return false;
      return sameItems(items(), o.items());
    case Type::Func:
      return fn->Closure == o.fn->Closure && fn->Body.Eq(o.fn->Body) &&
             sameNames(fn->Para, o.fn->Para);
    case Type::Macro:
      return mac->Body.Eq(o.mac->Body) && sameNames(mac->Para, o.mac->Para);
    default:
      return false;  // natives are never equal
  }
}

static int cmpNumbers(double a, double b) {
  if (a > b) return 1;
  if (a < b) return -1;
  return 0;  // equal, or either is not a number
}

int Token::Cmp(const Token& o) const {
  switch (type) {
    case Type::Int:
      if (o.type == Type::Int) return i > o.i ? 1 : (i < o.i ? -1 : 0);
      if (o.type == Type::Float) return cmpNumbers(static_cast<double>(i), o.f);
      return 0;
    case Type::Float:
      if (o.type == Type::Int) return cmpNumbers(f, static_cast<double>(o.i));
      if (o.type == Type::Float) return cmpNumbers(f, o.f);
      return 0;
    case Type::String:
      if (o.type == Type::Int || o.type == Type::Float) return 1;
      if (o.type == Type::String) {
        int c = text().compare(o.text());
        return c > 0 ? 1 : (c < 0 ? -1 : 0);
      }
      return 0;
    case Type::List: {
      if (o.type == Type::Int || o.type == Type::Float || o.type == Type::String) return 1;
      if (o.type != Type::List || stackNearlyExhausted()) return 0;
      auto a = items(), b = o.items();
      size_t n = std::min(a.size(), b.size());
      for (size_t k = 0; k < n; ++k) {
        int c = a[k].Cmp(b[k]);
        if (c != 0) return c;
      }
      if (a.size() == b.size()) return 0;
      return a.size() > b.size() ? 1 : -1;
    }
    default:
      return 0;
  }
}

}  // namespace loam
