// Dictionaries: `dict`, the call protocol of a dictionary value, and the host helpers.
#include "core/dict.h"

#include <cstring>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "core/args.h"
#include "core/registry.h"

namespace loam {

static constexpr std::string_view kInvalidDictSyntax = "invalid dict syntax";
static constexpr std::string_view kInvalidDictKey = "invalid dict key of type ";

namespace {

uint64_t mix(uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  return x;
}

// Keys are hashed and compared by kind and payload; functions and macros by identity.
struct KeyHash {
  size_t operator()(const Token& k) const {
    uint64_t kind = static_cast<uint64_t>(k.type) << 56;
    switch (k.type) {
      case Type::Int:
        return mix(static_cast<uint64_t>(k.i) ^ kind);
      case Type::Float: {
        double v = k.f == 0.0 ? 0.0 : k.f;  // 0.0 and -0.0 are one key
        uint64_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        return mix(bits ^ kind);
      }
      case Type::String:
      case Type::Symbol:
        return std::hash<std::string_view>()(k.text()) ^ kind;
      case Type::Func:
      case Type::Macro:
        return mix(k.word ^ kind);
      case Type::Operator:
        return mix(static_cast<uint64_t>(static_cast<unsigned char>(k.op)) ^ kind);
      default:
        return mix(kind);
    }
  }
};

struct KeyEq {
  bool operator()(const Token& a, const Token& b) const {
    if (a.type != b.type) return false;
    switch (a.type) {
      case Type::Int:
        return a.i == b.i;
      case Type::Float:
        return a.f == b.f;  // a NaN key matches nothing, not even itself
      case Type::String:
        return a.text() == b.text();
      case Type::Symbol:
        return a.sym == b.sym;
      case Type::Func:
      case Type::Macro:
        return a.word == b.word;
      case Type::Operator:
        return a.op == b.op;
      default:
        return true;  // nil
    }
  }
};

// The storage of one dictionary. Every operation takes the lock once, so a single read,
// store, removal or key listing is atomic with respect to the others. The nodes come from
// the collected heap, so the tokens in them stay visible to the collector.
class DictStore {
 public:
  bool get(const Token& key, Token* out) const {
    std::shared_lock hold(lock_);
    auto it = map_.find(key);
    if (it == map_.end()) return false;
    *out = it->second;
    return true;
  }
  void put(const Token& key, const Token& value) {
    std::unique_lock hold(lock_);
    map_.insert_or_assign(key, value);
  }
  bool take(const Token& key, Token* out) {
    std::unique_lock hold(lock_);
    auto it = map_.find(key);
    if (it == map_.end()) return false;
    *out = it->second;
    map_.erase(it);
    return true;
  }
  Token keys() const {
    std::shared_lock hold(lock_);
    ListBuilder out(map_.size() > 16 ? map_.size() : 16);
    for (const auto& entry : map_) out.push(entry.first);
    return out.build();
  }

 private:
  using Map =
      std::unordered_map<Token, Token, KeyHash, KeyEq, gc_allocator<std::pair<const Token, Token>>>;
  mutable std::shared_mutex lock_;
  Map map_;
};

// A dictionary's Native record carries its storage directly: the value has no handle,
// and nothing but the method ever reaches the storage.
struct DictNative : Native {
  mutable DictStore store;
};

}  // namespace

// Lists and natives cannot be keys (folds are lists too).
static Error checkKey(const Token& key) {
  if (key.type == Type::List || key.type == Type::Fold || key.type == Type::Native)
    return Fail(std::string(kInvalidDictKey) + std::string(TypeName(key.type)));
  return {};
}

static bool isAbsence(const Token& v) {
  return v.type == Type::Nil || (v.type == Type::List && v.items().empty());
}

static Result dictCall(const Native& self, Args& a) {
  Token operands[2];
  for (size_t i = 0; i < a.size(); ++i) {
    Token v = TRY(a.eval(i));
    if (i < 2) operands[i] = v;
  }
  DictStore& store = static_cast<const DictNative&>(self).store;
  if (a.size() == 0) return store.keys();
  if (a.size() > 2) return ErrParaNum();
  const Token& key = operands[0];
  TRY(checkKey(key));
  Token found;
  if (a.size() == 1) return store.get(key, &found) ? found : EmptyList;
  const Token& value = operands[1];
  if (isAbsence(value)) return store.take(key, &found) ? found : value;
  store.put(key, value);
  return value;
}

static DictNative* newDict() {
  auto* d = gcNew<DictNative>();
  d->Method = dictCall;
  return d;
}

Token MakeDict() { return Token::MakeNative(newDict()); }

bool IsDict(const Token& value) {
  const Native* n = value.native();
  return n && n->Method == dictCall;
}

Result createDict(const Native&, Args& a) {
  DictNative* d = newDict();
  for (const Token& pair : a.all()) {
    if (pair.type != Type::List || pair.size() != 2) return Fail(kInvalidDictSyntax);
    Token key = TRY(a.env()->Exec(pair.items()[0]));
    Token value = TRY(a.env()->Exec(pair.items()[1]));
    TRY(checkKey(key));
    if (value.type == Type::List && value.items().empty()) continue;
    d->store.put(key, value);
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
    {"dict", createDict, "(dict (key value) ...) -> a new dictionary; call it to read or write"},
};

void registerDict() { RegisterBuiltins(kDictBuiltins); }

}  // namespace loam
