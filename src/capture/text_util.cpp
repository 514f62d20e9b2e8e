/*
 * Checks and repairs UTF-8 text. A private helper measures the one well-formed sequence at a given
 * offset, or returns 0. `first_invalid_utf8` walks the text one sequence at a time and stops at
 * the first 0. `lossy_utf8` copies each valid sequence and writes U+FFFD for each byte that starts
 * none. `utf8_env_var` uses the check to drop a variable whose value is not valid UTF-8.
 */
#include "capture/text_util.h"

#include "common/env.h"

namespace tallyfern {

namespace {

// Length of the valid UTF-8 sequence starting at `i`, or 0 when the byte there starts none.
std::size_t valid_sequence_length(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  // Only the second byte's range depends on the lead byte; any later bytes need only be
  // continuation bytes (10xxxxxx).
  unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text counts as invalid, so no byte past the end is read.
  if (i + length > text.size()) return 0;
  if (byte(i + 1) < low || byte(i + 1) > high) return 0;
  for (std::size_t k = 2; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
  }
  return length;
}

}  // namespace

std::optional<std::size_t> first_invalid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = valid_sequence_length(text, i);
    if (length == 0) return i;
    i += length;
  }
  return std::nullopt;
}

std::string lossy_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = valid_sequence_length(text, i);
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      // Only the lead byte is skipped. For example, E2 82 41 gives U+FFFD for E2, another for the
      // lone 82, then "A".
      ++i;
    } else {
      out.append(text.substr(i, length));
      i += length;
    }
  }
  return out;
}

std::optional<std::string> utf8_env_var(const char* name) {
  auto value = env_var(name);
  // An unset variable and an invalid one both give nothing, so callers cannot tell them apart.
  if (!value || first_invalid_utf8(*value)) return std::nullopt;
  return value;
}

}  // namespace tallyfern
