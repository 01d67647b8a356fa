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
    ErrorOr<WebSocketAddress> parsed = ParseWebSocketUrl(c.url);
    // ASSERT ends the test at the first URL that fails to parse, so *parsed is never read from an
    // error.
    ASSERT_TRUE(parsed) << c.url << ": " << parsed.error().Message();
    const WebSocketAddress& a = *parsed;
    // Host drops the IPv6 brackets; authority keeps them and shows the port only when the URL
    // gives one; the port defaults to 80; target defaults to "/", keeps the query and drops the
    // fragment and the userinfo.
    EXPECT_EQ(a.host, c.host) << c.url;
    EXPECT_EQ(a.port, c.port) << c.url;
    EXPECT_EQ(a.authority, c.authority) << c.url;
    EXPECT_EQ(a.target, c.target) << c.url;
  }
}

TEST(WebSocketUrl, BlanksAndControlBytes) {
  for (const char* url :
       {"ws://h/a b", "ws://h/a\r\nX: 1", "ws://h/\t", "ws://h\n/x", "ws://h/\x7f"}) {
    ErrorOr<WebSocketAddress> parsed = ParseWebSocketUrl(url);
    ASSERT_FALSE(parsed) << url;
    EXPECT_EQ(parsed.error().Message(), kUrlHasBlank) << url;
  }
  // Percent escapes are neither refused nor decoded; they pass into the target as written.
  ErrorOr<WebSocketAddress> escaped = ParseWebSocketUrl("ws://h/a%20b?c=%0D%0A");
  ASSERT_TRUE(escaped) << escaped.error().Message();
  EXPECT_EQ(escaped->target, "/a%20b?c=%0D%0A");
}

TEST(WebSocketUrl, NoHost) {
  // An empty host, whether before a port or after userinfo, and an unclosed bracket all fail with
  // some message.
  for (const char* url : {"ws://", "ws:///path", "ws://:80/x", "ws://[::1/x", "ws://user@/x"}) {
    ErrorOr<WebSocketAddress> parsed = ParseWebSocketUrl(url);
    ASSERT_FALSE(parsed) << url;
    EXPECT_FALSE(parsed.error().Message().empty()) << url;
  }
}

}  // namespace
}  // namespace loam::net
