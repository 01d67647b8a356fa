// Fuzz target: the reader on arbitrary bytes.
//
// Feeds the input to the number and character parsers, to Scan and Tree, prints every
// tree it builds, and feeds it line by line to a Section. Any crash or sanitizer report is
// a finding; read errors are expected results.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/gc.h"
#include "parser/parse.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void parsePrefixes(std::string_view text) {
  check(loam::ParseInt(text).count <= text.size());
  check(loam::ParseFloat(text).count <= text.size());
  check(loam::ParseChar(text).count <= text.size());
}

void scanAndNest(std::string_view text) {
  auto flat = loam::Scan(text);
  if (flat.err) return;
  auto tree = loam::Tree(flat.value);
  if (tree.err) return;
  for (const loam::Token& t : tree.value) (void)t.String();
}

void feedLines(std::string_view text) {
  loam::Section section;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    size_t len = nl == std::string_view::npos ? text.size() : nl + 1;
    if (section.feed(text.substr(0, len))) return;  // the caller abandons the section
    text.remove_prefix(len);
  }
  if (section.complete()) scanAndNest(section.text());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  loam::InitCollector();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  parsePrefixes(text);
  scanAndNest(text);
  feedLines(text);
  return 0;
}
