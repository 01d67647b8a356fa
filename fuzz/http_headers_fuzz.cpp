// Fuzzes what the HTTP and WebSocket clients parse by hand: the header list of a response,
// header-name canonicalisation and ws:// URLs, with arbitrary bytes.
//
// The input is read as the header block of a response, one header line per "\n". Every
// header kept must be found again by its own name and by its canonical form; the canonical
// form keeps the name's length and does not change when made again. The input after
// "ws://" must split into a host and a target that starts with "/".
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "extensions/network/http/websocket_client.h"
#include "net/http_headers.h"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto parsed = loam::net::ParseWebSocketUrl("ws://" + std::string(input));
  if (parsed) {
    require(!parsed->host.empty() && !parsed->port.empty() && parsed->target.starts_with('/'));
  } else {
    require(!parsed.error().Message().empty());
  }
  loam::net::HeaderList headers;
  while (!input.empty()) {
    size_t end = input.find('\n');
    size_t length = end == std::string_view::npos ? input.size() : end + 1;
    loam::net::AddHeaderLine(headers, input.substr(0, length));
    input.remove_prefix(length);
  }
  for (const auto& [name, value] : headers) {
    std::string canonical = loam::net::CanonicalHeaderName(name);
    require(!name.empty() && canonical.size() == name.size());
    require(loam::net::CanonicalHeaderName(canonical) == canonical);
    require(loam::net::FindHeader(headers, name) != nullptr);
    require(loam::net::FindHeader(headers, canonical) != nullptr);
    require(value.find('\n') == std::string::npos);
  }
  for (const std::string& name : loam::net::HeaderNames(headers)) {
    require(loam::net::FindHeader(headers, name) != nullptr);
  }
  return 0;
}
