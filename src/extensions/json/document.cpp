// Reading JSON text into a Document, and the path walk over it.
//
// The quick reader (scanner.cpp) reads almost every text. The full reader is nlohmann's:
// it does the scanning and validation and hands us one event per value; we append each to
// the flat tree. It decides every text the quick reader leaves, and its descriptions of
// faults are the ones scripts see. Only the first value is read: the readers stop after
// it, so what follows is never examined. A scalar must still be followed by white space or
// nothing, which we check before reading.
#include "extensions/json/document.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/lisp.h"
#include "extensions/json/scanner.h"

namespace loam::json {

static constexpr std::string_view kEndOfInput = "unexpected end of JSON input";
static constexpr std::string_view kTooDeep = "JSON nested too deeply";

std::string_view KindName(Kind k) {
  switch (k) {
    case Kind::Null:
      return "null";
    case Kind::True:
    case Kind::False:
      return "boolean";
    case Kind::Number:
      return "number";
    case Kind::String:
      return "string";
    case Kind::Array:
      return "array";
    case Kind::Object:
      return "object";
  }
  return "unknown";
}

static bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Where a scalar at the start of `text` ends: after a string's closing quote, else at the
// first white space or punctuation byte.
static size_t endOfScalar(std::string_view text) {
  size_t i = 0, n = text.size();
  if (text[0] == '"') {
    for (++i; i < n; ++i) {
      if (text[i] == '\\') {
        ++i;
      } else if (text[i] == '"') {
        return i + 1;
      }
    }
    return n;
  }
  while (i < n && !isSpace(text[i]) &&
         std::string_view(",:[]{}\"").find(text[i]) == std::string_view::npos) {
    ++i;
  }
  return i;
}

// The collector counts only its own heap when it decides to collect, so the malloc'ed
// trees of documents would never prompt a collection. Each new tree is counted here, and
// when the trees made since the last collection outweigh the collected heap, we collect:
// documents nobody holds any more are then freed.
static void countOutsideMemory(size_t bytes) {
  static std::atomic<size_t> sinceCollection{0};
  static std::atomic<GC_word> lastCollection{0};
  GC_word now = GC_get_gc_no();
  if (lastCollection.exchange(now) != now) sinceCollection = 0;
  size_t total = sinceCollection += bytes;
  if (total > std::max<size_t>(size_t{64} << 20, GC_get_heap_size())) {
    sinceCollection = 0;
    GC_gcollect();
  }
}

// Receives the reader's events and builds the tree in scratch arrays, then copies it into
// a Document. Children of an open container wait on a stack and are appended to the links
// in one piece when it closes. The reader keeps its own state stack, so nesting costs no
// machine stack here.
class Builder {
 public:
  using Json = nlohmann::json;

  // Room for the tree a typical text of `size` bytes makes. The arrays grow by realloc,
  // which moves large blocks by remapping their pages rather than copying them, and
  // finish() gives back what is left over.
  Builder(Document& doc, size_t size) : nodes_(doc.nodes_), links_(doc.links_), arena_(doc.arena_) {
    nodes_.truncate(0);
    links_.truncate(0);
    arena_.truncate(0);
    nodes_.reserve(size / 8 + 16);
    links_.reserve(size / 16 + 16);
    pending_.reserve(size / 64 + 16);
    arena_.reserve(size / 2 + 16);
  }

  // The builder's own refusal, if it stopped the reader.
  const std::string& refusal() const { return refusal_; }

  bool null() { return leaf(addNode(Kind::Null)); }
  bool boolean(bool b) { return leaf(addNode(b ? Kind::True : Kind::False)); }
  bool number_integer(Json::number_integer_t v) { return integer(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return integer(v); }
  // The literal text, so that 1.0 stays a float and 12345678901234567890123 stays an int.
  bool number_float(Json::number_float_t, const Json::string_t& text) {
    return leaf(addText(Kind::Number, overridden(text)));
  }
  bool string(Json::string_t& s) { return leaf(addText(Kind::String, s)); }
  bool binary(Json::binary_t&) { return false; }
  bool start_object(size_t) { return open(Kind::Object); }
  bool key(Json::string_t& name) {
    pending_.push(addText(Kind::String, name));
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(size_t) { return open(Kind::Array); }
  bool end_array() { return close(); }
  bool parse_error(size_t position, const std::string& token,
                   const nlohmann::detail::exception& e) {
    if (e.id == kNumberOverflow) overflow_ = Overflow{position, token, numbers_};
    // "[json.exception.parse_error.101] parse error at line 1, ...": keep the description.
    std::string_view what = e.what();
    size_t bracket = what.find("] ");
    reason_ = bracket == std::string_view::npos ? what : what.substr(bracket + 2);
    return false;
  }
  const std::string& reason() const { return reason_; }

  // A float literal beyond the double range stops the reader, though its range error
  // belongs to the query. readValue then puts a 0 in its place, reads again, and hands
  // the builder the literal to keep for that number.
  struct Overflow {
    size_t end;           // one past the literal's last byte
    std::string literal;  // empty when no such literal stopped the reader
    size_t number;        // how many numbers came before it
  };
  const Overflow& overflow() const { return overflow_; }
  void keepLiterals(std::span<const Overflow> literals) { literals_ = literals; }

 private:
  struct Frame {
    uint32_t node;
    uint32_t mark;  // where its children start in pending_
  };

  template <class Int>
  bool integer(Int v) {
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    (void)ec;
    std::string_view text(buf, static_cast<size_t>(end - buf));
    return leaf(addText(Kind::Number, overridden(text)));
  }
  // The text to keep for the next number: its own, or a literal readValue replaced.
  std::string_view overridden(std::string_view text) {
    size_t n = numbers_++;
    if (!literals_.empty() && literals_.front().number == n) {
      text = literals_.front().literal;
      literals_ = literals_.subspan(1);
    }
    return text;
  }
  bool leaf(uint32_t node) {
    if (open_.size() != 0) pending_.push(node);
    return true;
  }
  bool open(Kind kind) {
    if (open_.size() >= Document::kMaxDepth) {
      refusal_ = kTooDeep;
      return false;
    }
    uint32_t node = addNode(kind);
    leaf(node);
    open_.push(Frame{node, static_cast<uint32_t>(pending_.size())});
    return true;
  }
  bool close() {
    Frame f = open_.pop();
    Node& n = nodes_[f.node];
    size_t children = pending_.size() - f.mark;
    n.at = static_cast<uint32_t>(links_.size());
    n.count = static_cast<uint32_t>(n.kind == Kind::Object ? children / 2 : children);
    links_.append(pending_.data() + f.mark, children);
    pending_.truncate(f.mark);
    return true;
  }
  uint32_t addNode(Kind kind, uint32_t count = 0, uint32_t at = 0) {
    nodes_.push(Node{at, count, kind});
    return static_cast<uint32_t>(nodes_.size() - 1);
  }
  uint32_t addText(Kind kind, std::string_view text) {
    auto at = static_cast<uint32_t>(arena_.size());
    arena_.append(text.data(), text.size());
    return addNode(kind, static_cast<uint32_t>(text.size()), at);
  }

  static constexpr int kNumberOverflow = 406;  // nlohmann's id for a float out of range

  Block<Node>& nodes_;
  Block<uint32_t>& links_;
  Block<char>& arena_;
  Block<uint32_t> pending_;  // children of the open containers
  Block<Frame> open_;
  std::string reason_;
  std::string refusal_;
  Overflow overflow_{0, {}, 0};
  std::span<const Overflow> literals_;
  size_t numbers_ = 0;
};

size_t Document::trim() {
  nodes_.shrink();
  links_.shrink();
  arena_.shrink();
  return nodes_.size() * sizeof(Node) + links_.size() * sizeof(uint32_t) + arena_.size();
}

// Reads the first value of `text`. With `whole`, the value must fill the text; otherwise
// what follows a complete value is not read.
static Error readValue(std::string_view text, Document& doc, bool whole) {
  // Offsets in the tree are 32-bit.
  if (text.size() >= UINT32_MAX) return Fail("JSON text too large");
  std::vector<Builder::Overflow> literals;
  std::string patched;
  for (;;) {
    Builder builder(doc, text.size());
    builder.keepLiterals(literals);
    if (Builder::Json::sax_parse(text.begin(), text.end(), &builder,
                                 Builder::Json::input_format_t::json, whole)) {
      countOutsideMemory(doc.trim());
      return {};
    }
    const Builder::Overflow& o = builder.overflow();
    if (o.literal.empty() || o.literal.size() > o.end ||
        literals.size() == Document::kMostOverflows) {
      return Fail(builder.refusal().empty() ? builder.reason() : builder.refusal());
    }
    if (patched.empty()) patched = text;
    size_t from = o.end - o.literal.size();
    patched.replace(from, o.literal.size(), "0" + std::string(o.literal.size() - 1, ' '));
    text = patched;
    literals.push_back(o);
  }
}

Outcome<Document*> Document::Parse(std::string_view text, bool quick) {
  size_t start = 0;
  while (start < text.size() && isSpace(text[start])) ++start;
  if (start == text.size()) return Fail(kEndOfInput);
  std::string_view rest = text.substr(start);

  // A scalar ends at its own delimiter; only white space (or nothing) may follow it.
  bool container = rest[0] == '[' || rest[0] == '{';
  if (!container) {
    size_t end = endOfScalar(rest);
    if (end < rest.size() && !isSpace(rest[end])) {
      return Fail("invalid character '" + std::string(1, rest[end]) + "' after top-level value");
    }
    rest = rest.substr(0, end);
  }

  auto* doc = new Document();
  if (quick && ScanDocument(rest, *doc, !container)) {
    countOutsideMemory(doc->trim());
    return doc;
  }
  TRY(readValue(rest, *doc, !container));
  return doc;
}

const uint32_t* Document::member(const Node& object, std::string_view name) const {
  auto pairs = members(object);
  for (size_t i = pairs.size(); i >= 2; i -= 2) {
    if (text(nodes_[pairs[i - 2]]) == name) return &pairs[i - 1];
  }
  return nullptr;
}

void Document::keptMembers(const Node& object, Block<uint8_t>& keep) const {
  auto pairs = members(object);
  size_t count = object.count;
  keep.truncate(0);
  keep.fill(count, 1);
  auto name = [&](size_t i) { return text(nodes_[pairs[2 * i]]); };
  if (count <= 8) {
    for (size_t i = 0; i < count; ++i) {
      for (size_t later = i + 1; later < count && keep[i]; ++later) {
        if (name(later) == name(i)) keep[i] = 0;
      }
    }
    return;
  }
  Block<uint32_t> order;
  order.reserve(count);
  for (size_t i = 0; i < count; ++i) order.push(static_cast<uint32_t>(i));
  std::sort(order.data(), order.data() + count, [&](uint32_t x, uint32_t y) {
    auto a = name(x), b = name(y);
    return a != b ? a < b : x < y;
  });
  for (size_t k = 0; k + 1 < count; ++k) {
    if (name(order[k]) == name(order[k + 1])) keep[order[k]] = 0;
  }
}

void Document::MemberOrder(const Node& object, Block<uint32_t>& order) const {
  auto pairs = members(object);
  auto name = [&](uint32_t m) { return text(nodes_[pairs[2 * size_t{m}]]); };
  size_t base = order.size();
  for (uint32_t m = 0; m < object.count; ++m) order.push(m);
  uint32_t* first = order.data() + base;
  uint32_t* last = first + object.count;
  std::sort(first, last, [&](uint32_t x, uint32_t y) {
    auto a = name(x), b = name(y);
    return a != b ? a < b : x < y;
  });
  // Of a run of equal names, the last member stays.
  uint32_t* kept = first;
  for (uint32_t* m = first; m != last; ++m) {
    if (m + 1 != last && name(m[1]) == name(m[0])) continue;
    *kept++ = *m;
  }
  order.truncate(static_cast<size_t>(kept - order.data()));
}

// "[3]", "[[-1]]": strip the brackets and read a decimal int with an optional sign.
static Outcome<int64_t> indexOf(std::string_view segment, std::string& stripped) {
  size_t from = segment.find_first_not_of("[]");
  size_t to = segment.find_last_not_of("[]");
  segment =
      from == std::string_view::npos ? std::string_view() : segment.substr(from, to - from + 1);
  stripped = segment;
  std::string_view digits = segment;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return Fail("invalid array index '" + stripped + "': invalid syntax");
  }
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (ec != std::errc() || end != digits.data() + digits.size() || magnitude > limit) {
    return Fail("invalid array index '" + stripped + "': value out of range");
  }
  return negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
}

Outcome<uint32_t> Document::Walk(std::string_view path) const {
  uint32_t current = kRoot;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t dot = path.find('.', pos);
    if (dot == std::string_view::npos) dot = path.size();
    std::string_view segment = path.substr(pos, dot - pos);
    pos = dot + 1;
    if (segment.empty()) continue;
    const Node& n = nodes_[current];
    if (segment.size() >= 2 && segment.front() == '[' && segment.back() == ']') {
      std::string stripped;
      int64_t index = TRY(indexOf(segment, stripped));
      if (n.kind != Kind::Array) {
        return Fail("cannot index non-array type " + std::string(KindName(n.kind)) + " with [" +
                    std::to_string(index) + "]");
      }
      if (index < 0 || static_cast<uint64_t>(index) >= n.count) {
        return Fail("array index " + std::to_string(index) + " out of bounds [0, " +
                    std::to_string(n.count) + ")");
      }
      current = elements(n)[static_cast<size_t>(index)];
      continue;
    }
    if (n.kind != Kind::Object) {
      return Fail("cannot access property '" + std::string(segment) + "' on non-object type " +
                  std::string(KindName(n.kind)));
    }
    const uint32_t* found = member(n, segment);
    if (!found) return Fail("property '" + std::string(segment) + "' not found");
    current = *found;
  }
  return current;
}

}  // namespace loam::json
