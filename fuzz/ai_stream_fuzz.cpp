// Fuzzes the chat-completion parser with arbitrary pieces of an answer.
//
// The input is split at every NUL byte into pieces fed one after another. Whatever the
// pieces, the parser must not fail or crash, and the answer it writes must be JSON that
// reads back and writes again to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/gc.h"
#include "extensions/ai/parser/openai_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = (loam::InitCollector(), true);
  (void)ready;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  loam::ai::OpenAIParser parser;
  for (;;) {
    size_t nul = input.find('\0');
    (void)parser.Response(input.substr(0, nul));
    if (nul == std::string_view::npos) break;
    input.remove_prefix(nul + 1);
  }
  loam::json::Text written;
  loam::ai::Write(parser.Result(), written);
  loam::ai::Value back;
  if (!loam::ai::Decode(written.view(), back)) std::abort();
  loam::json::Text again;
  loam::ai::Write(back, again);
  if (again.view() != written.view()) std::abort();
  return 0;
}
