// Fuzz target: the printf-style formatter behind `format`.
//
// The input is a template, a NUL byte, then the operands written as source text (read
// with Scan and Tree, so ints, floats, strings, symbols and lists all occur). Formatting
// never fails; any crash or sanitizer report is a finding.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/gc.h"
#include "core/text/format.h"
#include "parser/parse.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  loam::InitCollector();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t nul = input.find('\0');
  std::string_view tmpl = input.substr(0, nul);
  loam::TokenVec operands;
  if (nul != std::string_view::npos) {
    auto flat = loam::Scan(input.substr(nul + 1));
    if (!flat.err) {
      auto tree = loam::Tree(flat.value);
      if (!tree.err) operands = std::move(tree.value);
    }
  }
  (void)loam::text::FormatValues(tmpl, operands);
  return 0;
}
