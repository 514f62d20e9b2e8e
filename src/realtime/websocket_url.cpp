/*
 * Splits a ws or wss URL into scheme, host, port and request target, refusing text that could not
 * be sent verbatim, and rebuilds the Host header from those parts. Parsing goes left to right:
 * control bytes are rejected first, then the scheme is matched without regard to case, the
 * fragment and any user information are cut off, and the authority is split into host and port,
 * with bracketed IPv6 literals handled on their own.
 */
#include "realtime/websocket_url.h"

#include <algorithm>
#include <cctype>

namespace tallyfern {
namespace {

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  // std::ranges::equal also compares lengths, so "WSS" matches "wss" but "wsss" does not.
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

Result<std::uint16_t> parse_port(std::string_view text) {
  // Allowing at most five digits keeps the value below 100000, so the accumulation cannot overflow
  // before the range check.
  if (text.empty() || text.size() > 5 ||
      !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) {
    return fail("invalid port in WebSocket URL");
  }
  unsigned value = 0;
  for (const char c : text) value = value * 10 + static_cast<unsigned>(c - '0');
  if (value == 0 || value > 65535) return fail("invalid port in WebSocket URL");
  return static_cast<std::uint16_t>(value);
}

}  // namespace

std::string WebSocketUrl::host_header() const {
  // Only the host of a bracketed IPv6 literal can still hold a colon, so it is bracketed again:
  // host "::1" with explicit port 8443 gives "[::1]:8443".
  std::string header = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (explicit_port) header += ":" + std::to_string(port);
  return header;
}

Result<WebSocketUrl> parse_websocket_url(std::string_view url) {
  // White space and control characters would end up verbatim in the request line or the Host
  // header; a URL holding them is refused rather than sent.
  if (std::ranges::any_of(url, [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte <= 0x20 || byte == 0x7f;
      })) {
    return fail("WebSocket URL with white space or control characters");
  }
  WebSocketUrl out;
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return fail("WebSocket URL without a scheme");
  const std::string_view scheme = url.substr(0, scheme_end);
  if (equals_ignoring_case(scheme, "wss")) {
    out.secure = true;
  } else if (!equals_ignoring_case(scheme, "ws")) {
    return fail("unsupported WebSocket URL scheme");
  }

  std::string_view rest = url.substr(scheme_end + 3);
  // The fragment is cut first, so a '/' or '?' inside it cannot end the authority.
  if (const auto fragment = rest.find('#'); fragment != std::string_view::npos) {
    rest = rest.substr(0, fragment);
  }
  const auto authority_end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, authority_end);
  const std::string_view path_and_query =
      authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
  // The last '@' ends the user information, so a password that holds '@' is dropped whole.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority = authority.substr(at + 1);
  }

  std::string_view port_text;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return fail("unterminated IPv6 host in WebSocket URL");
    out.host = std::string(authority.substr(1, close - 1));
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (!after.starts_with(':')) return fail("invalid host in WebSocket URL");
      port_text = after.substr(1);
      out.explicit_port = true;
    }
  } else {
    // Without brackets the first colon starts the port, so "a:b:c" gives host "a" and port text
    // "b:c", which parse_port refuses.
    const auto colon = authority.find(':');
    out.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) {
      port_text = authority.substr(colon + 1);
      out.explicit_port = true;
    }
  }
  if (out.host.empty()) return fail("WebSocket URL without a host");
  if (out.explicit_port) {
    auto port = parse_port(port_text);
    if (!port) return std::unexpected(port.error());
    out.port = *port;
  } else {
    out.port = out.secure ? 443 : 80;
  }

  out.target = path_and_query.starts_with('/') ? std::string(path_and_query)
                                               : "/" + std::string(path_and_query);
  return out;
}

}  // namespace tallyfern
