// Decoding and writing the parser's JSON trees.
//
// The platform's JSON reader (nlohmann) does the scanning and validation and hands over
// one event per value; the tree is built from those events.
#include "extensions/ai/parser/value.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "extensions/json/writer.h"

namespace loam::ai {

static bool nameBefore(const Object::Member& m, std::string_view name) { return m.first < name; }

const Value* Object::find(std::string_view name) const {
  auto it = std::lower_bound(members_.begin(), members_.end(), name, nameBefore);
  return it != members_.end() && it->first == name ? &it->second : nullptr;
}

Value* Object::find(std::string_view name) {
  return const_cast<Value*>(std::as_const(*this).find(name));
}

void Object::set(std::string_view name, Value v) {
  auto it = std::lower_bound(members_.begin(), members_.end(), name, nameBefore);
  if (it != members_.end() && it->first == name) {
    it->second = std::move(v);
  } else {
    members_.emplace(it, String(name), std::move(v));
  }
}

void Object::sortMembers() {
  size_t n = members_.size();
  if (n < 2) return;
  // Stable, so that of several members with one name the last read stays last. Most
  // objects are small: an insertion sort in place needs no scratch memory.
  auto before = [](const Member& a, const Member& b) { return a.first < b.first; };
  if (n <= 16) {
    for (size_t i = 1; i < n; ++i) {
      if (!before(members_[i], members_[i - 1])) continue;
      Member moving = std::move(members_[i]);
      size_t j = i;
      for (; j > 0 && before(moving, members_[j - 1]); --j)
        members_[j] = std::move(members_[j - 1]);
      members_[j] = std::move(moving);
    }
  } else {
    std::stable_sort(members_.begin(), members_.end(), before);
  }
  size_t kept = 0;
  for (size_t i = 0; i < members_.size(); ++i) {
    if (i + 1 < members_.size() && members_[i + 1].first == members_[i].first) continue;
    if (kept != i) members_[kept] = std::move(members_[i]);
    ++kept;
  }
  members_.resize(kept);
}

namespace {

// Builds a tree from the reader's events.
// The reader's own texts (the string being read) in malloc'ed memory too.
using Json = nlohmann::basic_json<std::map, std::vector, String, bool, std::int64_t, std::uint64_t,
                                  double, MallocAllocator>;

class TreeBuilder {
 public:
  explicit TreeBuilder(Value& root) : root_(root) {}

  bool null() { return add(Value()); }
  bool boolean(bool b) { return add(Value::Bool(b)); }
  bool number_integer(Json::number_integer_t v) {
    return add(Value::Number(static_cast<double>(v)));
  }
  bool number_unsigned(Json::number_unsigned_t v) {
    return add(Value::Number(static_cast<double>(v)));
  }
  // A template: the reader's binary formats hand over the literal in another string type.
  template <class Literal>
  bool number_float(Json::number_float_t v, const Literal&) {
    return add(Value::Number(v));
  }
  bool string(Json::string_t& s) { return add(Value::Text(s)); }
  bool binary(Json::binary_t&) { return false; }
  bool start_object(size_t) {
    if (open_.size() >= kMaxDepth) return false;
    auto o = MakeShared<Object>();
    Object* raw = o.get();
    add(Value::Of(std::move(o)));
    open_.push_back(Frame{nullptr, raw});
    return true;
  }
  bool key(Json::string_t& name) {
    key_.assign(name);
    return true;
  }
  bool end_object() {
    open_.back().object->sortMembers();
    open_.pop_back();
    return true;
  }
  bool start_array(size_t) {
    if (open_.size() >= kMaxDepth) return false;
    auto a = MakeShared<Array>();
    Array* raw = a.get();
    add(Value::Of(std::move(a)));
    open_.push_back(Frame{raw, nullptr});
    return true;
  }
  bool end_array() {
    open_.pop_back();
    return true;
  }
  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  struct Frame {
    Array* array;
    Object* object;
  };
  bool add(Value v) {
    if (open_.empty()) {
      root_ = std::move(v);
    } else if (open_.back().array) {
      open_.back().array->push_back(std::move(v));
    } else {
      open_.back().object->appendUnsorted(key_, std::move(v));
    }
    return true;
  }

  Value& root_;
  std::vector<Frame, MallocAllocator<Frame>> open_;
  String key_;
};

bool decodeStrict(std::string_view text, Value& out) {
  TreeBuilder builder(out);
  return Json::sax_parse(text.begin(), text.end(), &builder, Json::input_format_t::json, true);
}

bool isContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The length of the valid UTF-8 sequence at s[i], or 0 when none starts there.
size_t sequenceLength(std::string_view s, size_t i) {
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = at(i);
  size_t left = s.size() - i;
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return left >= 2 && isContinuation(at(i + 1)) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (left < 3) return 0;
    unsigned char lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    return at(i + 1) >= lo && at(i + 1) <= hi && isContinuation(at(i + 2)) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (left < 4) return 0;
    unsigned char lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
    return at(i + 1) >= lo && at(i + 1) <= hi && isContinuation(at(i + 2)) &&
                   isContinuation(at(i + 3))
               ? 4
               : 0;
  }
  return 0;
}

// The text with every byte that is not part of valid UTF-8 replaced by U+FFFD; nothing
// when the text is valid already.
bool repairUtf8(std::string_view text, std::string& repaired) {
  bool changed = false;
  for (size_t i = 0; i < text.size();) {
    size_t n = sequenceLength(text, i);
    if (n == 0) {
      if (!changed) repaired.assign(text.substr(0, i));
      changed = true;
      repaired += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    if (changed) repaired.append(text.substr(i, n));
    i += n;
  }
  return changed;
}

}  // namespace

bool Decode(std::string_view text, Value& out) {
  if (decodeStrict(text, out)) return true;
  // The reader refuses text that is not UTF-8; an answer cut inside a character still
  // decodes, with the broken bytes replaced.
  std::string repaired;
  return repairUtf8(text, repaired) && decodeStrict(repaired, out);
}

void Write(const Value& v, json::Text& out) {
  switch (v.kind()) {
    case Value::Kind::Null:
      out << "null";
      return;
    case Value::Kind::False:
      out << "false";
      return;
    case Value::Kind::True:
      out << "true";
      return;
    case Value::Kind::Number:
      // Decoded numbers are always finite.
      if (!json::AppendFloat(out, v.number())) out << "null";
      return;
    case Value::Kind::String:
      json::AppendString(out, v.string());
      return;
    case Value::Kind::Array: {
      out << '[';
      bool first = true;
      for (const Value& e : *v.array()) {
        if (!first) out << ',';
        first = false;
        Write(e, out);
      }
      out << ']';
      return;
    }
    case Value::Kind::Object: {
      out << '{';
      bool first = true;
      for (const auto& [name, member] : v.object()->members()) {
        if (!first) out << ',';
        first = false;
        json::AppendString(out, name);
        out << ':';
        Write(member, out);
      }
      out << '}';
      return;
    }
  }
}

static bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Bytes that may stand in a number or in true, false and null.
static bool isScalarByte(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '-' || c == '+' || c == '.' ||
         c == 'E';
}

void CompletionScan::feed(std::string_view more) {
  size_t at = scanned_;
  scanned_ += more.size();
  for (char c : more) {
    switch (state_) {
      case State::Leading:
        if (isSpace(c)) break;
        if (c == '{' || c == '[') {
          state_ = State::Container;
          depth_ = 1;
        } else if (c == '"') {
          state_ = State::TopString;
        } else {
          state_ = isScalarByte(c) ? State::Scalar : State::Broken;
        }
        break;
      case State::Container:
      case State::TopString:
        if (inString_ || state_ == State::TopString) {
          if (escaped_) {
            escaped_ = false;
          } else if (c == '\\') {
            escaped_ = true;
          } else if (c == '"') {
            inString_ = false;
            if (state_ == State::TopString) state_ = State::After;
          }
        } else if (c == '"') {
          inString_ = true;
        } else if (c == '{' || c == '[') {
          ++depth_;
        } else if ((c == '}' || c == ']') && --depth_ == 0) {
          containerEnd_ = at;
          state_ = State::After;
        }
        break;
      case State::Scalar:
        if (isSpace(c)) {
          state_ = State::After;
        } else if (!isScalarByte(c)) {
          state_ = State::Broken;
        }
        break;
      case State::After:
        if (!isSpace(c)) state_ = State::Broken;
        break;
      case State::Broken:
        return;
    }
    ++at;
  }
}

}  // namespace loam::ai
