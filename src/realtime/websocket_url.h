#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tallyfern {

// The parts of a ws:// or wss:// URL that connecting needs.
struct WebSocketUrl {
  bool secure = false;     // wss
  std::string host;        // without brackets for an IPv6 literal
  std::uint16_t port = 0;  // the URL's port, else 80 (ws) or 443 (wss)
  bool explicit_port = false;
  std::string target;  // path and query, "/" when the URL has no path

  // The `Host` header: the host (bracketed when IPv6) and the port when the URL names one.
  std::string host_header() const;
};

// Parses a WebSocket URL. Any user information is dropped (it is never sent) and a fragment is
// ignored. A scheme other than ws or wss, an empty host or a bad port is an error.
Result<WebSocketUrl> parse_websocket_url(std::string_view url);

}  // namespace tallyfern
