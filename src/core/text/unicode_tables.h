// The generated Unicode tables (scripts/gen-unicode-tables.py). Each is sorted by code
// point and searched by binary search.
#pragma once

#include <cstddef>
#include <cstdint>

namespace loam::text {

// An inclusive range of code points.
struct CodeRange {
  uint32_t lo, hi;
};

// Every stride-th code point from lo to hi maps to itself plus delta.
struct CaseRange {
  uint32_t lo, hi;
  int32_t stride, delta;
};

extern const CodeRange kSpaceRanges[];  // White_Space: tab..CR, U+0085 and Zs, Zl, Zp
extern const size_t kSpaceRangesSize;
extern const CodeRange kPrintRanges[];  // letters, marks, numbers, punctuation, symbols, ' '
extern const size_t kPrintRangesSize;
extern const CaseRange kUpperRanges[];  // simple upper-case mapping
extern const size_t kUpperRangesSize;
extern const CaseRange kLowerRanges[];  // simple lower-case mapping
extern const size_t kLowerRangesSize;

}  // namespace loam::text
