// A parsed JSON document: the immutable tree behind a query value.
//
// The tree lives in three flat, pointer-free arrays: nodes in document order, the child
// links of arrays and objects, and one byte arena holding strings (unescaped) and numbers
// (as their literal text). A number is converted only when a query asks for it, so the
// int/float choice and range errors belong to the query, not to parsing. The arrays come
// from malloc, not from the collector: it need not scan them, and the document frees them
// when it is collected.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "core/gc.h"
#include "core/token.h"
#include "extensions/json/block.h"

namespace loam::json {

enum class Kind : uint8_t { Null, True, False, Number, String, Array, Object };

// The name of a JSON type as messages show it ("object", "array", "number", ...).
std::string_view KindName(Kind k);

// Offsets are 32-bit: the reader takes no input of 4 GiB or more.
struct Node {
  uint32_t at;     // String, Number: offset in the text arena; Array, Object: in the links
  uint32_t count;  // String, Number: bytes of text; Array: elements; Object: members
  Kind kind;
};

class Document : public HostObject {
 public:
  // Reads the first JSON value of `text` (leading white space skipped). On failure the
  // error holds the reader's description of the fault, without the input. The quick reader
  // goes first and the full reader decides whatever it leaves; `quick` false goes straight
  // to the full reader, so that the two can be compared.
  static Outcome<Document*> Parse(std::string_view text, bool quick = true);

  static constexpr uint32_t kRoot = 0;
  // Containers nest at most this deep.
  static constexpr size_t kMaxDepth = 10000;
  // A document keeps at most this many number literals beyond the double range (their
  // range errors belong to the queries that convert them); one more refuses the text.
  static constexpr size_t kMostOverflows = 16;

  const Node& node(uint32_t i) const { return nodes_[i]; }
  size_t nodeCount() const { return nodes_.size(); }
  // The text of a String or Number node.
  std::string_view text(const Node& n) const { return {arena_.data() + n.at, n.count}; }
  // The element node indices of an Array.
  std::span<const uint32_t> elements(const Node& n) const {
    return {links_.data() + n.at, n.count};
  }
  // An Object's members as pairs of node indices: name (a String node), then value.
  std::span<const uint32_t> members(const Node& n) const {
    return {links_.data() + n.at, size_t{n.count} * 2};
  }
  // The value of the member with this name, or nullptr. A name given twice means its
  // last value, as a map would keep it.
  const uint32_t* member(const Node& object, std::string_view name) const;
  // Marks in `keep` (one flag per member) the members a map would keep: of several with
  // the same name, only the last.
  void keptMembers(const Node& object, Block<uint8_t>& keep) const;
  // Appends to `order` the positions of the members a map would keep (of several with the
  // same name, the last), in ascending byte order of their names.
  void MemberOrder(const Node& object, Block<uint32_t>& order) const;

  // Gives back the spare room of the arrays a reader filled; returns their size in bytes.
  size_t trim();

  // Follows a dotted path ("choices.[0].message") from the root; the node reached, or the
  // path error.
  Outcome<uint32_t> Walk(std::string_view path) const;

 private:
  friend class Builder;
  friend class Scanner;
  Block<Node> nodes_;
  Block<uint32_t> links_;
  Block<char> arena_;
};

}  // namespace loam::json
