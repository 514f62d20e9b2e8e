#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace tallyfern {

enum class WebSocketMessageKind { Text, Binary, Ping, Pong, Close };

struct WebSocketMessage {
  WebSocketMessageKind kind = WebSocketMessageKind::Text;
  std::string payload;  // the close reason for Close
};

// How a wss:// server is checked.
struct WebSocketTrust {
  // PEM text of the root authorities a server certificate must chain to. The program passes its
  // built-in list; tests may pass a test authority. Nothing else is trusted: no system store.
  std::string root_certificates_pem;
};

// One open WebSocket connection, client side. Reading blocks; one thread uses it at a time.
class WebSocketConnection {
 public:
  virtual ~WebSocketConnection() = default;

  // The next message, or nothing when the stream ended without a close message. A ping is
  // answered with a pong carrying the same payload as soon as it is read, before it is
  // reported; a pong that cannot be written fails the read. Of the pings and pongs that arrive
  // while one message is awaited, only the latest few are reported. After a Close message, an
  // end of stream or an error, the connection is finished.
  virtual Result<std::optional<WebSocketMessage>> read() = 0;
};

// How long opening a connection may take, from resolving the host to the end of the WebSocket
// handshake: the same as the whole-request time-out of the HTTP client. A proxy or balancer
// that takes the connection and never answers would otherwise hold the caller for good.
inline constexpr std::chrono::milliseconds kWebSocketOpeningTimeLimit{30'000};

// Connects to a ws:// or wss:// URL directly (never through a proxy): resolves the host and
// gives each address its turn, in order (the next one is tried as soon as the one before has
// failed, or has had no answer within a quarter of a second, while that one goes on; the first
// to connect is kept), runs TLS with the host's name checked for wss, then the opening handshake
// with only the headers it needs (Host, Connection, Upgrade, Sec-WebSocket-Version,
// Sec-WebSocket-Key). The opening fails once `opening_time_limit` has passed; an open
// connection has no time limit, however quiet. Error texts never hold the URL, which may carry
// a token.
Result<std::unique_ptr<WebSocketConnection>> connect_websocket(
    std::string_view url, const WebSocketTrust& trust,
    std::chrono::milliseconds opening_time_limit = kWebSocketOpeningTimeLimit);

// An address to connect to: an IPv4 or IPv6 address in text, and a port.
struct WebSocketAddress {
  std::string ip;
  std::uint16_t port = 0;
};

// As `connect_websocket`, but tries `addresses`, in this order, in place of the addresses the
// URL's host resolves to; the URL still gives the `Host` header and the TLS server name. For
// tests, which cannot make a host name stand for addresses of their choosing. An address that
// is not an IP address fails the attempt.
Result<std::unique_ptr<WebSocketConnection>> connect_websocket_through(
    std::string_view url, const std::vector<WebSocketAddress>& addresses,
    const WebSocketTrust& trust,
    std::chrono::milliseconds opening_time_limit = kWebSocketOpeningTimeLimit);

}  // namespace tallyfern
