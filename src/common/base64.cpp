/*
 * Encodes bytes as base64 text, either appended to an existing string or into a new one; the
 * returning form is a thin wrapper over the appending one.
 */
#include "common/base64.h"

namespace tallyfern {

void base64_append(std::string& out, std::span<const std::uint8_t> bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Sized once and filled by index: the page asks for several screenshots every second.
  const std::size_t start = out.size();
  // Each group of up to three bytes takes four characters, pre-filled with '=' so that a short
  // last group keeps its padding: 5 bytes give (5+2)/3*4 = 8 characters, the last one '='.
  out.resize(start + (bytes.size() + 2) / 3 * 4, '=');
  char* dst = out.data() + start;
  const std::uint8_t* src = bytes.data();
  const std::size_t whole = bytes.size() / 3 * 3;
  for (std::size_t i = 0; i < whole; i += 3, dst += 4) {
    const std::uint32_t n = (src[i] << 16) | (src[i + 1] << 8) | src[i + 2];
    dst[0] = kAlphabet[(n >> 18) & 63];
    dst[1] = kAlphabet[(n >> 12) & 63];
    dst[2] = kAlphabet[(n >> 6) & 63];
    dst[3] = kAlphabet[n & 63];
  }
  const std::size_t rest = bytes.size() - whole;
  if (rest > 0) {
    std::uint32_t n = src[whole] << 16;
    if (rest == 2) n |= src[whole + 1] << 8;
    dst[0] = kAlphabet[(n >> 18) & 63];
    dst[1] = kAlphabet[(n >> 12) & 63];
    if (rest == 2) dst[2] = kAlphabet[(n >> 6) & 63];
  }
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  base64_append(out, bytes);
  return out;
}

}  // namespace tallyfern
