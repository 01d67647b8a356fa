// Fuzz target: the SOCKS5 greeting and request parsers, driven as the proxy drives them.
//
// The input is what a client sends. The greeting parser is fed the bytes it asks for, then
// the request parser the bytes after the greeting; each must ask only for more than it has
// and finish on exactly the bytes it asked for. A crash, a sanitizer report or a broken
// promise (abort) is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "extensions/network/socks5/request.h"

namespace {

using loam::socks5::Parsed;

// Feeds `parse` the bytes it asks for from `input`, as the proxy reads them. Returns how many
// bytes it consumed, or 0 when it failed or the input ran out.
size_t drive(std::string_view input, Parsed (*parse)(std::string_view)) {
  size_t have = 0;
  for (;;) {
    Parsed p = parse(input.substr(0, have));
    if (p.status == Parsed::Status::Failed) return 0;
    if (p.status == Parsed::Status::Done) {
      if (p.need != have) abort();
      if (p.host.size() > 255) abort();  // a name has at most 255 bytes; addresses fewer
      loam::socks5::DestinationAddress(p.host, p.port);
      return have;
    }
    if (p.need <= have) abort();  // asking for nothing more would read forever
    if (p.need > input.size()) return 0;
    have = p.need;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t greeting = drive(input, loam::socks5::ParseGreeting);
  if (greeting == 0) return 0;
  drive(input.substr(greeting), loam::socks5::ParseRequest);
  return 0;
}
