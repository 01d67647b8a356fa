// The parts of ws:// URLs that a WebSocket connection needs.
#include <gtest/gtest.h>

#include "extensions/network/http/websocket_client.h"

namespace loam::net {
namespace {

TEST(WebSocketUrl, Parts) {
  struct Case {
    const char* url;
    const char* host;
    const char* port;
    const char* authority;
    const char* target;
  } cases[] = {
      {"ws://10.0.0.2:8080/chat", "10.0.0.2", "8080", "10.0.0.2:8080", "/chat"},
      {"ws://example.org", "example.org", "80", "example.org", "/"},
      {"ws://example.org?x=1", "example.org", "80", "example.org", "/?x=1"},
      {"ws://h/a/b?c=d#frag", "h", "80", "h", "/a/b?c=d"},
      {"ws://user:pw@h:81/x", "h", "81", "h:81", "/x"},
      {"ws://[::1]:9000/x", "::1", "9000", "[::1]:9000", "/x"},
      {"ws://[::1]/x", "::1", "80", "[::1]", "/x"},
  };
  for (const Case& c : cases) {
    WebSocketAddress a;
    std::string error;
    ASSERT_TRUE(ParseWebSocketUrl(c.url, a, error)) << c.url << ": " << error;
    EXPECT_EQ(a.host, c.host) << c.url;
    EXPECT_EQ(a.port, c.port) << c.url;
    EXPECT_EQ(a.authority, c.authority) << c.url;
    EXPECT_EQ(a.target, c.target) << c.url;
  }
}

TEST(WebSocketUrl, BlanksAndControlBytes) {
  for (const char* url :
       {"ws://h/a b", "ws://h/a\r\nX: 1", "ws://h/\t", "ws://h\n/x", "ws://h/\x7f"}) {
    WebSocketAddress a;
    std::string error;
    EXPECT_FALSE(ParseWebSocketUrl(url, a, error)) << url;
    EXPECT_EQ(error, kUrlHasBlank) << url;
  }
  WebSocketAddress a;
  std::string error;
  EXPECT_TRUE(ParseWebSocketUrl("ws://h/a%20b?c=%0D%0A", a, error)) << error;
  EXPECT_EQ(a.target, "/a%20b?c=%0D%0A");
}

TEST(WebSocketUrl, NoHost) {
  for (const char* url : {"ws://", "ws:///path", "ws://:80/x", "ws://[::1/x", "ws://user@/x"}) {
    WebSocketAddress a;
    std::string error;
    EXPECT_FALSE(ParseWebSocketUrl(url, a, error)) << url;
    EXPECT_FALSE(error.empty()) << url;
  }
}

}  // namespace
}  // namespace loam::net
