// SOCKS5 messages and SSH targets: the parsers that take outside input, byte for byte.
#include <gtest/gtest.h>

#include <string>

#include "extensions/network/socks5/request.h"
#include "extensions/network/ssh/connection.h"
#include "platform/sockets.h"

using namespace std::string_literals;

namespace loam {
namespace {

using socks5::Parsed;
using Status = Parsed::Status;

// A greeting is a version byte, a method count, and then that many method bytes. need is the total
// length the parser wants so far. Until the count is known it asks for 2; with a count of 2 it
// asks for 2 + 2 = 4.
TEST(Socks5, GreetingAsksForExactlyTheBytesItLacks) {
  EXPECT_EQ(socks5::ParseGreeting("").need, 2u);
  EXPECT_EQ(socks5::ParseGreeting("\x05"s).need, 2u);
  // Two methods announced: the parser wants them and not a byte more.
  Parsed p = socks5::ParseGreeting("\x05\x02\x00"s);
  EXPECT_EQ(p.status, Status::NeedMore);
  EXPECT_EQ(p.need, 4u);
  p = socks5::ParseGreeting("\x05\x02\x00\x02"s);
  EXPECT_EQ(p.status, Status::Done);
  EXPECT_EQ(p.need, 4u);
  // A count of zero completes the greeting at two bytes.
  EXPECT_EQ(socks5::ParseGreeting("\x05\x00"s).status, Status::Done);
  // Another version is refused before the methods are read, with nothing to send back.
  p = socks5::ParseGreeting("\x04\x01"s);
  EXPECT_EQ(p.status, Status::Failed);
  EXPECT_EQ(p.error, "Unsupported SOCKS version: 4");
  EXPECT_EQ(p.reply, -1);
  EXPECT_EQ(p.reportWith, "SOCKS5");
}

// A request is version, command, reserved byte, address type, address, and a big-endian port
// (0x01bb is 443). Type 3 carries a length byte, so a zero length gives an empty host.
TEST(Socks5, RequestsByAddressType) {
  struct Case {
    std::string bytes;
    std::string host;
    uint16_t port;
  } cases[] = {
      {"\x05\x01\x00\x01\x7f\x00\x00\x01\x01\xbb"s, "127.0.0.1", 443},
      {"\x05\x01\x00\x03\x0b"s + "example.com" + "\x00\x50"s, "example.com", 80},
      {"\x05\x01\x00\x03\x00\xff\xff"s, "", 65535},
      {"\x00\x01\x00\x04"s + std::string(15, '\0') + "\x01\x00\x50"s, "::1", 80},
      {"\x05\x01\x00\x04\x20\x01\x0d\xb8\x00\x00\x00\x00\x00\x01\x00\x00\x00\x00\x00\x01\x00\x16"s,
       "2001:db8::1:0:0:1", 22},
  };
  for (const Case& c : cases) {
    // Every proper prefix asks for more, and never for more than the whole request.
    for (size_t n = 0; n < c.bytes.size(); ++n) {
      Parsed p = socks5::ParseRequest(c.bytes.substr(0, n));
      ASSERT_EQ(p.status, Status::NeedMore) << n;
      EXPECT_GT(p.need, n);
      EXPECT_LE(p.need, c.bytes.size());
    }
    Parsed p = socks5::ParseRequest(c.bytes);
    ASSERT_EQ(p.status, Status::Done) << c.host;
    // On Done, need equals the bytes consumed, which tells the caller where the request ends.
    EXPECT_EQ(p.need, c.bytes.size());
    EXPECT_EQ(p.host, c.host);
    EXPECT_EQ(p.port, c.port);
  }
  // A 255-byte name.
  std::string name(255, 'a');
  // 0xff is the largest length byte, and the port bytes 00 01 give 1.
  Parsed p = socks5::ParseRequest("\x05\x01\x00\x03\xff"s + name + "\x00\x01"s);
  EXPECT_EQ(p.host, name);
  EXPECT_EQ(p.port, 1);
}

// The command and address type sit in bytes 2 and 4, so a refusal is decided from four bytes. The
// reply codes 0x07 and 0x08 are the protocol's "command not supported" and "address type not
// supported".
TEST(Socks5, RefusalsNeedOnlyTheFirstFourBytes) {
  const struct {
    std::string bytes;
    const char* error;
    int reply;
    const char* reportWith;
  } cases[] = {
      {"\x05\x02\x00\x01"s, "Unsupported SOCKS5 command: 2", 0x07, "SOCKS5"},
      {"\x05\x03\x00\x09"s, "Unsupported SOCKS5 command: 3", 0x07, "SOCKS5"},
      {"\x05\x01\x00\x02"s, "unsupported address type: 2", 0x08, "unknown.domain"},
      {"\x05\x01\x00\x00"s, "unsupported address type: 0", 0x08, "unknown.domain"},
  };
  for (const auto& c : cases) {
    Parsed p = socks5::ParseRequest(c.bytes);
    EXPECT_EQ(p.status, Status::Failed);
    EXPECT_EQ(p.error, c.error);
    EXPECT_EQ(p.reply, c.reply);
    EXPECT_EQ(p.reportWith, c.reportWith);
  }
}

// FailureReply is always ten bytes: version, code, reserved, type 1, and a zero address and port.
// SuccessReply uses type 1 for a 4-byte address and type 4 for a 16-byte one, writing the port
// big-endian (0x1234 gives 12 34).
TEST(Socks5, Replies) {
  EXPECT_EQ(socks5::FailureReply(0x04), "\x05\x04\x00\x01\x00\x00\x00\x00\x00\x00"s);
  EXPECT_EQ(socks5::SuccessReply("\x7f\x00\x00\x01"s, 0x1234),
            "\x05\x00\x00\x01\x7f\x00\x00\x01\x12\x34"s);
  std::string v6 = std::string(15, '\0') + "\x01";
  EXPECT_EQ(socks5::SuccessReply(v6, 80), "\x05\x00\x00\x04"s + v6 + "\x00\x50"s);
}

// For the groups 1,0,2,0,0,0,3,4, the run of three zeros becomes "::" and the single zero stays
// "0". Hex is lower case with leading zeros dropped.
TEST(Socks5, Ipv6TextAndDestinations) {
  const std::pair<std::string, const char*> cases[] = {
      {std::string(16, '\0'), "::"},
      {std::string(15, '\0') + "\x01", "::1"},
      {"\x20\x01\x0d\xb8"s + std::string(12, '\0'), "2001:db8::"},
      // The longer run of zeros is the one compressed; a single zero group stays.
      {"\x00\x01\x00\x00\x00\x02\x00\x00\x00\x00\x00\x00\x00\x03\x00\x04"s, "1:0:2::3:4"},
      {"\xfe\x80\x00\x00\x00\x00\x00\x00\x02\x11\x22\xff\xfe\x33\x44\x55"s,
       "fe80::211:22ff:fe33:4455"},
  };
  for (auto& [bytes, text] : cases) EXPECT_EQ(socks5::Ipv6Text(bytes), text);
  // An IPv6 host is bracketed so the port's colon stays unambiguous.
  EXPECT_EQ(socks5::DestinationAddress("::1", 80), "[::1]:80");
  EXPECT_EQ(socks5::DestinationAddress("example.com", 443), "example.com:443");
}

// The port defaults to 22, and with no "@" the account supplies the user. With no user and no
// account, or with two "@", both user and host come back empty, leaving ":22". An empty user
// before "@" stays empty.
TEST(SshTarget, UserHostAndPort) {
  const std::optional<std::string> me = "me";
  const struct {
    const char* target;
    std::optional<std::string> account;
    const char* user;
    const char* hostPort;
  } cases[] = {
      {"admin@10.0.0.5", me, "admin", "10.0.0.5:22"},
      {"10.0.0.5:2222", me, "me", "10.0.0.5:2222"},
      {"host", std::nullopt, "", ":22"},
      {"a@b@c", me, "", ":22"},
      {"u@[::1]:2200", me, "u", "[::1]:2200"},
      {"@h", me, "", "h:22"},
  };
  for (const auto& c : cases) {
    ssh::SshTarget t = ssh::ParseSshTarget(c.target, c.account);
    EXPECT_EQ(t.user, c.user) << c.target;
    EXPECT_EQ(t.hostPort, c.hostPort) << c.target;
  }
}

// An IPv6 host needs brackets to carry a port; bare colons beyond one fail. A string with no port
// fails too.
TEST(SplitHostPort, Forms) {
  auto v6 = platform::SplitHostPort("[::1]:22");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->host, "::1");
  EXPECT_EQ(v6->port, "22");
  auto noHost = platform::SplitHostPort(":22");
  ASSERT_TRUE(noHost);
  EXPECT_EQ(noHost->host, "");
  auto colons = platform::SplitHostPort("::1:22");
  ASSERT_FALSE(colons);
  EXPECT_EQ(colons.error().Message(), "too many colons in address ::1:22");
  EXPECT_FALSE(platform::SplitHostPort("host"));
}

}  // namespace
}  // namespace loam
