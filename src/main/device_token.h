#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "common/error.h"

namespace tallyfern {

// The trimmed token stored in `data_dir/device_token`, or nothing when there is none.
std::optional<std::string> read_device_token(const std::filesystem::path& data_dir);

// Creates the data directory and writes the token file, owner-only from the moment it exists.
Result<void> write_device_token(const std::filesystem::path& data_dir, const std::string& token);

// Removes the token file; a file that is already missing counts as removed.
Result<void> remove_device_token(const std::filesystem::path& data_dir);

}  // namespace tallyfern
