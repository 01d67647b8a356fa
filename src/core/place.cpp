// Places of read lists and of errors.
#include "core/place.h"

#include <cstring>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "core/gc.h"

namespace loam {

namespace {

// The place after a read list's items: source (2 bytes), line (3), column (2), little end
// first. Seven bytes fit in the room the collector's rounding leaves after the items (a
// sequence asks for 8 + 16n bytes, plus the collector's one extra byte, in 16-byte
// granules), so a read list costs no more memory than any other.
constexpr size_t kPlaceBytes = 7;
constexpr uint32_t kMaxSource = 0xffff;
constexpr uint32_t kMaxLine = 0xffffff;
constexpr uint32_t kMaxColumn = 0xffff;

struct Sources {
  std::mutex lock;
  std::vector<std::string> names;  // source n is names[n - 1]
  std::unordered_map<std::string, uint32_t> numbers;
};

Sources& sources() {
  static auto* s = new Sources();
  return *s;
}

}  // namespace

uint32_t RegisterSource(std::string_view name) {
  Sources& s = sources();
  std::lock_guard<std::mutex> hold(s.lock);
  std::string key(name);
  if (auto found = s.numbers.find(key); found != s.numbers.end()) return found->second;
  if (s.names.size() >= kMaxSource) return 0;
  s.names.push_back(key);
  auto number = static_cast<uint32_t>(s.names.size());
  s.numbers.emplace(std::move(key), number);
  return number;
}

std::string SourceName(uint32_t source) {
  Sources& s = sources();
  std::lock_guard<std::mutex> hold(s.lock);
  if (source == 0 || source > s.names.size()) return {};
  return s.names[source - 1];
}

Token MakePlacedList(std::span<const Token> items, Type kind, Place at) {
  if (items.empty() || !at.known() || at.source > kMaxSource || at.line > kMaxLine)
    return Token::MakeList(items, kind);
  auto n = static_cast<uint32_t>(items.size());
  size_t bytes = sizeof(Seq) - sizeof(Token) + n * sizeof(Token) + kPlaceBytes;
  auto* s = static_cast<Seq*>(gcScanned(bytes));
  s->size = n;
  s->front.store(Seq::kReadMark, std::memory_order_relaxed);
  std::memcpy(static_cast<void*>(s->items), items.data(), n * sizeof(Token));
  uint32_t column = std::min(at.column, kMaxColumn);
  unsigned char packed[kPlaceBytes] = {
      static_cast<unsigned char>(at.source),     static_cast<unsigned char>(at.source >> 8),
      static_cast<unsigned char>(at.line),       static_cast<unsigned char>(at.line >> 8),
      static_cast<unsigned char>(at.line >> 16), static_cast<unsigned char>(column),
      static_cast<unsigned char>(column >> 8),
  };
  std::memcpy(static_cast<void*>(s->items + n), packed, kPlaceBytes);
  Token t;
  t.type = kind;
  t.seq = s;
  return t;
}

Place PlaceOf(const Token& list) {
  if ((list.type != Type::List && list.type != Type::Fold) || !list.seq) return {};
  const Seq* s = list.seq;
  if (!(s->front.load(std::memory_order_relaxed) & Seq::kReadMark)) return {};
  unsigned char packed[kPlaceBytes];
  std::memcpy(packed, static_cast<const void*>(s->items + s->size), kPlaceBytes);
  Place at;
  at.source = packed[0] | uint32_t{packed[1]} << 8;
  at.line = packed[2] | uint32_t{packed[3]} << 8 | uint32_t{packed[4]} << 16;
  at.column = packed[5] | uint32_t{packed[6]} << 8;
  return at;
}

// ---- Errors -----------------------------------------------------------------------------
//
// The thread remembers the last error it placed by its address, its size and a digest of
// its first and last bytes. The address alone could mislead: an error that was caught and
// dropped may be collected, and a new error made at the same address later. The digest
// reads a bounded number of bytes, so a deep trace costs nothing more per level.

namespace {

constexpr size_t kDigestEdge = 64;

struct Placed {
  const Str* text = nullptr;
  size_t size = 0;
  size_t digest = 0;
  Place at;
};

thread_local Placed lastPlaced;

size_t digestOf(std::string_view text) {
  std::hash<std::string_view> hash;
  if (text.size() <= 2 * kDigestEdge) return hash(text);
  return hash(text.substr(0, kDigestEdge)) * 31 + hash(text.substr(text.size() - kDigestEdge));
}

bool isLastPlaced(Error e) {
  const Placed& p = lastPlaced;
  return e && p.text == e.raw() && p.size == e.text().size() && p.digest == digestOf(e.text());
}

void remember(Error e, Place at) {
  lastPlaced = {e.raw(), e.text().size(), digestOf(e.text()), at};
}

}  // namespace

void CarryPlace(Error inner, Error made) {
  if (inner.raw() == made.raw() || !isLastPlaced(inner)) return;
  remember(made, lastPlaced.at);
}

void PlaceError(Error e, Place at) {
  if (!at.known() || !e || isLastPlaced(e)) return;
  remember(e, at);
}

std::optional<Place> ErrorPlace(Error e) {
  if (!isLastPlaced(e)) return std::nullopt;
  return lastPlaced.at;
}

std::string DescribePlace(const Place& at) {
  return SourceName(at.source) + ":" + std::to_string(at.line) + ":" + std::to_string(at.column);
}

}  // namespace loam
