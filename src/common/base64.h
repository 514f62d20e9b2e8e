#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace tallyfern {

// Standard alphabet (RFC 4648) with "=" padding.
std::string base64_encode(std::span<const std::uint8_t> bytes);

// Appends the encoding to `out`, growing it once.
void base64_append(std::string& out, std::span<const std::uint8_t> bytes);

}  // namespace tallyfern
