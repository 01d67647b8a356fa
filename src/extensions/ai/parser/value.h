// Mutable JSON trees for the chat-completion parser.
//
// Answers are decoded into generic trees (numbers as doubles) that the parser keeps and
// changes: tool calls are merged in place, and a stored tool call may be the very object
// inside a received answer, so objects and arrays are shared by reference. Object members
// are kept sorted by name (byte order) with one value per name, the last one read.
//
// The trees and the parser's texts live in malloc'ed memory, not on the collected heap:
// they hold no pointer to a collected object, and a long stream makes millions of small
// nodes and megabytes of text that the collector would otherwise lock for and scan on
// every collection (a stream of 100,000 chunks took twice as long that way).
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "extensions/json/block.h"

namespace loam::ai {

template <class T>
struct MallocAllocator {
  using value_type = T;
  MallocAllocator() = default;
  template <class U>
  MallocAllocator(const MallocAllocator<U>&) {}  // NOLINT: rebinding converts implicitly
  T* allocate(size_t n) {
    if (void* p = std::malloc(n * sizeof(T))) return static_cast<T*>(p);
    throw std::bad_alloc();
  }
  void deallocate(T* p, size_t) { std::free(p); }
  template <class U>
  bool operator==(const MallocAllocator<U>&) const {
    return true;
  }
};

using String = std::basic_string<char, std::char_traits<char>, MallocAllocator<char>>;

// A new shared object or array in malloc'ed memory.
template <class T>
std::shared_ptr<T> MakeShared() {
  return std::allocate_shared<T>(MallocAllocator<T>());
}
template <class T>
std::shared_ptr<T> MakeShared(const T& copy) {
  return std::allocate_shared<T>(MallocAllocator<T>(), copy);
}

class Value;
class Object;
using Array = std::vector<Value, MallocAllocator<Value>>;

class Value {
 public:
  enum class Kind : uint8_t { Null, False, True, Number, String, Array, Object };

  Value() = default;
  static Value Bool(bool b) { return Value(b ? Kind::True : Kind::False); }
  static Value Number(double d) {
    Value v(Kind::Number);
    v.number_ = d;
    return v;
  }
  static Value Text(std::string_view s) {
    Value v(Kind::String);
    v.string_.assign(s);
    return v;
  }
  static Value Of(std::shared_ptr<Array> a) {
    Value v(Kind::Array);
    v.array_ = std::move(a);
    return v;
  }
  static Value Of(std::shared_ptr<Object> o) {
    Value v(Kind::Object);
    v.object_ = std::move(o);
    return v;
  }

  Kind kind() const { return kind_; }
  bool isString() const { return kind_ == Kind::String; }
  bool isNumber() const { return kind_ == Kind::Number; }
  double number() const { return number_; }
  // The text of a string; empty for other kinds.
  const String& string() const { return string_; }
  String& string() { return string_; }
  // The shared array or object; null for other kinds.
  const std::shared_ptr<Array>& array() const { return array_; }
  const std::shared_ptr<Object>& object() const { return object_; }

 private:
  explicit Value(Kind k) : kind_(k) {}
  Kind kind_ = Kind::Null;
  double number_ = 0;
  String string_;
  std::shared_ptr<Array> array_;
  std::shared_ptr<Object> object_;
};

class Object {
 public:
  using Member = std::pair<String, Value>;

  // The member's value, or nullptr when absent.
  const Value* find(std::string_view name) const;
  Value* find(std::string_view name);
  // Sets a member, replacing its earlier value.
  void set(std::string_view name, Value v);
  bool empty() const { return members_.empty(); }
  // Members in ascending byte order of their names.
  const std::vector<Member, MallocAllocator<Member>>& members() const { return members_; }

  // Decoding: members in the order read, then sorted once (keeping each name's last value).
  void appendUnsorted(std::string_view name, Value v) { members_.emplace_back(name, std::move(v)); }
  void sortMembers();

 private:
  std::vector<Member, MallocAllocator<Member>> members_;
};

// Nesting deeper than this counts as malformed, so that freeing and writing a tree can
// recurse without exhausting a thread's stack.
inline constexpr size_t kMaxDepth = 512;

// Decodes `text` as exactly one JSON value, white space around it allowed. False when it
// is not valid JSON, nests too deeply or holds a number beyond the double range. Bytes
// that are not valid UTF-8 are read as U+FFFD.
bool Decode(std::string_view text, Value& out);

// Appends the compact JSON text of a value: members in byte order of their names, numbers
// from their doubles, strings by the JSON writer's escaping rules.
void Write(const Value& v, json::Text& out);

// Follows a growing text and tells cheaply whether it can be, so far, one JSON value with
// only white space around it. Used before a full decode, so that a text that grows a piece
// at a time is not decoded again and again while it cannot succeed.
class CompletionScan {
 public:
  // Scans the bytes appended since the last call.
  void feed(std::string_view more);
  // Whether the text scanned so far may decode as one value.
  bool mayBeComplete() const { return state_ == State::After || state_ == State::Scalar; }
  // For a text that starts with "{" or "[": the offset of the bracket that closes it, or
  // npos while it is open.
  size_t containerEnd() const { return containerEnd_; }
  size_t scanned() const { return scanned_; }

 private:
  enum class State : uint8_t { Leading, Container, TopString, Scalar, After, Broken };
  State state_ = State::Leading;
  bool inString_ = false;
  bool escaped_ = false;
  size_t depth_ = 0;
  size_t scanned_ = 0;
  size_t containerEnd_ = std::string_view::npos;
};

}  // namespace loam::ai
