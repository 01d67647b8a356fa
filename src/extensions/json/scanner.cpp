// The quick reader. It takes the same text as the full reader and builds the same tree:
// nodes in document order, each container's children appended to the links when it closes,
// strings unescaped and numbers as their literal text in the arena ("-0" kept as "0", as
// the full reader writes integers back from their value). Anything unusual makes it give
// up rather than guess, so the full reader remains the single judge of malformed text.
//
// Measured on a 2 MB document of records (callgrind): about a fifth of the instructions of
// the event-driven full reader, which copies every string and number through a buffer of
// its own and converts each number it will never need.
#include "extensions/json/scanner.h"

#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "extensions/json/utf8.h"

namespace loam::json {

class Scanner {
 public:
  explicit Scanner(Document& doc) : nodes_(doc.nodes_), links_(doc.links_), arena_(doc.arena_) {}

  bool read(std::string_view text, bool whole);

 private:
  struct Frame {
    uint32_t node;
    uint32_t mark;  // where its children start in pending_
  };

  static bool isSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
  void skipSpace() {
    while (p_ != end_ && isSpace(*p_)) ++p_;
  }
  static bool isDigit(char c) { return c >= '0' && c <= '9'; }

  uint32_t addNode(Kind kind, uint32_t count, uint32_t at) {
    nodes_.push(Node{at, count, kind});
    return static_cast<uint32_t>(nodes_.size() - 1);
  }
  void leaf(uint32_t node) {
    if (open_.size() != 0) pending_.push(node);
  }
  bool open(Kind kind) {
    if (open_.size() >= Document::kMaxDepth) return false;
    uint32_t node = addNode(kind, 0, 0);
    leaf(node);
    open_.push(Frame{node, static_cast<uint32_t>(pending_.size())});
    ++p_;
    return true;
  }
  void close() {
    Frame f = open_.pop();
    Node& n = nodes_[f.node];
    size_t children = pending_.size() - f.mark;
    n.at = static_cast<uint32_t>(links_.size());
    n.count = static_cast<uint32_t>(n.kind == Kind::Object ? children / 2 : children);
    links_.append(pending_.data() + f.mark, children);
    pending_.truncate(f.mark);
    ++p_;
  }

  bool literal(std::string_view word, Kind kind) {
    if (static_cast<size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) {
      return false;
    }
    p_ += word.size();
    leaf(addNode(kind, 0, 0));
    return true;
  }
  bool string(uint32_t& node);
  bool escape(char*& out);
  bool number();
  bool overflows(std::string_view literal, size_t intDigits);

  const char* p_ = nullptr;
  const char* end_ = nullptr;
  char* arena_end_ = nullptr;  // where the next text goes in the arena
  size_t overflows_ = 0;
  Block<Node>& nodes_;
  Block<uint32_t>& links_;
  Block<char>& arena_;
  Block<uint32_t> pending_;  // children of the open containers
  Block<Frame> open_;
};

// The arena is sized for the whole text up front: unescaping never lengthens a string, and
// a number's literal is its own text, so the writes below need no bounds checks of their
// own. Each string write stays within the bytes it has consumed.
bool Scanner::read(std::string_view text, bool whole) {
  p_ = text.data();
  end_ = p_ + text.size();
  nodes_.truncate(0);
  links_.truncate(0);
  arena_.truncate(0);
  nodes_.reserve(text.size() / 8 + 16);
  links_.reserve(text.size() / 16 + 16);
  pending_.reserve(text.size() / 64 + 16);
  arena_.reserve(text.size() + 16);
  arena_end_ = arena_.data();

  // Each pass reads one value, then the separator or closing bracket after it.
  for (;;) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{':
        if (!open(Kind::Object)) return false;
        skipSpace();
        if (p_ != end_ && *p_ == '}') {
          close();
          break;
        }
        goto member;
      case '[':
        if (!open(Kind::Array)) return false;
        skipSpace();
        if (p_ != end_ && *p_ == ']') {
          close();
          break;
        }
        continue;
      case '"': {
        uint32_t node = 0;
        if (!string(node)) return false;
        leaf(node);
        break;
      }
      case 't':
        if (!literal("true", Kind::True)) return false;
        break;
      case 'f':
        if (!literal("false", Kind::False)) return false;
        break;
      case 'n':
        if (!literal("null", Kind::Null)) return false;
        break;
      default:
        if (!number()) return false;
    }

    // After a value: the end of the document, or what its container expects next.
    for (;;) {
      if (open_.size() == 0) {
        arena_.truncate(static_cast<size_t>(arena_end_ - arena_.data()));
        if (!whole) return true;
        skipSpace();
        return p_ == end_;
      }
      skipSpace();
      if (p_ == end_) return false;
      bool inObject = nodes_[open_.data()[open_.size() - 1].node].kind == Kind::Object;
      char c = *p_;
      if (c == (inObject ? '}' : ']')) {
        close();
        continue;
      }
      if (c != ',') return false;
      ++p_;
      skipSpace();
      if (!inObject) break;
      goto member;
    }
    continue;

  member:
    // A member's name and colon; its value is read by the next pass.
    if (p_ == end_ || *p_ != '"') return false;
    uint32_t name = 0;
    if (!string(name)) return false;
    pending_.push(name);
    skipSpace();
    if (p_ == end_ || *p_ != ':') return false;
    ++p_;
    skipSpace();
  }
}

// A string from its opening quote: runs of plain bytes are copied eight at a time; escapes
// are decoded and other text checked to be valid UTF-8.
bool Scanner::string(uint32_t& node) {
  ++p_;
  char* out = arena_end_;
  char* start = out;
  for (;;) {
    // Eight bytes are copied at once; only those before the first that needs a look count.
    while (end_ - p_ >= 8) {
      uint64_t w = loadWord(p_);
      std::memcpy(out, p_, 8);
      uint64_t special =
          (w & kHighs) | bytesBelow(w, 0x20) | bytesEqual(w, '"') | bytesEqual(w, '\\');
      if (special == 0) {
        out += 8;
        p_ += 8;
        continue;
      }
      size_t plain = static_cast<size_t>(std::countr_zero(special)) / 8;
      out += plain;
      p_ += plain;
      break;
    }
    if (p_ == end_) return false;
    auto c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      ++p_;
      break;
    }
    if (c == '\\') {
      if (!escape(out)) return false;
    } else if (c < 0x20) {
      return false;
    } else if (c < 0x80) {
      *out++ = static_cast<char>(c);
      ++p_;
    } else {
      size_t len = Utf8SequenceLength(p_, static_cast<size_t>(end_ - p_));
      if (len == 0) return false;
      std::memcpy(out, p_, len);
      out += len;
      p_ += len;
    }
  }
  auto at = static_cast<uint32_t>(start - arena_.data());
  node = addNode(Kind::String, static_cast<uint32_t>(out - start), at);
  arena_end_ = out;
  return true;
}

static int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four hex digits at p, or -1.
static int32_t hex4(const char* p) {
  int32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    int d = hexValue(p[i]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// One escape from its backslash. A \u escape of a high surrogate must be followed by one of
// a low surrogate; a low surrogate alone is refused.
bool Scanner::escape(char*& out) {
  if (end_ - p_ < 2) return false;
  char simple = 0;
  switch (p_[1]) {
    case '"':
      simple = '"';
      break;
    case '\\':
      simple = '\\';
      break;
    case '/':
      simple = '/';
      break;
    case 'b':
      simple = '\b';
      break;
    case 'f':
      simple = '\f';
      break;
    case 'n':
      simple = '\n';
      break;
    case 'r':
      simple = '\r';
      break;
    case 't':
      simple = '\t';
      break;
    case 'u':
      break;
    default:
      return false;
  }
  if (simple) {
    *out++ = simple;
    p_ += 2;
    return true;
  }
  if (end_ - p_ < 6) return false;
  int32_t cp = hex4(p_ + 2);
  if (cp < 0 || (cp >= 0xDC00 && cp <= 0xDFFF)) return false;
  p_ += 6;
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    if (end_ - p_ < 6 || p_[0] != '\\' || p_[1] != 'u') return false;
    int32_t low = hex4(p_ + 2);
    if (low < 0xDC00 || low > 0xDFFF) return false;
    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    p_ += 6;
  }
  auto put = [&](int32_t byte) { *out++ = static_cast<char>(byte); };
  if (cp < 0x80) {
    put(cp);
  } else if (cp < 0x800) {
    put(0xC0 | (cp >> 6));
    put(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    put(0xE0 | (cp >> 12));
    put(0x80 | ((cp >> 6) & 0x3F));
    put(0x80 | (cp & 0x3F));
  } else {
    put(0xF0 | (cp >> 18));
    put(0x80 | ((cp >> 12) & 0x3F));
    put(0x80 | ((cp >> 6) & 0x3F));
    put(0x80 | (cp & 0x3F));
  }
  return true;
}

// A number: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?, kept as its literal text.
bool Scanner::number() {
  const char* start = p_;
  if (*p_ == '-') ++p_;
  if (p_ == end_) return false;
  const char* intStart = p_;
  if (*p_ == '0') {
    ++p_;
  } else if (*p_ >= '1' && *p_ <= '9') {
    while (p_ != end_ && isDigit(*p_)) ++p_;
  } else {
    return false;
  }
  size_t intDigits = *intStart == '0' ? 0 : static_cast<size_t>(p_ - intStart);
  if (p_ != end_ && *p_ == '.') {
    ++p_;
    if (p_ == end_ || !isDigit(*p_)) return false;
    while (p_ != end_ && isDigit(*p_)) ++p_;
  }
  bool exponent = p_ != end_ && (*p_ == 'e' || *p_ == 'E');
  if (exponent) {
    ++p_;
    if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (p_ == end_ || !isDigit(*p_)) return false;
    while (p_ != end_ && isDigit(*p_)) ++p_;
  }
  std::string_view text(start, static_cast<size_t>(p_ - start));
  if ((exponent || intDigits > 308) && overflows(text, intDigits) &&
      ++overflows_ > Document::kMostOverflows) {
    return false;
  }
  if (text == "-0") text = "0";
  char* out = arena_end_;
  std::memcpy(out, text.data(), text.size());
  arena_end_ += text.size();
  leaf(addNode(Kind::Number, static_cast<uint32_t>(text.size()),
               static_cast<uint32_t>(out - arena_.data())));
  return true;
}

// Whether a number lies beyond the double range. Below 10^308 it cannot, which the integer
// digits and the exponent tell without converting; only the rest is converted.
bool Scanner::overflows(std::string_view literal, size_t intDigits) {
  size_t e = literal.find_first_of("eE");
  if (e != std::string_view::npos) {
    std::string_view digits = literal.substr(e + 1);
    bool negative = !digits.empty() && digits[0] == '-';
    if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) digits.remove_prefix(1);
    long long power = 0;
    for (char c : digits) {
      power = power * 10 + (c - '0');
      if (power > 100000) break;
    }
    long long magnitude = static_cast<long long>(intDigits) + (negative ? -power : power);
    if (magnitude <= 308) return false;
  }
  return std::isinf(std::strtod(std::string(literal).c_str(), nullptr));
}

bool ScanDocument(std::string_view text, Document& doc, bool whole) {
  return Scanner(doc).read(text, whole);
}

}  // namespace loam::json
