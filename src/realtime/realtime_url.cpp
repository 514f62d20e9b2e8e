/*
 * Derives the realtime WebSocket address from the HTTP API base URL by rewriting its text, and
 * percent-encodes the token that goes into its query. The rewrites run on a copy in a fixed order:
 * host, then port, then scheme. The scheme is chosen before the http prefixes are stripped.
 */
#include "realtime/realtime_url.h"

namespace tallyfern {
namespace {

void replace_first(std::string& text, std::string_view from, std::string_view to) {
  if (const auto at = text.find(from); at != std::string::npos) {
    text.replace(at, from.size(), to);
  }
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement that itself contains `from` is
  // not matched again and the loop ends.
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

void strip_leading_repetitions(std::string_view& text, std::string_view prefix) {
  while (text.starts_with(prefix)) text.remove_prefix(prefix.size());
}

bool is_unreserved(unsigned char byte) {
  return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
         (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' || byte == '~';
}

}  // namespace

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (is_unreserved(byte)) {
      out.push_back(c);
    } else {
      out.push_back('%');
      // High nibble first, then low nibble, each looked up in kHex: a space (0x20) becomes "%20".
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0x0f]);
    }
  }
  return out;
}

std::string realtime_url(std::string_view base_url, std::string_view access_token) {
  std::string text(base_url);
  replace_first(text, "//api.", "//realtime.");
  replace_all(text, ":8080", ":8089");

  const std::string_view scheme = text.starts_with("https://") ? "wss://" : "ws://";
  std::string_view rest = text;
  strip_leading_repetitions(rest, "https://");
  strip_leading_repetitions(rest, "http://");

  std::string url;
  url.append(scheme).append(rest).append("/v1/realtime/ws?token=");
  url.append(percent_encode(access_token));
  return url;
}

}  // namespace tallyfern
