/*
 * Turns raw SOCKS5 bytes into a Parsed result and builds the proxy's replies. Each parser answers
 * NeedMore with the full length known so far, or Done with the message's total length (plus host
 * and port for a request), or Failed with the error text, reply code and report argument. The
 * caller reads up to `need` and parses the whole prefix again.
 */
#include "extensions/network/socks5/request.h"

#include "platform/sockets.h"

namespace loam::socks5 {

namespace {

// The cast to uint8_t keeps bytes above 127 from turning negative in lengths and numbers.
uint8_t byteAt(std::string_view bytes, size_t i) { return static_cast<uint8_t>(bytes[i]); }

Parsed needMore(size_t total) {
  Parsed p;
  // `need` is the message's total length, not how many bytes are still missing; status keeps its
  // NeedMore default.
  p.need = total;
  return p;
}

Parsed failed(std::string error, int reply, std::string_view reportWith) {
  Parsed p;
  p.status = Parsed::Status::Failed;
  p.error = std::move(error);
  p.reply = reply;
  p.reportWith = reportWith;
  return p;
}

}  // namespace

Parsed ParseGreeting(std::string_view bytes) {
  if (bytes.size() < 2) return needMore(2);
  if (byteAt(bytes, 0) != 5)
    return failed("Unsupported SOCKS version: " + std::to_string(byteAt(bytes, 0)), -1,
                  kReportSocks);
  // The method count sets the length; for example 05 02 00 02 gives 2 + 2 = 4 bytes.
  size_t total = 2 + byteAt(bytes, 1);
  if (bytes.size() < total) return needMore(total);
  Parsed p;
  p.status = Parsed::Status::Done;
  p.need = total;
  return p;
}

Parsed ParseRequest(std::string_view bytes) {
  if (bytes.size() < 4) return needMore(4);
  uint8_t command = byteAt(bytes, 1);
  uint8_t type = byteAt(bytes, 3);
  if (command != 1)
    return failed("Unsupported SOCKS5 command: " + std::to_string(command),
                  kReplyCommandNotSupported, kReportSocks);
  size_t total = 0;
  // Totals are header, address, two port bytes: IPv4 10, IPv6 22, a name of length 11 gives 5 + 11
  // + 2 = 18.
  switch (type) {
    case 1:
      total = 4 + 4 + 2;
      break;
    case 3:
      // The name's length byte must be present before the total can be known.
      if (bytes.size() < 5) return needMore(5);
      total = 5 + byteAt(bytes, 4) + 2;
      break;
    case 4:
      total = 4 + 16 + 2;
      break;
    default:
      return failed("unsupported address type: " + std::to_string(type),
                    kReplyAddressTypeNotSupported, kReportUnknownDomain);
  }
  if (bytes.size() < total) return needMore(total);
  Parsed p;
  p.status = Parsed::Status::Done;
  p.need = total;
  if (type == 1) {
    for (size_t i = 4; i < 8; ++i) {
      if (i > 4) p.host += '.';
      p.host += std::to_string(byteAt(bytes, i));
    }
  } else if (type == 3) {
    p.host = std::string(bytes.substr(5, byteAt(bytes, 4)));
  } else {
    p.host = Ipv6Text(bytes.substr(4, 16));
  }
  // The port is big-endian in the last two bytes: 0x01 0xBB gives 443.
  p.port = static_cast<uint16_t>(byteAt(bytes, total - 2) << 8 | byteAt(bytes, total - 1));
  return p;
}

std::string FailureReply(uint8_t code) {
  // Version 5, the code, reserved 0, address type 1, then four address and two port bytes, all
  // zero.
  return std::string{5, static_cast<char>(code), 0, 1, 0, 0, 0, 0, 0, 0};
}

std::string SuccessReply(std::string_view ip, uint16_t port) {
  // Any length other than 4 is labelled address type 4.
  std::string out{5, 0, 0, static_cast<char>(ip.size() == 4 ? 1 : 4)};
  out += ip;
  out += static_cast<char>(port >> 8);
  out += static_cast<char>(port & 0xff);
  return out;
}

std::string Ipv6Text(std::string_view sixteenBytes) {
  uint16_t groups[8];
  for (int i = 0; i < 8; ++i)
    groups[i] =
        static_cast<uint16_t>(byteAt(sixteenBytes, 2 * i) << 8 | byteAt(sixteenBytes, 2 * i + 1));
  // The longest run of two or more zero groups (the first of equal runs) becomes "::".
  int bestStart = -1, bestLength = 1;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > bestLength) {
      bestStart = i;
      bestLength = j - i;
    }
    i = j;
  }
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      out += "::";
      // Skips the rest of the run; groups 2001,0,0,0,0,0,0,1 print as "2001::1".
      i += bestLength - 1;
      continue;
    }
    // No separator is added right after "::".
    if (!out.empty() && out.back() != ':') out += ':';
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      int digit = (groups[i] >> shift) & 0xf;
      // Leading zeros are dropped, but the last digit always prints, so a zero group reads "0".
      if (digit != 0 || started || shift == 0) {
        out += kHex[digit];
        started = true;
      }
    }
  }
  return out;
}

std::string DestinationAddress(std::string_view host, uint16_t port) {
  return platform::JoinHostPort(host, std::to_string(port));
}

}  // namespace loam::socks5
