// The value model: every value the interpreter handles is a Token.
//
// A Token is 16 bytes: its kind, a slice offset for lists, and one payload word. Ints and
// floats are inline; strings, list sequences and records live on the collected heap behind
// one pointer. Tokens are immutable and copied freely without locks; everything they point
// to is immutable once built, except the host objects behind natives, which guard
// themselves.
#pragma once

#include <gc/gc_cpp.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <gc/gc_allocator.h>

#include "platform/error_or.h"

namespace loam {

class Lisp;
struct Token;
struct Native;
class Args;

// The eleven kinds of value. The numbers are part of the language (introspection shows them).
enum class Type : int8_t {
  Nil = 0,
  Int = 1,
  Float = 2,
  String = 3,
  Symbol = 4,
  List = 5,
  Fold = 6,
  Func = 7,
  Native = 8,
  Macro = 9,
  Operator = 10,
};

// The printed name of a kind ("nil", "int", ...; "unknown" for anything else).
std::string_view TypeName(Type t);

// An immutable byte string on the collected heap.
struct Str {
  uint64_t size;
  char data[8];  // really `size` bytes followed by a NUL, allocated to fit

  std::string_view view() const { return {data, size}; }
  static const Str* Make(std::string_view bytes);
};

inline std::string_view viewOf(const Str* s) { return s ? s->view() : std::string_view(); }

// An interned symbol name. The reader interns every symbol once, so names compare by
// pointer. A symbol also carries its binding in the root environment, which is written only
// at start-up: looking up a built-in costs one load.
struct Sym {
  const Str* name;
  uint64_t rootWords[2];  // the root binding as raw token words; type Nil/unbound when !rootBound
  bool rootBound;
  // Set (once, never cleared) when any environment other than the root binds this name.
  // Until then a lookup can go straight to the root binding: no scope can shadow it.
  mutable std::atomic<bool> boundBelowRoot;
  // Counts the bindings of this name made in environments that already existed (define,
  // bind, the root at start-up). A resolved lookup remembered together with the count
  // stays right for as long as the count is unchanged: bindings are never removed.
  mutable std::atomic<uint64_t> bindEpoch;

  std::string_view view() const { return name->view(); }
  // The root binding as a token; meaningful only when rootBound.
  inline Token rootValue() const;
  // Returns the unique symbol for a name, creating it on first use. Thread-safe.
  static const Sym* Intern(std::string_view name);
};

// The result of every evaluation step: a value, or an error text beside NilToken.
class Error {
 public:
  Error() = default;
  explicit Error(const Str* text) : text_(text) {}
  explicit operator bool() const { return text_ != nullptr; }
  std::string_view text() const { return viewOf(text_); }
  const Str* raw() const { return text_; }

 private:
  const Str* text_ = nullptr;
};

// An error with the given message.
Error Fail(std::string_view message);

// A host object held by a native value: an open file, a queue, a database, a server...
// Host objects are collected; the collector runs their destructor when they become
// unreachable, so they may own operating-system resources.
class HostObject : public gc_cleanup {
 public:
  ~HostObject() override = default;
  // Whether `close` applies to this object.
  virtual bool closable() const { return false; }
  // Closes the object; called by `close` only when closable() is true.
  virtual Error close() { return {}; }
};

struct Func;
struct Syntax;
struct Seq;

// An immutable token. Construct with the Make* functions.
struct Token {
  Type type = Type::Nil;
  uint8_t bare = 0;  // for Native: the payload is a bare HostObject, not a Native record
  uint16_t unused = 0;
  uint32_t start = 0;  // for List/Fold: index of the first element inside `seq`
  union {
    int64_t i;
    double f;
    const Str* str;
    const Sym* sym;
    const Seq* seq;
    const Func* fn;
    const Native* nat;
    HostObject* host;
    const Syntax* mac;
    char op;
    uint64_t word = 0;
  };

  static Token MakeInt(int64_t v) {
    Token t;
    t.type = Type::Int;
    t.i = v;
    return t;
  }
  static Token MakeFloat(double v) {
    Token t;
    t.type = Type::Float;
    t.f = v;
    return t;
  }
  static Token MakeString(std::string_view bytes);
  static Token MakeString(const Str* s) {
    Token t;
    t.type = Type::String;
    t.str = s;
    return t;
  }
  static Token MakeSymbol(const Sym* s) {
    Token t;
    t.type = Type::Symbol;
    t.sym = s;
    return t;
  }
  static Token MakeSymbol(std::string_view name) { return MakeSymbol(Sym::Intern(name)); }
  // A list (or fold) holding a copy of the given elements.
  static Token MakeList(std::span<const Token> items, Type kind = Type::List);
  static Token MakeFunc(const Func* f) {
    Token t;
    t.type = Type::Func;
    t.fn = f;
    return t;
  }
  static Token MakeMacro(const Syntax* m) {
    Token t;
    t.type = Type::Macro;
    t.mac = m;
    return t;
  }
  static Token MakeNative(const Native* n) {
    Token t;
    t.type = Type::Native;
    t.nat = n;
    return t;
  }
  // A native whose payload is a bare host object (file handles, opaque callback values).
  static Token MakeHost(HostObject* h) {
    Token t;
    t.type = Type::Native;
    t.bare = 1;
    t.host = h;
    return t;
  }
  static Token MakeOperator(char c) {
    Token t;
    t.type = Type::Operator;
    t.op = c;
    return t;
  }

  bool isList() const { return type == Type::List; }
  bool isCallable() const {
    return type == Type::Func || type == Type::Native || type == Type::Macro;
  }
  // The elements of a list or fold (empty for other kinds). Inline: every call reads it.
  inline std::span<const Token> items() const;
  size_t size() const { return items().size(); }
  // The bytes of a string, or the name of a symbol.
  std::string_view text() const;
  // The Native record of a native that has one, else nullptr.
  const Native* native() const { return type == Type::Native && !bare ? nat : nullptr; }
  // The host object behind a native: a bare object or a Native record's handle.
  HostObject* hostObject() const;

  // The printed form. Never fails.
  std::string String() const;
  void appendTo(std::string& out) const;
  // Appends the printed form, or stops early once `out` holds at least `stopAt` bytes (for
  // callers that cut what they show: a huge value then costs no more than the cut).
  void appendTo(std::string& out, size_t stopAt) const;
  // Truth: nil, (), 0, 0.0, -0.0 and "" are false; everything else is true.
  inline bool Bool() const;
  // Structural equality.
  bool Eq(const Token& other) const;
  // Ordering: 1, 0 or -1, decided by the receiver's kind first (not symmetric).
  int Cmp(const Token& other) const;
};
static_assert(sizeof(Token) == 16, "a token is two words");

// A growable sequence of tokens whose storage the collector scans. Tokens must never be
// kept only in containers with the default allocator: the collector cannot see them there.
using TokenVec = std::vector<Token, gc_allocator<Token>>;

// The element storage of lists and folds, shared by every token that holds it.
struct Seq {
  uint32_t size;
  // The lowest slot in use. Slots below it are free room that `ConsList` may claim, one at
  // a time, for a list that starts right above it; sequences from Allocate have none. The
  // top bit (kReadMark) marks a sequence the reader made: where it was read follows its
  // last item (core/place.h), and it never has room in front.
  std::atomic<uint32_t> front;
  Token items[1];  // really `size` tokens

  static constexpr uint32_t kReadMark = uint32_t{1} << 31;
  static Seq* Allocate(uint32_t n);
};

// A list of `head` followed by the elements of the list token `tail`. When the slot just
// before the tail's first element is free room, the new list claims it and shares the
// tail's storage; otherwise it is copied into new storage with room in front. Either way,
// building a list by repeated consing costs amortised constant time per element.
Token ConsList(const Token& head, const Token& tail);

inline Token Sym::rootValue() const {
  Token t;
  std::memcpy(static_cast<void*>(&t), rootWords, sizeof(Token));
  return t;
}

inline bool Token::Bool() const {
  switch (type) {
    case Type::Nil:
      return false;
    case Type::List:
      return seq && seq->size > start;
    case Type::Int:
      return i != 0;
    case Type::Float:
      return f != 0.0;
    case Type::String:
      return str && str->size > 0;
    default:
      return true;
  }
}

inline std::span<const Token> Token::items() const {
  if ((type != Type::List && type != Type::Fold) || !seq) return {};
  return {seq->items + start, seq->size - start};
}

// A list under construction: append elements, then freeze it into a token. The storage
// is collected, so a builder may hold tokens across evaluations safely.
class ListBuilder {
 public:
  explicit ListBuilder(size_t reserve = 4);
  void push(const Token& t) {
    if (size_ == cap_) [[unlikely]]
      grow();
    seq_->items[size_++] = t;
  }
  // Makes room for at least n elements in all, so that pushing them copies nothing.
  void reserve(size_t n);
  size_t size() const { return size_; }
  Token build(Type kind = Type::List);

 private:
  void grow();

  Seq* seq_;
  uint32_t size_ = 0;
  uint32_t cap_;
};

// The parameter names of a function, read in place from its parameter list (whose
// elements were checked to be symbols when the function was made).
class ParamList {
 public:
  ParamList() = default;
  explicit ParamList(std::span<const Token> symbols) : symbols_(symbols) {}
  size_t size() const { return symbols_.size(); }
  const Sym* operator[](size_t i) const { return symbols_[i].sym; }

 private:
  std::span<const Token> symbols_;
};

struct Code;

// A function made by lambda, define or update.
struct Func {
  ParamList Para;
  Token Body;  // a list token whose elements are the body
  Lisp* Closure;
  // Worked out once when the function is made: the name a rest parameter ("...name")
  // binds, and whether every parameter is a plain, distinct name (calls then fill the
  // environment's slots in order).
  const Sym* Rest = nullptr;
  bool Plain = false;
  uint32_t Slots = 0;  // inline room for a call: the parameters and the body's definitions
  // The body analysed for fast calls (see compile.h), made on the function's second call;
  // a code without nodes when the body cannot be analysed.
  mutable std::atomic<const Code*> code{nullptr};
  mutable std::atomic<uint32_t> calls{0};
};

// A macro made by macro.
struct Syntax {
  std::span<const Sym* const> Para;
  Token Body;
  std::span<const Sym* const> Real;
};

template <class T>
struct [[nodiscard]] Outcome {
  T value{};
  Error err;
  Outcome(T v) : value(std::move(v)) {}  // NOLINT: success converts implicitly
  Outcome(Error e) : err(e) {}           // NOLINT: failure converts implicitly
  explicit operator bool() const { return !err; }
};

// The result of evaluating: a token, or an error in the same 16 bytes, so that every
// evaluation step returns in registers. `value` is the token on success; `err` reads as an
// Error (false on success). An error is a token of a kind no value has, whose payload is
// the message.
namespace detail {
inline constexpr Type kErrorMark = static_cast<Type>(-1);
// The error view of a result: shares the token's layout, the kind byte first.
struct ErrorView {
  Type type;
  uint8_t pad0;
  uint16_t pad1;
  uint32_t pad2;
  const Str* text_;
  explicit operator bool() const { return type == kErrorMark; }
  operator Error() const { return type == kErrorMark ? Error(text_) : Error(); }  // NOLINT
  std::string_view text() const { return type == kErrorMark ? viewOf(text_) : ""; }
  const Str* raw() const { return type == kErrorMark ? text_ : nullptr; }
};
}  // namespace detail

template <>
struct [[nodiscard]] Outcome<Token> {
  union {
    Token value;
    detail::ErrorView err;
  };
  Outcome(const Token& v) : value(v) {}  // NOLINT: success converts implicitly
  Outcome(Error e) : value() {           // NOLINT: failure converts implicitly
    // An empty error is no failure: the value is nil.
    if (e) {
      value.type = detail::kErrorMark;
      value.word = reinterpret_cast<uint64_t>(e.raw());
    }
  }
  Outcome(const detail::ErrorView& e) : value() {  // NOLINT: passes an error on
    if (e) std::memcpy(static_cast<void*>(&value), &e, sizeof(Token));
  }
  explicit operator bool() const { return value.type != detail::kErrorMark; }
};
static_assert(sizeof(Outcome<Token>) == 16, "a result is returned in two registers");

using Result = Outcome<Token>;

// The three shared constants: nothing, false (the empty list), true (the int 1).
extern const Token NilToken;
extern const Token EmptyList;
extern const Token TrueToken;

inline Token Truth(bool b) { return b ? TrueToken : EmptyList; }

// An error from the operating-system seam, as scripts see it: its whole text.
inline Error Fail(const platform::SystemError& e) { return Fail(e.Message()); }

// TRY(expr): evaluates expr (an Outcome<T>, an Error or a platform::ErrorOr<T>); on failure
// returns the error from the enclosing function, otherwise yields the value. The one way
// errors propagate.
inline bool tryFailed(const Error& e) { return static_cast<bool>(e); }
template <class T>
bool tryFailed(const Outcome<T>& o) {
  return !o;
}
template <class T>
bool tryFailed(const platform::ErrorOr<T>& o) {
  return !o.ok();
}
inline Error tryError(const Error& e) { return e; }
template <class T>
Error tryError(const Outcome<T>& o) {
  return o.err;
}
template <class T>
Error tryError(const platform::ErrorOr<T>& o) {
  return Fail(o.error());
}
inline void tryValue(Error&) {}
template <class T>
T&& tryValue(Outcome<T>& o) {
  return std::move(o.value);
}
template <class T>
T&& tryValue(platform::ErrorOr<T>& o) {
  return std::move(o).value();
}
inline void tryValue(platform::ErrorOr<void>&) {}
#define TRY(expr)                                    \
  ({                                                 \
    auto&& try_result_ = (expr);                     \
    if (::loam::tryFailed(try_result_)) [[unlikely]] \
      return ::loam::tryError(try_result_);          \
    ::loam::tryValue(try_result_);                   \
  })

}  // namespace loam
