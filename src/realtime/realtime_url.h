#pragma once

#include <string>
#include <string_view>

namespace tallyfern {

// The realtime WebSocket URL of the service whose HTTP API lives at `base_url`: the "api." host
// becomes "realtime.", the development port 8080 becomes 8089, https maps to wss and anything
// else to ws, and the access token rides in the query, percent-encoded.
std::string realtime_url(std::string_view base_url, std::string_view access_token);

// Every byte except ASCII letters, digits and "-._~" as "%XX" with upper-case hex digits.
std::string percent_encode(std::string_view text);

}  // namespace tallyfern
