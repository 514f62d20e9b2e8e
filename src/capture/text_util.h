#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tallyfern {

// The byte offset of the first byte that does not start a valid UTF-8 sequence, if any.
std::optional<std::size_t> first_invalid_utf8(std::string_view text);

// The text with every byte that is not part of valid UTF-8 replaced by U+FFFD.
std::string lossy_utf8(std::string_view text);

// A path as text for a D-Bus peer or a tool's command line (see `lossy_utf8`).
inline std::string path_text(const std::filesystem::path& path) {
  return lossy_utf8(path.native());
}

// An environment variable that is set and valid UTF-8, else nothing.
std::optional<std::string> utf8_env_var(const char* name);

}  // namespace tallyfern
