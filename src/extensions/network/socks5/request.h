// The SOCKS5 messages a proxy reads and writes, as pure functions over bytes.
//
// The proxy reads exactly the bytes a message still needs and asks the parser again, so it
// never swallows bytes a client sends after its request. The parsers know nothing of
// sockets, which is what lets them be fuzzed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace loam::socks5 {

inline constexpr uint8_t kReplyHostUnreachable = 0x04;
inline constexpr uint8_t kReplyCommandNotSupported = 0x07;
inline constexpr uint8_t kReplyAddressTypeNotSupported = 0x08;

// The first argument of `report` for failures of the greeting and request, and for an
// address type the proxy does not know.
inline constexpr std::string_view kReportSocks = "SOCKS5";
inline constexpr std::string_view kReportUnknownDomain = "unknown.domain";

// What a parser made of the bytes so far.
struct Parsed {
  enum class Status { NeedMore, Done, Failed } status = Status::NeedMore;
  size_t need = 0;              // NeedMore: how many bytes the message has in all, known so far
  std::string error;            // Failed: the message for `report`
  int reply = -1;               // Failed: the reply code to send first, or -1 to send nothing
  std::string_view reportWith;  // Failed: the other argument of `report`
  std::string host;             // Done (request): dotted IPv4, IPv6 text or the name as sent
  uint16_t port = 0;            // Done (request)
};

// The greeting: version 5, a count of methods, the methods (not examined). Any other
// version fails with "Unsupported SOCKS version: %d".
Parsed ParseGreeting(std::string_view bytes);
// The request: version (not examined), command, reserved byte, address type, address,
// port. A command other than CONNECT fails with "Unsupported SOCKS5 command: %d" (reply
// 0x07); an address type other than 1, 3 or 4 with "unsupported address type: %d" (0x08).
// Only the first four bytes are needed to tell either failure.
Parsed ParseRequest(std::string_view bytes);

// The ten-byte failure reply with a reply code (address 0.0.0.0, port 0).
std::string FailureReply(uint8_t code);
// The success reply naming the bound address (4 or 16 raw bytes) and port.
std::string SuccessReply(std::string_view ip, uint16_t port);

// An IPv6 address's text form (RFC 5952: lower case, the longest run of zero groups as "::").
std::string Ipv6Text(std::string_view sixteenBytes);
// host:port, with an IPv6 host in square brackets.
std::string DestinationAddress(std::string_view host, uint16_t port);

}  // namespace loam::socks5
