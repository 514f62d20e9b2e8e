/*
 * Checks the functions that turn an API base address and an access token into the realtime socket
 * URL, and the parser that splits a WebSocket URL into what a connection needs. Each test is a
 * table of inputs and exact expected outputs run in a loop, and each failure streams its input so
 * the failing row can be found.
 */
#include "realtime/realtime_url.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "realtime/websocket_url.h"

namespace tallyfern {
namespace {

TEST(RealtimeUrl, DerivesTheSocketFromTheApiBase) {
  struct Case {
    const char* base;
    const char* token;
    const char* url;
  };
  const std::vector<Case> cases = {
      {"https://api.tallyfern.com", "abc", "wss://realtime.tallyfern.com/v1/realtime/ws?token=abc"},
      {"https://api.tallyfern.com/base", "t",
       "wss://realtime.tallyfern.com/base/v1/realtime/ws?token=t"},
      {"http://localhost:8080", "t", "ws://localhost:8089/v1/realtime/ws?token=t"},
      {"http://api.local:8080/x:8080", "t",
       "ws://realtime.local:8089/x:8089/v1/realtime/ws?token=t"},
      {"https://api.a//api.b", "t", "wss://realtime.a//api.b/v1/realtime/ws?token=t"},
      {"api.example.com/p", "t", "ws://api.example.com/p/v1/realtime/ws?token=t"},
      {"https://https://api.x", "t", "wss://realtime.x/v1/realtime/ws?token=t"},
      {"http://http://h", "t", "ws://h/v1/realtime/ws?token=t"},
      {"HTTPS://api.x", "t", "ws://HTTPS://realtime.x/v1/realtime/ws?token=t"},
      {"http://h:80800", "t", "ws://h:80890/v1/realtime/ws?token=t"},
      {"https://h", "", "wss://h/v1/realtime/ws?token="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(realtime_url(c.base, c.token), c.url) << c.base;
  }
}

TEST(RealtimeUrl, PercentEncodesEveryByteButTheUnreserved) {
  struct Case {
    std::string token;
    const char* encoded;
  };
  // Only A–Z, a–z, 0–9 and "-._~" pass through; every other byte, "%" included, becomes "%" and
  // two uppercase hex digits. The last row needs the length 2 because a plain literal would end at
  // its NUL byte.
  const std::vector<Case> cases = {
      {"a+b", "a%2Bb"},
      {"a/b=", "a%2Fb%3D"},
      {"a b", "a%20b"},
      {"\xc3\xa9", "%C3%A9"},
      {"AZaz09-._~", "AZaz09-._~"},
      {"%", "%25"},
      {std::string("\0\xff", 2), "%00%FF"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(percent_encode(c.token), c.encoded);
  }
  // The token is encoded before it is appended, so its "/" reaches the query as "%2F".
  EXPECT_EQ(realtime_url("https://api.x", "e/\xc3\xa9"),
            "wss://realtime.x/v1/realtime/ws?token=e%2F%C3%A9");
}

TEST(WebSocketUrl, ParsesWhatConnectingNeeds) {
  struct Case {
    const char* url;
    bool secure;
    const char* host;
    int port;
    const char* target;
    const char* host_header;
  };
  // Default ports are 80 for ws and 443 for wss. The Host header carries the port only when the
  // URL names one, and it keeps the IPv6 brackets that host drops. The fragment and user info are
  // dropped, the scheme matches in any case, and a bare query gets "/" in front.
  const std::vector<Case> cases = {
      {"ws://h/v1/realtime/ws?token=a", false, "h", 80, "/v1/realtime/ws?token=a", "h"},
      {"wss://h", true, "h", 443, "/", "h"},
      {"wss://h:8443/p", true, "h", 8443, "/p", "h:8443"},
      {"ws://127.0.0.1:9/p?q#frag", false, "127.0.0.1", 9, "/p?q", "127.0.0.1:9"},
      {"ws://[::1]:7/x", false, "::1", 7, "/x", "[::1]:7"},
      {"ws://user:pw@h/x", false, "h", 80, "/x", "h"},
      {"WS://h?q=1", false, "h", 80, "/?q=1", "h"},
  };
  for (const auto& c : cases) {
    auto url = parse_websocket_url(c.url);
    ASSERT_TRUE(url.has_value()) << c.url;
    EXPECT_EQ(url->secure, c.secure) << c.url;
    EXPECT_EQ(url->host, c.host) << c.url;
    EXPECT_EQ(url->port, c.port) << c.url;
    EXPECT_EQ(url->target, c.target) << c.url;
    EXPECT_EQ(url->host_header(), c.host_header) << c.url;
  }
}

TEST(WebSocketUrl, RefusesWhatCannotBeConnectedTo) {
  // Refused: a missing or wrong scheme, an empty host or port, a port outside 1–65535 or with
  // non-digits, a broken IPv6 bracket, and a space, tab or CR LF that would break the request line
  // or a header.
  for (const char* url : {"", "h/x", "http://h/x", "ws://", "ws:///p", "ws://h:/p", "ws://h:0",
                          "ws://h:65536", "ws://h:8a", "ws://[::1/x", "ws://[::1]x/", "ws://h/p q",
                          "ws://h/p\r\nX-Injected: 1", "ws://h\t/"}) {
    EXPECT_FALSE(parse_websocket_url(url).has_value()) << url;
  }
}

}  // namespace
}  // namespace tallyfern
